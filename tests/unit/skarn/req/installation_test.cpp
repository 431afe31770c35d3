#include "skarn/req/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/locations/locations.h"
#include "skarn/metadata/reader.h"
#include "skarn/models/link.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/urls.h"
#include "standards/names.h"
#include "support/build_env_vars.h"
#include "support/env_var.h"
#include "support/fs_faults.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/zip_builder.h"

namespace skarn::req {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory() && !e.is_symlink())
      out[rel + "/"] = "";
    else
      out[rel] = test::read_file(e.path());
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

  // A setup-script project "demo" whose `setup.py install` runs
  // `install_body` (indented lines of Python that see `record`, the record
  // file, `site`, the library folder, `victim`, a file outside the scheme,
  // and `put(relative, text)`, which writes below `site` and gives the path).
  std::shared_ptr<InstallRequirement> legacy(const std::string& install_body) {
    const fs::path project = fs::path(root) / "src" / "demo";
    fs::create_directories(project);
    test::write_file(project / "setup.py",
                     "import os, sys\n"
                     "site = '" +
                         scheme.purelib +
                         "'\n"
                         "victim = '" +
                         victim() +
                         "'\n"
                         "def put(relative, text):\n"
                         "    path = os.path.join(site, relative)\n"
                         "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
                         "    open(path, 'w').write(text)\n"
                         "    return path\n"
                         "if 'install' in sys.argv:\n"
                         "    record = sys.argv[sys.argv.index('--record') + 1]\n" +
                         install_body);
    auto req = std::make_shared<InstallRequirement>(standards::Requirement("demo"), ComesFrom{});
    req->source_dir = project.string();
    req->should_reinstall = true;
    return req;
  }
  std::string victim() const { return root + "/victim.txt"; }

  std::vector<InstallationResult> install(
      const std::vector<std::shared_ptr<InstallRequirement>>& reqs) {
    return install_given_reqs(reqs,
                              {.prefix = prefix,
                               .warn_script_location = false,
                               .use_user_site = false,
                               .pycompile = false},
                              probe);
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
  EXPECT_EQ(test::read_file(scheme.purelib + "/demo/old_only.py"), "old\n");

  auto upgrade = requirement(v2, true);
  install({upgrade});
  EXPECT_EQ(upgrade->install_succeeded, true);
  EXPECT_EQ(test::read_file(scheme.purelib + "/demo/__init__.py"), "V = 2\n");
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
  EXPECT_EQ(test::read_file(pth), "import sys; sys.__plen = len(sys.path)\r\n./other.egg");
  EXPECT_FALSE(has_tilde_entries(prefix));
  EXPECT_FALSE(later->install_succeeded.has_value());  // the loop stopped
}

TEST_F(Upgrade, SetupScriptFailingAfterItsFilesAreInPlaceKeepsTheOldVersionStashed) {
  // A top-level module: alone, the old version fills its library folder.
  for (const bool beside_other : {false, true}) {
    SCOPED_TRACE(beside_other ? "beside another project" : "alone in its library folder");
    fs::remove_all(prefix);
    install({requirement(make_wheel(root + "/wheels", "1.0", {{"demo.py", "V = 1\n"}}))});
    if (beside_other)
      install({requirement(make_wheel(root + "/wheels", "1.0", {{"other.py", "O\n"}}, {}, "other"),
                           false, "other")});
    const std::string lib = scheme.purelib;
    struct stat lib_before {};
    ASSERT_EQ(::stat(lib.c_str(), &lib_before), 0);

    // It installs and records its module, but no .egg-info folder: writing
    // installed-files.txt fails after the install ran.
    test::BuildChildEnvironment child;
    auto script = legacy(
        "    open(record, 'w').write(put('demo.py', 'V = 2\\n') + '\\n')\n"
        "    sys.exit(0)\n");
    test::LogCapture log("skarn.req.installation");
    EXPECT_THROW(install({script}), InstallationError);
    EXPECT_EQ(script->install_succeeded, true);
    EXPECT_EQ(test::read_file(lib + "/demo.py"), "V = 2\n");
    if (beside_other) {
      EXPECT_EQ(test::read_file(lib + "/other.py"), "O\n");
    }
    struct stat lib_after {};
    ASSERT_EQ(::stat(lib.c_str(), &lib_after), 0);
    EXPECT_EQ(lib_after.st_ino, lib_before.st_ino);

    // Neither committed nor rolled back: the warning names where it is.
    ASSERT_EQ(log.records().size(), 1u);
    const std::string& warning = log.records()[0].msg;
    EXPECT_EQ(log.records()[0].levelno, utils::logging::WARNING);
    const std::string marker = "it is kept in ";
    ASSERT_NE(warning.find(marker), std::string::npos) << warning;
    std::map<std::string, std::string> stashed;
    std::stringstream folders(warning.substr(warning.find(marker) + marker.size()));
    for (std::string folder; std::getline(folders >> std::ws, folder, ',');)
      for (const auto& [rel, text] : snapshot(folder)) stashed[fs::path(rel).filename()] = text;
    EXPECT_EQ(stashed["demo.py"], "V = 1\n");
    EXPECT_NE(stashed["METADATA"].find("Version: 1.0"), std::string::npos);
  }
}

