/*
 * Runs the engine over the root requirements, turns its result into the set of requirements to
 * install, and orders that set. resolve() collects the roots through the factory, runs the engine
 * with a provider and a reporter, stores the outcome in result_, and compares each chosen
 * candidate with the installed distribution. get_installation_order() reads the graph in result_,
 * so resolve() has to succeed first. The order rests on each project's longest distance from the
 * root, found in one pass, or by walking every path when the graph has a cycle.
 */
#include "skarn/resolution/backtracking/resolver.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <stdexcept>
#include <unordered_set>

#include "skarn/resolution/backtracking/provider.h"
#include "skarn/resolution/backtracking/reporter.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "standards/names.h"
#include "tessary/resolvers.h"

namespace skarn::resolution::backtracking {
namespace {

utils::logging::Logger& logger() {
  static auto& instance = utils::logging::getLogger("skarn.resolution.backtracking.resolver");
  return instance;
}

using Vertex = std::optional<std::string>;

}  // namespace

// Gives each vertex the length of its longest cycle-free path from the root, by trying every such
// path depth first. With root to a, a to b and b back to a, the weights are 0, 1 and 2. The number
// of paths can grow exponentially, which is why get_topological_weights() calls this only for
// graphs with a cycle.
Weights topological_weights_by_walk(const ResultGraph& graph) {
  Weights weights;
  std::unordered_set<Vertex> path;
  std::function<void(const Vertex&)> visit = [&](const Vertex& node) {
    if (path.contains(node)) return;  // a cycle is cut here
    path.insert(node);
    for (const Vertex& child : graph.iter_children(node)) visit(child);
    // Taken off before the size is read, so path holds just the ancestors and its size is the
    // number of edges from the root. A vertex can be reached by several paths, hence the maximum.
    path.erase(node);
    int& weight = weights[node];
    weight = std::max(weight, static_cast<int>(path.size()));
  };
  visit(std::nullopt);
  return weights;
}

Weights get_topological_weights(const ResultGraph& graph) {
  // The vertices the root reaches, and the edges among them.
  std::unordered_map<Vertex, int> indegree;
  std::vector<Vertex> pending{std::nullopt};
  indegree[std::nullopt] = 0;
  // Loops by index and copies the vertex, because push_back() below can reallocate pending.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Vertex node = pending[i];
    for (const Vertex& child : graph.iter_children(node)) {
      auto [it, fresh] = indegree.try_emplace(child, 0);
      // Counts edges, not distinct parents, since the second pass takes one off per edge. An edge
      // back to the root is counted too and shows up as a cycle.
      ++it->second;
      if (fresh) pending.push_back(child);
    }
  }
  // Without a cycle every cycle-free path is a path, so the longest one is
  // found in one pass in topological order.
  Weights weights;
  std::deque<Vertex> ready{std::nullopt};
  weights[std::nullopt] = 0;
  std::size_t ordered = 0;
  while (!ready.empty()) {
    const Vertex node = std::move(ready.front());
    ready.pop_front();
    ++ordered;
    const int weight = weights[node];
    for (const Vertex& child : graph.iter_children(node)) {
      // A child is queued only when its last incoming edge is used up, so its weight is final by
      // then. With root to a, root to b and a to b, b gets 1 from the root and then 2 from a.
      int& child_weight = weights[child];
      child_weight = std::max(child_weight, weight + 1);
      if (--indegree[child] == 0) ready.push_back(child);
    }
  }
  // Vertices on a cycle, and those behind it, never drop to zero and are not counted in ordered.
  // The partial weights are then thrown away and the slower walk starts afresh.
  if (ordered == pending.size()) return weights;
  return topological_weights_by_walk(graph);
}

Resolver::Resolver(std::shared_ptr<Preparer> preparer, index::PackageFinder& finder,
                   const WheelCache* wheel_cache, InstallRequirementProvider make_install_req,
                   bool use_user_site, bool ignore_dependencies, bool ignore_installed,
                   bool ignore_requires_python, bool force_reinstall, std::string upgrade_strategy,
                   std::optional<std::vector<int>> py_version_info,
                   std::shared_ptr<metadata::BaseEnvironment> environment)
    : factory_(
          finder, std::move(preparer), wheel_cache, std::move(make_install_req),
          FactoryOptions{use_user_site, force_reinstall, ignore_installed, ignore_requires_python,
                         std::move(py_version_info), std::move(environment)}),
      ignore_dependencies_(ignore_dependencies),
      upgrade_strategy_(std::move(upgrade_strategy)) {
  // The provider makes the same check, but it is only built in resolve(); here a bad strategy
  // already fails at construction.
  if (upgrade_strategy_ != "eager" && upgrade_strategy_ != "only-if-needed" &&
      upgrade_strategy_ != "to-satisfy-only")
    throw std::logic_error("unknown upgrade strategy: " + upgrade_strategy_);
}

