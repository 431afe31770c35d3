/*
 * Describes the Python that packages are chosen for, falling back to the running interpreter's
 * version when none is given. The version as given is kept beside its normalized form: the tags
 * and the log text use the former, so an absent version stays distinguishable from the running
 * one. Tags are computed on first request and then reused.
 */
#include "skarn/models/target_python.h"

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/compatibility_tags.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/repr.h"

namespace skarn::models {
namespace {

std::array<int, 3> running_version() {
  const auto& version = interpreter::facts().version_info;
  return {version.major, version.minor, version.micro};
}

std::string list_repr(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + skarn::repr(items[i]);
  return text + "]";
}

}  // namespace

// Each step reads an earlier member: the normalized version needs the given one, and the
// "major.minor" text needs the normalized one. Members are initialized in the order the class
// declares them, whatever this list says, so that declaration order must be kept.
TargetPython::TargetPython(std::optional<std::vector<std::string>> platforms,
                           std::optional<std::vector<int>> py_version_info,
                           std::optional<std::vector<std::string>> abis,
                           std::optional<std::string> implementation)
    : given_version_(std::move(py_version_info)),
      py_version_info_(given_version_ ? utils::normalize_version_info(*given_version_)
                                      : running_version()),
      py_version_(std::to_string(py_version_info_[0]) + "." + std::to_string(py_version_info_[1])),
      platforms_(std::move(platforms)),
      abis_(std::move(abis)),
      implementation_(std::move(implementation)) {}

const std::vector<standards::Tag>& TargetPython::get_tags() const {
  // Later calls return the same stored list, so the reference is valid only as long as this
  // object.
  if (!valid_tags_) {
    std::optional<std::string> version;
    if (given_version_) version = utils::version_info_to_nodot(*given_version_);
    valid_tags_ = utils::get_supported(version, platforms_, implementation_, abis_);
  }
  return *valid_tags_;
}

std::string TargetPython::format_given() const {
  std::vector<std::string> pairs;
  if (platforms_) pairs.push_back("platforms=" + list_repr(*platforms_));
  if (given_version_) {
    std::string display;
    // Every given component is shown, so {3, 9} reads "3.9" and {3} just "3".
    for (std::size_t i = 0; i < given_version_->size(); ++i)
      display += (i ? "." : "") + std::to_string((*given_version_)[i]);
    pairs.push_back("version_info=" + skarn::repr(display));
  }
  if (abis_) pairs.push_back("abis=" + list_repr(*abis_));
  if (implementation_) pairs.push_back("implementation=" + skarn::repr(*implementation_));
  std::string text;
  for (std::size_t i = 0; i < pairs.size(); ++i) text += (i ? " " : "") + pairs[i];
  return text;
}

}  // namespace skarn::models
