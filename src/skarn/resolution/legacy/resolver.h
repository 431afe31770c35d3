// The older breadth-first resolver: prepares every requirement in the order
// met, adds each dependency the first time its project is named (the first
// requirement for a project wins), never backtracks, and orders the result
// so dependencies come before the requirements that need them.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn/cache.h"
#include "skarn/index/package_finder.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_set.h"
#include "skarn/resolution/base.h"
#include "standards/version.h"

namespace skarn::resolution::legacy {

using ReqPtr = std::shared_ptr<req::InstallRequirement>;

class Resolver final : public BaseResolver {
 public:
  // `upgrade_strategy`: "eager", "only-if-needed" or "to-satisfy-only".
  // `probe`: where installed distributions are looked up.
  Resolver(std::shared_ptr<Preparer> preparer, index::PackageFinder& finder,
           const WheelCache* wheel_cache, InstallRequirementProvider make_install_req,
           bool use_user_site, bool ignore_dependencies, bool ignore_installed,
           bool ignore_requires_python, bool force_reinstall, std::string upgrade_strategy,
           std::optional<std::vector<int>> py_version_info = std::nullopt,
           req::InstalledProbe probe = req::InstalledProbe::current());

  // The same over the operations layer's requirement preparer, which must
  // outlive the resolver.
  template <class P>
  requires(!std::derived_from<P, Preparer> &&
           requires(P & p, req::InstallRequirement& r) { p.prepare_linked_requirement(r, true); })
      Resolver(P& preparer, index::PackageFinder& finder, const WheelCache* wheel_cache,
               InstallRequirementProvider make_install_req, bool use_user_site,
               bool ignore_dependencies, bool ignore_installed, bool ignore_requires_python,
               bool force_reinstall, std::string upgrade_strategy,
               std::optional<std::vector<int>> py_version_info = std::nullopt)
      : Resolver(std::make_shared<PreparerOver<P>>(preparer), finder, wheel_cache,
                 std::move(make_install_req), use_user_site, ignore_dependencies, ignore_installed,
                 ignore_requires_python, force_reinstall, std::move(upgrade_strategy),
                 std::move(py_version_info)) {}

  // Hash errors of several requirements come together as one HashErrors;
  // any other error ends the walk at once.
  req::RequirementSet resolve(std::vector<ReqPtr> root_reqs, bool check_supported_wheels) override;
  std::vector<ReqPtr> get_installation_order(const req::RequirementSet& req_set) override;

 private:
  std::vector<ReqPtr> resolve_one(req::RequirementSet& requirement_set,
                                  const ReqPtr& req_to_install);
  metadata::DistributionRef get_dist_for(const ReqPtr& req);
  std::optional<std::string> check_skip_installed(const ReqPtr& req);
  void populate_link(const ReqPtr& req);
  bool is_upgrade_allowed(const req::InstallRequirement& req) const;
  void set_req_to_reinstall(req::InstallRequirement& req) const;
  void check_dist_requires_python(const metadata::BaseDistribution& dist) const;

  std::shared_ptr<Preparer> preparer_;
  index::PackageFinder& finder_;
  const WheelCache* wheel_cache_;
  InstallRequirementProvider make_install_req_;
  bool use_user_site_;
  bool ignore_dependencies_;
  bool ignore_installed_;
  bool ignore_requires_python_;
  bool force_reinstall_;
  std::string upgrade_strategy_;
  std::string python_version_;  // three numbers joined by "."
  req::InstalledProbe probe_;
  // By a requirement's name: the requirements (as held in the set) it depends on.
  std::map<std::string, std::vector<ReqPtr>> discovered_dependencies_;
};

}  // namespace skarn::resolution::legacy
