// The engine's provider over the factory: names identifiers, orders the work
// by a nine-part preference, applies the upgrade strategy and constraints,
// and hands out dependencies.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "skarn/resolution/backtracking/base.h"
#include "skarn/resolution/backtracking/factory.h"
#include "tessary/providers.h"

namespace skarn::resolution::backtracking {

class SkarnProvider final : public tessary::AbstractProvider<Types> {
 public:
  using Info = tessary::RequirementInformation<Types>;

  // `upgrade_strategy`: "eager", "only-if-needed" or "to-satisfy-only".
  SkarnProvider(Factory& factory, Constraints constraints, bool ignore_dependencies,
                std::string upgrade_strategy, std::unordered_map<std::string, int> user_requested);

  std::string identify(const RequirementPtr& requirement) override { return requirement->name(); }
  std::string identify(const CandidatePtr& candidate) override { return candidate->name(); }
  // Reads only the identifier's information and the backtrack causes.
  Preference get_preference(const std::string& identifier,
                            const tessary::PinMapping<Types>& resolutions,
                            const tessary::CandidatesMapping<Types>& candidates,
                            const tessary::InformationMapping<Types>& information,
                            const std::vector<Info>& backtrack_causes) override;
  tessary::Matches<CandidatePtr> find_matches(
      const std::string& identifier, const RequirementsView& requirements,
      const IncompatibilitiesView& incompatibilities) override;
  bool is_satisfied_by(const RequirementPtr& requirement, const CandidatePtr& candidate) override {
    return requirement->is_satisfied_by(*candidate);
  }
  std::vector<RequirementPtr> get_dependencies(const CandidatePtr& candidate) override;

  static bool is_backtrack_cause(const std::string& identifier, const std::vector<Info>& causes);

 private:
  const Constraint& get_constraint(const std::string& identifier) const;
  bool eligible_for_upgrade(const std::string& identifier) const;

  Factory& factory_;
  Constraints constraints_;
  bool ignore_dependencies_;
  std::string upgrade_strategy_;
  std::unordered_map<std::string, int> user_requested_;
  // Never reset by backtracking; an identifier not here counts as infinitely deep.
  std::unordered_map<std::string, double> known_depths_;
};

}  // namespace skarn::resolution::backtracking
