#include "skarn/utils/setuptools_build.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "skarn/entry/skarn_installer.h"
#include "skarn/interpreter/interpreter.h"
#include "support/python_oracle.h"
#include "support/scratch_folder.h"

namespace skarn::utils {
namespace {

using Args = std::vector<std::string>;

TEST(SetuptoolsShim, IsOneLineOf295Characters) {
  EXPECT_EQ(SETUPTOOLS_SHIM.size(), 295u);
  EXPECT_EQ(SETUPTOOLS_SHIM.find('\n'), std::string_view::npos);
}

// Whatever the path holds, the shim is the template with the path as the
// language's own exact literal, and it parses to the same seven statements
// with the path as the value of both assignments.
TEST(SetuptoolsShim, PathsAreExactLiteralsThatCannotChangeTheCode) {
  const std::vector<std::string> paths = {
      "/src/pkg/setup.py",
      "/tmp/it's/setup.py",
      "/tmp/a\"b'c/setup.py",
      "/tmp/back\\slash/setup.py",
      "/tmp/x'); import os; os.system('true'); ('/setup.py",
      "/tmp/new\nline\r/setup.py",
      "/tmp/\xc3\xbcn\xc3\xaf \xe2\x82\xac/setup.py",
      "/tmp/tab\t\x01\x7f/setup.py",
      "/tmp/semi;colon\\;/setup.py",
  };
  nlohmann::json input = {{"template", std::string(SETUPTOOLS_SHIM)},
                          {"cases", nlohmann::json::array()}};
  for (const auto& p : paths) input["cases"].push_back({{"path", p}, {"shim", setuptools_shim(p)}});
  const std::string script = R"PY(
import ast, json, sys
data = json.load(sys.stdin)
out = []
for case in data["cases"]:
    path, shim = case["path"], case["shim"]
    tree = ast.parse(shim)
    values = [n.value.value for n in tree.body
              if isinstance(n, ast.Assign) and isinstance(n.value, ast.Constant)]
    # A ";" is escaped beyond what repr does, so the entry's split keeps
    # the statement whole; the literal still means the same path.
    literal = repr(path).replace(";", "\\x3b")
    out.append({"same": shim == data["template"].replace("{0!r}", literal),
                "statements": len(tree.body), "values": values})
print(json.dumps(out))
)PY";
  const nlohmann::json got = test::run_python_oracle(script, input);
  ASSERT_EQ(got.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(got[i]["same"].get<bool>()) << setuptools_shim(paths[i]);
    EXPECT_EQ(got[i]["statements"], 7) << paths[i];
    EXPECT_EQ(got[i]["values"], nlohmann::json::array({paths[i], paths[i]})) << paths[i];
  }
}

TEST(SetuptoolsShim, QuotesByThePathsOwnQuotes) {
  EXPECT_NE(setuptools_shim("/src/pkg/setup.py").find("; __file__='/src/pkg/setup.py';"),
            std::string::npos);
  EXPECT_NE(setuptools_shim("/tmp/it's/setup.py").find("__file__=\"/tmp/it's/setup.py\";"),
            std::string::npos);
}

// The entry finds exactly the script's folder in the shim, strange names too.
TEST(SetuptoolsShim, TheEntryFindsTheScriptFolder) {
  test::ScratchFolder scratch;
  for (const char* name :
       {"plain", "it's", "a\"b'c", "back\\slash", "new\nline", "\xff", "x;y", "z\\;"}) {
    const auto folder = scratch.path() / name;
    std::filesystem::create_directories(folder);
    test::write_file(folder / "setup.py", "");
    const std::string shim = setuptools_shim((folder / "setup.py").string());
    EXPECT_EQ(entry::analyze_python_cmd(shim), folder.string()) << shim;
  }
}

TEST(SetuptoolsCommandLines, ArgumentOrder) {
  const std::string exe = interpreter::executable();
  const std::string setup = "/src/pkg/setup.py";
  const std::string shim = setuptools_shim(setup);
  const Args g{"--g1", "--g2"};
  const Args i{"--i1", "--i2"};
  struct Case {
    const char* what;
    Args got;
    Args want;
  };
  const Case cases[] = {
      {"shim", make_setuptools_shim_args(setup), {exe, "-c", shim}},
      {"shim unbuffered, no user config",
       make_setuptools_shim_args(setup, g, true, true),
       {exe, "-u", "-c", shim, "--g1", "--g2", "--no-user-cfg"}},
      {"egg_info",
       make_setuptools_egg_info_args(setup, std::nullopt, false),
       {exe, "-c", shim, "egg_info"}},
      {"egg_info isolated",
       make_setuptools_egg_info_args(setup, "/eggs", true),
       {exe, "-c", shim, "--no-user-cfg", "egg_info", "--egg-base", "/eggs"}},
      {"bdist_wheel",
       make_setuptools_bdist_wheel_args(setup, g, {"--b1", "--b2"}, "/out"),
       {exe, "-u", "-c", shim, "--g1", "--g2", "bdist_wheel", "-d", "/out", "--b1", "--b2"}},
      {"clean",
       make_setuptools_clean_args(setup, g),
       {exe, "-u", "-c", shim, "--g1", "--g2", "clean", "--all"}},
      {"develop prefix",
       make_setuptools_develop_args(setup, g, i, true, "/p", std::nullopt, false),
       {exe, "-c", shim, "--g1", "--g2", "--no-user-cfg", "develop", "--no-deps", "--i1", "--i2",
        "--prefix", "/p"}},
      {"develop empty prefix, empty home",
       make_setuptools_develop_args(setup, {}, {}, false, "", "", false),
       {exe, "-c", shim, "develop", "--no-deps", "--install-dir", ""}},
      {"develop user",
       make_setuptools_develop_args(setup, {}, i, false, std::nullopt, std::nullopt, true),
       {exe, "-c", shim, "develop", "--no-deps", "--i1", "--i2", "--user", "--prefix="}},
      {"install root",
       make_setuptools_install_args(setup, g, i, "/rec.txt", "/root", std::nullopt, std::nullopt,
                                    std::nullopt, false, false, true),
       {exe, "-u", "-c", shim, "--g1", "--g2", "install", "--record", "/rec.txt",
        "--single-version-externally-managed", "--root", "/root", "--compile", "--i1", "--i2"}},
      {"install everything",
       make_setuptools_install_args(setup, {}, i, "/rec.txt", std::nullopt, "/pre", "/hdr", "/home",
                                    false, true, false),
       {exe, "-u", "-c", shim, "--no-user-cfg", "install", "--record", "/rec.txt",
        "--single-version-externally-managed", "--prefix", "/pre", "--home", "/home",
        "--no-compile", "--install-headers", "/hdr", "--i1", "--i2"}},
      {"install user, empty header folder",
       make_setuptools_install_args(setup, {}, {}, "/rec.txt", std::nullopt, std::nullopt, "",
                                    std::nullopt, true, false, true),
       {exe, "-u", "-c", shim, "install", "--record", "/rec.txt",
        "--single-version-externally-managed", "--user", "--prefix=", "--compile"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(SetuptoolsCommandLines, UserSiteWithPrefixIsAProgrammingError) {
  EXPECT_THROW(
      (void)make_setuptools_develop_args("/s/setup.py", {}, {}, false, "/p", std::nullopt, true),
      std::logic_error);
  EXPECT_THROW(
      (void)make_setuptools_install_args("/s/setup.py", {}, {}, "/r", "/root", std::nullopt,
                                         std::nullopt, std::nullopt, true, false, true),
      std::logic_error);
}

}  // namespace
}  // namespace skarn::utils
