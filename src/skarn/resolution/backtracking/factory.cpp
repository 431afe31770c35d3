#include "skarn/resolution/backtracking/factory.h"

#include <algorithm>
#include <ranges>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "skarn/metadata/metadata.h"
#include "skarn/models/wheel.h"
#include "skarn/req/constructors.h"
#include "skarn/resolution/backtracking/found_candidates.h"
#include "skarn/resolution/backtracking/requirements.h"
#include "skarn/utils/compatibility_tags.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urls.h"
#include "skarn/utils/virtualenv.h"
#include "standards/names.h"

namespace skarn::resolution::backtracking {
namespace {

utils::logging::Logger& logger() {
  static auto& instance = utils::logging::getLogger("skarn.resolution.backtracking.factory");
  return instance;
}

constexpr std::string_view CONFLICT_HELP_URL =
    "https://skarn.tolmar.invalid/en/latest/user_guide/#fixing-conflicting-dependencies";

// "a", "a and b", "a, b and c".
std::string join_and(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator is put before a part, so the last part is the one that gets " and ". With
    // three parts, i = 1 adds ", " and i = 2 adds " and "; a single part gets none, and an empty
    // list gives an empty text.
    if (i != 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

// The requirement must have its req set, as it is dereferenced without a check; callers with a
// possibly nameless link test for it first.
std::string canonical_req_name(const req::InstallRequirement& ireq) {
  return standards::canonicalize_name(ireq.req->name);
}

// The project and extras of an identifier "foo[a,b]"; absent without extras.
std::optional<std::pair<std::string, std::set<std::string>>> split_identifier(
    const std::string& identifier) {
  // back() is only reached once a '[' was found, so the identifier is not empty there.
  const auto open = identifier.find('[');
  if (open == std::string::npos || identifier.back() != ']') return std::nullopt;
  std::set<std::string> extras;
  std::string_view inside(identifier);
  // Cuts out what stands between the brackets: for "foo[a,b]" open is 3 and the size 8, so three
  // characters from position 4 give "a,b".
  inside = inside.substr(open + 1, inside.size() - open - 2);
  while (!inside.empty()) {
    const auto comma = inside.find(',');
    // Without a further comma the position is npos and substr takes all that is left, so the last
    // extra needs no case of its own.
    extras.insert(std::string(inside.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return std::make_pair(identifier.substr(0, open), std::move(extras));
}

// The result may be smaller than the input, as two spellings of one extra fall together in the
// set.
std::set<std::string> canonical_extras(const std::set<std::string>& extras) {
  std::set<std::string> out;
  for (const std::string& extra : extras) out.insert(standards::canonicalize_name(extra));
  return out;
}

}  // namespace

// The Python candidate is made from the member options_, since the parameter has been moved from
// by then. Members are initialised in the order the class declares them, so options_ has to stay
// declared before python_candidate_.
Factory::Factory(index::PackageFinder& finder, std::shared_ptr<Preparer> preparer,
                 const WheelCache* wheel_cache, InstallRequirementProvider make_install_req,
                 FactoryOptions options)
    : finder_(finder),
      preparer_(std::move(preparer)),
      wheel_cache_(wheel_cache),
      make_install_req_(std::move(make_install_req)),
      options_(std::move(options)),
      python_candidate_(std::make_shared<const RequiresPythonCandidate>(options_.py_version_info)) {
  // With ignore_installed the map stays empty. That alone turns off both uses of it: no installed
  // candidate is offered in iter_found_candidates, and get_dist_to_uninstall finds nothing to
  // remove.
  if (!options_.ignore_installed) {
    std::shared_ptr<metadata::BaseEnvironment> environment =
        options_.environment ? options_.environment : metadata::get_default_environment();
    metadata::IterInstalledOptions listing;
    listing.local_only = false;
    for (const metadata::DistributionRef& dist : environment->iter_installed_distributions(listing))
      installed_dists_.emplace(dist->canonical_name(), dist);
  }
}

// Splits the roots in two: constraints are merged into one entry per canonical name and only limit
// what is chosen, while the others become requirements in the order given. Roots whose markers
// don't match are left out of both.
CollectedRootRequirements Factory::collect_root_requirements(
    const std::vector<InstallReqPtr>& root_ireqs) {
  CollectedRootRequirements collected;
  for (std::size_t i = 0; i < root_ireqs.size(); ++i) {
    const InstallReqPtr& ireq = root_ireqs[i];
    if (ireq->constraint) {
      // The check comes before the markers, so a constraint of an invalid kind is an error even
      // where its markers would have it skipped.
      if (std::string problem = req::check_invalid_constraint_type(*ireq); !problem.empty())
        throw InstallationError(problem);
      if (!ireq->match_markers()) continue;
      const std::string name = canonical_req_name(*ireq);
      auto it = collected.constraints.find(name);
      if (it == collected.constraints.end())
        collected.constraints.emplace(name, Constraint::from_ireq(*ireq));
      else
        it->second = it->second & *ireq;
      continue;
    }
    RequirementPtr requirement = make_requirement_from_install_req(ireq, {});
    if (!requirement) continue;
    // Keeps the position of the first request for a name, counted over all roots, constraints and
    // skipped ones included. For a constraint followed by "a" and "a" again, "a" is stored with 1.
    if (ireq->user_supplied && !collected.user_requested.contains(requirement->name()))
      collected.user_requested.emplace(requirement->name(), static_cast<int>(i));
    collected.requirements.push_back(std::move(requirement));
  }
  return collected;
}

// Null means that the markers don't match and there is nothing to require, so callers have to test
// for it. Without a link the choice of a version is left to find_candidates; with a link the
// candidate is prepared here and now, and the requirement accepts just that one.
RequirementPtr Factory::make_requirement_from_install_req(
    const InstallReqPtr& ireq, const std::vector<std::string>& requested_extras) {
  if (!ireq->match_markers(requested_extras)) {
    logger().info("Ignoring {}: markers '{}' don't match your environment",
                  ireq->name().value_or(""), ireq->markers ? ireq->markers->str() : "");
    return nullptr;
  }
  if (!ireq->link) return std::make_shared<const SpecifierRequirement>(ireq);
  fail_if_link_is_unsupported_wheel(*ireq->link);
  std::optional<std::string> name;
  if (ireq->req) name = canonical_req_name(*ireq);
  CandidatePtr candidate =
      make_candidate_from_link(ireq->link, ireq->extras, *ireq, name, std::nullopt);
  // A named requirement whose link failed becomes one that nothing satisfies, which leaves the
  // engine to deal with it. Without a name there is nothing to file it under, so the stored
  // failure is thrown again. The at() relies on make_candidate_from_link recording the failure
  // under the same URL before it returns null.
  if (!candidate) {
    if (!name) std::rethrow_exception(build_failures_.at(ireq->link->url()));
    return std::make_shared<const UnsatisfiableRequirement>(*name);
  }
  return make_requirement_from_candidate(std::move(candidate));
}

// Links that are not wheels pass. For a wheel the target interpreter's tags decide, and a mismatch
// throws, so a wheel the user names directly stops the run; find_candidates makes the same test on
// constraint links but answers with no candidates.
void Factory::fail_if_link_is_unsupported_wheel(const models::Link& link) const {
  if (!link.is_wheel()) return;
  const models::Wheel wheel(link.filename());
  if (wheel.supported(finder_.target_python().get_tags())) return;
  throw UnsupportedWheel(wheel.filename + " is not a supported wheel on this platform.");
}

// Makes the base candidate once per URL, with separate caches for editable and plain links, and
// wraps it when extras are asked for. Name, version and template count only when the candidate is
// made; later calls get the one already there. Null means that preparing failed, now or earlier.
CandidatePtr Factory::make_candidate_from_link(
    const std::shared_ptr<const models::Link>& link, const std::set<std::string>& extras,
    const req::InstallRequirement& template_, const std::optional<std::string>& name,
    const std::optional<standards::AnyVersion>& version) {
  if (build_failures_.contains(link->url())) return nullptr;
  auto& cache = template_.editable ? editable_candidate_cache_ : link_candidate_cache_;
  auto it = cache.find(link->url());
  if (it == cache.end()) {
    std::shared_ptr<const BaseCandidate> made;
    // Counted before the attempt, so links that fail are in the count too.
    ++prepared_count_;
    try {
      if (template_.editable)
        made = std::make_shared<const EditableCandidate>(link, template_, *this, name, version);
      else
        made = std::make_shared<const LinkCandidate>(link, template_, *this, name, version);
    } catch (const MetadataInconsistent& e) {
      // Inconsistent metadata or a failed subprocess rules out this one link, and the engine can
      // go on with others. Any other exception leaves the method with nothing recorded. The stored
      // exception keeps its own type for the rethrow in make_requirement_from_install_req.
      logger().warning("Discarding {}. {}", link->str(), e.str());
      build_failures_.emplace(link->url(), std::current_exception());
      return nullptr;
    } catch (const InstallationSubprocessError& e) {
      logger().warning("Discarding {}. {}", link->str(), e.str());
      build_failures_.emplace(link->url(), std::current_exception());
      return nullptr;
    }
    it = cache.emplace(link->url(), std::move(made)).first;
  }
  // The cache holds the candidate without extras, so "foo", "foo[a]" and "foo[b]" from one link
  // share a single prepared distribution.
  if (extras.empty()) return it->second;
  return make_extras_candidate(it->second, extras);
}

// Cached by canonical name, so the template of the first call is the one the installed candidate
// keeps.
CandidatePtr Factory::make_candidate_from_dist(const metadata::DistributionRef& dist,
                                               const std::set<std::string>& extras,
                                               const req::InstallRequirement& template_) {
  auto it = installed_candidate_cache_.find(dist->canonical_name());
  if (it == installed_candidate_cache_.end())
    it = installed_candidate_cache_
             .emplace(dist->canonical_name(),
                      std::make_shared<const AlreadyInstalledCandidate>(dist, template_, *this))
             .first;
  if (extras.empty()) return it->second;
  return make_extras_candidate(it->second, extras);
}

CandidatePtr Factory::make_extras_candidate(const std::shared_ptr<const BaseCandidate>& base,
                                            const std::set<std::string>& extras) {
  // Two spellings of one extra name one identifier: keep the canonical one.
  std::set<std::string> canonical = canonical_extras(extras);
  // The key takes its own copy of the extras, so canonical can be moved into the candidate below.
  // The base's address is a stable key because the cached extras candidate holds a shared pointer
  // to that base.
  auto key = std::make_pair(static_cast<const void*>(base.get()), canonical);
  auto it = extras_candidate_cache_.find(key);
  if (it == extras_candidate_cache_.end())
    it = extras_candidate_cache_
             .emplace(std::move(key),
                      std::make_shared<const ExtrasCandidate>(base, std::move(canonical)))
             .first;
  return it->second;
}

// Works in two ways. If requirements or constraint links bring explicit candidates, only those are
// considered, and they are filtered here against the incompatibilities, the constraint and the
// requirements. Otherwise the install requirements are merged and the candidates come from the
// installed distribution and the finder.
tessary::Matches<CandidatePtr> Factory::find_candidates(
    const std::string& identifier, const RequirementsView& requirements,
    const IncompatibilitiesView& incompatibilities, const Constraint& constraint,
    bool prefers_installed) {
  std::vector<CandidatePtr> explicit_candidates;
  // Drops equal candidates while the vector keeps the order in which they were first met.
  std::unordered_set<CandidatePtr, CandidateHash, CandidateEqual> seen;
  auto add_explicit = [&](CandidatePtr candidate) {
    if (seen.insert(candidate).second) explicit_candidates.push_back(std::move(candidate));
  };
  std::vector<InstallReqPtr> ireqs;
  if (requirements.contains(identifier))
    requirements.visit(identifier, [&](const RequirementPtr& requirement) {
      CandidateLookup lookup = requirement->get_candidate_lookup();
      if (lookup.candidate) add_explicit(std::move(lookup.candidate));
      if (lookup.ireq) ireqs.push_back(std::move(lookup.ireq));
    });

  const auto parsed = split_identifier(identifier);
  // An explicit candidate for "foo" also binds "foo[a]": its base is wrapped with the extras, so
  // both identifiers lead to the same distribution. Without this "foo[a]" could be taken from the
  // index while "foo" comes from a link.
  if (parsed && requirements.contains(parsed->first))
    requirements.visit(parsed->first, [&](const RequirementPtr& requirement) {
      const CandidateLookup lookup = requirement->get_candidate_lookup();
      if (!lookup.candidate) return;
      if (auto base = as_base_candidate(lookup.candidate))
        add_explicit(make_extras_candidate(base, parsed->second));
    });

  // Constraint links only come into play when some requirement asks for the project by specifier;
  // a constraint alone never causes an install. The first such requirement lends its settings to
  // the template for each link.
  if (!ireqs.empty() && !constraint.links.empty()) {
    const std::string project = parsed ? parsed->first : identifier;
    const std::set<std::string> extras = parsed ? parsed->second : std::set<std::string>{};
    for (const auto& link : constraint.links) {
      // One unsupported wheel among the links ends the search with no candidates, even if others
      // were already collected.
      if (link->is_wheel() &&
          !models::Wheel(link->filename()).supported(finder_.target_python().get_tags()))
        return std::vector<CandidatePtr>{};
      InstallReqPtr template_ = req::install_req_from_link_and_ireq(link, *ireqs.front());
      if (CandidatePtr candidate =
              make_candidate_from_link(link, extras, *template_, project, std::nullopt))
        add_explicit(std::move(candidate));
    }
    // Links that yield nothing leave nothing: the index is no substitute.
    if (explicit_candidates.empty()) return std::vector<CandidatePtr>{};
  }

  // Addresses are enough to recognise rejected candidates, since the caches hand out the same
  // object again. They are sorted for the binary searches here and in iter_found_candidates.
  std::vector<const void*> incompatible;
  if (incompatibilities.contains(identifier))
    incompatibilities.visit(identifier, [&](const CandidatePtr& candidate) {
      incompatible.push_back(candidate.get());
    });
  std::sort(incompatible.begin(), incompatible.end());

  if (explicit_candidates.empty())
    return iter_found_candidates(ireqs, constraint.specifier, constraint.hashes, prefers_installed,
                                 std::move(incompatible));

  std::vector<CandidatePtr> out;
  for (CandidatePtr& candidate : explicit_candidates) {
    if (std::binary_search(incompatible.begin(), incompatible.end(),
                           static_cast<const void*>(candidate.get())) ||
        !constraint.is_satisfied_by(*candidate))
      continue;
    bool satisfies = true;
    // The flag holds the answer of the last requirement visited, so the visit has to end at the
    // first refusal; returning the flag tells it so. Otherwise a later requirement that agrees
    // would hide the refusal.
    requirements.visit(identifier, [&](const RequirementPtr& requirement) {
      satisfies = requirement->is_satisfied_by(*candidate);
      return satisfies;
    });
    if (satisfies) out.push_back(std::move(candidate));
  }
  return out;
}

tessary::Matches<CandidatePtr> Factory::iter_found_candidates(
    const std::vector<InstallReqPtr>& ireqs, const standards::SpecifierSet& specifier,
    const utils::Hashes& hashes, bool prefers_installed, std::vector<const void*> incompatible) {
  if (ireqs.empty()) return std::vector<CandidatePtr>{};
  InstallReqPtr template_ = ireqs.front();
  const std::string project = canonical_req_name(*template_);
  standards::SpecifierSet merged_specifier = specifier;
  utils::Hashes merged_hashes = hashes;
  std::set<std::string> extras;
  for (const InstallReqPtr& ireq : ireqs) {
    merged_specifier &= ireq->req->specifier;
    merged_hashes = merged_hashes & ireq->hashes(false);
    extras.insert(ireq->extras.begin(), ireq->extras.end());
  }

  CandidatePtr installed;
  if (!options_.force_reinstall) {
    auto it = installed_dists_.find(project);
    if (it != installed_dists_.end() && merged_specifier.contains(it->second->version(), true)) {
      installed = make_candidate_from_dist(it->second, extras, *template_);
      if (std::binary_search(incompatible.begin(), incompatible.end(),
                             static_cast<const void*>(installed.get())))
        installed = nullptr;
    }
  }

  auto entries = [this, project, merged_specifier = std::move(merged_specifier),
                  merged_hashes = std::move(merged_hashes)]() {
    const index::BestCandidateResult& result =
        finder_.find_best_candidate(project, merged_specifier, merged_hashes);
    const auto& applicable = result.applicable_candidates;
    const bool all_yanked = std::all_of(applicable.begin(), applicable.end(),
                                        [](const auto& c) { return c.link.is_yanked(); });
    IndexEntries out;
    out.reserve(applicable.size());
    for (std::size_t i = applicable.size(); i-- > 0;)
      if (all_yanked || !applicable[i].link.is_yanked()) out.push_back(&applicable[i]);
    return out;
  };
  auto build = [this, extras, template_, project](const models::InstallationCandidate& entry) {
    if (CandidatePtr known = cached_candidate(entry.link.url(), template_->editable, extras))
      return known;
    return make_candidate_from_link(std::make_shared<const models::Link>(entry.link), extras,
                                    *template_, project, entry.version);
  };
  return tessary::Matches<CandidatePtr>::sequence(
      std::static_pointer_cast<const tessary::Sequence<CandidatePtr>>(
          std::make_shared<const FoundCandidates>(std::move(entries), std::move(build),
                                                  std::move(installed), prefers_installed,
                                                  std::move(incompatible))));
}

// Null only says that no candidate is cached; it does not tell a link never tried from one that
// failed. Nothing is prepared here.
CandidatePtr Factory::cached_candidate(const std::string& url, bool editable,
                                       const std::set<std::string>& extras) {
  const auto& cache = editable ? editable_candidate_cache_ : link_candidate_cache_;
  auto it = cache.find(url);
  if (it == cache.end()) return nullptr;
  if (extras.empty()) return it->second;
  return make_extras_candidate(it->second, extras);
}

RequirementPtr Factory::make_requirement_from_candidate(CandidatePtr candidate) {
  return std::make_shared<const ExplicitRequirement>(std::move(candidate));
}

RequirementPtr Factory::make_requirement_from_spec(
    const std::string& specifier, const InstallReqPtr& comes_from,
    const std::vector<std::string>& requested_extras) {
  // The dependency takes the same path as a root requirement, so the result can be null for
  // markers that don't match the requested extras.
  InstallReqPtr ireq = make_install_req_(specifier, comes_from);
  return make_requirement_from_install_req(ireq, requested_extras);
}

// Null means that there is nothing to check, either by option or because the specifier is empty.
// All these requirements share the one Python candidate, which get_installation_error tests them
// against.
RequirementPtr Factory::make_requires_python_requirement(const standards::SpecifierSet& specifier) {
  if (options_.ignore_requires_python || specifier.str().empty()) return nullptr;
  return std::make_shared<const RequiresPythonRequirement>(specifier, python_candidate_);
}

std::optional<CacheEntry> Factory::get_wheel_cache_entry(
    const models::Link& link, const std::optional<std::string>& name) const {
  // No cached wheel is used while the preparer requires hashes, whatever the cache holds.
  if (wheel_cache_ == nullptr || preparer_->require_hashes()) return std::nullopt;
  // The tags are worked out on the first lookup and kept; an empty list stands for not yet done.
  if (supported_tags_.empty()) supported_tags_ = utils::get_supported();
  return wheel_cache_->get_cache_entry(link, name, supported_tags_);
}

// Null means that nothing needs to be removed: either the project is not installed, or the install
// goes to the user site and the existing distribution lies outside it and can stay. In a
// virtualenv a copy in site-packages would hide the new one, so that case throws.
metadata::DistributionRef Factory::get_dist_to_uninstall(const Candidate& candidate) const {
  auto it = installed_dists_.find(candidate.project_name());
  if (it == installed_dists_.end()) return nullptr;
  const metadata::DistributionRef& dist = it->second;
  if (!options_.use_user_site || dist->in_usersite()) return dist;
  if (utils::running_under_virtualenv() && dist->in_site_packages())
    throw InstallationError(
        "Will not install to the user site because it will lack sys.path precedence to " +
        dist->raw_name() + " in " + dist->location().value_or(""));
  return nullptr;
}

namespace {

// What made a parent be asked for: its requirement's origin, or itself.
std::string describe_trigger(const Candidate& parent) {
  const InstallReqPtr ireq = parent.get_install_requirement();
  if (!ireq || std::holds_alternative<std::monostate>(ireq->comes_from))
    return parent.name() + "==" + parent.version().str();
  if (const auto* origin =
          std::get_if<std::shared_ptr<const req::InstallRequirement>>(&ireq->comes_from))
    return (*origin)->name().value_or("");
  // An origin may name a requirements file by URL.
  return utils::redact_urls_in_text(std::get<std::string>(ireq->comes_from));
}

}  // namespace

std::exception_ptr Factory::get_installation_error(const Impossible& e,
                                                   const Constraints& constraints) {
  std::vector<const tessary::RequirementInformation<Types>*> python_causes;
  for (const auto& cause : e.causes)
    if (const auto* rp = dynamic_cast<const RequiresPythonRequirement*>(cause.requirement.get()))
      if (!rp->is_satisfied_by(*python_candidate_)) python_causes.push_back(&cause);
  if (!python_causes.empty()) {
    const std::string version = python_candidate_->version().str();
    std::string message;
    if (python_causes.size() == 1) {
      const auto& cause = *python_causes.front();
      const auto& rp = static_cast<const RequiresPythonRequirement&>(*cause.requirement);
      message = "Package " + skarn::repr(cause.parent ? cause.parent->name() : std::string()) +
                " requires a different Python: " + version + " not in " +
                skarn::repr(rp.specifier.str());
    } else {
      message = "Packages require a different Python. " + version + " not in:";
      for (const auto* cause : python_causes) {
        const auto& rp = static_cast<const RequiresPythonRequirement&>(*cause->requirement);
        message += "\n" + skarn::repr(rp.specifier.str()) + " (required by " +
                   (cause->parent ? cause->parent->format_for_error() : std::string()) + ")";
      }
    }
    return std::make_exception_ptr(UnsupportedPythonVersion(message));
  }

  if (e.causes.size() == 1 && !constraints.contains(e.causes.front().requirement->name())) {
    const auto& cause = e.causes.front();
    const Requirement& requirement = *cause.requirement;
    std::string shown = requirement.str();
    if (cause.parent) shown += " (from " + cause.parent->name() + ")";
    std::set<standards::AnyVersion> versions;
    for (const auto& found : finder_.find_all_candidates(requirement.project_name()))
      versions.insert(found.version);
    std::string listed = fmt::to_string(fmt::join(
        versions | std::views::transform([](const auto& version) { return version.str(); }), ", "));
    if (listed.empty()) listed = "none";
    logger().critical(
        "Could not find a version that satisfies the requirement {} (from versions: {})", shown,
        listed);
    if (requirement.str() == "requirements.txt")
      logger().info(
          "HINT: You are attempting to install a package literally named \"requirements.txt\" "
          "(which cannot exist). Consider using the '-r' flag to install the packages listed in "
          "requirements.txt");
    return std::make_exception_ptr(
        DistributionNotFound("No matching distribution found for " + requirement.str()));
  }

  std::set<std::string> triggers;
  for (const auto& cause : e.causes)
    triggers.insert(cause.parent ? describe_trigger(*cause.parent)
                                 : cause.requirement->format_for_error());
  logger().critical(
      "Cannot install {} because these package versions have conflicting dependencies.",
      join_and(std::vector<std::string>(triggers.begin(), triggers.end())));

  std::string message = "\nThe conflict is caused by:";
  std::set<std::string> relevant_constraints;
  for (const auto& cause : e.causes) {
    if (constraints.contains(cause.requirement->name()))
      relevant_constraints.insert(cause.requirement->name());
    message += "\n    ";
    if (cause.parent)
      message += cause.parent->name() + " " + cause.parent->version().str() + " depends on ";
    else
      message += "The user requested ";
    message += cause.requirement->format_for_error();
  }
  for (const std::string& key : relevant_constraints)
    message += "\n    The user requested (constraint) " + key + constraints.at(key).specifier.str();
  message +=
      "\n\nTo fix this you could try to:\n1. loosen the range of package versions you've "
      "specified\n2. remove package versions to allow skarn attempt to solve the dependency "
      "conflict\n";
  logger().info(message);
  return std::make_exception_ptr(DistributionNotFound("ResolutionImpossible: for help visit " +
                                                      std::string(CONFLICT_HELP_URL)));
}

}  // namespace skarn::resolution::backtracking
