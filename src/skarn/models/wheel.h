// A wheel file name split into its parts
// (name-version[-build]-pyver-abi-plat.whl) and the questions the finder,
// the candidate factory and the wheel cache ask of its tags.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "standards/tags.h"

namespace skarn::models {

// The parts of a wheel file name as views into it, "_" not yet read as "-":
// the finder splits thousands of names and keeps few of them.
struct WheelNameParts {
  std::string_view name;
  std::string_view version;
  std::optional<std::string_view> build_tag;
  std::string_view pyversions;  // compressed tag sets, "." between members
  std::string_view abis;
  std::string_view plats;
};

// The parts of `filename` by the same rule as `Wheel`; absent when it is
// not a wheel name, including when the match itself fails.
std::optional<WheelNameParts> split_wheel_filename(std::string_view filename);
// The same answer, always from the pattern itself.
std::optional<WheelNameParts> split_wheel_filename_by_pattern(std::string_view filename);

struct Wheel {
  std::string filename;
  std::string name;     // "_" read as "-"
  std::string version;  // "_" read as "-"
  std::optional<std::string> build_tag;
  std::vector<std::string> pyversions;
  std::vector<std::string> abis;
  std::vector<std::string> plats;
  std::set<standards::Tag> file_tags;  // every combination, lower case

  // Throws InvalidWheelFilename.
  explicit Wheel(std::string filename);

  // The text forms of `file_tags`, sorted.
  [[nodiscard]] std::vector<std::string> get_formatted_file_tags() const;
  // The smallest position in `tags` (most preferred first) of any file tag;
  // ValueError when none is there.
  [[nodiscard]] std::size_t support_index_min(const std::vector<standards::Tag>& tags) const;
  // The smallest priority the map gives any file tag; ValueError when no
  // file tag is in it.
  [[nodiscard]] int find_most_preferred_tag(
      const std::vector<standards::Tag>& tags,
      const std::unordered_map<standards::Tag, int>& tag_to_priority) const;
  [[nodiscard]] bool supported(const std::vector<standards::Tag>& tags) const;
};

}  // namespace skarn::models
