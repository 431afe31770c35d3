#include "skarn/build_env.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/locations/locations.h"
#include "skarn/models/format_control.h"
#include "skarn/models/search_scope.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/network/session.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/hidden_text.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/temp_dir.h"
#include "support/build_env_vars.h"
#include "support/env_var.h"
#include "support/python_oracle.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;
using test::write_file;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// An installed distribution as the reader finds it.
void install_fake(const std::string& lib_dir, const std::string& name, const std::string& version) {
  const fs::path info = fs::path(lib_dir) / (name + "-" + version + ".dist-info");
  fs::create_directories(info);
  write_file(info / "METADATA",
             "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n");
}

class BuildEnv : public ::testing::Test {
 protected:
  test::BuildChildEnvironment child_env_;
  utils::GlobalTempDirManager temp_dirs_ = utils::global_tempdir_manager();
};

TEST_F(BuildEnv, LayoutOfPrefixesAndFolders) {
  BuildEnvironment be;
  ASSERT_EQ(be.prefixes().size(), 2u);
  EXPECT_EQ(be.prefixes()[0].first, "normal");
  EXPECT_EQ(be.prefixes()[1].first, "overlay");
  const auto& normal = be.prefixes()[0].second;
  const auto& overlay = be.prefixes()[1].second;
  EXPECT_EQ(normal.path, be.path() + "/normal");
  EXPECT_EQ(overlay.bin_dir, be.path() + "/overlay/bin");
  EXPECT_EQ(be.bin_dirs(), (std::vector<std::string>{overlay.bin_dir, normal.bin_dir}));
  EXPECT_EQ(normal.lib_dirs, locations::get_prefixed_libs(normal.path));
  std::vector<std::string> libs = overlay.lib_dirs;
  libs.insert(libs.end(), normal.lib_dirs.begin(), normal.lib_dirs.end());
  EXPECT_EQ(be.lib_dirs(), libs);
  EXPECT_TRUE(fs::is_regular_file(fs::path(be.site_dir()) / "sitecustomize.py"));
}

