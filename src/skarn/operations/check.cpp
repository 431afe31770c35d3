#include "skarn/operations/check.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "skarn/distributions/base.h"
#include "skarn/metadata/metadata.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc_env.h"
#include "standards/errors.h"
#include "standards/names.h"

namespace skarn::operations {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.check");
  return instance;
}

template <class Entry, class Key>
void sort_unique(std::vector<Entry>& entries, Key key) {
  // Stable: of entries with equal keys, the first one listed is kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const Entry& a, const Entry& b) { return key(a) < key(b); });
  // std::unique drops only neighbouring equals, so it depends on the sort above using the same
  // key.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [&](const Entry& a, const Entry& b) { return key(a) == key(b); }),
                entries.end());
}

}  // namespace

// index_ maps a name to its position in items_, and both must change together. Replacing keeps the
// position: with a, b, c stored, setting b again leaves the order a, b, c. Nothing is ever
// removed, so stored positions stay valid.
void PackageSet::set(const std::string& name, PackageDetails details) {
  if (auto it = index_.find(name); it != index_.end()) {
    items_[it->second].second = std::move(details);
    return;
  }
  // The size before the append is the position the new entry will get.
  index_.emplace(name, items_.size());
  items_.emplace_back(name, std::move(details));
}

// The pointer refers into items_ and may dangle after a later set(), because appending can move
// the vector's storage.
const PackageDetails* PackageSet::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

std::pair<PackageSet, bool> create_package_set_from_installed(
    metadata::BaseEnvironment& environment) {
  PackageSet package_set;
  bool problems = false;
  for (const auto& dist : environment.iter_distributions()) {
    const std::string name = dist->canonical_name();
    try {
      // The dependencies are read before set() is entered, so a throw while reading them adds no
      // half-filled entry and the loop goes on with the next distribution.
      package_set.set(name, {dist->version(), dist->iter_dependencies()});
    } catch (const OSError& e) {
      logger().warning("Error parsing requirements for {}: {}", name, e.str());
      problems = true;
    } catch (const ValueError& e) {
      logger().warning("Error parsing requirements for {}: {}", name, e.str());
      problems = true;
    } catch (const standards::StandardsError& e) {
      logger().warning("Error parsing requirements for {}: {}", name, e.what());
      problems = true;
    }
  }
  return {std::move(package_set), problems};
}

std::pair<PackageSet, bool> create_package_set_from_installed() {
  return create_package_set_from_installed(*metadata::get_default_environment());
}

CheckResult check_package_set(const PackageSet& package_set,
                              const std::function<bool(std::string_view)>& should_ignore) {
  CheckResult result;
  const auto& environment = utils::marker_environment();
  for (const auto& [package, details] : package_set.items()) {
    if (should_ignore && should_ignore(package)) continue;
    std::vector<MissingDependency> missing;
    std::vector<ConflictingDependency> conflicting;
    for (const auto& requirement : details.dependencies) {
      const std::string name = standards::canonicalize_name(requirement.name);
      const PackageDetails* found = package_set.find(name);
      if (!found) {
        if (!requirement.marker || requirement.marker->evaluate(environment))
          missing.push_back({name, requirement});
        continue;
      }
      if (!requirement.specifier.contains(found->version, true))
        conflicting.push_back({name, found->version, requirement});
    }
    if (!missing.empty()) {
      sort_unique(missing, [](const MissingDependency& m) {
        return std::make_pair(m.name, m.requirement.str());
      });
      result.missing.emplace_back(package, std::move(missing));
    }
    if (!conflicting.empty()) {
      sort_unique(conflicting, [](const ConflictingDependency& c) {
        return std::make_tuple(c.name, c.version.str(), c.requirement.str());
      });
      result.conflicting.emplace_back(package, std::move(conflicting));
    }
  }
  return result;
}

ConflictDetails check_install_conflicts(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& to_install,
    const PreparedMetadata& metadata_of, metadata::BaseEnvironment& environment) {
  auto [package_set, problems] = create_package_set_from_installed(environment);
  (void)problems;
  std::unordered_set<std::string> affected;
  for (const auto& requirement : to_install) {
    const metadata::DistributionRef dist = metadata_of(*requirement);
    const std::string name = standards::canonicalize_name(dist->canonical_name());
    // An upgrade overwrites the installed entry in its place and a new package goes to the end, so
    // the checks below see the state after the install. The same name goes into affected, which
    // the walk and the filter search.
    package_set.set(name, {dist->version(), dist->iter_dependencies()});
    affected.insert(name);
  }
  // One walk in set order: a package becomes affected through one that
  // became affected before it in the walk, not through a later one.
  for (const auto& [package, details] : package_set.items()) {
    // With the order a, b, c, where c is being installed, b needs c and a needs b: a is passed
    // before b is marked, so only b joins c.
    if (affected.contains(package)) continue;
    for (const auto& dependency : details.dependencies)
      if (affected.contains(standards::canonicalize_name(dependency.name))) {
        affected.insert(package);
        break;
      }
  }
  // The callback says what to ignore, hence the negation: packages outside the affected group are
  // skipped.
  CheckResult result = check_package_set(
      package_set, [&](std::string_view name) { return !affected.contains(std::string(name)); });
  // The result holds copies of names, versions and requirements rather than references into the
  // set, so moving the set leaves it intact.
  return {std::move(package_set), std::move(result)};
}

ConflictDetails check_install_conflicts(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& to_install) {
  return check_install_conflicts(
      to_install,
      [](req::InstallRequirement& requirement) {
        return distributions::make_distribution_for_install_requirement(requirement)
            ->get_metadata_distribution();
      },
      *metadata::get_default_environment());
}

}  // namespace skarn::operations
