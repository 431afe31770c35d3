#include "standards/markers.h"
#include "standards/requirements.h"

#include <gtest/gtest.h>

#include "unit/standards/golden.h"

namespace skarn::standards {
namespace {

using nlohmann::json;

MarkerEnvironment environment_of(const json& j) {
  MarkerEnvironment env;
  for (auto& [key, value] : j.items()) {
    auto* field = const_cast<std::string*>(env.get(key));
    if (field) *field = value.get<std::string>();
  }
  return env;
}

// An outcome as the golden table writes it.
std::string outcome(const Marker& m, const MarkerEnvironment& env) {
  try {
    return m.evaluate(env) ? "true" : "false";
  } catch (const UndefinedComparison& e) {
    return std::string("error: UndefinedComparison: ") + e.what();
  } catch (const UndefinedEnvironmentName& e) {
    return std::string("error: UndefinedEnvironmentName: ") + e.what();
  }
}

std::string expected_outcome(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  return j.get<std::string>();
}

TEST(Marker, ParsesShowsAndEvaluatesLikeOracle) {
  auto table = testing::load_golden("markers.json");
  std::vector<MarkerEnvironment> envs;
  for (const auto& e : table["environments"]) envs.push_back(environment_of(e));
  std::size_t evaluated = 0;
  for (const auto& e : table["markers"]) {
    std::string text = e["text"];
    SCOPED_TRACE("marker: '" + text + "'");
    std::optional<Marker> m;
    std::string error;
    try {
      m.emplace(text);
    } catch (const InvalidMarker& err) {
      error = err.what();
    }
    if (!e["valid"].get<bool>()) {
      ASSERT_FALSE(m) << m->str();
      std::string want = e["error"];
      // The oracle's literal reader reports its own syntax error; ours says what it refused.
      if (!want.starts_with("SyntaxError")) {
        EXPECT_EQ(error, want);
      }
      continue;
    }
    if (!m) {
      // Text after a complete marker is refused here; the oracle drops it.
      EXPECT_TRUE(error.starts_with("Expected end of marker expression")) << error;
      continue;
    }
    EXPECT_EQ(m->str(), e["str"]);
    for (std::size_t i = 0; i < envs.size(); ++i) {
      std::string want = expected_outcome(e["evaluations"][i]["expected"]);
      // A quoted string compared to a quoted string names no variable.
      if (want.starts_with("error: KeyError")) want = "error: UndefinedEnvironmentName";
      if (want == "error: InvalidVersion") continue;  // curated: see the divergence table
      std::string got = outcome(*m, envs[i]);
      if (want == "error: UndefinedEnvironmentName")
        EXPECT_TRUE(got.starts_with(want)) << got;
      else
        EXPECT_EQ(got, want) << "environment " << i;
      ++evaluated;
    }
  }
  EXPECT_GT(evaluated, 6000u);
}

TEST(Marker, AndBindsTighterThanOr) {
  MarkerEnvironment env;
  env.os_name = "posix";
  env.sys_platform = "linux";
  EXPECT_TRUE(
      Marker("os_name == 'posix' or os_name == 'nt' and sys_platform == 'win32'").evaluate(env));
  EXPECT_FALSE(
      Marker("(os_name == 'posix' or os_name == 'nt') and sys_platform == 'win32'").evaluate(env));
}

TEST(Marker, ComparesVersionLikeValuesAsVersions) {
  MarkerEnvironment env;
  env.python_version = "3.11";
  env.python_full_version = "3.11.2";
  env.platform_release = "6.18.44-fc-v4990";
  EXPECT_TRUE(Marker("python_version > '3.9'").evaluate(env));  // as texts "3.11" < "3.9"
  EXPECT_TRUE(Marker("python_version == '3.11.*'").evaluate(env));
  EXPECT_TRUE(Marker("python_full_version >= '3.11.2rc1'").evaluate(env));
  // A value that is no version never satisfies a version clause.
  EXPECT_FALSE(Marker("platform_release >= '5'").evaluate(env));
  EXPECT_FALSE(Marker("platform_release < '5'").evaluate(env));
  EXPECT_TRUE(Marker("platform_release === '6.18.44-FC-v4990'").evaluate(env));
  EXPECT_TRUE(Marker("'fc' in platform_release").evaluate(env));
}

TEST(Marker, ExtraComparesNormalisedNames) {
  MarkerEnvironment env;
  EXPECT_FALSE(Marker("extra == 'test'").evaluate(env));
  env.extra = "Test.X";
  EXPECT_TRUE(Marker("extra == 'test_x'").evaluate(env));
  EXPECT_TRUE(Marker("'TEST-x' == extra").evaluate(env));
  EXPECT_EQ(Marker("extra == 'Test_X'").str(), "extra == \"test-x\"");
  MarkerEnvironment plain;
  EXPECT_TRUE(Marker("extra == 'doc'").evaluate(plain, "Doc"));
  EXPECT_FALSE(Marker("extra == 'doc'").evaluate(plain, ""));
}

TEST(Marker, DefaultEnvironmentFromFacts) {
  MarkerFacts f;
  f.implementation_name = "cpython";
  f.implementation_major = 3;
  f.implementation_minor = 12;
  f.implementation_micro = 0;
  f.implementation_releaselevel = "beta";
  f.implementation_serial = 2;
  f.python_full_version = "3.12.0b2";
  f.os_name = "posix";
  f.sys_platform = "linux";
  MarkerEnvironment env = default_environment(f);
  EXPECT_EQ(env.implementation_version, "3.12.0b2");
  EXPECT_EQ(env.python_version, "3.12");
  EXPECT_EQ(env.extra, "");
  f.implementation_releaselevel = "final";
  EXPECT_EQ(default_environment(f).implementation_version, "3.12.0");
}

TEST(Marker, ReportsWhereTheTextIsWrong) {
  try {
    Marker("os_name == 'a' and");
    FAIL();
  } catch (const InvalidMarker& e) {
    EXPECT_EQ(std::string(e.what()),
              "Expected a marker variable or quoted string\n    os_name == 'a' and\n"
              "                      ^");
  }
  EXPECT_THROW(Marker("os_name == 'a\\'"), InvalidMarker);
  EXPECT_THROW(Marker("os_name == 'a' garbage"), InvalidMarker);
}

// Deep nesting is refused before it exhausts the stack, in a marker of its
// own and in one that ends a requirement; moderate nesting still reads.
TEST(Marker, DeepParenthesesAreRefusedNotOverflowed) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '(') + "os_name == 'a'" + std::string(depth, ')');
  };
  MarkerEnvironment env;
  env.os_name = "a";
  EXPECT_TRUE(Marker(nested(150)).evaluate(env));
  EXPECT_EQ(Marker(nested(150)).str(), "os_name == \"a\"");
  for (std::size_t depth : {201, 100000}) {
    EXPECT_THROW(Marker(nested(depth)), InvalidMarker) << depth;
    EXPECT_THROW(Requirement("name; " + nested(depth)), InvalidRequirement) << depth;
  }
}

// A character named by its Unicode name cannot be read without the name
// table: refused with the escape named, never compared as the text written.
TEST(Marker, CharacterNameEscapesAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"os_name == '\\N{EN DASH}'", "\\N{EN DASH}"},
      {"os_name == \"x\\N{NO SUCH NAME}y\"", "\\N{NO SUCH NAME}"},
      {"'\\N{DIGIT ONE}' in os_name", "\\N{DIGIT ONE}"},
      {"os_name == 'a\\N'", "\\N"},
  };
  for (auto [text, escape] : cases) {
    try {
      Marker m(text);
      ADD_FAILURE() << text << ": accepted as " << m.str();
    } catch (const InvalidMarker& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string("Character name escape ") + escape +
                                                    " in marker string is not supported"))
          << e.what();
    }
  }
  // A backslash that escapes itself before an N is no name escape.
  MarkerEnvironment env;
  env.os_name = "a\\N{X}";
  EXPECT_TRUE(Marker("os_name == 'a\\\\N{X}'").evaluate(env));
}

}  // namespace
}  // namespace skarn::standards
