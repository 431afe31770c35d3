#include "skarn/utils/subprocess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skarn/cli/spinners.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "support/log_capture.h"
#include "unit/skarn/cli/fixtures.h"

namespace skarn::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

TEST(LineSplitter, EndsLinesAtLfCrLfAndCrAlsoAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
      {{"a\r", "\nb\n"}, {"a", "b"}},  // a pair cut by the read boundary
      {{"a\r", "b\r", "", "\n"}, {"a", "b"}},
      {{"a\r", "\r\n"}, {"a", ""}},
      {{"\n\n"}, {"", ""}},
      {{"par", "tial", "\nrest"}, {"partial", "rest"}},
      {{"no end"}, {"no end"}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& r : c.reads) splitter.feed(r, lines);
    splitter.finish(lines);
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.reads);
  }
}

TEST(DecodeChildOutput, EscapesBytesThatAreNotUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF"
       "x",
       "\\xffx"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},            // truncated sequence
      {"\xE2\x41", "\\xe2A"},                        // bad continuation keeps the next byte
      {"\xC0\xAF", "\\xc0\\xaf"},                    // overlong
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xF0\x9F\x94\xB5", "\xF0\x9F\x94\xB5"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(decode_child_output(in), want) << in;
}

TEST(RstripText, RemovesTrailingWhiteSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b \t\r\n", "a b"},   {"  lead", "  lead"},     {"x\xC2\xA0", "x"},
      {"x\xE3\x80\x80 ", "x"}, {"\xC3\xA9", "\xC3\xA9"}, {" \n", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(rstrip_text(in), want) << in;
}

class FakeSpinner : public cli::SpinnerInterface {
 public:
  int spins = 0;
  std::vector<std::string> statuses;
  void spin() override { ++spins; }
  void finish(std::string_view status) override { statuses.emplace_back(status); }
};

class CallSubprocess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("skarn-subprocess-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static CommandArgs sh(const std::string& script) { return make_command("sh", "-c", script); }

  void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  test_support::LogCapture log_{logging::SUBPROCESS_LOGGER_NAME, logging::INFO};
  fs::path dir_;
};

TEST_F(CallSubprocess, ReturnsMergedLinesStrippedAndDecoded) {
  const std::string out = call_subprocess(
      sh("printf 'one\\rtwo\\r\\nthree  \\n\\377x\\t\\n'; printf 'err\\n' >&2; printf 'last'"));
  EXPECT_EQ(out, "one\ntwo\nthree\n\\xffx\nerr\nlast\n");
}

TEST_F(CallSubprocess, KeepsACrLfPairWholeAcrossReads) {
  EXPECT_EQ(call_subprocess(sh("printf 'a\\r'; sleep 0.2; printf '\\nb\\n'")), "a\nb\n");
}

TEST_F(CallSubprocess, LogsTheCommandAndOutputAtVerboseUnlessShown) {
  log_.set_level(logging::DEBUG);
  SubprocessOptions options;
  options.command_desc = "the step";
  call_subprocess(sh("echo hello"), options);
  EXPECT_THAT(log_.at(logging::VERBOSE), ElementsAre("Running command the step", "hello"));

  log_.clear();
  options.show_stdout = true;
  call_subprocess(sh("echo hello"), options);
  EXPECT_THAT(log_.at(logging::INFO), ElementsAre("Running command the step", "hello"));
}

TEST_F(CallSubprocess, ReadsLargeOutputWithoutBlocking) {
  const std::string out = call_subprocess(sh("seq 1 200000; seq 1 1000 >&2"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 201000);
  EXPECT_TRUE(out.starts_with("1\n2\n"));
}

TEST_F(CallSubprocess, FailingStatusRaisesAndDumpsTheOutput) {
  FakeSpinner spinner;
  SubprocessOptions options;
  options.spinner = &spinner;
  options.cwd = dir_.string();
  const CommandArgs cmd = sh("echo one; echo two >&2; echo three; exit 1");
  try {
    call_subprocess(cmd, options);
    FAIL() << "no error";
  } catch (const InstallationSubprocessError& e) {
    EXPECT_EQ(e.returncode, 1);
    EXPECT_EQ(e.description, format_command_args(cmd));
    EXPECT_THAT(e.str(), HasSubstr("exit status 1: sh -c"));
  }
  EXPECT_EQ(spinner.spins, 3);
  EXPECT_THAT(spinner.statuses, ElementsAre("error"));
  EXPECT_THAT(log_.at(logging::ERROR),
              ElementsAre("Command errored out with exit status 1:\n"
                          " command: sh -c 'echo one; echo two >&2; echo three; exit 1'\n"
                          "     cwd: " +
                          dir_.string() +
                          "\n"
                          "Complete output (3 lines):\n"
                          "one\ntwo\nthree\n" +
                          std::string(LOG_DIVIDER)));
}

TEST_F(CallSubprocess, ShownOutputTurnsNoSpinnerAndLogsNoDump) {
  log_.set_level(logging::VERBOSE);
  FakeSpinner spinner;
  SubprocessOptions options;
  options.spinner = &spinner;
  EXPECT_THROW(call_subprocess(sh("echo a; exit 2"), options), InstallationSubprocessError);
  EXPECT_EQ(spinner.spins, 0);
  EXPECT_TRUE(spinner.statuses.empty());
  EXPECT_TRUE(log_.at(logging::ERROR).empty());
  EXPECT_THAT(log_.at(logging::VERBOSE),
              ElementsAre("Running command sh -c 'echo a; exit 2'", "a"));
}

TEST_F(CallSubprocess, ReturncodePolicies) {
  FakeSpinner spinner;
  SubprocessOptions options;
  options.spinner = &spinner;
  options.extra_ok_returncodes = {3};
  EXPECT_EQ(call_subprocess(sh("echo x; exit 3"), options), "x\n");
  EXPECT_THAT(spinner.statuses, ElementsAre("done"));

  options = {};
  options.on_returncode = "warn";
  options.command_desc = "tool";
  EXPECT_EQ(call_subprocess(sh("echo x; exit 4"), options), "x\n");
  EXPECT_THAT(log_.at(logging::WARNING), ElementsAre("Command \"tool\" had error code 4 in None"));

  options.on_returncode = "ignore";
  EXPECT_EQ(call_subprocess(sh("exit 5"), options), "");
  EXPECT_EQ(log_.at(logging::WARNING).size(), 1u);

  options.on_returncode = "sometimes";
  try {
    call_subprocess(sh("exit 5"), options);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(), "Invalid value: on_returncode='sometimes'");
  }
}

TEST_F(CallSubprocess, ChildKilledBySignalHasNegativeStatus) {
  SubprocessOptions options;
  options.on_returncode = "ignore";
  EXPECT_EQ(call_subprocess(sh("echo before; kill -9 $$; echo after"), options), "before\n");
  options.on_returncode = "raise";
  try {
    call_subprocess(sh("kill -TERM $$"), options);
    FAIL() << "no error";
  } catch (const InstallationSubprocessError& e) {
    EXPECT_EQ(e.returncode, -SIGTERM);
  }
}

TEST_F(CallSubprocess, HiddenSecretsAreRedactedInLogAndDumpButNotInTheResult) {
  const HiddenText url{"https://user:s3cret@example.com/repo",
                       "https://user:****@example.com/repo"};
  CommandArgs cmd = sh("echo \"cloning $1\"; echo \"$1\" >&2; exit $2");
  cmd.emplace_back("sh");
  cmd.emplace_back(url);

  log_.set_level(logging::DEBUG);
  SubprocessOptions options;
  options.on_returncode = "ignore";
  CommandArgs ok = cmd;
  ok.emplace_back("0");
  EXPECT_EQ(call_subprocess(ok, options),
            "cloning https://user:s3cret@example.com/repo\nhttps://user:s3cret@example.com/repo\n");
  for (const auto& [level, text] : log_.records()) EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_THAT(
      log_.at(logging::VERBOSE),
      ElementsAre("Running command sh -c 'echo \"cloning $1\"; echo \"$1\" >&2; exit $2' sh "
                  "'https://user:****@example.com/repo' 0",
                  "cloning https://user:****@example.com/repo",
                  "https://user:****@example.com/repo"));

  log_.set_level(logging::INFO);
  log_.clear();
  cmd.emplace_back("1");
  EXPECT_THROW(call_subprocess(cmd, {}), InstallationSubprocessError);
  const auto dumps = log_.at(logging::ERROR);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_THAT(dumps[0], HasSubstr("\ncloning https://user:****@example.com/repo\n"));
  EXPECT_THAT(dumps[0], Not(HasSubstr("s3cret")));
}

TEST_F(CallSubprocess, StdoutOnlyReturnsStandardOutputAndLogsBoth) {
  log_.set_level(logging::DEBUG);
  SubprocessOptions options;
  options.stdout_only = true;
  EXPECT_EQ(call_subprocess(sh("echo err1 >&2; printf 'out1\\r\\nout2'; echo err2 >&2"), options),
            "out1\nout2");
  EXPECT_THAT(log_.at(logging::VERBOSE),
              ElementsAre(HasSubstr("Running command"), "out1", "out2", "err1", "err2"));

  log_.set_level(logging::INFO);
  log_.clear();
  EXPECT_THROW(call_subprocess(sh("echo o; echo e >&2; exit 1"), options),
               InstallationSubprocessError);
  EXPECT_THAT(log_.at(logging::ERROR),
              ElementsAre(HasSubstr("Complete output (2 lines):\no\ne\n")));
}

TEST_F(CallSubprocess, BuildsTheChildEnvironment) {
  ::setenv("SKARN_TEST_KEPT", "kept", 1);
  ::setenv("SKARN_TEST_GONE", "gone", 1);
  SubprocessOptions options;
  options.extra_environ = {{"SKARN_TEST_NEW", "new"}, {"SKARN_TEST_KEPT", "replaced"}};
  options.unset_environ = {"SKARN_TEST_GONE", "SKARN_TEST_NEVER_SET"};
  EXPECT_EQ(call_subprocess(
                sh("echo \"$SKARN_TEST_NEW $SKARN_TEST_KEPT ${SKARN_TEST_GONE-unset}\""), options),
            "new replaced unset\n");
  ::unsetenv("SKARN_TEST_KEPT");
  ::unsetenv("SKARN_TEST_GONE");
}

TEST_F(CallSubprocess, SearchesTheChildsOwnPath) {
  write_script(dir_ / "skarn-test-tool", "echo \"tool ran in $(pwd)\"\n");
  SubprocessOptions options;
  options.extra_environ = {{"PATH", "/nonexistent:" + dir_.string() + ":/bin:/usr/bin"}};
  options.cwd = "/";
  EXPECT_EQ(call_subprocess(make_command("skarn-test-tool"), options), "tool ran in /\n");
}

TEST_F(CallSubprocess, StartFailureIsLoggedAndRaisedUnchanged) {
  try {
    call_subprocess(make_command("skarn-no-such-program", "x"));
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.errno_value, ENOENT);
    EXPECT_EQ(e.str(), "[Errno 2] No such file or directory: 'skarn-no-such-program'");
  }
  EXPECT_THAT(
      log_.at(logging::CRITICAL),
      ElementsAre("Error [Errno 2] No such file or directory: 'skarn-no-such-program' while "
                  "executing command skarn-no-such-program x"));

  log_.clear();
  SubprocessOptions options;
  options.log_failed_cmd = false;
  options.cwd = (dir_ / "missing").string();
  EXPECT_THROW(call_subprocess(sh("true"), options), OSError);
  EXPECT_TRUE(log_.at(logging::CRITICAL).empty());

  write_script(dir_ / "not-executable", "true\n");
  fs::permissions(dir_ / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  try {
    call_subprocess(make_command((dir_ / "not-executable").string()));
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.errno_value, EACCES);
  }
}

