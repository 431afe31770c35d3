// The default resolver: builds the factory, runs the engine over the root
// requirements, turns the chosen candidates into the requirement set with
// the reinstall decisions, and gives the installation order, deepest
// dependencies first.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "skarn/resolution/backtracking/base.h"
#include "skarn/resolution/backtracking/factory.h"
#include "skarn/resolution/base.h"
#include "tessary/state.h"

namespace skarn::resolution::backtracking {

using ResultGraph = tessary::DirectedGraph<std::optional<std::string>>;
using Weights = std::unordered_map<std::optional<std::string>, int>;

// The number of edges of the longest cycle-free path from the root (the
// absent vertex) to each vertex it reaches. One pass in topological order
// when the reachable graph has no cycle, else the depth-first walk.
Weights get_topological_weights(const ResultGraph& graph);
// The depth-first walk alone, cycles cut where a path meets itself.
Weights topological_weights_by_walk(const ResultGraph& graph);

inline constexpr int MAX_ROUNDS = 2000000;

class Resolver final : public BaseResolver {
 public:
  // `upgrade_strategy`: "eager", "only-if-needed" or "to-satisfy-only".
  Resolver(std::shared_ptr<Preparer> preparer, index::PackageFinder& finder,
           const WheelCache* wheel_cache, InstallRequirementProvider make_install_req,
           bool use_user_site, bool ignore_dependencies, bool ignore_installed,
           bool ignore_requires_python, bool force_reinstall, std::string upgrade_strategy,
           std::optional<std::vector<int>> py_version_info = std::nullopt,
           std::shared_ptr<metadata::BaseEnvironment> environment = nullptr);

  // The same over the operations layer's requirement preparer (or any type
  // with its operations), which must outlive the resolver.
  template <class P>
  requires(!std::derived_from<P, Preparer> &&
           requires(P & p, req::InstallRequirement& r) { p.prepare_linked_requirement(r, true); })
      Resolver(P& preparer, index::PackageFinder& finder, const WheelCache* wheel_cache,
               InstallRequirementProvider make_install_req, bool use_user_site,
               bool ignore_dependencies, bool ignore_installed, bool ignore_requires_python,
               bool force_reinstall, std::string upgrade_strategy,
               std::optional<std::vector<int>> py_version_info = std::nullopt,
               std::shared_ptr<metadata::BaseEnvironment> environment = nullptr)
      : Resolver(std::make_shared<PreparerOver<P>>(preparer), finder, wheel_cache,
                 std::move(make_install_req), use_user_site, ignore_dependencies, ignore_installed,
                 ignore_requires_python, force_reinstall, std::move(upgrade_strategy),
                 std::move(py_version_info), std::move(environment)) {}

  // Throws DistributionNotFound or UnsupportedPythonVersion for an
  // impossible resolution (after logging the report); the engine's
  // ResolutionTooDeep and InconsistentCandidate pass on.
  req::RequirementSet resolve(std::vector<std::shared_ptr<req::InstallRequirement>> root_reqs,
                              bool check_supported_wheels) override;
  // Only after `resolve` (std::logic_error before).
  std::vector<std::shared_ptr<req::InstallRequirement>> get_installation_order(
      const req::RequirementSet& req_set) override;

  [[nodiscard]] Factory& factory() { return factory_; }
  [[nodiscard]] const std::optional<tessary::Result<Types>>& result() const { return result_; }

 private:
  Factory factory_;
  bool ignore_dependencies_;
  std::string upgrade_strategy_;
  std::optional<tessary::Result<Types>> result_;
};

}  // namespace skarn::resolution::backtracking
