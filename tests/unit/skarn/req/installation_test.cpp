#include "skarn/req/installation.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/locations/locations.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/urls.h"
#include "standards/names.h"
#include "support/build_env_vars.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/zip_builder.h"

namespace skarn::req {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory() && !e.is_symlink())
      out[rel + "/"] = "";
    else
      out[rel] = read(e.path());
  }
  return out;
}

bool has_tilde_entries(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with("~")) return true;
  return false;
}

// A wheel of `project` with the given members; `entry_points` lands in the
// .dist-info folder when given.
std::string make_wheel(const fs::path& folder, std::string_view version,
                       const std::vector<std::pair<std::string, std::string>>& modules,
                       const std::string& entry_points = {}, const std::string& project = "demo") {
  const std::string info = project + "-" + std::string(version) + ".dist-info/";
  test::ZipMembers members = modules;
  members.emplace_back(info + "METADATA", "Metadata-Version: 2.1\nName: " + project +
                                              "\nVersion: " + std::string(version) + "\n");
  members.emplace_back(
      info + "WHEEL",
      "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n");
  if (!entry_points.empty()) members.emplace_back(info + "entry_points.txt", entry_points);
  std::string record;
  for (const auto& [name, data] : members) record += name + ",,\n";
  record += info + "RECORD,,\n";
  members.emplace_back(info + "RECORD", record);
  const std::string path =
      (folder / (project + "-" + std::string(version) + "-py3-none-any.whl")).string();
  test::write_zip(path, members);
  return path;
}

// Installs and upgrades "demo" in a temporary prefix with the real
// installers; the installed set is read from the prefix's library folder.
class Upgrade : public ::testing::Test {
 protected:
  Upgrade()
      : root(utils::realpath(scratch.str())),
        prefix(root + "/prefix"),
        scheme(locations::get_scheme("demo", {.prefix = prefix})),
        tmpdir_("TMPDIR", (root + "/tmp").c_str()) {
    fs::create_directories(root + "/tmp");
    fs::create_directories(root + "/wheels");
    probe.get_distribution = [this](std::string_view name) {
      for (auto& d : metadata::reader::find_distributions(scheme.purelib))
        if (d->canonical_name() == standards::canonicalize_name(name)) return d;
      return std::shared_ptr<metadata::reader::Distribution>();
    };
  }

  std::shared_ptr<InstallRequirement> requirement(const std::string& wheel, bool reinstall = false,
                                                  const std::string& project = "demo") {
    auto req = std::make_shared<InstallRequirement>(
        standards::Requirement(project), ComesFrom{},
        InstallRequirementArgs{.link = std::make_shared<models::Link>(utils::path_to_url(wheel)),
                               .user_supplied = true});
    req->should_reinstall = reinstall;
    return req;
  }

  std::vector<InstallationResult> install(
      const std::vector<std::shared_ptr<InstallRequirement>>& reqs) {
    return install_given_reqs(reqs, {}, std::nullopt, std::nullopt, std::nullopt, prefix, false,
                              false, false, probe);
  }

  test::ScratchFolder scratch;
  const std::string root, prefix;
  const models::Scheme scheme;
  InstalledProbe probe = InstalledProbe::current();

 private:
  test::EnvVar tmpdir_;
};

TEST_F(Upgrade, ReplacesTheOldVersionAndDeletesTheStash) {
  const auto v1 = make_wheel(root + "/wheels", "1.0",
                             {{"demo/__init__.py", "V = 1\n"}, {"demo/old_only.py", "old\n"}});
  const auto v2 = make_wheel(root + "/wheels", "2.0",
                             {{"demo/__init__.py", "V = 2\n"}, {"demo/new_only.py", "new\n"}});
  auto results = install({requirement(v1)});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].repr(), "InstallationResult(name='demo')");
  EXPECT_EQ(read(scheme.purelib + "/demo/old_only.py"), "old\n");

  auto upgrade = requirement(v2, true);
  install({upgrade});
  EXPECT_EQ(upgrade->install_succeeded, true);
  EXPECT_EQ(read(scheme.purelib + "/demo/__init__.py"), "V = 2\n");
  EXPECT_FALSE(fs::exists(scheme.purelib + "/demo/old_only.py"));
  EXPECT_FALSE(fs::exists(scheme.purelib + "/demo-1.0.dist-info"));
  EXPECT_FALSE(has_tilde_entries(prefix));
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
}