TEST_F(CallSubprocess, ChildGetsAClosedInputPipeAndDefaultSigpipe) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  const std::string out =
      call_subprocess(sh("[ -p /dev/stdin ] && echo pipe; cat; read x; echo \"read $?\"; grep "
                         "SigIgn /proc/self/status"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_THAT(out, HasSubstr("pipe\nread 1\nSigIgn:"));
  const auto mask = std::strtoull(out.substr(out.find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
}

std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

TEST_F(CallSubprocess, ConsoleShowsTheDumpOrTheLinesByVerbosityAndLogFile) {
  // Each case configures the root logger; later tests see it as it was.
  test::RootLoggingGuard root_as_it_was;
  struct Case {
    int verbosity;
    bool log_file;
    std::vector<std::string> on_stderr, not_on_stderr, in_log_file;
  };
  const std::string dump_start = "ERROR: Command errored out with exit status 1:\n command: sh -c";
  const Case cases[] = {
      {0,
       false,
       {dump_start, "Complete output (3 lines):\none\ntwo\nthree\n----"},
       {"Running"},
       {}},
      {1, false, {"Running command sh -c", "\none\ntwo\nthree\n"}, {"Complete output"}, {}},
      // A log file makes the output count as shown: no dump on the console.
      {0, true, {}, {"Running", "one", "Complete output"}, {"Running command sh -c", " one\n"}},
  };
  logging::Logger& root = logging::root_logger();
  for (const auto& c : cases) {
    log_.set_level(logging::NOTSET);  // the configured levels decide
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const std::string log_file = (dir_ / "run.log").string();
    logging::setup_logging(c.verbosity, true, c.log_file ? std::optional(log_file) : std::nullopt,
                           {out, err});
    EXPECT_THROW(call_subprocess(sh("echo one; echo two; echo three; exit 1")),
                 InstallationSubprocessError);
    for (auto& handler : root.take_handlers()) handler->close();
    root.set_level(logging::NOTSET);
    const std::string err_text = read_all(err);
    for (const auto& want : c.on_stderr) EXPECT_THAT(err_text, HasSubstr(want)) << c.verbosity;
    for (const auto& bad : c.not_on_stderr)
      EXPECT_THAT(err_text, Not(HasSubstr(bad))) << c.verbosity;
    EXPECT_EQ(read_all(out), "") << c.verbosity;
    if (c.log_file) {
      std::ifstream in(log_file);
      const std::string logged((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
      for (const auto& want : c.in_log_file) EXPECT_THAT(logged, HasSubstr(want));
    }
    std::fclose(out);
    std::fclose(err);
  }
  logging::getLogger(logging::PLATFORM_LOGGER_NAME).set_level(logging::NOTSET);
}

void note_interrupt_on_alarm(int) {
  note_interrupt();
}

// While it lives, SIGALRM stands for SIGINT: its handler notes an interrupt.
class AlarmInterrupts {
 public:
  AlarmInterrupts() {
    struct sigaction on_alarm {};
    on_alarm.sa_handler = note_interrupt_on_alarm;
    // As the entry sets SIGINT up; poll is never restarted after a handler.
    on_alarm.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &on_alarm, &previous_);
  }
  AlarmInterrupts(const AlarmInterrupts&) = delete;
  AlarmInterrupts& operator=(const AlarmInterrupts&) = delete;
  ~AlarmInterrupts() { ::sigaction(SIGALRM, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

TEST_F(CallSubprocess, InterruptWhileWaitingPassesToTheCaller) {
  {
    AlarmInterrupts alarms;
    // While the output is read, and while the child runs on after closing it.
    for (const char* script : {"sleep 1", "exec >/dev/null 2>&1; sleep 1"}) {
      ::ualarm(100000, 0);
      EXPECT_THROW(call_subprocess(sh(script)), KeyboardInterrupt) << script;
    }
  }
  EXPECT_FALSE(interrupt_pending());
}

TEST_F(CallSubprocess, InterruptEndsAndReapsTheChildBeforePassingOn) {
  // What the caller undoes next must not race with a child still at work.
  AlarmInterrupts alarms;
  SubprocessOptions options;
  options.cwd = dir_.string();
  for (const char* script :
       {"echo $$ > pid; exec sleep 30", "echo $$ > pid; exec >/dev/null 2>&1; exec sleep 30"}) {
    ::ualarm(100000, 0);
    EXPECT_THROW(call_subprocess(sh(script), options), KeyboardInterrupt) << script;
    pid_t pid = 0;
    std::ifstream(dir_ / "pid") >> pid;
    ASSERT_GT(pid, 0) << script;
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    EXPECT_TRUE(gone) << script;
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  EXPECT_FALSE(interrupt_pending());
}

TEST_F(CallSubprocess, RunnerWithSpinnerMessageRunsUnderASpinner) {
  test_support::LogCapture spinner_log(cli::SPINNERS_LOGGER_NAME, logging::INFO);
  const auto runner = runner_with_spinner_message("Building thing");
  runner({"sh", "-c", "echo \"$SKARN_TEST_X\" > out.txt"}, dir_.string(), {{"SKARN_TEST_X", "42"}});
  EXPECT_THROW(runner({"false"}, std::nullopt, {}), InstallationSubprocessError);
  std::string written;
  std::getline(std::ifstream(dir_ / "out.txt"), written);
  EXPECT_EQ(written, "42");
  EXPECT_THAT(
      spinner_log.at(logging::INFO),
      ElementsAre("Building thing: started", "Building thing: finished with status 'done'",
                  "Building thing: started", "Building thing: finished with status 'error'"));
}

}  // namespace
}  // namespace skarn::utils
