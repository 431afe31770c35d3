/*
 * Checks the basic location values against a Python script, and the path helpers against fixed
 * cases. The script receives the user base and a prefix as JSON and works out the same folders
 * with site and sysconfig. The source prefix tests depend on the working folder, so the one that
 * destroys it does so in a child process.
 */
#include "skarn/locations/base.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/locations/locations.h"
#include "support/python_oracle.h"
#include "support/scratch_folder.h"

namespace skarn::locations {
namespace {

using nlohmann::json;

// dict.fromkeys drops a repeated folder but keeps the order, so the list has one entry when
// purelib and platlib coincide and two otherwise.
constexpr const char* kValuesOracle = R"PY(
import json, os, sys
inp = json.load(sys.stdin)
os.environ["PYTHONUSERBASE"] = inp["userbase"]
import site, sysconfig
libs = sysconfig.get_paths(vars={"base": inp["prefix"], "platbase": inp["prefix"]})
print(json.dumps({"site_packages": sysconfig.get_paths()["purelib"],
                  "user_site": site.getusersitepackages(),
                  "version": "%d.%d" % sys.version_info[:2],
                  "bin_user": sysconfig.get_paths(sysconfig.get_preferred_scheme("user"))["scripts"],
                  "prefixed": list(dict.fromkeys([libs["purelib"], libs["platlib"]]))}))
)PY";

TEST(LocationValues, ComeFromTheInterpreter) {
  json want = test::run_python_oracle(
      kValuesOracle, {{"userbase", interpreter::facts().user_base}, {"prefix", "/opt/p"}});
  EXPECT_EQ(site_packages(), want["site_packages"]);
  ASSERT_TRUE(user_site().has_value());
  EXPECT_EQ(*user_site(), want["user_site"]);
  EXPECT_EQ(get_major_minor_version(), want["version"]);
  EXPECT_EQ(get_bin_user(), want["bin_user"]);
  EXPECT_EQ(get_prefixed_libs("/opt/p"), want["prefixed"].get<std::vector<std::string>>());
  EXPECT_FALSE(is_osx_framework());
}

TEST(ChangeRoot, PutsEveryPathUnderTheRoot) {
  // Leading slashes of the path are dropped before joining, so "//usr/lib" under "/r" gives
  // "/r/usr/lib", and "/" alone leaves "/r/".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/r", "/usr/lib", "/r/usr/lib"},
      {"/r/", "/usr/lib", "/r/usr/lib"},
      {"/r", "rel/x", "/r/rel/x"},
      {"/r", "//usr/lib", "/r/usr/lib"},
      {"/r", "/", "/r/"},
  };
  for (auto [root, path, want] : cases) EXPECT_EQ(change_root(root, path), want) << path;
}

TEST(SrcPrefix, IsTheWorkingFoldersSrcOutsideAVirtualEnvironment) {
  // Equal prefixes mean no virtual environment is active, which the expected "src" folder relies
  // on.
  ASSERT_EQ(interpreter::facts().prefix, interpreter::facts().base_prefix);
  EXPECT_EQ(get_src_prefix(), (std::filesystem::current_path() / "src").string());
}

TEST(SrcPrefixDeathTest, EndsTheProcessWhenTheWorkingFolderIsGone) {
  // The threadsafe style runs the test binary anew for the child, and the change of folder stays
  // in that child. A failed chdir exits with 9, which cannot be mistaken for the expected 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::ScratchFolder gone;
        std::filesystem::create_directory(gone.path() / "cwd");
        if (::chdir((gone.path() / "cwd").c_str()) != 0) std::_Exit(9);
        std::filesystem::remove(gone.path() / "cwd");
        get_src_prefix();
      },
      ::testing::ExitedWithCode(1),
      "The folder you are executing skarn from can no longer be found\\.");
}

}  // namespace
}  // namespace skarn::locations