TEST_F(Upgrade, SchemeFoldersTheOldVersionFillsAloneStayTheSameFolders) {
  const std::string tool = "[console_scripts]\ndemo-tool = demo:main\n";
  install({requirement(make_wheel(root + "/wheels", "1.0", {{"demo.py", "V = 1\n"}}, tool))});
  // Modes and owners that the install would not give a folder it made.
  const std::vector<std::string> folders = {scheme.purelib, scheme.scripts};
  std::vector<struct stat> before;
  for (const auto& folder : folders) {
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(folder.c_str(), 0, 1), 0);
    }
    before.emplace_back();
    ASSERT_EQ(::stat(folder.c_str(), &before.back()), 0);
  }
  const auto expect_same_folders = [&] {
    for (std::size_t i = 0; i < folders.size(); ++i) {
      struct stat now {};
      ASSERT_EQ(::stat(folders[i].c_str(), &now), 0) << folders[i];
      EXPECT_EQ(now.st_ino, before[i].st_ino) << folders[i];
      EXPECT_EQ(now.st_mode, before[i].st_mode) << folders[i];
      EXPECT_EQ(now.st_uid, before[i].st_uid) << folders[i];
      EXPECT_EQ(now.st_gid, before[i].st_gid) << folders[i];
    }
  };

  install({requirement(make_wheel(root + "/wheels", "2.0", {{"demo.py", "V = 2\n"}}, tool), true)});
  EXPECT_EQ(test::read_file(scheme.purelib + "/demo.py"), "V = 2\n");
  expect_same_folders();
  const auto broken =
      make_wheel(root + "/wheels", "3.0",
                 {{"demo.py", "V = 3\n"}, {"demo-3.0.data/nonsense/x.txt", "x"}}, tool);
  EXPECT_ANY_THROW(install({requirement(broken, true)}));
  EXPECT_EQ(test::read_file(scheme.purelib + "/demo.py"), "V = 2\n");
  expect_same_folders();
  EXPECT_FALSE(has_tilde_entries(prefix));
}

TEST_F(Upgrade, FailedUpgradeRemovesExactlyWhatItWrote) {
  // Each way writes demo/__init__.py over the stashed package, a new file in
  // a folder another project shares, and a new nested folder, then fails.
  const auto failing_wheel = [&] {
    return requirement(make_wheel(root + "/wheels", "2.0",
                                  {{"demo/__init__.py", "V = 2\n"},
                                   {"ns/demo_new.py", "new\n"},
                                   {"newtop/sub/x.py", "x\n"},
                                   {"demo-2.0.data/nonsense/x.txt", "x"}}),
                       true);
  };
  // Its record also names a file outside the scheme and one of the old
  // version's stashed files: neither is its to remove.
  const auto failing_script = [&] {
    return legacy(
        "    stashed = [os.path.join(d, f) for top in os.listdir(site) if top.startswith('~')\n"
        "               for d, _, fs in os.walk(os.path.join(site, top)) for f in fs]\n"
        "    lines = [put('demo/__init__.py', 'V = 2\\n'), put('ns/demo_new.py', 'new\\n'),\n"
        "             put('newtop/sub/x.py', 'x\\n'), victim, stashed[0]]\n"
        "    open(record, 'w').write('\\n'.join(lines) + '\\n')\n"
        "    sys.exit(1)\n");
  };
  // Stopped before it wrote its record, with a new package and a partial
  // metadata folder in place: the names new at the top are all it leaves.
  const auto script_without_record = [&] {
    return legacy(
        "    put('demo/__init__.py', 'V = 2\\n'), put('newtop/sub/x.py', 'x\\n')\n"
        "    put('demo-2.0-py3.11.egg-info/PKG-INFO', 'Name: demo\\n')\n"
        "    sys.exit(1)\n");
  };
  const std::pair<const char*, std::function<std::shared_ptr<InstallRequirement>()>> ways[] = {
      {"wheel", failing_wheel},
      {"setup script", failing_script},
      {"setup script without a record", script_without_record}};
  for (const auto& [way, failing] : ways) {
    SCOPED_TRACE(way);
    fs::remove_all(prefix);
    test::write_file(victim(), "keep me\n");
    install({requirement(make_wheel(root + "/wheels", "1.0", {{"ns/other.py", "O\n"}}, {}, "other"),
                         false, "other")});
    install({requirement(make_wheel(
        root + "/wheels", "1.0", {{"demo/__init__.py", "V = 1\n"}, {"ns/demo_old.py", "old\n"}}))});
    const auto before = snapshot(prefix);
    test::BuildChildEnvironment child;
    EXPECT_ANY_THROW(install({failing()}));
    EXPECT_EQ(snapshot(prefix), before);
    EXPECT_FALSE(has_tilde_entries(prefix));
    EXPECT_EQ(test::read_file(victim()), "keep me\n");
  }
}

