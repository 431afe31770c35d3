/*
 * Runs parse_command on literal command lines and sorts each outcome into one of three: a command
 * name with its arguments, an exit code, or an error text. The tests go through one helper, which
 * also captures standard output, so version and help texts can be compared. One test checks the
 * split, one the unknown names, one the early exits.
 */
#include "skarn/cli/main_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/misc.h"

namespace skarn::cli {
namespace {

struct Parsed {
  std::optional<std::pair<std::string, std::vector<std::string>>> result;
  std::optional<int> exit_code;
  std::optional<std::string> error;
  std::string out;
};

// Fills one of result, exit_code and error, whichever way parse_command ends. An exception of
// another type passes through and fails the test.
Parsed parse(std::vector<std::string> args) {
  ::setenv("SKARN_CONFIG_FILE", "/dev/null", 1);
  Parsed p;
  ::testing::internal::CaptureStdout();
  try {
    p.result = parse_command(args);
  } catch (const SystemExit& e) {
    p.exit_code = e.code;
  } catch (const CommandError& e) {
    p.error = e.str();
  }
  p.out = ::testing::internal::GetCapturedStdout();
  return p;
}

using Args = std::vector<std::string>;

TEST(ParseCommand, SplitsTheCommandNameFromItsArguments) {
  const std::pair<Args, std::pair<std::string, Args>> cases[] = {
      {{"install", "foo"}, {"install", {"foo"}}},
      // General options before the name are parsed again by the command.
      {{"-v", "install", "-v", "x"}, {"install", {"-v", "-v", "x"}}},
      {{"--isolated", "install", "install"}, {"install", {"--isolated", "install"}}},
      {{"--log", "/tmp/l", "download"}, {"download", {"--log", "/tmp/l"}}},
      {{"help", "install"}, {"help", {"install"}}},
  };
  for (const auto& [args, want] : cases) {
    Parsed p = parse(args);
    // Stops here when there is no result, since the next line dereferences it.
    ASSERT_TRUE(p.result) << args[0];
    EXPECT_EQ(*p.result, want);
  }
}

TEST(ParseCommand, UnknownNamesAreErrorsWithAGuess) {
  const std::pair<Args, std::string> cases[] = {
      {{"instal", "x"}, "unknown command \"instal\" - maybe you meant \"install\""},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"/tmp/build/pkg-1.0.tar.gz", "install", "--prefix", "/x"},
       "unknown command \"/tmp/build/pkg-1.0.tar.gz\""},
  };
  // The optional is compared with a plain string, so a command line that parsed or exited leaves
  // error empty and fails. In the last case the first word is reported although "install" follows
  // it.
  for (const auto& [args, want] : cases) EXPECT_EQ(parse(args).error, want);
}

TEST(ParseCommand, VersionAndHelpEndTheProcess) {
  Parsed v = parse({"--version", "install"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, utils::get_skarn_version() + "\n");
  // The version number is spelled out, so raising it in the program means changing this line too.
  EXPECT_TRUE(v.out.starts_with("skarn 21.3.1 from /")) << v.out;
  // The version known without starting the interpreter is the one that runs.
  const auto& running = interpreter::facts().version_info;
  EXPECT_TRUE(v.out.ends_with(fmt::format(" (python {}.{})\n", running.major, running.minor)))
      << v.out;

  // No arguments, a bare "help" and a lone general option must all give the same listing with exit
  // code 0.
  for (Args args : {Args{}, Args{"help"}, Args{"-v"}, Args{"--help"}}) {
    Parsed h = parse(args);
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_NE(h.out.find("\nUsage:   \n  skarn <command> [options]\n\nCommands:\n"
                         "  install                     Install packages.\n"
                         "  download                    Download packages.\n"),
              std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find("  help                        Show help for commands.\n\nGeneral "
                         "Options:\n  -h, --help                  Show help.\n"),
              std::string::npos)
        << h.out;
  }
}

}  // namespace
}  // namespace skarn::cli
