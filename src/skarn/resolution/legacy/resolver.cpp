#include "skarn/resolution/legacy/resolver.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/compatibility_tags.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/repr.h"
#include "standards/errors.h"
#include "standards/specifiers.h"

namespace skarn::resolution::legacy {
namespace {

utils::logging::Logger& logger() {
  static auto& instance = utils::logging::getLogger("skarn.resolution.legacy.resolver");
  return instance;
}

// A given list is normalized to three numbers, and only an absent one falls back to the
// interpreter's own version. For example 3, 11 and 4 become "3.11.4", the form later tested
// against Requires-Python.
std::string version_text(const std::optional<std::vector<int>>& given) {
  std::array<int, 3> numbers{};
  if (given) {
    numbers = utils::normalize_version_info(*given);
  } else {
    const auto& info = interpreter::facts().version_info;
    numbers = {info.major, info.minor, info.micro};
  }
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
         std::to_string(numbers[2]);
}

}  // namespace

// The finder is kept by reference and the wheel cache as a plain pointer, so both must outlive the
// resolver. A null wheel cache is allowed and turns cache lookups off. The Python version text is
// computed once here and stays fixed for the resolver's life.
Resolver::Resolver(std::shared_ptr<Preparer> preparer, index::PackageFinder& finder,
                   const WheelCache* wheel_cache, InstallRequirementProvider make_install_req,
                   bool use_user_site, bool ignore_dependencies, bool ignore_installed,
                   bool ignore_requires_python, bool force_reinstall, std::string upgrade_strategy,
                   std::optional<std::vector<int>> py_version_info, req::InstalledProbe probe)
    : preparer_(std::move(preparer)),
      finder_(finder),
      wheel_cache_(wheel_cache),
      make_install_req_(std::move(make_install_req)),
      use_user_site_(use_user_site),
      ignore_dependencies_(ignore_dependencies),
      ignore_installed_(ignore_installed),
      ignore_requires_python_(ignore_requires_python),
      force_reinstall_(force_reinstall),
      upgrade_strategy_(std::move(upgrade_strategy)),
      python_version_(version_text(py_version_info)),
      probe_(std::move(probe)) {
  // Rejected early because is_upgrade_allowed would otherwise let an unknown strategy fall through
  // and behave like "only-if-needed".
  if (upgrade_strategy_ != "eager" && upgrade_strategy_ != "only-if-needed" &&
      upgrade_strategy_ != "to-satisfy-only")
    throw std::logic_error("unknown upgrade strategy: " + upgrade_strategy_);
}

req::RequirementSet Resolver::resolve(std::vector<ReqPtr> root_reqs, bool check_supported_wheels) {
  req::RequirementSet requirement_set(check_supported_wheels);
  for (const ReqPtr& root : root_reqs) {
    if (root->constraint) (void)req::check_invalid_constraint_type(*root);
    requirement_set.add_requirement(root);
  }
  // The set as it stands, then whatever the walk discovers, breadth first.
  std::vector<ReqPtr> pending = requirement_set.all_requirements();
  HashErrors hash_errors;
  // Indexed because the vector grows inside the loop, which would invalidate iterators; the
  // pointer is copied for the same reason. With roots A and B where A needs C, the queue becomes
  // A, B, C, so C waits until B is done.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const ReqPtr req = pending[i];
    try {
      std::vector<ReqPtr> more = resolve_one(requirement_set, req);
      pending.insert(pending.end(), more.begin(), more.end());
    } catch (HashError& e) {
      // The failing requirement is attached to the error and the walk goes on, so one run reports
      // the hash errors of several requirements. Nothing further is queued on behalf of the one
      // that failed.
      e.req = req;
      hash_errors.append(e);
    }
  }
  if (hash_errors) throw hash_errors;
  return requirement_set;
}

// Under "only-if-needed", just requirements the user named and constraints may be upgraded; a
// dependency that is already satisfied stays as installed.
bool Resolver::is_upgrade_allowed(const req::InstallRequirement& req) const {
  if (upgrade_strategy_ == "to-satisfy-only") return false;
  if (upgrade_strategy_ == "eager") return true;
  return req.user_supplied || req.constraint;
}

