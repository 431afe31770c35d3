// The compatibility tags an install may use, most preferred first: the
// standards library's tag families fed with the embedded interpreter's facts,
// or with a version, implementation, ABIs and platforms given by the user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "standards/tags.h"

namespace skarn::utils {

// The first two parts joined without a dot: (3, 9, 1) gives "39".
std::string version_info_to_nodot(const std::vector<int>& version_info);

// The tag facts of the embedded interpreter, read once.
const standards::TagFacts& interpreter_tag_facts();

// Given platforms with their aliases: macOS platforms widened to the older
// releases and other architectures they accept, manylinux2014 and 2010 followed
// by their older names; each platform once, in order. Absent for none.
std::optional<std::vector<std::string>> expand_allowed_platforms(
    const std::optional<std::vector<std::string>>& platforms);

// `version` is a version text without dots ("39", "310", "3"); every absent
// value is the running interpreter's. Throws ValueError for a version that
// is not all digits.
std::vector<standards::Tag> get_supported(
    const std::optional<std::string>& version = std::nullopt,
    const std::optional<std::vector<std::string>>& platforms = std::nullopt,
    const std::optional<std::string>& impl = std::nullopt,
    const std::optional<std::vector<std::string>>& abis = std::nullopt);

}  // namespace skarn::utils
