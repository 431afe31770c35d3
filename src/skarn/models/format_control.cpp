/*
 * Keeps the two sets of projects barred from wheels or from source, and answers which formats a
 * project may use. Option values pass through handle_mutual_excludes, which takes a name out of
 * one set as it enters the other, so the latest option wins; get_allowed_formats then reads both
 * sets.
 */
#include "skarn/models/format_control.h"

#include <algorithm>
#include <vector>

#include "skarn/models/text_split.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/repr.h"
#include "standards/names.h"

namespace skarn::models {
namespace {

std::string set_repr(const std::set<std::string>& items) {
  if (items.empty()) return "set()";
  std::string text = "{";
  for (const auto& item : items) text += (text.size() > 1 ? ", " : "") + skarn::repr(item);
  return text + "}";
}

}  // namespace

void FormatControl::handle_mutual_excludes(std::string_view value, std::set<std::string>& target,
                                           std::set<std::string>& other) {
  // The option parser hands over the next word whatever it is, so a value
  // beginning with "-" means the option's own argument is missing.
  if (value.starts_with("-"))
    throw CommandError("--no-binary / --only-binary option requires 1 argument.");
  std::vector<std::string> items = split_at(value, ',');
  // Each ":all:" wipes both sets and the items before it. Names after it add nothing unless a
  // ":none:" follows: "a,:all:,b" leaves {":all:"}, but "a,:all:,:none:,b" ends as {"b"}.
  for (auto all = std::find(items.begin(), items.end(), FORMAT_ALL); all != items.end();
       all = std::find(items.begin(), items.end(), FORMAT_ALL)) {
    other.clear();
    target.clear();
    target.emplace(FORMAT_ALL);
    items.erase(items.begin(), all + 1);
    if (std::find(items.begin(), items.end(), FORMAT_NONE) == items.end()) return;
  }
  for (const auto& item : items) {
    // Empties the option's own set only; the opposite set keeps its names.
    if (item == FORMAT_NONE) {
      target.clear();
      continue;
    }
    std::string name = standards::canonicalize_name(item);
    other.erase(name);
    target.insert(std::move(name));
  }
}

std::set<std::string> FormatControl::get_allowed_formats(std::string_view canonical_name) const {
  std::set<std::string> result{"binary", "source"};
  std::string name(canonical_name);
  std::string all(FORMAT_ALL);
  // The order of the tests is the precedence: exact names come before ":all:".
  if (only_binary.contains(name)) {
    result.erase("source");
  } else if (no_binary.contains(name)) {
    result.erase("binary");
  } else if (only_binary.contains(all)) {
    result.erase("source");
  } else if (no_binary.contains(all)) {
    result.erase("binary");
  }
  return result;
}

void FormatControl::disallow_binaries() {
  handle_mutual_excludes(FORMAT_ALL, no_binary, only_binary);
}

std::string FormatControl::repr() const {
  return "FormatControl(" + set_repr(no_binary) + ", " + set_repr(only_binary) + ")";
}

}  // namespace skarn::models