void Resolver::set_req_to_reinstall(req::InstallRequirement& req) const {
  // A user-site install leaves a distribution outside the user site alone.
  if (!use_user_site_ || (req.satisfied_by && probe_.in_usersite(*req.satisfied_by)))
    req.should_reinstall = true;
  // Cleared last, since the test above reads it. A null satisfied_by is what lets
  // get_installation_order include the requirement, even when should_reinstall was not set.
  req.satisfied_by = nullptr;
}

// Returns the reason for keeping the installed distribution. An empty result means either that
// none was found or that it is to be replaced; in both cases satisfied_by is null after a lookup,
// and the caller goes by that field. With ignore_installed_ no lookup happens and the field is
// left untouched.
std::optional<std::string> Resolver::check_skip_installed(const ReqPtr& req) {
  if (ignore_installed_) return std::nullopt;
  req->check_if_exists(use_user_site_, probe_);
  if (!req->satisfied_by) return std::nullopt;
  if (force_reinstall_) {
    set_req_to_reinstall(*req);
    return std::nullopt;
  }
  if (!is_upgrade_allowed(*req)) {
    if (upgrade_strategy_ == "only-if-needed") return "already satisfied, skipping upgrade";
    return "already satisfied";
  }
  // The finder is asked here only for its exceptions; populate_link fetches the candidate later. A
  // requirement that already has a link skips this query and goes straight to replacement.
  if (!req->link) {
    try {
      (void)finder_.find_requirement(*req, true);
    } catch (const BestVersionAlreadyInstalled&) {
      return "already up-to-date";
    } catch (const DistributionNotFound&) {
      // Nothing better is known: the installed one is replaced as asked.
    }
  }
  set_req_to_reinstall(*req);
  return std::nullopt;
}

// Keeps a link that is already there and otherwise takes the finder's best candidate, then swaps
// in a cached wheel if one fits. If the finder gives no candidate, the link stays null and the
// preparer receives the requirement that way.
void Resolver::populate_link(const ReqPtr& req) {
  if (!req->link) {
    const std::optional<models::InstallationCandidate> best =
        finder_.find_requirement(*req, is_upgrade_allowed(*req));
    if (!best) return;
    if (best->link.is_yanked()) {
      const std::string& reason = *best->link.yanked_reason();
      logger().warning(
          "The candidate selected for download or install is a yanked version: {}\nReason for "
          "being yanked: {}",
          best->str(), reason.empty() ? "<none given>" : reason);
    }
    req->link = std::make_shared<const models::Link>(best->link);
  }
  // With hash checking on, the cache is bypassed and the link found above is kept.
  if (wheel_cache_ == nullptr || preparer_->require_hashes()) return;
  const std::optional<CacheEntry> entry =
      wheel_cache_->get_cache_entry(*req->link, req->name(), utils::get_supported());
  if (!entry) return;
  logger().debug("Using cached wheel link: {}", entry->link.str());
  // Must come before the link is overwritten below, because it asks whether the current link is
  // still the original one.
  if (req->original_link && *req->link == *req->original_link && entry->persistent)
    req->original_link_is_in_wheel_cache = true;
  req->link = std::make_shared<const models::Link>(entry->link);
}

// An editable requirement bypasses both the installed check and the link lookup. For others,
// satisfied_by decides between the installed distribution and one prepared from a link.
metadata::DistributionRef Resolver::get_dist_for(const ReqPtr& req) {
  if (req->editable) return preparer_->prepare_editable_requirement(*req);
  const std::optional<std::string> skip_reason = check_skip_installed(req);
  if (req->satisfied_by)
    return preparer_->prepare_installed_requirement(*req,
                                                    skip_reason.value_or("already satisfied"));
  populate_link(req);
  metadata::DistributionRef dist = preparer_->prepare_linked_requirement(*req, false);
  // Looks again after preparing, since a path or URL requirement may have had no name to look up
  // before. If satisfied_by is left set here, the requirement is later omitted from the
  // installation order. That happens only with "to-satisfy-only", no forced reinstall and a link
  // that is not a file.
  if (!ignore_installed_) {
    req->check_if_exists(use_user_site_, probe_);
    if (req->satisfied_by) {
      const bool should_modify = upgrade_strategy_ != "to-satisfy-only" || force_reinstall_ ||
                                 (req->link && req->link->scheme() == "file");
      if (should_modify)
        set_req_to_reinstall(*req);
      else
        logger().info("Requirement already satisfied (use --upgrade to upgrade): {}", req->str());
    }
  }
  return dist;
}

