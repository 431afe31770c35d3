// The provider interface, through which the engine learns everything about requirements
// and candidates, and the resolver interface.
#pragma once

#include <exception>
#include <vector>

#include "tessary/reporters.h"
#include "tessary/state.h"
#include "tessary/structs.h"

namespace tessary {

template <TypesBundle Types>
class AbstractProvider {
 public:
  using Identifier = typename Types::Identifier;
  using Requirement = typename Types::Requirement;
  using Candidate = typename Types::Candidate;
  using Preference = typename Types::Preference;

  virtual ~AbstractProvider() = default;

  // Requirements with equal identifiers share one criterion. The engine asks only about
  // requirements; the candidates of an identifier are those find_matches returns for it.
  virtual Identifier identify(const Requirement& requirement) = 0;
  virtual Identifier identify(const Candidate& candidate) = 0;

  // A sort key: the unsatisfied identifier with the smallest key is worked on next.
  virtual Preference get_preference(
      const Identifier& identifier, const PinMapping<Types>& resolutions,
      const CandidatesMapping<Types>& candidates, const InformationMapping<Types>& information,
      const std::vector<RequirementInformation<Types>>& backtrack_causes) = 0;

  // The candidates that satisfy every requirement on the identifier and are none of its
  // incompatibilities, most preferred first.
  virtual Matches<Candidate> find_matches(
      const Identifier& identifier, const RequirementsMapping<Types>& requirements,
      const IncompatibilitiesMapping<Types>& incompatibilities) = 0;

  virtual bool is_satisfied_by(const Requirement& requirement, const Candidate& candidate) = 0;

  virtual std::vector<Requirement> get_dependencies(const Candidate& candidate) = 0;
};

template <TypesBundle Types>
class AbstractResolver {
 public:
  // The family of errors that resolve raises.
  using base_exception = std::exception;

  AbstractResolver(AbstractProvider<Types>& provider_, BaseReporter<Types>& reporter_)
      : provider(provider_), reporter(reporter_) {}
  virtual ~AbstractResolver() = default;

  virtual Result<Types> resolve(const std::vector<typename Types::Requirement>& requirements,
                                int max_rounds) = 0;

  AbstractProvider<Types>& provider;
  BaseReporter<Types>& reporter;
};

}  // namespace tessary