TEST_F(Upgrade, BadLocationsFailBeforeTheOldVersionMoves) {
  const auto v1 = make_wheel(root + "/wheels", "1.0", {{"demo/__init__.py", "V = 1\n"}});
  install({requirement(v1)});
  const auto before = snapshot(prefix);
  EXPECT_THROW(install_given_reqs({requirement(v1, true)},
                                  {.prefix = prefix,
                                   .warn_script_location = false,
                                   .use_user_site = true,
                                   .pycompile = false},
                                  probe),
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

// What stands installed when demo 2.0 goes in.
enum class Before { nothing, old_version, old_version_sharing_a_namespace };

// Demo 2.0 installed over each starting set while one file-system step after
// another fails, alone or as a disk that stays full.
class EveryFileSystemStep : public Upgrade, public ::testing::WithParamInterface<Before> {};

TEST_P(EveryFileSystemStep, FailingLeavesTheOldTreeOrTheNewOne) {
  const std::string tool = "[console_scripts]\ndemo-tool = demo:main\n";
  fs::create_directories(root + "/wheels/ns");
  std::vector<std::pair<std::string, std::string>> before;  // wheel, project
  if (GetParam() == Before::old_version)
    before = {{make_wheel(root + "/wheels", "1.0",
                          {{"demo/__init__.py", "V = 1\n"}, {"demo/old_only.py", "old\n"}}, tool),
               "demo"}};
  if (GetParam() == Before::old_version_sharing_a_namespace)
    before = {{make_wheel(root + "/wheels", "1.0", {{"ns/other.py", "O\n"}}, {}, "other"), "other"},
              {make_wheel(root + "/wheels/ns", "1.0",
                          {{"demo/__init__.py", "V = 1\n"}, {"ns/demo_old.py", "old\n"}}),
               "demo"}};
  const auto next = make_wheel(root + "/wheels", "2.0",
                               {{"demo/__init__.py", "V = 2\n"},
                                {"demo/new_only.py", "new\n"},
                                {"ns/demo_new.py", "new\n"},
                                {"demo-2.0.data/data/share/demo.txt", "data\n"}},
                               tool);
  const auto start = [&] {
    fs::remove_all(prefix);
    fs::remove_all(root + "/tmp");
    fs::create_directories(root + "/tmp");
    for (const auto& [wheel, project] : before) install({requirement(wheel, false, project)});
  };
  const auto upgrade = [&] { install({requirement(next, !before.empty())}); };
  EXPECT_GT(test::expect_old_or_new_tree_at_every_step(root, start, upgrade,
                                                       [&] { return snapshot(prefix); }),
            10);
}

std::string case_name(const ::testing::TestParamInfo<Before>& info) {
  constexpr const char* names[] = {"Fresh", "Upgrade", "UpgradeSharingANamespaceFolder"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Installs, EveryFileSystemStep,
                         ::testing::Values(Before::nothing, Before::old_version,
                                           Before::old_version_sharing_a_namespace),
                         case_name);

}  // namespace
}  // namespace skarn::req
