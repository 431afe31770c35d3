// What the user hears of the engine: a note when one project backtracks
// often, or (with SKARN_RESOLVER_DEBUG set) every event.
#pragma once

#include <map>
#include <string>

#include "skarn/resolution/backtracking/base.h"
#include "tessary/reporters.h"

namespace skarn::resolution::backtracking {

class SkarnReporter final : public tessary::BaseReporter<Types> {
 public:
  // The interrupt safe point of a resolution.
  void starting_round(int index) override;
  // At the 1st, 8th and 13th undone pin of one name, an info line.
  void backtracking(const CandidatePtr& candidate) override;

  std::map<std::string, int> backtracks_by_package;
};

class SkarnDebuggingReporter final : public tessary::BaseReporter<Types> {
 public:
  void starting() override;
  void starting_round(int index) override;
  void ending_round(int index, const tessary::State<Types>& state) override;
  void ending(const tessary::State<Types>& state) override;
  void adding_requirement(const RequirementPtr& requirement, const CandidatePtr& parent) override;
  void backtracking(const CandidatePtr& candidate) override;
  void pinning(const CandidatePtr& candidate) override;
};

}  // namespace skarn::resolution::backtracking