// Entering sets the three variables; leaving gives back exactly what was
// there, absent ones removed again, also when leaving after an error.
TEST_F(BuildEnv, EnterAndLeaveRestoreTheEnvironmentExactly) {
  BuildEnvironment be;
  const std::string bins = be.bin_dirs()[0] + ":" + be.bin_dirs()[1];
  struct Case {
    const char* path;
    const char* pythonpath;
    const char* nousersite;
    std::string want_path;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", nullptr, nullptr, bins + ":/usr/bin:/bin"},
      {"", "/somewhere", "0", bins},
      {nullptr, "", "1", bins},
      {"/a::/b", nullptr, "", bins + ":/a::/b"},
  };
  for (const Case& c : cases) {
    test::EnvVar path("PATH", c.path), pythonpath("PYTHONPATH", c.pythonpath),
        nousersite("PYTHONNOUSERSITE", c.nousersite);
    const auto before = std::make_tuple(env("PATH"), env("PYTHONPATH"), env("PYTHONNOUSERSITE"));
    try {
      req::BuildEnvScope entered(be);
      EXPECT_EQ(env("PATH"), c.want_path);
      EXPECT_EQ(env("PYTHONPATH"), be.site_dir());
      EXPECT_EQ(env("PYTHONNOUSERSITE"), "1");
      {
        req::BuildEnvScope nested(be);  // an accidental nesting changes nothing
      }
      EXPECT_EQ(env("PYTHONPATH"), be.site_dir());
      throw std::runtime_error("fails inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(std::make_tuple(env("PATH"), env("PYTHONPATH"), env("PYTHONNOUSERSITE")), before)
        << (c.path ? c.path : "(no PATH)");
  }
}

// A child of this executable started inside the environment sees the
// overlay's folders before the normal ones and none of the target's own
// library folders: its setuptools and wheel come from the overlay.
TEST_F(BuildEnv, ChildInterpretersSeeOnlyTheEnvironmentsFolders) {
  BuildEnvironment be;
  const std::string overlay_lib = be.prefixes()[1].second.lib_dirs.front();
  const std::string normal_lib = be.prefixes()[0].second.lib_dirs.front();
  for (const char* module : {"setuptools", "wheel"}) {
    fs::create_directories(fs::path(overlay_lib) / module);
    write_file(fs::path(overlay_lib) / module / "__init__.py", "FAKE = True\n");
  }
  std::string output;
  {
    req::BuildEnvScope entered(be);
    output = utils::call_subprocess(utils::make_command(std::vector<std::string>{
        interpreter::executable(), "-c",
        "import json, sys, setuptools; print('PATHS=' + json.dumps([sys.path, "
        "setuptools.__file__]))"}));
  }
  const auto at = output.rfind("PATHS=");
  ASSERT_NE(at, std::string::npos) << output;
  const auto got = nlohmann::json::parse(output.substr(at + 6, output.find('\n', at) - at - 6));
  const auto paths = got[0].get<std::vector<std::string>>();
  EXPECT_EQ(got[1], overlay_lib + "/setuptools/__init__.py");
  for (const std::string& system : {locations::get_purelib(), locations::get_platlib()})
    EXPECT_EQ(std::find(paths.begin(), paths.end(), system), paths.end()) << system;
  // Nor any other site folder of the system (Debian keeps its packages in
  // /usr/lib/python3/dist-packages, which is neither of the two above).
  for (const std::string& p : paths) {
    EXPECT_FALSE(!p.starts_with(be.path()) && p.ends_with("-packages")) << p;
  }
  auto overlay_at = std::find(paths.begin(), paths.end(), overlay_lib);
  auto normal_at = std::find(paths.begin(), paths.end(), normal_lib);
  ASSERT_NE(overlay_at, paths.end());
  ASSERT_NE(normal_at, paths.end());
  EXPECT_LT(overlay_at, normal_at);
}

// The folders come back from the generated file exactly, as the two
// literals of its two loops, whatever they hold; the code around them is
// the same for all.
TEST(MakeSitecustomize, PathsAreExactLiteralsThatCannotChangeTheCode) {
  const std::vector<std::string> sites = {"/usr/lib/x'\"\n", "/usr/lib/\xc3\xbc \\ ok"};
  const std::vector<std::string> libs = {"/tmp/a\\b", "/tmp/c'); import os; ('", "/tmp/d\r\te"};
  const nlohmann::json input = {{"odd", make_sitecustomize(sites, libs)},
                                {"plain", make_sitecustomize({"/s"}, {"/l"})}};
  const nlohmann::json got = test::run_python_oracle(R"PY(
import ast, json, sys
data = json.load(sys.stdin)
def shape(text):
    tree = ast.parse(text)
    loops = [n for n in tree.body if isinstance(n, ast.For)]
    values = [ast.literal_eval(loop.iter) for loop in loops]
    for loop in loops:
        loop.iter = ast.Constant(None)
    return ast.dump(tree), [sorted(values[0]), values[1]]
odd_code, odd_values = shape(data["odd"])
plain_code, _ = shape(data["plain"])
print(json.dumps({"same_code": odd_code == plain_code, "values": odd_values}))
)PY",
                                                     input);
  EXPECT_TRUE(got["same_code"].get<bool>()) << input["odd"].get<std::string>();
  std::vector<std::string> sorted_sites = sites;
  std::sort(sorted_sites.begin(), sorted_sites.end());
  EXPECT_EQ(got["values"][0].get<std::vector<std::string>>(), sorted_sites);
  EXPECT_EQ(got["values"][1].get<std::vector<std::string>>(), libs);
}

TEST_F(BuildEnv, CheckRequirementsAgainstInstalledDistributions) {
  BuildEnvironment be;
  const std::string overlay_lib = be.prefixes()[1].second.lib_dirs.front();
  const std::string normal_lib = be.prefixes()[0].second.lib_dirs.front();
  install_fake(overlay_lib, "setuptools", "39.0");
  install_fake(normal_lib, "wheel", "0.38.4");
  install_fake(normal_lib, "pre", "2.0b1");
  install_fake(normal_lib, "odd", "2004d");
  auto [conflicting, missing] =
      be.check_requirements({"setuptools>=40.8.0", "wheel", "Wheel>=0.30", "pre", "pre>=1",
                             "pre>=2.0b1", "odd<1", "absent; python_version < '3'", "Odd"});
  EXPECT_EQ(conflicting, (ConflictingReqs{{"setuptools==39.0", "setuptools>=40.8.0"},
                                          {"pre==2.0b1", "pre"},
                                          {"pre==2.0b1", "pre>=1"},
                                          {"odd===2004d", "odd<1"}}));
  EXPECT_EQ(missing, (MissingReqs{"absent; python_version < '3'"}));
  auto [none_c, none_m] = be.check_requirements({});
  EXPECT_TRUE(none_c.empty());
  EXPECT_TRUE(none_m.empty());
}

struct FinderFixture {
  explicit FinderFixture(models::SearchScope scope, bool pre = false, bool prefer_binary = false)
      : session(0, std::nullopt, {"trusted.example:8443", "plain.example"}) {
    auto formats = std::make_shared<models::FormatControl>();
    formats->no_binary = {":all:"};
    finder = index::PackageFinder::create(
        index::LinkCollector(session, std::move(scope)),
        models::SelectionPreferences(false, pre, formats, prefer_binary));
  }
  network::SkarnSession session;
  std::unique_ptr<index::PackageFinder> finder;
};

TEST(BuildEnvInstallArgs, CommandLineTable) {
  models::SearchScope two_indexes;
  two_indexes.index_urls = {"https://user:s3cret@idx.example/simple", "https://b.example/simple"};
  two_indexes.find_links = {"https://fl.example/links", "/local/links"};
  FinderFixture with_indexes(two_indexes, true, true);
  FinderFixture no_index(models::SearchScope{});
  struct Case {
    const char* what;
    utils::CommandArgs got;
    std::string want;
  };
  const Case cases[] = {
      {"indexes, links, hosts, pre, prefer-binary, verbose",
       build_env_install_args(*with_indexes.finder, "/p", {"setuptools>=40.8.0", "wheel"}, true),
       "install --ignore-installed --no-user --prefix /p --no-warn-script-location -v "
       "--no-binary :all: --only-binary :none: -i 'https://user:****@idx.example/simple' "
       "--extra-index-url https://b.example/simple --find-links https://fl.example/links "
       "--find-links /local/links --trusted-host trusted.example:8443 --trusted-host "
       "plain.example --pre --prefer-binary -- 'setuptools>=40.8.0' wheel"},
      {"no index", build_env_install_args(*no_index.finder, "/p", {"x"}, false),
       "install --ignore-installed --no-user --prefix /p --no-warn-script-location "
       "--no-binary :all: --only-binary :none: --no-index --trusted-host trusted.example:8443 "
       "--trusted-host plain.example -- x"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::format_command_args(c.got), c.want) << c.what;
  // The child gets the secret itself.
  const auto revealed = utils::reveal_command_args(cases[0].got);
  EXPECT_NE(std::find(revealed.begin(), revealed.end(), "https://user:s3cret@idx.example/simple"),
            revealed.end());
}

TEST_F(BuildEnv, InstallRequirementsFillsEachPrefixOnceAndTheChildFails) {
  models::SearchScope scope;
  scope.index_urls = {"https://user:s3cret@idx.example/simple"};
  FinderFixture f(scope);
  BuildEnvironment be;
  be.install_requirements(*f.finder, {}, "normal", "Installing backend dependencies");
  EXPECT_TRUE(be.prefixes()[0].second.setup);
  EXPECT_THROW(be.install_requirements(*f.finder, {}, "normal", "again"), std::logic_error);
  // The child installer is this executable, which serves only -c.
  try {
    be.install_requirements(*f.finder, {"setuptools>=40.8.0"}, "overlay",
                            "Installing build dependencies");
    ADD_FAILURE() << "the child installer ran";
  } catch (const InstallationSubprocessError& e) {
    EXPECT_EQ(e.returncode, 1);
    EXPECT_NE(e.str().find("https://user:****@idx.example/simple"), std::string::npos) << e.str();
    EXPECT_EQ(e.str().find("s3cret"), std::string::npos) << e.str();
  }
  EXPECT_TRUE(be.prefixes()[1].second.setup);
}

TEST(NoOpBuildEnvironment, DoesNothingAndRefusesToInstall) {
  req::NoOpBuildEnvironment noop;
  const auto before = env("PYTHONPATH");
  {
    req::BuildEnvScope entered(noop);
    EXPECT_EQ(env("PYTHONPATH"), before);
  }
  network::SkarnSession session;
  FinderFixture f(models::SearchScope{});
  EXPECT_THROW(noop.install_requirements(*f.finder, {"x"}, "normal", "m"), std::logic_error);
}

TEST(CreateStandaloneSkarn, ZipsAFolderAndHandsOverAnythingElse) {
  test::ScratchFolder scratch;
  const fs::path pkg = scratch.path() / "skarn";
  fs::create_directories(pkg / "sub");
  write_file(pkg / "__init__.py", "x = 1\n");
  write_file(pkg / "sub" / "old.py", "y = 2\n");
  // A date before 1980 is stored as the earliest date zip can hold.
  struct timeval times[2] = {{86400, 0}, {86400, 0}};  // 1970-01-02
  ASSERT_EQ(::utimes((pkg / "sub" / "old.py").c_str(), times), 0);
  std::string zip_path;
  {
    StandaloneSkarn made = _create_standalone_skarn(pkg.string());
    ASSERT_TRUE(made.dir);
    zip_path = made.dir->path() + "/__env_skarn__.zip";
    EXPECT_EQ(made.runnable, zip_path + "/skarn");
    int error = 0;
    zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
    ASSERT_TRUE(archive);
    std::set<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
      names.insert(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
    zip_close(archive);
    EXPECT_EQ(names, (std::set<std::string>{"skarn/", "skarn/__init__.py", "skarn/sub/",
                                            "skarn/sub/old.py"}));
  }
  EXPECT_FALSE(fs::exists(zip_path)) << "the copy goes with its run";
  StandaloneSkarn file = _create_standalone_skarn((pkg / "__init__.py").string());
  EXPECT_FALSE(file.dir);
  EXPECT_EQ(file.runnable, (pkg / "__init__.py").string());
  EXPECT_EQ(_create_standalone_skarn().runnable, interpreter::executable());
}

}  // namespace
}  // namespace skarn
