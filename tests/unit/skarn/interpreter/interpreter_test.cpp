#include "skarn/interpreter/interpreter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace skarn::interpreter {

TEST(InterpreterFacts, DescribeTheEmbeddedDebianInterpreter) {
  const auto& f = facts();
  EXPECT_EQ(f.implementation_name, "cpython");
  EXPECT_EQ(f.version_info.major, 3);
  EXPECT_EQ(f.base_prefix, "/usr");
  EXPECT_FALSE(f.sys_path.empty());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(f.soabi.rfind("cpython-3", 0), 0u) << f.soabi;
}

// The facts taken without the `platform` and `locale` modules are what
// those modules answer.
TEST(InterpreterFacts, PlatformAndEncodingAsTheirModulesAnswer) {
  const auto& f = facts();
  const auto answer = [](const std::string& call) {
    return nlohmann::json::parse(eval_json("_j.dumps(__import__('" + call + "))"))
        .get<std::string>();
  };
  EXPECT_EQ(f.platform_machine, answer("platform').machine("));
  EXPECT_EQ(f.platform_release, answer("platform').release("));
  EXPECT_EQ(f.platform_version, answer("platform').version("));
  EXPECT_EQ(f.platform_system, answer("platform').system("));
  EXPECT_EQ(f.platform_python_implementation, answer("platform').python_implementation("));
  EXPECT_EQ(f.preferred_encoding, answer("locale').getpreferredencoding(False"));
}

// The bridge's JSON writer gives the text the `json` module gives, escapes,
// astral characters, lone surrogates, numbers and non-text keys included.
TEST(EvalJson, WritesWhatTheJsonModuleWrites) {
  const char* values[] = {
      "None",
      "[True, False, 0, -12, 10**30]",
      "[1.5, -0.0, 1e300, float('inf'), -float('inf'), float('nan')]",
      "'plain text'",
      R"('quote " and backslash \\ and / slash')",
      "''.join(map(chr, range(0, 0x80)))",
      R"('\u00e9t\u00e9 \u2028 \U0001f600 \udc80')",
      "{'a': [1, (2, 3)], 'b': {'c': None}, 1: 'int key', None: 'none key', 2.5: True}",
      "[]",
      "{}",
  };
  for (const char* value : values) {
    EXPECT_EQ(eval_json(std::string("_j.dumps(") + value + ")"),
              eval_json(std::string("__import__('json').dumps(") + value + ")"))
        << value;
  }
}

TEST(RunMainCode, MapsSystemExitToStatus) {
  // A bare SystemExit is success, an integer becomes the status, and a message or an uncaught
  // exception such as 1/0 gives 1.
  const std::pair<const char*, int> cases[] = {{"x = 1", 0},
                                               {"raise SystemExit", 0},
                                               {"raise SystemExit(3)", 3},
                                               {"import sys; sys.exit('bye')", 1},
                                               {"1/0", 1}};
  for (auto [code, want] : cases)
    EXPECT_EQ(run_main_code(code, {"setup.py"}).exit_status, want) << code;
}

}  // namespace skarn::interpreter

namespace skarn::interpreter {

TEST(DecodeStringLiteral, ReadsTheLanguagesEscapes) {
  // Escapes name code points and the result is UTF-8: \xe9 comes back as the two bytes c3 a9.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"'/src/pkg/setup.py'", "/src/pkg/setup.py"},
      {R"('/src/it\'s/setup.py')", "/src/it's/setup.py"},
      {R"('C:\\dir\\setup.py')", R"(C:\dir\setup.py)"},
      {R"("caf\xe9")", "caf\xc3\xa9"},
      {"'unterminated", std::nullopt},
      {"b'bytes'", std::nullopt},
      {"__import__('os')", std::nullopt},  // only literals, nothing runs
  };
  for (const auto& [literal, want] : cases)
    EXPECT_EQ(decode_string_literal(literal), want) << literal;
}

TEST(InterpreterStart, PrefixAndVersionAgreeWithTheRunningInterpreter) {
  EXPECT_EQ(prefix(), facts().prefix);
  EXPECT_EQ(build_version().major, facts().version_info.major);
  EXPECT_EQ(build_version().minor, facts().version_info.minor);
  EXPECT_EQ(facts().executable, executable());
}

TEST(InterpreterStart, AppendedFoldersComeAfterTheStartUpPath) {
  append_sys_path("/skarn-test/appended");
  auto path = eval_json("_j.dumps(__import__('sys').path)");
  // The closing bracket in the searched text proves that the folder is the last entry, not merely
  // present.
  EXPECT_NE(path.find("\"/skarn-test/appended\"]"), std::string::npos) << path;
  for (const auto& entry : facts().sys_path) EXPECT_NE(entry, "/skarn-test/appended");
}

}  // namespace skarn::interpreter