req::RequirementSet Resolver::resolve(
    std::vector<std::shared_ptr<req::InstallRequirement>> root_reqs, bool check_supported_wheels) {
  CollectedRootRequirements collected = factory_.collect_root_requirements(root_reqs);
  // The constraints are copied, not moved, because the error report below needs them again.
  SkarnProvider provider(factory_, collected.constraints, ignore_dependencies_, upgrade_strategy_,
                         collected.user_requested);
  SkarnReporter plain;
  SkarnDebuggingReporter debugging;
  // Only the presence of the variable counts, so an empty value also selects the debugging
  // reporter.
  tessary::BaseReporter<Types>& reporter =
      std::getenv("SKARN_RESOLVER_DEBUG") != nullptr
          ? static_cast<tessary::BaseReporter<Types>&>(debugging)
          : static_cast<tessary::BaseReporter<Types>&>(plain);
  tessary::Resolver<Types> engine(provider, reporter);
  try {
    result_ = engine.resolve(collected.requirements, MAX_ROUNDS);
  } catch (const Impossible& e) {
    // Captured first, while the engine's error is the one being handled, so that it can be
    // attached as the cause of the error the user gets.
    const std::exception_ptr impossible = std::current_exception();
    const std::exception_ptr error = factory_.get_installation_error(e, collected.constraints);
    try {
      // Rethrown to reach the object behind the pointer; the bare throw below then passes it on
      // with its concrete type, such as DistributionNotFound.
      std::rethrow_exception(error);
    } catch (Exception& raised) {
      raised.set_cause(impossible);
      throw;
    }
  }

  req::RequirementSet req_set(check_supported_wheels);
  for (const auto& [identifier, candidate] : result_->mapping) {
    InstallReqPtr ireq = candidate->get_install_requirement();
    // Null means that this candidate has nothing to install.
    if (!ireq) continue;
    const metadata::DistributionRef installed = factory_.get_dist_to_uninstall(*candidate);
    const std::shared_ptr<const models::Link> source = candidate->source_link();
    // The first matching case decides. A forced reinstall comes before the version comparison, so
    // it also applies to an equal version; the cases after that comparison deal only with equal
    // versions.
    if (!installed) {
      ireq->should_reinstall = false;
    } else if (factory_.force_reinstall()) {
      ireq->should_reinstall = true;
    } else if (!(installed->version() == candidate->version())) {
      // Covers upgrades and downgrades alike, since only inequality is tested.
      ireq->should_reinstall = true;
    } else if (candidate->is_editable() || installed->editable()) {
      // The code behind an editable install can change without its version changing, so an equal
      // version proves nothing.
      ireq->should_reinstall = true;
    } else if (source && source->is_file()) {
      // A local wheel of the installed version is left out with a note, while other local sources,
      // such as a directory, are installed again because their content may differ under the same
      // version.
      if (source->is_wheel()) {
        logger().info(
            "{} is already installed with the same version as the provided wheel. Use "
            "--force-reinstall to force an installation of the wheel.",
            ireq->name().value_or(candidate->name()));
        continue;
      }
      ireq->should_reinstall = true;
    } else {
      continue;  // the same version is installed already
    }
    // Reached only by candidates that will be installed, so a yanked version that is kept as it is
    // gives no warning.
    if (source && source->is_yanked()) {
      const std::string& reason = *source->yanked_reason();
      logger().warning(
          "The candidate selected for download or install is a yanked version: {} candidate "
          "(version {} at {})\nReason for being yanked: {}",
          skarn::repr(candidate->name()), candidate->version().str(), source->str(),
          reason.empty() ? "<none given>" : reason);
    }
    req_set.add_named_requirement(ireq);
  }
  // Runs after the loop so that only the requirements that were kept are prepared, not the
  // candidates skipped above.
  factory_.preparer().prepare_linked_requirements_more(req_set.all_requirements(), false);
  return req_set;
}

std::vector<std::shared_ptr<req::InstallRequirement>> Resolver::get_installation_order(
    const req::RequirementSet& req_set) {
  if (!result_) throw std::logic_error("resolve() must be called before get_installation_order()");
  const Weights weights = get_topological_weights(result_->graph);
  std::vector<std::pair<std::pair<int, std::string>, std::shared_ptr<req::InstallRequirement>>>
      keyed;
  for (const auto& [name, ireq] : req_set.requirements()) {
    // Graph vertices are identifiers, so the name is brought to canonical form before the lookup.
    // One without a vertex gets weight 0 and sorts towards the end.
    const std::string canonical = standards::canonicalize_name(name);
    auto it = weights.find(canonical);
    keyed.push_back({{it == weights.end() ? 0 : it->second, canonical}, ireq});
  }
  // Heaviest first, which without cycles puts each dependency before the projects that need it:
  // for root to a to b, b has 2 and a has 1, so b is installed first. Equal weights fall back to
  // the name in reverse alphabetical order, which keeps the result repeatable.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::shared_ptr<req::InstallRequirement>> order;
  for (auto& entry : keyed) order.push_back(std::move(entry.second));
  return order;
}

}  // namespace skarn::resolution::backtracking
