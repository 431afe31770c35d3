/*
 * Finds an install folder by its key, comparing names one by one; both lookups accept the same
 * keys and throw alike for others.
 */
#include "skarn/models/scheme.h"

#include <stdexcept>
#include <utility>

namespace skarn::models {

std::string& Scheme::operator[](std::string_view key) {
  // Casting const away is sound because this object is itself not const.
  return const_cast<std::string&>(std::as_const(*this)[key]);
}

const std::string& Scheme::operator[](std::string_view key) const {
  if (key == "platlib") return platlib;
  if (key == "purelib") return purelib;
  if (key == "headers") return headers;
  if (key == "scripts") return scripts;
  if (key == "data") return data;
  throw std::out_of_range("not a scheme key: " + std::string(key));
}

}  // namespace skarn::models
