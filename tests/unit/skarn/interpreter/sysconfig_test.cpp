/*
 * Compares the C++ sysconfig queries with what a Python script prints for the same inputs. The
 * script gets its inputs as JSON on standard input and answers with one JSON object, which the
 * first test checks key by key. The other tests cover queries that need no script: starting the
 * interpreter on demand and reading sys.path.
 */
#include "skarn/interpreter/sysconfig.h"

#include <gtest/gtest.h>

#include "skarn/interpreter/interpreter.h"
#include "support/python_oracle.h"

namespace skarn::interpreter::sysconfig {
namespace {

using nlohmann::json;

// The user base goes into the environment before sysconfig is imported, so the script works from
// the same folder as facts().
constexpr const char* kOracle = R"PY(
import json, os, sys
inp = json.load(sys.stdin)
os.environ["PYTHONUSERBASE"] = inp["userbase"]
import sysconfig
print(json.dumps({
    "names": list(sysconfig.get_scheme_names()),
    "preferred": {k: sysconfig.get_preferred_scheme(k) for k in ("prefix", "user", "home")},
    "default": sysconfig.get_default_scheme(),
    "templates": sysconfig.get_paths("posix_home", expand=False),
    "odd": sysconfig.get_paths("posix_home", vars={"base": inp["odd"]}),
    "vars": {k: sysconfig.get_config_var(k) for k in ("userbase", "LDVERSION", "PYTHONFRAMEWORK")},
}))
)PY";

TEST(Sysconfig, AnswersAsTheInterpreterDoes) {
  // Quotes, a newline and a backslash travel as data, never as code.
  const std::string odd = "/tmp/it's \"odd\"\n\\x";
  json want = test::run_python_oracle(kOracle, {{"userbase", facts().user_base}, {"odd", odd}});
  EXPECT_EQ(scheme_names(), want["names"].get<std::vector<std::string>>());
  ASSERT_TRUE(has_preferred_scheme());
  for (const char* key : {"prefix", "user", "home"})
    EXPECT_EQ(preferred_scheme(key), want["preferred"][key].get<std::string>()) << key;
  EXPECT_EQ(default_scheme(), want["default"]);
  EXPECT_EQ(get_paths_unexpanded("posix_home"), want["templates"].get<Paths>());
  EXPECT_EQ(get_paths("posix_home", {{"base", odd}}), want["odd"].get<Paths>());
  for (const char* var : {"userbase", "LDVERSION", "PYTHONFRAMEWORK"}) {
    const auto& v = want["vars"][var];
    // JSON null stands for Python's None and must map to nullopt, since reading null as a string
    // would throw.
    EXPECT_EQ(config_var(var), v.is_null() ? std::nullopt : std::optional(v.get<std::string>()))
        << var;
  }
  EXPECT_EQ(config_var("NO_SUCH_VARIABLE_AT_ALL"), std::nullopt);
  EXPECT_THROW(get_paths("no_such_scheme"), std::runtime_error);
}

// Each test may run in a process of its own: a scheme query may be the
// first thing to need the interpreter.
TEST(Sysconfig, SchemeQueriesStartTheInterpreter) {
  // Both base variables are replaced, so the "scripts" folder becomes /b/bin wherever the
  // interpreter is installed.
  EXPECT_EQ(get_paths("posix_prefix", {{"base", "/b"}, {"platbase", "/b"}}).at("scripts"),
            "/b/bin");
  EXPECT_TRUE(started());
}

TEST(Sysconfig, SysPathIsReadAfresh) {
  auto before = current_sys_path();
  // The append happens inside Python, so a list cached on the C++ side would miss it and the size
  // would not grow by one.
  ASSERT_EQ(run_main_code("import sys; sys.path.append('/skarn-probe')", {"x"}).exit_status, 0);
  auto after = current_sys_path();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back(), "/skarn-probe");
  // Takes the probe entry out again so that later tests in this process see the earlier path.
  run_main_code("import sys; sys.path.remove('/skarn-probe')", {"x"});
  EXPECT_TRUE(ssl_module_loadable());
}

}  // namespace
}  // namespace skarn::interpreter::sysconfig
