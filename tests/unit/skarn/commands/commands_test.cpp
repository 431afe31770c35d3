/*
 * Checks the table of commands, the lookup by name and the guess offered for a mistyped name. The
 * guess rests on a similarity ratio, which is compared with the results of Python's difflib, run
 * as a separate process.
 */
#include "skarn/commands/commands.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

namespace skarn::commands {
namespace {

TEST(CommandsDict, SixteenRowsInHelpOrder) {
  const char* names[] = {"install", "download",   "uninstall", "freeze", "list",  "show",
                         "check",   "config",     "search",    "cache",  "index", "wheel",
                         "hash",    "completion", "debug",     "help"};
  // Must stop the test on failure, because the loop uses the table's size to index names.
  ASSERT_EQ(commands_dict.size(), std::size(names));
  for (std::size_t i = 0; i < commands_dict.size(); ++i) EXPECT_EQ(commands_dict[i].name, names[i]);
  EXPECT_EQ(find_command("config")->module_path, "skarn.commands.configuration");
  EXPECT_EQ(find_command("install")->class_name, "InstallCommand");
  // The lookup is by exact case, unlike the guess, which finds "install" for "INSTAL".
  EXPECT_EQ(find_command("Install"), nullptr);
}

TEST(GetSimilarCommands, GuessesTheClosestName) {
  // The best match has to win, not the first good one. "uninstal" scores 2 x 6 / 15 = 0.8 against
  // "install" but 2 x 8 / 17 = 0.94 against "uninstall".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"instal", "install"}, {"INSTAL", "install"}, {"uninstal", "uninstall"},
      {"hlep", "help"},      {"lst", "list"},       {"conifg", "config"},
      {"whel", "wheel"},     {"xyz", std::nullopt}, {"/tmp/src/pkg-1.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(get_similar_commands(name), want) << name;
}

// Our matcher against the interpreter's difflib, run as a black box.
TEST(SimilarityRatio, AgreesWithTheInterpretersMatcher) {
  const std::pair<const char*, const char*> pairs[] = {
      {"install", "instal"}, {"abcd", "bcda"},   {"download", "dowload"},  {"aaab", "abaa"},
      {"check", "chekc"},    {"search", "cash"}, {"completion", "cmpl"},   {"hash", "shah"},
      {"abxcd", "abcd"},     {"", "x"},          {"uninstall", "install"}, {"list", "lits"}};
  std::string script = "import difflib\n";
  for (auto [a, b] : pairs)
    script += std::string("print(repr(difflib.SequenceMatcher(None, '") + a + "', '" + b +
              "').ratio()))\n";
  // The script stands in double quotes for the shell and its words in single quotes for Python.
  // This works because the words contain neither.
  std::string cmd = "/usr/bin/python3 -c \"" + script + "\"";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  // popen starts a shell, so it succeeds even if the interpreter is missing. That case shows up as
  // a missing line in the loop.
  ASSERT_TRUE(pipe);
  char line[64];
  for (auto [a, b] : pairs) {
    ASSERT_TRUE(std::fgets(line, sizeof line, pipe.get())) << a;
    double want = 0;
    // repr prints enough digits to give back the same double, and from_chars stops at the line
    // end.
    std::from_chars(line, line + std::strlen(line), want);
    EXPECT_DOUBLE_EQ(similarity_ratio(a, b), want) << a << " / " << b << ": " << line;
  }
}

}  // namespace
}  // namespace skarn::commands
