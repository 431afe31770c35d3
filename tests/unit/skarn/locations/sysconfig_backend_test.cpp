/*
 * Tests how get_scheme turns an install request into folders for libraries, headers, scripts and
 * data. Two tests run Python scripts through run_python_oracle and compare what sysconfig says
 * there with the C++ results for the real interpreter. Others pass a SchemeSource made by
 * fake_source, whose scheme names, flags and paths callback stand in for the interpreter, so
 * scheme choice and the variables handed on can be checked whatever Python is installed. Tests
 * that need to see those variables or the chosen scheme replace the callback with one that records
 * them.
 */
#include "skarn/locations/sysconfig_backend.h"

#include <gtest/gtest.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "support/python_oracle.h"
#include "support/scratch_folder.h"

namespace skarn::locations::sysconfig_backend {
namespace {

using nlohmann::json;

// The scheme rules restated over Debian's interpreter, run outside our process.
constexpr const char* kSchemeOracle = R"PY(
import json, os, sys
inp = json.load(sys.stdin)
os.environ["PYTHONUSERBASE"] = inp["userbase"]
import sysconfig
home_vars = ["installed_base", "base", "installed_platbase", "platbase", "prefix", "exec_prefix"]
if sysconfig.get_config_var("userbase"):
    home_vars.append("userbase")
out = []
for case in inp["cases"]:
    kind = "home" if case.get("home") else "user" if case.get("user") else "prefix"
    base = case.get("home") or case.get("prefix")
    paths = sysconfig.get_paths(sysconfig.get_preferred_scheme(kind),
                                vars={v: base for v in home_vars} if base else {})
    scheme = {"platlib": paths["platlib"], "purelib": paths["purelib"],
              "headers": os.path.join(paths["include"], case["name"] or "UNKNOWN"),
              "scripts": paths["scripts"], "data": paths["data"]}
    if case.get("root"):
        scheme = {k: os.path.join(case["root"], v[1:] if os.path.isabs(v) else v)
                  for k, v in scheme.items()}
    out.append(scheme)
print(json.dumps(out))
)PY";

// One install request: label serves only the failure output, name is the distribution name and
// args holds the options. The oracle script puts UNKNOWN in the headers path when name is empty.
struct Case {
  const char* label;
  const char* name;
  SchemeArgs args;
};

// Options that are not set are left out, so the script's case.get yields None for them. isolated
// is not sent at all: the script then answers with the default scheme, and a match shows that
// get_scheme gives the flag no effect.
json to_json(const Case& c) {
  json j = {{"name", c.name}, {"user", c.args.user}};
  if (c.args.home) j["home"] = *c.args.home;
  if (c.args.root) j["root"] = *c.args.root;
  if (c.args.prefix) j["prefix"] = *c.args.prefix;
  return j;
}

TEST(SysconfigScheme, MatchesTheInterpretersSchemesForEveryInstallKind) {
  // A --target install asks for the home scheme of its staging folder.
  const Case cases[] = {
      {"default", "", {}},
      {"default with name", "Foo", {}},
      {"user", "foo", {.user = true}},
      {"home", "", {.home = "/h/home"}},
      {"target staging", "demo", {.home = "/tmp/target-staging"}},
      {"prefix", "foo", {.prefix = "/opt/pfx"}},
      {"root", "foo", {.root = "/r"}},
      {"root and user", "foo", {.user = true, .root = "/r/"}},
      {"root and home", "", {.home = "/h", .root = "/r"}},
      {"root and prefix", "foo", {.root = "/r", .prefix = "/opt/pfx"}},
      {"isolated is ignored", "foo", {.isolated = true}},
      {"user and home take the home scheme", "foo", {.user = true, .home = "/h"}},
  };
  // The script puts this userbase into PYTHONUSERBASE before it imports sysconfig, so both sides
  // place user installs under the same folder.
  json input = {{"userbase", interpreter::facts().user_base}, {"cases", json::array()}};
  for (const auto& c : cases) input["cases"].push_back(to_json(c));
  json want = test::run_python_oracle(kSchemeOracle, input);
  // The loop below indexes want by case number, so a wrong length has to stop the test here.
  ASSERT_EQ(want.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // With a root the script strips one leading slash from each folder before joining, so /h under
    // /r is expected as /r/h.
    models::Scheme got = get_scheme(cases[i].name, cases[i].args);
    for (auto key : models::SCHEME_KEYS)
      EXPECT_EQ(got[key], want[i].at(std::string(key)).get<std::string>())
          << cases[i].label << ": " << key;
  }
}

TEST(SysconfigScheme, EveryFolderLiesUnderTheRoot) {
  // The prefix is tested with its closing slash, since a folder such as /stagepkg would also start
  // with /stage.
  auto scheme = get_scheme("pkg", {.home = "/h", .root = "/stage"});
  for (auto key : models::SCHEME_KEYS) EXPECT_TRUE(scheme[key].starts_with("/stage/")) << key;
  // A folder given with doubled separators must not escape the root.
  scheme = get_scheme("pkg", {.home = "//h", .root = "/stage"});
  // Taking one slash off //h leaves /h, which is still absolute, and a join that lets an absolute
  // tail replace the head would then lose /stage.
  for (auto key : models::SCHEME_KEYS) EXPECT_TRUE(scheme[key].starts_with("/stage/")) << key;
}

TEST(SysconfigScheme, RefusesPrefixWithUserOrHome) {
  // The last case sets all three options and expects the --user message, which fixes the order of
  // the checks: user before home.
  struct {
    SchemeArgs args;
    const char* message;
  } cases[] = {
      {{.user = true, .prefix = "/p"}, "Cannot set --user and --prefix together"},
      {{.home = "/h", .prefix = "/p"}, "Cannot set --home and --prefix together"},
      {{.user = true, .home = "/h", .prefix = "/p"}, "Cannot set --user and --prefix together"},
  };
  for (const auto& c : cases) {
    try {
      get_scheme("", c.args);
      // Reached only when get_scheme returns normally. An exception of another type passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << c.message;
    } catch (const InvalidSchemeCombination& e) {
      EXPECT_EQ(e.str(), c.message);
    }
  }
}

// An interpreter without the preferred-scheme query, so the fallback rules decide.
SchemeSource fake_source(std::vector<std::string> available) {
  SchemeSource s;
  s.available = std::move(available);
  s.implementation_name = "cpython";
  s.os_name = "posix";
  s.prefix = "/venv";
  s.major_minor = "3.11";
  s.home_vars = {"installed_base", "base",    "installed_platbase", "platbase", "prefix",
                 "exec_prefix",    "userbase"};
  // Stands in for sysconfig.get_paths: only posix_user is based on userbase, other schemes use
  // base, and a variable missing from vars takes its fallback. With base set to /P, scripts
  // becomes /P/bin.
  s.paths = [](std::string_view scheme, const Paths& vars) {
    auto var = [&](const char* name, const char* fallback) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string(fallback) : it->second;
    };
    std::string base =
        scheme == "posix_user" ? var("userbase", "/home/u/.local") : var("base", "/venv");
    // include ignores base, so a headers path under the prefix cannot have come from it. The extra
    // scheme entry reports which scheme was asked for.
    return Paths{{"platlib", base + "/lib/plat"},
                 {"purelib", base + "/lib/pure"},
                 {"include", "/usr/include/python3.11"},
                 {"scripts", base + "/bin"},
                 {"data", base},
                 {"scheme", std::string(scheme)}};
  };
  return s;
}

