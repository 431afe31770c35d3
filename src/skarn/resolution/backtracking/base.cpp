#include "skarn/resolution/backtracking/base.h"

#include <tuple>

#include <fmt/format.h>

#include "skarn/utils/repr.h"
#include "standards/names.h"

namespace skarn::resolution::backtracking {

std::string format_name(std::string_view project, const std::set<std::string>& extras) {
  if (extras.empty()) return std::string(project);
  std::set<std::string> canonical;
  for (const std::string& extra : extras) canonical.insert(standards::canonicalize_name(extra));
  return fmt::format("{}[{}]", project, fmt::join(canonical, ","));
}

Constraint Constraint::from_ireq(const req::InstallRequirement& ireq) {
  Constraint constraint;
  constraint.specifier = ireq.specifier();
  constraint.hashes = ireq.hashes(false);
  if (ireq.link) constraint.links.push_back(ireq.link);
  return constraint;
}

Constraint Constraint::operator&(const req::InstallRequirement& ireq) const {
  Constraint combined;
  combined.specifier = specifier & ireq.specifier();
  combined.hashes = hashes & ireq.hashes(false);
  combined.links = links;
  if (ireq.link) combined.add_link(ireq.link);
  return combined;
}

void Constraint::add_link(std::shared_ptr<const models::Link> link) {
  // A link already present is not added again, so repeating a constraint leaves the list as it
  // was.
  for (const auto& present : links)
    if (*present == *link) return;
  links.push_back(std::move(link));
}

bool Constraint::is_satisfied_by(const Candidate& candidate) const {
  if (!links.empty()) {
    const std::shared_ptr<const models::Link> source = candidate.source_link();
    // Once a link is demanded, a candidate without a source link fails, whatever its version.
    if (!source) return false;
    for (const auto& link : links)
      if (!models::links_equivalent(*link, *source)) return false;
  }
  return specifier.contains(candidate.version(), true);
}

bool operator<(const Preference& a, const Preference& b) {
  // Compared field by field, the first difference deciding; false sorts before true, so the
  // negated flags put the wanted case first. The identifier comes last and settles ties between
  // projects.
  return std::tie(a.not_requires_python, a.is_setuptools, a.not_direct, a.not_pinned,
                  a.not_backtrack_cause, a.depth, a.requested_order, a.not_unfree, a.identifier) <
         std::tie(b.not_requires_python, b.is_setuptools, b.not_direct, b.not_pinned,
                  b.not_backtrack_cause, b.depth, b.requested_order, b.not_unfree, b.identifier);
}

std::string Types::repr_identifier(const Identifier& identifier) {
  return skarn::repr(identifier);
}

}  // namespace skarn::resolution::backtracking
