// The dependency consistency check: which dependencies would be missing or in
// conflict once a set of requirements is installed, looking only at the
// installed packages that the install touches.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "skarn/metadata/base.h"
#include "standards/requirements.h"
#include "standards/version.h"

namespace skarn::req {
class InstallRequirement;
}

namespace skarn::operations {

struct PackageDetails {
  standards::AnyVersion version;
  std::vector<standards::Requirement> dependencies;  // without extras requested
};

// Canonical project name -> details, in insertion order; setting a name that
// is there already replaces it in its place.
class PackageSet {
 public:
  void set(const std::string& name, PackageDetails details);
  [[nodiscard]] const PackageDetails* find(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, PackageDetails>>& items() const {
    return items_;
  }
  [[nodiscard]] std::size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<std::string, PackageDetails>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct MissingDependency {
  std::string name;  // the dependency's canonical name
  standards::Requirement requirement;
};
struct ConflictingDependency {
  std::string name;
  standards::AnyVersion version;  // the version in the package set
  standards::Requirement requirement;
};

// Only packages with at least one entry appear, in package-set order (the
// report lists them so); entries sorted by text form (dependency name
// first), without duplicates.
struct CheckResult {
  std::vector<std::pair<std::string, std::vector<MissingDependency>>> missing;
  std::vector<std::pair<std::string, std::vector<ConflictingDependency>>> conflicting;
};

struct ConflictDetails {
  PackageSet package_set;
  CheckResult result;
};

// The installed distributions with their versions and base requirements, and
// whether reading the requirements of any of them failed (that one is left
// out, with a warning).
std::pair<PackageSet, bool> create_package_set_from_installed(
    metadata::BaseEnvironment& environment);
std::pair<PackageSet, bool> create_package_set_from_installed();

CheckResult check_package_set(const PackageSet& package_set,
                              const std::function<bool(std::string_view)>& should_ignore = {});

// The metadata distribution of a prepared requirement.
using PreparedMetadata = std::function<metadata::DistributionRef(req::InstallRequirement&)>;

// The check over the installed set with `to_install` put in; every
// requirement is prepared already.
ConflictDetails check_install_conflicts(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& to_install,
    const PreparedMetadata& metadata_of, metadata::BaseEnvironment& environment);

// The same over the default environment, each requirement's metadata taken
// from its prepared distribution.
ConflictDetails check_install_conflicts(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& to_install);

}  // namespace skarn::operations
