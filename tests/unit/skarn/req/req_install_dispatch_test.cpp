// Setup-script installs of real source distributions and development
// installs of local folders, each uninstalled again. The setup scripts run
// in child processes of this test binary, which serves the -c role.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/locations/locations.h"
#include "skarn/metadata/reader.h"
#include "skarn/models/link.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_uninstall.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/unpacking.h"
#include "skarn/utils/urls.h"
#include "standards/names.h"
#include "support/build_env_vars.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/warning_channel.h"

namespace skarn::req {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> regular_files(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  return out;
}

std::shared_ptr<metadata::reader::Distribution> find(const std::string& folder,
                                                     std::string_view name) {
  for (auto& d : metadata::reader::find_distributions(folder))
    if (d->canonical_name() == standards::canonicalize_name(name)) return d;
  return nullptr;
}

class SetupScriptInstall : public ::testing::Test {
 protected:
  SetupScriptInstall()
      : prefix((env_.root() / "prefix").string()),
        site(locations::get_scheme("", {.prefix = prefix}).purelib),
        // The develop command keeps its own layout under a prefix, and refuses
        // a folder that is not on the search path (its probe of .pth support
        // re-invokes the executable in a way it does not serve).
        develop_site(prefix + "/lib/python" + locations::get_major_minor_version() +
                     "/site-packages"),
        pythonpath_("PYTHONPATH", develop_site.c_str()) {
    fs::create_directories(site);
    fs::create_directories(develop_site);
  }

  // A setuptools project of one module, `module`.py holding "X = 1".
  fs::path one_module_project(const std::string& name, const std::string& version,
                              const std::string& module) {
    const fs::path project = env_.root() / name;
    fs::create_directories(project);
    test::write_file(project / "setup.py",
                     "from setuptools import setup\n"
                     "setup(name='" +
                         name + "', version='" + version + "', py_modules=['" + module + "'])\n");
    test::write_file(project / (module + ".py"), "X = 1\n");
    return project;
  }

  UninstallEnvironment uninstall_env() const {
    UninstallEnvironment env = UninstallEnvironment::current();
    env.egg_link_folders = {develop_site};
    return env;
  }

  test::BuildChildEnvironment env_;
  utils::GlobalTempDirManager temp_dirs_ = utils::global_tempdir_manager();
  const std::string prefix, site, develop_site;

