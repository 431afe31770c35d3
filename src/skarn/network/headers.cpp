#include "skarn/network/headers.h"
#include "standards/text.h"

#include <algorithm>

namespace skarn::network {

bool iequals(std::string_view a, std::string_view b) {
  return standards::text::equals_nocase(a, b);
}

const Headers::Field* Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return &f;
  return nullptr;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  if (const Field* f = find(name)) return f->second;
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Casting const away is allowed here: find returns a pointer into this object's own fields_,
  // which is not const in this method.
  if (auto* f = const_cast<Field*>(find(name))) {
    f->second = value;
    return;
  }
  fields_.emplace_back(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (auto* f = const_cast<Field*>(find(name))) {
    f->second += ", ";
    f->second += value;
    return;
  }
  fields_.emplace_back(name, value);
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace skarn::network
