/*
 * Decides whether a candidate meets a requirement and words requirements for error reports. The
 * specifier kind works out its names, text and specifier once in the constructor, and the other
 * methods read only those stored values. The interpreter kind keeps the interpreter candidate and
 * offers it only when its version fits. Asking either about a candidate with the wrong name is a
 * caller's error and throws, rather than answering false.
 */
#include "skarn/resolution/backtracking/requirements.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "skarn/resolution/backtracking/candidates.h"
#include "skarn/utils/repr.h"
#include "standards/names.h"

namespace skarn::resolution::backtracking {
namespace {

// Returns a view into the caller's text, which must outlive it. Text of nothing but spaces and
// tabs gives an empty view.
std::string_view strip(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string ExplicitRequirement::repr() const {
  return "ExplicitRequirement(" + candidate->repr() + ")";
}

// extras is read from the member ireq because install_req has already been moved from; this relies
// on ireq being declared before extras in the class.
SpecifierRequirement::SpecifierRequirement(InstallReqPtr install_req)
    : ireq(std::move(install_req)), extras(ireq ? ireq->extras : std::set<std::string>{}) {
  if (ireq->link) throw std::logic_error("This is a link, not a specifier");
  if (!ireq->req) throw std::logic_error("Specifier-backed ireq is always PEP 508");
  // The canonical project name and the extras form the identifier that is_satisfied_by() compares
  // with the candidate's name.
  project_name_ = standards::canonicalize_name(ireq->req->name);
  name_ = format_name(project_name_, extras);
  text_ = ireq->req->str();
  specifier_ = ireq->req->specifier;
}

bool SpecifierRequirement::is_satisfied_by(const Candidate& candidate) const {
  if (candidate.name() != name_)
    throw std::logic_error("Internal issue: Candidate is not for this requirement " +
                           candidate.name() + " vs " + name_);
  // Pre-releases are the finder's policy; here every version counts.
  return specifier_.contains(candidate.version(), true);
}

std::string SpecifierRequirement::format_for_error() const {
  // The parts are views into text_, so nothing is copied until the result is put together.
  std::vector<std::string_view> parts;
  std::string_view rest = text_;
  while (true) {
    const auto comma = rest.find(',');
    // For the last part comma is npos, and substr() then takes all that remains.
    parts.push_back(strip(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parts.size() == 1) return std::string(parts[0]);
  std::string text;
  // Joins all but the last part with commas: "foo<2.0,>=1.0,!=1.5" becomes "foo<2.0, >=1.0 and
  // !=1.5".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i != 0) text += ", ";
    text += parts[i];
  }
  return text + " and " + std::string(parts.back());
}

std::string SpecifierRequirement::repr() const {
  return "SpecifierRequirement(" + skarn::repr(text_) + ")";
}

RequiresPythonRequirement::RequiresPythonRequirement(standards::SpecifierSet spec,
                                                     CandidatePtr match)
    : specifier(std::move(spec)), candidate_(std::move(match)) {}

bool RequiresPythonRequirement::is_satisfied_by(const Candidate& candidate) const {
  if (candidate.name() != REQUIRES_PYTHON_IDENTIFIER)
    throw std::logic_error("Not Python candidate");
  // Pre-releases count here as well, so an interpreter at 3.13.0rc1 meets ">=3.12".
  return specifier.contains(candidate.version(), true);
}

CandidateLookup RequiresPythonRequirement::get_candidate_lookup() const {
  // When the version does not fit, the lookup is empty, and get_preference() then does not count
  // the requirement as direct.
  if (specifier.contains(candidate_->version(), true)) return {candidate_, nullptr};
  return {};
}

std::string RequiresPythonRequirement::repr() const {
  return "RequiresPythonRequirement(" + skarn::repr(specifier.str()) + ")";
}

std::string UnsatisfiableRequirement::repr() const {
  return "UnsatisfiableRequirement(" + skarn::repr(name_) + ")";
}

}  // namespace skarn::resolution::backtracking
