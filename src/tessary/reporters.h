// The hooks through which a resolution tells what it does; each does nothing by default.
#pragma once

#include "tessary/state.h"

namespace tessary {

template <TypesBundle Types>
class BaseReporter {
 public:
  using Requirement = typename Types::Requirement;
  using Candidate = typename Types::Candidate;

  virtual ~BaseReporter() = default;

  virtual void starting() {}
  // Rounds count from 0.
  virtual void starting_round(int /*index*/) {}
  // Not called for the round that ends the resolution.
  virtual void ending_round(int /*index*/, const State<Types>& /*state*/) {}
  virtual void ending(const State<Types>& /*state*/) {}
  // The parent is null for a root requirement.
  virtual void adding_requirement(const Requirement& /*requirement*/, const Candidate& /*parent*/) {
  }
  // A pin is undone.
  virtual void backtracking(const Candidate& /*candidate*/) {}
  virtual void pinning(const Candidate& /*candidate*/) {}
};

}  // namespace tessary
