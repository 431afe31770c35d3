// The result of a resolution: the requirements to build and install, the
// named ones by canonical project name in the order they were added (a later
// entry under the same name replacing the earlier one in place), and the
// unnamed ones in a list.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/req/req_install.h"

namespace skarn::req {

class RequirementSet {
 public:
  using ReqPtr = std::shared_ptr<InstallRequirement>;

  explicit RequirementSet(bool check_supported_wheels = true)
      : check_supported_wheels(check_supported_wheels) {}

  // The named requirements in insertion order, by canonical name.
  [[nodiscard]] const std::vector<std::pair<std::string, ReqPtr>>& requirements() const {
    return requirements_;
  }
  std::vector<ReqPtr> unnamed_requirements;
  // Whether `add_requirement` refuses wheels the running interpreter cannot
  // install; false for a --target install.
  bool check_supported_wheels;

  void add_unnamed_requirement(ReqPtr req);
  void add_named_requirement(ReqPtr req);

  // Adds with the marker, wheel-support and double-requirement rules, merging
  // a requirement into an earlier constraint. Returns (the requirements still
  // to scan, the requirement now in the set for that name or none).
  std::pair<std::vector<ReqPtr>, ReqPtr> add_requirement(
      ReqPtr install_req, const std::optional<std::string>& parent_req_name = std::nullopt,
      const std::vector<std::string>& extras_requested = {});

  // True when the name is present and not only as a constraint.
  [[nodiscard]] bool has_requirement(std::string_view name) const;
  // Throws LookupError "No project with the name '{name}'".
  [[nodiscard]] ReqPtr get_requirement(std::string_view name) const;
  // The unnamed requirements, then the named ones in insertion order.
  [[nodiscard]] std::vector<ReqPtr> all_requirements() const;

  // The root requirements sorted by canonical name, joined by blanks.
  [[nodiscard]] std::string str() const;
  // "<RequirementSet object; {n} requirement(s): {reqs}>".
  [[nodiscard]] std::string repr() const;

 private:
  [[nodiscard]] ReqPtr find(const std::string& canonical) const;
  [[nodiscard]] std::vector<ReqPtr> sorted_named() const;

  std::vector<std::pair<std::string, ReqPtr>> requirements_;
  std::map<std::string, std::size_t, std::less<>> index_;
  // Entries whose extras were merged into a sorted list: that list never
  // equals another requirement's set of extras.
  std::map<std::string, bool, std::less<>> extras_merged_;
};

}  // namespace skarn::req