TEST_F(Upgrade, FailingInstallPutsTheOldVersionBackExactly) {
  const auto v1 = make_wheel(root + "/wheels", "1.0",
                             {{"demo/__init__.py", "V = 1\n"}, {"demo/old_only.py", "old\n"}},
                             "[console_scripts]\ndemo-tool = demo:main\n");
  // Its modules go in, then its data member names no scheme folder.
  const auto broken = make_wheel(root + "/wheels", "2.0",
                                 {{"demo/__init__.py", "V = 2\n"},
                                  {"demo/new_only.py", "new\n"},
                                  {"newtop/__init__.py", ""},
                                  {"demo-2.0.data/nonsense/x.txt", "x"}});
  const auto other = make_wheel(root + "/wheels", "1.0", {{"other.py", ""}}, {}, "other");
  install({requirement(v1)});
  // An egg of another project registered in the same easy-install.pth.
  const std::string pth = scheme.purelib + "/easy-install.pth";
  test::write_file(pth, "import sys; sys.__plen = len(sys.path)\r\n./other.egg");
  const auto before = snapshot(prefix);

  auto later = requirement(other, false, "other");
  EXPECT_ANY_THROW(install({requirement(broken, true), later}));
  EXPECT_EQ(snapshot(prefix), before);
  EXPECT_EQ(read(pth), "import sys; sys.__plen = len(sys.path)\r\n./other.egg");
  EXPECT_FALSE(has_tilde_entries(prefix));
  EXPECT_FALSE(later->install_succeeded.has_value());  // the loop stopped
}

TEST_F(Upgrade, SetupScriptFailingAfterItsFilesAreInPlaceCommits) {
  const auto v1 = make_wheel(root + "/wheels", "1.0", {{"demo/__init__.py", "V = 1\n"}});
  install({requirement(v1)});
  // The script "installs" and records a file, but no .egg-info folder:
  // writing installed-files.txt fails after the install ran.
  test::BuildChildEnvironment child;
  const fs::path project = fs::path(root) / "src" / "demo";
  fs::create_directories(project);
  test::write_file(project / "setup.py",
                   "import sys\n"
                   "if 'install' in sys.argv:\n"
                   "    record = sys.argv[sys.argv.index('--record') + 1]\n"
                   "    open(record, 'w').write('/nowhere/demo.py\\n')\n"
                   "    sys.exit(0)\n");
  auto legacy = std::make_shared<InstallRequirement>(standards::Requirement("demo"), ComesFrom{});
  legacy->source_dir = project.string();
  legacy->should_reinstall = true;
  EXPECT_THROW(install({legacy}), InstallationError);
  EXPECT_EQ(legacy->install_succeeded, true);
  EXPECT_FALSE(fs::exists(scheme.purelib + "/demo-1.0.dist-info"));  // committed
  EXPECT_FALSE(has_tilde_entries(prefix));
}

TEST_F(Upgrade, BadLocationsFailBeforeTheOldVersionMoves) {
  const auto v1 = make_wheel(root + "/wheels", "1.0", {{"demo/__init__.py", "V = 1\n"}});
  install({requirement(v1)});
  const auto before = snapshot(prefix);
  EXPECT_THROW(
      install_given_reqs({requirement(v1, true)}, {}, std::nullopt, std::nullopt, std::nullopt,
                         prefix, false, /*use_user_site=*/true, false, probe),
      InvalidSchemeCombination);
  EXPECT_EQ(snapshot(prefix), before);
}

TEST_F(Upgrade, ReinstallOfWhatIsNotInstalledOnlyWarns) {
  const auto v1 = make_wheel(root + "/wheels", "1.0", {{"demo/__init__.py", "V = 1\n"}});
  auto& logger = utils::logging::getLogger("skarn.req.req_install");
  test::LogCapture log("skarn.req.req_install");
  auto first = requirement(v1, true);
  auto second = requirement(v1, true);
  auto results = install({first, second});
  ASSERT_EQ(results.size(), 1u);  // one name, one install, with the later requirement
  EXPECT_FALSE(first->install_succeeded.has_value());
  EXPECT_EQ(second->install_succeeded, true);
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records()[0].msg, "Skipping demo as it is not installed.");
  (void)logger;
}

}  // namespace
}  // namespace skarn::req
