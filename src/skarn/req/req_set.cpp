#include "skarn/req/req_set.h"

#include <algorithm>
#include <stdexcept>

#include "skarn/models/link.h"
#include "skarn/models/wheel.h"
#include "skarn/utils/compatibility_tags.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "standards/names.h"

namespace skarn::req {
namespace {

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.req.req_set");
  return l;
}

std::string req_text(const InstallRequirement& r) {
  return r.req_text().value_or("None");
}

}  // namespace

// Returns a null pointer for an unknown name. The argument must already be canonical, because it
// is compared with the keys as it is.
RequirementSet::ReqPtr RequirementSet::find(const std::string& canonical) const {
  auto it = index_.find(canonical);
  return it == index_.end() ? nullptr : requirements_[it->second].second;
}

void RequirementSet::add_unnamed_requirement(ReqPtr req) {
  if (req->name()) throw std::logic_error("an unnamed requirement has a name");
  unnamed_requirements.push_back(std::move(req));
}

void RequirementSet::add_named_requirement(ReqPtr req) {
  const auto name = req->name();
  if (!name) throw std::logic_error("a named requirement has no name");
  std::string canonical = standards::canonicalize_name(*name);
  // A replacement brings its own extras, so the merged mark of the earlier entry must not outlive
  // it; otherwise add_requirement would skip the double-requirement test for the new one.
  extras_merged_.erase(canonical);
  if (auto it = index_.find(canonical); it != index_.end()) {
    requirements_[it->second].second = std::move(req);
    return;
  }
  // The size before the append is the position the new entry gets, 0 for the first. The index
  // copies the name, so this has to come before the line that moves it.
  index_.emplace(canonical, requirements_.size());
  requirements_.emplace_back(std::move(canonical), std::move(req));
}

std::pair<std::vector<RequirementSet::ReqPtr>, RequirementSet::ReqPtr>
RequirementSet::add_requirement(ReqPtr install_req,
                                const std::optional<std::string>& parent_req_name,
                                const std::vector<std::string>& extras_requested) {
  // The marker and wheel tests run before anything is stored, so an ignored or refused requirement
  // leaves the set as it was.
  if (!install_req->match_markers(extras_requested)) {
    logger().info("Ignoring {}: markers '{}' don't match your environment",
                  install_req->name().value_or("None"),
                  install_req->markers ? install_req->markers->str() : "None");
    return {{}, nullptr};
  }

  if (install_req->link && install_req->link->is_wheel()) {
    models::Wheel wheel(install_req->link->filename());
    if (check_supported_wheels && !wheel.supported(utils::get_supported()))
      throw InstallationError(wheel.filename + " is not a supported wheel on this platform.");
  }

  if (install_req->user_supplied && parent_req_name)
    throw std::logic_error("a requirement given by the user has a parent");

  const auto name = install_req->name();
  // Without a name there is no key to look up, so unnamed requirements are neither compared with
  // one another nor merged.
  if (!name) {
    add_unnamed_requirement(install_req);
    return {{install_req}, nullptr};
  }

  const std::string canonical = standards::canonicalize_name(*name);
  ReqPtr existing = find(canonical);
  // A merged entry counts as having different extras, whatever it holds, which turns off the
  // conflict test below for that name.
  const bool same_extras =
      existing && !extras_merged_.contains(canonical) && existing->extras == install_req->extras;
  // Without a parent, two requirements with the same extras must agree on the specifier: foo==1
  // followed by foo==2 throws. With a parent name the specifiers are not compared here.
  if (!parent_req_name && existing && !existing->constraint && same_extras && existing->req &&
      install_req->req && !(existing->req->specifier == install_req->req->specifier))
    throw InstallationError("Double requirement given: " + install_req->str() + " (already in " +
                            existing->str() + ", name=" + skarn::repr(*name) + ")");

  if (!existing) {
    add_named_requirement(install_req);
    return {{install_req}, install_req};
  }

  // Only a real requirement meeting a constraint goes on from here. Otherwise the entry already
  // held stays, and the empty list says that nothing new needs scanning.
  if (install_req->constraint || !existing->constraint) return {{}, existing};

  // A link passes only if the constraint has a link with the same path. After a constraint foo<2
  // without a link, foo given as a local archive throws, before the constraint is altered.
  if (install_req->link && !(existing->link && install_req->link->path() == existing->link->path()))
    throw InstallationError("Could not satisfy constraints for '" + *name +
                            "': installation from path or url cannot be constrained to a version");

  // The constraint object itself becomes the requirement, keeping its position and specifier:
  // extras {a} on the constraint and {b} on the newcomer give {a, b}.
  existing->constraint = false;
  if (install_req->user_supplied) existing->user_supplied = true;
  existing->extras.insert(install_req->extras.begin(), install_req->extras.end());
  extras_merged_[canonical] = true;
  std::string shown = "[";
  // The opening bracket alone has size 1, so the separator starts with the second extra.
  for (const auto& extra : existing->extras)
    shown += (shown.size() > 1 ? ", " : "") + skarn::repr(extra);
  shown += "]";
  logger().debug("Setting {} extras to: {}", existing->str(), shown);
  return {{existing}, existing};
}

bool RequirementSet::has_requirement(std::string_view name) const {
  auto req = find(standards::canonicalize_name(name));
  return req && !req->constraint;
}

// Unlike has_requirement, this also returns an entry that is still only a constraint.
RequirementSet::ReqPtr RequirementSet::get_requirement(std::string_view name) const {
  if (auto req = find(standards::canonicalize_name(name))) return req;
  throw LookupError("No project with the name " + skarn::repr(name));
}

std::vector<RequirementSet::ReqPtr> RequirementSet::all_requirements() const {
  std::vector<ReqPtr> out = unnamed_requirements;
  for (const auto& [name, req] : requirements_) out.push_back(req);
  return out;
}

std::vector<RequirementSet::ReqPtr> RequirementSet::sorted_named() const {
  // Sorting a copy keeps requirements_ in insertion order, on which the positions in index_
  // depend. The pointers are later moved out of the copy, not out of the set.
  std::vector<std::pair<std::string, ReqPtr>> sorted = requirements_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ReqPtr> out;
  for (auto& [name, req] : sorted) out.push_back(std::move(req));
  return out;
}

std::string RequirementSet::str() const {
  std::string out;
  for (const auto& req : sorted_named()) {
    // An empty comes_from marks a root; dependencies and requirements whose origin is a text are
    // left out.
    if (!std::holds_alternative<std::monostate>(req->comes_from)) continue;
    if (!out.empty()) out += ' ';
    out += req_text(*req);
  }
  return out;
}

std::string RequirementSet::repr() const {
  std::string reqs;
  for (const auto& req : sorted_named()) reqs += (reqs.empty() ? "" : ", ") + req_text(*req);
  return "<RequirementSet object; " + std::to_string(requirements_.size()) +
         " requirement(s): " + reqs + ">";
}

}  // namespace skarn::req