// A missing, empty or unparsable value counts as compatible. Otherwise version "3.7.2" against
// ">=3.8" throws, unless the check is being ignored, and the exception ends the walk because
// resolve catches only hash errors.
void Resolver::check_dist_requires_python(const metadata::BaseDistribution& dist) const {
  const std::optional<std::string> text = dist.metadata().get("Requires-Python");
  if (!text || text->empty()) return;
  standards::SpecifierSet specifier;
  try {
    specifier = standards::SpecifierSet(*text);
  } catch (const standards::InvalidSpecifier& e) {
    logger().warning("Package {} has an invalid Requires-Python: {}", skarn::repr(dist.raw_name()),
                     e.what());
    return;
  }
  if (specifier.contains(python_version_)) return;
  if (ignore_requires_python_) {
    logger().debug("Ignoring failed Requires-Python check for package {}: {} not in {}",
                   skarn::repr(dist.raw_name()), python_version_, skarn::repr(*text));
    return;
  }
  throw UnsupportedPythonVersion("Package " + skarn::repr(dist.raw_name()) +
                                 " requires a different Python: " + python_version_ + " not in " +
                                 skarn::repr(*text));
}

std::vector<ReqPtr> Resolver::resolve_one(req::RequirementSet& requirement_set,
                                          const ReqPtr& req_to_install) {
  if (req_to_install->constraint || req_to_install->prepared) return {};
  req_to_install->prepared = true;
  const metadata::DistributionRef dist = get_dist_for(req_to_install);
  if (!dist)
    throw std::logic_error("the preparer gave no distribution for " + req_to_install->str());
  check_dist_requires_python(*dist);

  std::vector<ReqPtr> more_reqs;
  auto indent = utils::logging::indent_log();
  // A root requirement given as a path or URL is named only now.
  if (const auto name = req_to_install->name(); name && !requirement_set.has_requirement(*name))
    requirement_set.add_requirement(req_to_install);
  if (ignore_dependencies_) return more_reqs;

  const std::set<std::string> requested(req_to_install->extras.begin(),
                                        req_to_install->extras.end());
  if (!requested.empty()) {
    logger().debug("Installing extra requirements: {}",
                   skarn::repr(fmt::to_string(fmt::join(requested, ","))));
  }
  const std::vector<std::string> provided_list =
      reading_dependencies([&] { return dist->iter_provided_extras(); });
  const std::set<std::string> provided(provided_list.begin(), provided_list.end());
  std::vector<std::string> available;
  for (const std::string& extra : requested) {
    if (provided.contains(extra))
      available.push_back(extra);
    else
      logger().warning("{} {} does not provide the extra '{}'", dist->raw_name(),
                       dist->version().str(), extra);
  }
  const std::optional<std::string> parent_name = req_to_install->name();
  for (const standards::Requirement& dependency :
       reading_dependencies([&] { return dist->iter_dependencies(available); })) {
    ReqPtr sub_install_req = make_install_req_(dependency.str(), req_to_install);
    auto [to_scan_again, add_to_parent] =
        requirement_set.add_requirement(sub_install_req, parent_name, available);
    if (parent_name && add_to_parent)
      discovered_dependencies_[*parent_name].push_back(std::move(add_to_parent));
    more_reqs.insert(more_reqs.end(), to_scan_again.begin(), to_scan_again.end());
  }
  return more_reqs;
}

// A depth-first walk that appends a requirement after its dependencies: if A needs B and B needs
// C, the result is C, B, A. Constraints and requirements still satisfied by an installed
// distribution are left out, and the walk does not pass through them.
std::vector<ReqPtr> Resolver::get_installation_order(const req::RequirementSet& req_set) {
  std::vector<ReqPtr> order;
  std::unordered_set<const req::InstallRequirement*> ordered;
  std::function<void(const ReqPtr&)> schedule = [&](const ReqPtr& req) {
    if (req->satisfied_by || ordered.contains(req.get()) || req->constraint) return;
    // Marked before the descent, so a cycle ends. If A and B need each other and A is met first,
    // the order is B, A.
    ordered.insert(req.get());
    if (const auto name = req->name()) {
      auto it = discovered_dependencies_.find(*name);
      if (it != discovered_dependencies_.end())
        for (const ReqPtr& dependency : it->second) schedule(dependency);
    }
    order.push_back(req);
  };
  for (const auto& [name, req] : req_set.requirements()) schedule(req);
  return order;
}

}  // namespace skarn::resolution::legacy