TEST(SysconfigScheme, InfersSchemeNamesWithoutThePreferredQuery) {
  // Each row gives the scheme names on offer and the expected choices. The rows fix the preference
  // cpython_posix, then cpython, then posix_prefix, then posix; with only nt on offer the answer
  // is still posix_prefix. posix_home is expected even where it is not listed, and a null user
  // means that infer_user_scheme has to throw.
  struct {
    std::vector<std::string> available;
    bool framework;
    const char *prefix, *user, *home;
  } cases[] = {
      {{"posix_prefix", "posix_user", "posix_home"},
       false,
       "posix_prefix",
       "posix_user",
       "posix_home"},
      {{"cpython_posix", "cpython", "posix_prefix", "posix_user"},
       false,
       "cpython_posix",
       "posix_user",
       "posix_home"},
      {{"cpython", "posix_prefix", "posix_user"}, false, "cpython", "posix_user", "posix_home"},
      {{"posix", "posix_user"}, false, "posix", "posix_user", "posix_home"},
      {{"nt"}, false, "posix_prefix", nullptr, "posix_home"},
      {{"osx_framework_library", "osx_framework_user", "posix_prefix", "posix_user"},
       true,
       "osx_framework_library",
       "osx_framework_user",
       "posix_home"},
  };
  for (const auto& c : cases) {
    auto source = fake_source(c.available);
    source.osx_framework = c.framework;
    EXPECT_EQ(infer_prefix_scheme(source), c.prefix);
    EXPECT_EQ(infer_home_scheme(source), c.home);
    if (c.user) {
      EXPECT_EQ(infer_user_scheme(source), c.user);
    } else {
      EXPECT_THROW(infer_user_scheme(source), UserInstallationInvalid);
    }
  }
  // Inside a virtual environment a framework build uses the plain schemes.
  auto source =
      fake_source({"osx_framework_library", "posix_prefix", "osx_framework_user", "posix_user"});
  // Both framework schemes are on offer and the build is marked as a framework, so only
  // in_virtualenv can turn the choice to the posix names.
  source.osx_framework = true;
  source.in_virtualenv = true;
  EXPECT_EQ(infer_prefix_scheme(source), "posix_prefix");
  EXPECT_EQ(infer_user_scheme(source), "posix_user");
}

