// Which projects may be installed from wheels and which from source, as the
// --no-binary and --only-binary options and requirements files set it.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace skarn::models {

inline constexpr std::string_view FORMAT_ALL = ":all:";
inline constexpr std::string_view FORMAT_NONE = ":none:";

struct FormatControl {
  // Canonical project names, or the single member ":all:".
  std::set<std::string> no_binary;
  std::set<std::string> only_binary;

  // Applies one comma-separated option value to the option's own set
  // `target` and the opposite set `other`. Throws CommandError when the value
  // looks like the next option.
  static void handle_mutual_excludes(std::string_view value, std::set<std::string>& target,
                                     std::set<std::string>& other);

  // A subset of {"binary", "source"}: a named project beats ":all:" of either
  // set, and only-binary beats no-binary.
  [[nodiscard]] std::set<std::string> get_allowed_formats(std::string_view canonical_name) const;

  // The same as --no-binary :all:.
  void disallow_binaries();

  [[nodiscard]] std::string repr() const;

  bool operator==(const FormatControl&) const = default;
};

}  // namespace skarn::models
