// The interpreter an install is for: the running one, or one described by
// --platform, --python-version, --implementation and --abi.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "standards/tags.h"

namespace skarn::models {

class TargetPython {
 public:
  // Absent values are the running interpreter's.
  explicit TargetPython(std::optional<std::vector<std::string>> platforms = std::nullopt,
                        std::optional<std::vector<int>> py_version_info = std::nullopt,
                        std::optional<std::vector<std::string>> abis = std::nullopt,
                        std::optional<std::string> implementation = std::nullopt);

  // The version exactly as given, kept for the tags and for display.
  const std::optional<std::vector<int>>& given_py_version_info() const { return given_version_; }
  // Three parts: the given version padded or cut, or the running interpreter's.
  const std::array<int, 3>& py_version_info() const { return py_version_info_; }
  // "3.9".
  const std::string& py_version() const { return py_version_; }
  const std::optional<std::vector<std::string>>& platforms() const { return platforms_; }
  const std::optional<std::vector<std::string>>& abis() const { return abis_; }
  const std::optional<std::string>& implementation() const { return implementation_; }

  // The supported tags, most preferred first; computed on the first call.
  const std::vector<standards::Tag>& get_tags() const;

  // "platforms=[...] version_info='3.7' abis=[...] implementation='cp'", the
  // absent ones left out.
  [[nodiscard]] std::string format_given() const;

 private:
  std::optional<std::vector<int>> given_version_;
  std::array<int, 3> py_version_info_;
  std::string py_version_;
  std::optional<std::vector<std::string>> platforms_;
  std::optional<std::vector<std::string>> abis_;
  std::optional<std::string> implementation_;
  mutable std::optional<std::vector<standards::Tag>> valid_tags_;
};

}  // namespace skarn::models
