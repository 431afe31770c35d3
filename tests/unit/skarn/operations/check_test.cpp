#include "skarn/operations/check.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "skarn/metadata/metadata.h"
#include "skarn/req/req_install.h"
#include "support/scratch_folder.h"

namespace skarn::operations {
namespace {

namespace fs = std::filesystem;

PackageDetails details(std::string_view version, std::vector<std::string> requirements) {
  PackageDetails d{standards::parse(version), {}};
  for (const auto& r : requirements) d.dependencies.emplace_back(r);
  return d;
}

// "pkg: dep (version) requirement" lines of a result, in its order.
std::vector<std::string> lines(const CheckResult& result) {
  std::vector<std::string> out;
  for (const auto& [pkg, entries] : result.missing)
    for (const auto& m : entries) out.push_back(pkg + " missing " + m.requirement.str());
  for (const auto& [pkg, entries] : result.conflicting)
    for (const auto& c : entries)
      out.push_back(pkg + " has " + c.name + " " + c.version.str() + " against " +
                    c.requirement.str());
  return out;
}

TEST(CheckPackageSet, MissingAndConflictingWithMarkersAndPreReleases) {
  PackageSet set;
  set.set("app",
          details("1.0", {"lib>=2,<3", "zeta", "absent; sys_platform == 'nonesuch'",
                          "winlib>=5; sys_platform == 'nonesuch'", "rc>=1", "alpha", "zeta"}));
  set.set("lib", details("3.0", {}));
  set.set("winlib", details("1.0", {}));
  set.set("rc", details("2.0rc1", {}));
  set.set("ignored", details("1.0", {"nothing-here"}));
  const CheckResult result =
      check_package_set(set, [](std::string_view name) { return name == "ignored"; });
  EXPECT_EQ(lines(result), (std::vector<std::string>{
                               "app missing alpha",
                               "app missing zeta",
                               "app has lib 3.0 against lib<3,>=2",
                               "app has winlib 1.0 against winlib>=5; sys_platform == \"nonesuch\"",
                           }));
  // Only packages with entries: app alone.
  ASSERT_EQ(result.missing.size(), 1u);
  ASSERT_EQ(result.conflicting.size(), 1u);
  EXPECT_EQ(result.missing[0].first, "app");
  EXPECT_EQ(result.conflicting[0].first, "app");
}

TEST(PackageSet, ReplacesInPlaceAndAppendsNew) {
  PackageSet set;
  set.set("a", details("1", {}));
  set.set("b", details("1", {}));
  set.set("a", details("2", {}));
  set.set("c", details("1", {}));
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.items()[0].first, "a");
  EXPECT_EQ(set.items()[0].second.version.str(), "2");
  EXPECT_EQ(set.items()[2].first, "c");
}

void dist_info(const fs::path& folder, std::string_view name, std::string_view version,
               const std::vector<std::string>& requires_dist) {
  const fs::path info = folder / (std::string(name) + "-" + std::string(version) + ".dist-info");
  fs::create_directories(info);
  std::string metadata = "Metadata-Version: 2.1\nName: " + std::string(name) +
                         "\nVersion: " + std::string(version) + "\n";
  for (const auto& r : requires_dist) metadata += "Requires-Dist: " + r + "\n";
  test::write_file(info / "METADATA", metadata);
}

TEST(CheckInstallConflicts, LooksOnlyAtPackagesTheInstallTouches) {
  test::ScratchFolder tmp;
  const fs::path site = tmp.path() / "site", incoming = tmp.path() / "incoming";
  dist_info(site, "lib", "2.5", {});
  dist_info(site, "app", "1.0", {"lib<3,>=2"});
  dist_info(site, "broken", "1.0", {"never-installed"});  // depends on nothing that changes
  dist_info(site, "fine", "1.0", {"lib>=1"});
  dist_info(site, "unreadable", "1.0", {"lib (((", "lib<1"});
  dist_info(incoming, "lib", "3.0", {"newdep"});
  auto installed = metadata::get_environment(std::vector<std::string>{site.string()});
  auto new_versions = metadata::get_environment(std::vector<std::string>{incoming.string()});

  std::vector<std::shared_ptr<req::InstallRequirement>> to_install = {
      std::make_shared<req::InstallRequirement>(standards::Requirement("lib==3.0"),
                                                req::ComesFrom{})};
  const ConflictDetails conflicts = check_install_conflicts(
      to_install,
      [&](req::InstallRequirement& r) { return new_versions->get_distribution(*r.name()); },
      *installed);
  EXPECT_EQ(conflicts.package_set.find("lib")->version.str(), "3.0");
  EXPECT_EQ(conflicts.package_set.find("unreadable"), nullptr);  // left out, with a warning
  EXPECT_EQ(lines(conflicts.result),
            (std::vector<std::string>{"lib missing newdep", "app has lib 3.0 against lib<3,>=2"}));
}

TEST(CheckInstallConflicts, AffectedOnlyThroughPackagesEarlierInTheWalk) {
  // y depends on the incoming z; x depends on y in a version it does not
  // have. Folders fix the environment's order: x examined only after y.
  test::ScratchFolder tmp;
  const fs::path fx = tmp.path() / "x", fy = tmp.path() / "y", incoming = tmp.path() / "in";
  dist_info(fx, "x", "1", {"y>=9"});
  dist_info(fy, "y", "1", {"z"});
  dist_info(incoming, "z", "2", {});
  auto new_versions = metadata::get_environment(std::vector<std::string>{incoming.string()});
  const auto check = [&](std::vector<std::string> folders) {
    auto installed = metadata::get_environment(folders);
    std::vector<std::shared_ptr<req::InstallRequirement>> to_install = {
        std::make_shared<req::InstallRequirement>(standards::Requirement("z"), req::ComesFrom{})};
    return lines(
        check_install_conflicts(
            to_install,
            [&](req::InstallRequirement& r) { return new_versions->get_distribution(*r.name()); },
            *installed)
            .result);
  };
  EXPECT_TRUE(check({fx.string(), fy.string()}).empty());
  EXPECT_EQ(check({fy.string(), fx.string()}),
            (std::vector<std::string>{"x has y 1 against y>=9"}));
}

TEST(CheckInstallConflicts, PackagesInPackageSetOrderNewNamesLast) {
  // Folders fix the environment's order: zeta before alpha; newpkg is not
  // installed yet, so it comes after every installed name.
  test::ScratchFolder tmp;
  const fs::path f1 = tmp.path() / "1", f2 = tmp.path() / "2", f3 = tmp.path() / "3",
                 incoming = tmp.path() / "in";
  dist_info(f1, "zeta", "1", {"lib<3", "gone"});
  dist_info(f2, "alpha", "1", {"lib<3", "gone"});
  dist_info(f3, "lib", "2", {});
  dist_info(incoming, "lib", "3", {});
  dist_info(incoming, "newpkg", "1", {"lib", "nowhere"});
  auto installed =
      metadata::get_environment(std::vector<std::string>{f1.string(), f2.string(), f3.string()});
  auto new_versions = metadata::get_environment(std::vector<std::string>{incoming.string()});
  std::vector<std::shared_ptr<req::InstallRequirement>> to_install;
  for (const char* name : {"newpkg", "lib"})
    to_install.push_back(
        std::make_shared<req::InstallRequirement>(standards::Requirement(name), req::ComesFrom{}));
  const ConflictDetails conflicts = check_install_conflicts(
      to_install,
      [&](req::InstallRequirement& r) { return new_versions->get_distribution(*r.name()); },
      *installed);
  EXPECT_EQ(lines(conflicts.result), (std::vector<std::string>{
                                         "zeta missing gone",
                                         "alpha missing gone",
                                         "newpkg missing nowhere",
                                         "zeta has lib 3 against lib<3",
                                         "alpha has lib 3 against lib<3",
                                     }));
}

}  // namespace
}  // namespace skarn::operations
