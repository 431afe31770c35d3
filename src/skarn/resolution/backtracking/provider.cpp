/*
 * Ranks identifiers for the resolution engine and passes its searches on to the factory.
 * get_preference() folds what is known of one identifier into a key and records its depth in
 * known_depths_, which later calls read when that identifier turns up as a parent. find_matches()
 * adds the matching constraint and turns the upgrade strategy into the flag that prefers an
 * installed candidate.
 */
#include "skarn/resolution/backtracking/provider.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace skarn::resolution::backtracking {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// A static object, because get_constraint() returns a reference and a local one would dangle.
const Constraint& empty_constraint() {
  static const Constraint none;
  return none;
}

}  // namespace

SkarnProvider::SkarnProvider(Factory& factory, Constraints constraints, bool ignore_dependencies,
                             std::string upgrade_strategy,
                             std::unordered_map<std::string, int> user_requested)
    : factory_(factory),
      constraints_(std::move(constraints)),
      ignore_dependencies_(ignore_dependencies),
      upgrade_strategy_(std::move(upgrade_strategy)),
      user_requested_(std::move(user_requested)) {
  // eligible_for_upgrade() answers false for whatever it does not recognise, so without this check
  // a misspelt strategy would quietly act as "to-satisfy-only".
  if (upgrade_strategy_ != "eager" && upgrade_strategy_ != "only-if-needed" &&
      upgrade_strategy_ != "to-satisfy-only")
    throw std::logic_error("unknown upgrade strategy: " + upgrade_strategy_);
}

Preference SkarnProvider::get_preference(const std::string& identifier,
                                         const tessary::PinMapping<Types>&,
                                         const tessary::CandidatesMapping<Types>&,
                                         const tessary::InformationMapping<Types>& information,
                                         const std::vector<Info>& backtrack_causes) {
  bool direct = false;
  bool pinned = false;
  bool unfree = false;
  double parent_depth = INF;
  information.visit(identifier, [&](const Info& info) {
    const CandidateLookup lookup = info.requirement->get_candidate_lookup();
    // A lookup that carries a candidate comes from an explicit requirement, or from a
    // Requires-Python one that the interpreter meets.
    if (lookup.candidate) direct = true;
    if (lookup.ireq && lookup.ireq->req)
      for (const auto& spec : lookup.ireq->req->specifier.specifiers()) {
        unfree = true;
        // The prefix test also takes in the "===" operator.
        if (spec.operator_str().starts_with("==")) pinned = true;
      }
    // A requirement without a parent is a root one, at depth 0. A parent whose depth is not
    // recorded yet adds nothing, so the depth can stay infinite.
    if (!info.parent) {
      parent_depth = std::min(parent_depth, 0.0);
    } else if (auto it = known_depths_.find(info.parent->name()); it != known_depths_.end()) {
      parent_depth = std::min(parent_depth, it->second);
    }
  });
  const auto requested = user_requested_.find(identifier);
  // A requested project has depth 1 whatever else asks for it; others lie one below their
  // shallowest known parent. If a is requested and needs b, b gets 2; with no known parent, INF +
  // 1 is still INF.
  const double depth = requested != user_requested_.end() ? 1.0 : parent_depth + 1.0;
  known_depths_[identifier] = depth;

  Preference key;
  key.not_requires_python = identifier != REQUIRES_PYTHON_IDENTIFIER;
  key.is_setuptools = identifier == "setuptools";
  key.not_direct = !direct;
  key.not_pinned = !pinned;
  key.not_backtrack_cause = !is_backtrack_cause(identifier, backtrack_causes);
  key.depth = depth;
  key.requested_order = requested != user_requested_.end() ? requested->second : INF;
  key.not_unfree = !unfree;
  key.identifier = identifier;
  return key;
}

bool SkarnProvider::is_backtrack_cause(const std::string& identifier,
                                       const std::vector<Info>& causes) {
  // Both ends of a conflict count: the project that was required and the one that required it.
  return std::any_of(causes.begin(), causes.end(), [&](const Info& cause) {
    return cause.requirement->name() == identifier ||
           (cause.parent && cause.parent->name() == identifier);
  });
}

// The reference points into constraints_ or to the static empty constraint, so it must not outlive
// the provider. For "foo[bar]" the full identifier is tried first, then "foo".
const Constraint& SkarnProvider::get_constraint(const std::string& identifier) const {
  if (auto it = constraints_.find(identifier); it != constraints_.end()) return it->second;
  // A project with extras shares the project's constraint.
  if (const auto open = identifier.find('['); open != std::string::npos)
    if (auto it = constraints_.find(std::string_view(identifier).substr(0, open));
        it != constraints_.end())
      return it->second;
  return empty_constraint();
}

bool SkarnProvider::eligible_for_upgrade(const std::string& identifier) const {
  if (upgrade_strategy_ == "eager") return true;
  if (upgrade_strategy_ == "only-if-needed") return user_requested_.contains(identifier);
  return false;
}

tessary::Matches<CandidatePtr> SkarnProvider::find_matches(
    const std::string& identifier, const RequirementsView& requirements,
    const IncompatibilitiesView& incompatibilities) {
  // The last argument is negated: an identifier that may not be upgraded prefers what is
  // installed.
  return factory_.find_candidates(identifier, requirements, incompatibilities,
                                  get_constraint(identifier), !eligible_for_upgrade(identifier));
}

std::vector<RequirementPtr> SkarnProvider::get_dependencies(const CandidatePtr& candidate) {
  std::vector<RequirementPtr> dependencies = candidate->iter_dependencies(!ignore_dependencies_);
  // The factory gives null for a dependency whose marker does not match or a Requires-Python that
  // does not apply; those must not reach the engine.
  std::erase(dependencies, nullptr);
  return dependencies;
}

}  // namespace skarn::resolution::backtracking