 private:
  test::EnvVar pythonpath_;
};

TEST_F(SetupScriptInstall, CorpusSdistsInstallAndUninstallCleanly) {
  const fs::path corpus = SKARN_CORPUS_DIR;
  SKARN_REQUIRE_CORPUS_OR_SKIP(corpus);
  const std::pair<const char*, const char*> sdists[] = {{"six", "six-1.16.0.tar.gz"},
                                                        {"toml", "toml-0.10.2.tar.gz"}};
  for (auto [name, file] : sdists) {
    const std::string unpacked = (env_.root() / "src" / name).string();
    utils::unpack_file((corpus / "files" / file).string(), unpacked, "application/gzip", "");
    InstallRequirement req(standards::Requirement(name), ComesFrom{});
    req.source_dir = unpacked;
    req.install({.prefix = prefix,
                 .warn_script_location = false,
                 .use_user_site = false,
                 .pycompile = false});
    ASSERT_EQ(req.install_succeeded, true) << name;

    auto dist = find(site, name);
    ASSERT_TRUE(dist) << name << " not found in " << site;
    ASSERT_TRUE(dist->has_metadata("installed-files.txt")) << name;
    UninstallPathSet set = UninstallPathSet::from_dist(dist, uninstall_env());
    EXPECT_TRUE(set.refused().empty()) << name;
    set.remove(true);
    set.commit();
  }
  EXPECT_EQ(regular_files(prefix), std::vector<std::string>{});
}

TEST_F(SetupScriptInstall, NoRecordRestoresNothingAndFails) {
  const fs::path project = env_.root() / "norecord";
  fs::create_directories(project);
  test::write_file(project / "setup.py",
                   "import sys\n"
                   "from setuptools import setup\n"
                   "if 'install' in sys.argv: sys.exit(0)\n"
                   "setup(name='norecord', version='1.0')\n");
  InstallRequirement req(standards::Requirement("norecord"), ComesFrom{});
  req.source_dir = project.string();
  try {
    req.install({.prefix = prefix,
                 .warn_script_location = false,
                 .use_user_site = false,
                 .pycompile = false});
    ADD_FAILURE() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_NE(e.str().find("norecord"), std::string::npos) << e.str();
    EXPECT_NE(e.str().find("wrote no record"), std::string::npos) << e.str();
  }
  EXPECT_EQ(req.install_succeeded, false);

  test::write_file(project / "setup.py", "import sys\nsys.exit(3)\n");
  EXPECT_THROW(req.install({.prefix = prefix,
                            .warn_script_location = false,
                            .use_user_site = false,
                            .pycompile = false}),
               InstallationSubprocessError);
  EXPECT_EQ(req.install_succeeded, false);
}

TEST_F(SetupScriptInstall, OnlyAFailedWheelBuildAnnouncesTheDeprecationWithItsDiscussion) {
  const fs::path project = one_module_project("nowheel", "1.0", "nowheel");
  const std::pair<std::optional<LegacyInstallReason>, std::string_view> cases[] = {
      {std::nullopt, ""},
      {LegacyInstallReason::wheel_build_failed,
       "DEPRECATION: nowheel was installed using the legacy 'setup.py install' method, because a "
       "wheel could not be built for it. A possible replacement is to fix the wheel build issue "
       "reported above. Discussion can be found at https://issues.tolmar.invalid/skarn/8368"},
  };
  for (const auto& [reason, want] : cases) {
    test::FreshWarningChannel channel;
    utils::install_warning_logger();
    test::LogCapture capture(utils::logging::DEPRECATION_LOGGER_NAME);
    InstallRequirement req(standards::Requirement("nowheel"), ComesFrom{});
    req.source_dir = project.string();
    req.legacy_install_reason = reason;
    req.install({.prefix = prefix, .warn_script_location = false, .pycompile = false});
    EXPECT_EQ(req.install_succeeded, true);
    std::string notices;
    for (const auto& record : capture.records()) notices += record.msg;
    EXPECT_EQ(notices, want) << reason.has_value();
  }
}

TEST_F(SetupScriptInstall, DevelopInstallOfALocalFolderAndItsUninstall) {
  const fs::path project = one_module_project("devproj", "0.1", "devmod");
  InstallRequirement req(
      standards::Requirement("devproj"), ComesFrom{},
      {.editable = true,
       .link = std::make_shared<models::Link>(utils::path_to_url(project.string()))});
  req.install({.prefix = prefix,
               .warn_script_location = false,
               .use_user_site = false,
               .pycompile = false});
  EXPECT_EQ(req.install_succeeded, true);
  ASSERT_TRUE(fs::exists(develop_site + "/devproj.egg-link"));
  std::ifstream pth(develop_site + "/easy-install.pth");
  std::stringstream pth_text;
  pth_text << pth.rdbuf();
  EXPECT_NE(pth_text.str().find(utils::realpath(project.string())), std::string::npos);

  auto dist = find(develop_site, "devproj");
  ASSERT_TRUE(dist);
  UninstallPathSet set = UninstallPathSet::from_dist(dist, uninstall_env());
  EXPECT_TRUE(set.paths().contains(utils::realpath(develop_site) + "/devproj.egg-link"));
  set.remove(true);
  set.commit();
  EXPECT_FALSE(fs::exists(develop_site + "/devproj.egg-link"));
  std::ifstream after(develop_site + "/easy-install.pth");
  std::stringstream after_text;
  after_text << after.rdbuf();
  EXPECT_EQ(after_text.str().find(utils::realpath(project.string())), std::string::npos);
  EXPECT_TRUE(fs::exists(project / "devmod.py"));
}

TEST(InstallRequirementInstall, LocationOptionsAreCheckedFirst) {
  InstallRequirement req(standards::Requirement("anything"), ComesFrom{});
  EXPECT_THROW(
      req.install({.prefix = "/tmp/p", .warn_script_location = true, .use_user_site = true}),
      InvalidSchemeCombination);
  EXPECT_FALSE(req.install_succeeded.has_value());
}

}  // namespace
}  // namespace skarn::req