TEST(SysconfigScheme, PrefixReplacesTheFrameworkLibraryScheme) {
  auto source = fake_source({"osx_framework_library", "posix_prefix"});
  source.osx_framework = true;
  Paths seen;
  // The original callback is copied first, because a wrapper that called source.paths would call
  // itself without end. The wrapper keeps the last result in seen, where the scheme entry tells
  // which scheme get_scheme used.
  auto paths = source.paths;
  source.paths = [&](std::string_view scheme, const Paths& vars) {
    return seen = paths(scheme, vars);
  };
  get_scheme("", {}, source);
  EXPECT_EQ(seen.at("scheme"), "osx_framework_library");
  get_scheme("", {.prefix = "/p"}, source);
  EXPECT_EQ(seen.at("scheme"), "posix_prefix");
}

TEST(SysconfigScheme, WithoutAUserSchemeEveryUserInstallFails) {
  // posix_user is missing from the list, so the request must end in an error and not in another
  // scheme.
  auto source = fake_source({"posix_prefix", "posix_home"});
  try {
    get_scheme("", {.user = true}, source);
    ADD_FAILURE() << "no error";
  } catch (const UserInstallationInvalid& e) {
    EXPECT_EQ(e.str(), "User base directory is not specified");
  }
}

TEST(SysconfigScheme, HeadersInsideAVirtualEnvironment) {
  auto source = fake_source({"posix_prefix", "posix_user", "posix_home"});
  source.in_virtualenv = true;
  // The expected path is the base, then include/site/python plus major_minor, then the name; the
  // callback's /usr/include/python3.11 must not show up. An empty name leaves a trailing slash
  // here instead of UNKNOWN. A root goes in front at the end, so /P under /R gives
  // /R/P/include/site/python3.11/pkg.
  const struct {
    const char* name;
    SchemeArgs args;
    const char* headers;
  } cases[] = {
      {"pkg", {.prefix = "/P"}, "/P/include/site/python3.11/pkg"},
      {"pkg", {}, "/venv/include/site/python3.11/pkg"},
      {"pkg", {.home = "/H"}, "/H/include/site/python3.11/pkg"},
      // A plain user install has no userbase variable: the prefix stands in.
      {"pkg", {.user = true}, "/venv/include/site/python3.11/pkg"},
      {"", {.prefix = "/P"}, "/P/include/site/python3.11/"},
      {"pkg", {.root = "/R", .prefix = "/P"}, "/R/P/include/site/python3.11/pkg"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_scheme(c.name, c.args, source).headers, c.headers);
}

TEST(SysconfigScheme, HomeSetsEveryHomeVariable) {
  auto source = fake_source({"posix_prefix", "posix_user", "posix_home"});
  Paths seen;
  // Only the variables passed in matter here, so the folders returned are empty strings.
  source.paths = [&](std::string_view, const Paths& vars) {
    seen = vars;
    return Paths{{"platlib", ""}, {"purelib", ""}, {"include", ""}, {"scripts", ""}, {"data", ""}};
  };
  get_scheme("", {.home = "/H"}, source);
  // Equal sizes together with the lookups below prove that exactly the names in home_vars are set,
  // with none added.
  ASSERT_EQ(seen.size(), source.home_vars.size());
  for (const auto& var : source.home_vars) EXPECT_EQ(seen.at(var), "/H") << var;
  // Without home or prefix no variable is overridden, which leaves the interpreter's own values in
  // force.
  get_scheme("", {}, source);
  EXPECT_TRUE(seen.empty());
}

constexpr const char* kDefaultsOracle = R"PY(
import json, os, sys
inp = json.load(sys.stdin)
import sysconfig
p = sysconfig.get_paths()
pre = sysconfig.get_paths(vars={"base": inp["prefix"], "platbase": inp["prefix"]})
print(json.dumps({"scripts": p["scripts"], "purelib": p["purelib"], "platlib": p["platlib"],
                  "prefixed": [pre["purelib"], pre["platlib"]]}))
)PY";

TEST(SysconfigScheme, DefaultFoldersAreTheDefaultScheme) {
  // The inner braces hold a string key and a value, so the JSON library builds an object and the
  // script can read inp["prefix"].
  json want = test::run_python_oracle(kDefaultsOracle, {{"prefix", "/opt/p"}});
  EXPECT_EQ(get_bin_prefix(), want["scripts"]);
  EXPECT_EQ(get_purelib(), want["purelib"]);
  EXPECT_EQ(get_platlib(), want["platlib"]);
  // The pair holds purelib first and platlib second, the order of the script's prefixed list.
  auto [pure, plat] = get_prefixed_libs("/opt/p");
  EXPECT_EQ(pure, want["prefixed"][0]);
  EXPECT_EQ(plat, want["prefixed"][1]);
}

}  // namespace
}  // namespace skarn::locations::sysconfig_backend
