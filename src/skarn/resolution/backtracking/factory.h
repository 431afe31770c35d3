// The one place that makes resolver requirements and candidates: root
// requirements and constraints, dependency texts, the candidates of an
// identifier (explicit links, constraint links, the installed distribution
// and the index), one cached candidate per link so each is prepared at most
// once, the links whose build failed, the installed distribution a choice
// replaces, and the report of an impossible resolution.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "skarn/cache.h"
#include "skarn/index/package_finder.h"
#include "skarn/metadata/base.h"
#include "skarn/resolution/backtracking/base.h"
#include "skarn/resolution/backtracking/candidates.h"
#include "skarn/resolution/base.h"
#include "tessary/resolvers.h"
#include "tessary/state.h"

namespace skarn::resolution::backtracking {

using RequirementsView = tessary::RequirementsMapping<Types>;
using IncompatibilitiesView = tessary::IncompatibilitiesMapping<Types>;
using Impossible = tessary::ResolutionImpossible<Types>;
using Constraints = std::map<std::string, Constraint, std::less<>>;

struct CollectedRootRequirements {
  std::vector<RequirementPtr> requirements;
  Constraints constraints;
  // Identifier -> position of the user's root requirement that first asked for it.
  std::unordered_map<std::string, int> user_requested;
};

struct FactoryOptions {
  bool use_user_site = false;
  bool force_reinstall = false;
  bool ignore_installed = false;
  bool ignore_requires_python = false;
  std::optional<std::vector<int>> py_version_info;
  // Where installed distributions are looked up; null: the default environment.
  std::shared_ptr<metadata::BaseEnvironment> environment;
};

class Factory {
 public:
  Factory(index::PackageFinder& finder, std::shared_ptr<Preparer> preparer,
          const WheelCache* wheel_cache, InstallRequirementProvider make_install_req,
          FactoryOptions options);

  [[nodiscard]] bool force_reinstall() const { return options_.force_reinstall; }
  [[nodiscard]] Preparer& preparer() const { return *preparer_; }
  [[nodiscard]] index::PackageFinder& finder() const { return finder_; }

  // Throws InstallationError for a constraint of a refused form.
  CollectedRootRequirements collect_root_requirements(const std::vector<InstallReqPtr>& root_ireqs);

  tessary::Matches<CandidatePtr> find_candidates(const std::string& identifier,
                                                 const RequirementsView& requirements,
                                                 const IncompatibilitiesView& incompatibilities,
                                                 const Constraint& constraint,
                                                 bool prefers_installed);

  RequirementPtr make_requirement_from_candidate(CandidatePtr candidate);
  // Null when the marker does not match. Constructor errors pass on.
  RequirementPtr make_requirement_from_spec(const std::string& specifier,
                                            const InstallReqPtr& comes_from,
                                            const std::vector<std::string>& requested_extras = {});
  // Null when Requires-Python is ignored or empty.
  RequirementPtr make_requires_python_requirement(const standards::SpecifierSet& specifier);

  std::optional<CacheEntry> get_wheel_cache_entry(const models::Link& link,
                                                  const std::optional<std::string>& name) const;
  // Throws InstallationError when a user-site install would be shadowed.
  metadata::DistributionRef get_dist_to_uninstall(const Candidate& candidate) const;
  // Logs the report and gives the error to raise: UnsupportedPythonVersion
  // or DistributionNotFound.
  std::exception_ptr get_installation_error(const Impossible& e, const Constraints& constraints);

  // The interpreter candidate.
  [[nodiscard]] const CandidatePtr& python_candidate() const { return python_candidate_; }
  // How many link and editable candidates were made (each is prepared once).
  [[nodiscard]] std::size_t prepared_count() const { return prepared_count_; }

 private:
  RequirementPtr make_requirement_from_install_req(
      const InstallReqPtr& ireq, const std::vector<std::string>& requested_extras);
  void fail_if_link_is_unsupported_wheel(const models::Link& link) const;
  CandidatePtr make_candidate_from_link(const std::shared_ptr<const models::Link>& link,
                                        const std::set<std::string>& extras,
                                        const req::InstallRequirement& template_,
                                        const std::optional<std::string>& name,
                                        const std::optional<standards::AnyVersion>& version);
  CandidatePtr make_candidate_from_dist(const metadata::DistributionRef& dist,
                                        const std::set<std::string>& extras,
                                        const req::InstallRequirement& template_);
  CandidatePtr make_extras_candidate(const std::shared_ptr<const BaseCandidate>& base,
                                     const std::set<std::string>& extras);
  tessary::Matches<CandidatePtr> iter_found_candidates(const std::vector<InstallReqPtr>& ireqs,
                                                       const standards::SpecifierSet& specifier,
                                                       const utils::Hashes& hashes,
                                                       bool prefers_installed,
                                                       std::vector<const void*> incompatible);
  // The cached candidate of a link (with the extras), without making one.
  CandidatePtr cached_candidate(const std::string& url, bool editable,
                                const std::set<std::string>& extras);

  index::PackageFinder& finder_;
  std::shared_ptr<Preparer> preparer_;
  const WheelCache* wheel_cache_;
  InstallRequirementProvider make_install_req_;
  FactoryOptions options_;
  CandidatePtr python_candidate_;
  mutable std::vector<standards::Tag>
      supported_tags_;  // the running interpreter's, for the wheel cache

  std::unordered_map<std::string, std::exception_ptr> build_failures_;  // by URL
  std::unordered_map<std::string, std::shared_ptr<const BaseCandidate>> link_candidate_cache_;
  std::unordered_map<std::string, std::shared_ptr<const BaseCandidate>> editable_candidate_cache_;
  std::unordered_map<std::string, std::shared_ptr<const BaseCandidate>> installed_candidate_cache_;
  std::map<std::pair<const void*, std::set<std::string>>, CandidatePtr> extras_candidate_cache_;
  std::unordered_map<std::string, metadata::DistributionRef> installed_dists_;
  std::size_t prepared_count_ = 0;
};

}  // namespace skarn::resolution::backtracking
