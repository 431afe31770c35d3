#include "skarn/cli/base_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <unistd.h>

#include "skarn/cli/status_codes.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/temp_dir.h"
#include "support/log_capture.h"

namespace skarn::cli {
namespace {

using Body = std::function<int(Values&, std::vector<std::string>&)>;

// Stands in for a real command: the body decides the result, and the version check is replaced by
// a counter so that tests can tell whether main reached it.
class FakeCommand final : public Command {
 public:
  explicit FakeCommand(std::string name, Body body)
      : Command(std::move(name), "A command for tests.", false), body_(std::move(body)) {}
  int run(Values& options, std::vector<std::string> args) override {
    // Stored before the body runs, so the options can still be examined when the body throws.
    seen_options = options;
    return body_(options, args);
  }
  void handle_skarn_version_check(const Values&) override { ++version_checks; }

  Values seen_options;
  int version_checks = 0;

 private:
  Body body_;
};

struct Outcome {
  int status = 0;
  std::string out, err;
};

// Runs a fresh command in an environment that reads no configuration.
Outcome run_command(const Body& body, std::vector<std::string> args = {},
                    FakeCommand** keep = nullptr) {
  // Static so that the pointer given out through keep stays valid after the return. The next call
  // replaces the command and ends the life of the earlier one, so a kept pointer must not be used
  // past that call.
  static std::unique_ptr<FakeCommand> last;
  ::setenv("SKARN_CONFIG_FILE", "/dev/null", 1);
  last = make_command<FakeCommand>("fake", body);
  // Set before main runs, because a body may capture the caller's pointer by reference and follow
  // it during the run, as the test of managed folders does.
  if (keep) *keep = last.get();
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // SystemExit is the one exception turned into an outcome. Anything else leaves this function
  // before the captures are closed, so a test that expects another exception to escape has to call
  // main itself.
  try {
    o.status = last->main(std::move(args));
  } catch (const SystemExit& e) {
    // The offset separates an exit by exception from a returned status: a returned 3 stays 3,
    // while SystemExit with code 3 becomes 1003.
    o.status = 1000 + e.code;
  }
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  test::reset_root_logging();
  return o;
}

// E is deduced from the argument, so the body throws exactly that type and main's choice of
// handler is really exercised. The error is held by value and each call throws a copy, which lets
// one body run more than once.
template <typename E>
Body raising(E error) {
  return [error](Values&, std::vector<std::string>&) -> int { throw error; };
}

TEST(CommandMain, MapsErrorKindsToStatuses) {
  struct Case {
    const char* what;
    Body body;
    int status;
    const char* stderr_has;
  };
  // The rows fall into two kinds. Errors with a status of their own print just their message,
  // while those ending in UNKNOWN_ERROR print "Exception:" followed by the type name and text. A
  // SystemExit thrown by the body belongs to the second kind: code 5 is reported as text and does
  // not become the status.
  const Case cases[] = {
      {"success", [](Values&, std::vector<std::string>&) { return 0; }, SUCCESS, ""},
      {"status", [](Values&, std::vector<std::string>&) { return 7; }, 7, ""},
      {"not found", raising(DistributionNotFound("No matching distribution found for foo")), ERROR,
       "ERROR: No matching distribution found for foo\n"},
      {"hash", raising(HashMissing("abc")), ERROR, "    unknown package --hash=sha256:abc"},
      {"previous build", raising(PreviousBuildDirError("stale build")), PREVIOUS_BUILD_DIR_ERROR,
       "ERROR: stale build\n"},
      {"uninstall", raising(UninstallationError("cannot uninstall")), ERROR,
       "ERROR: cannot uninstall\n"},
      {"bad command", raising(BadCommand("no git")), ERROR, "ERROR: no git\n"},
      {"network", raising(NetworkConnectionError("404 Client Error")), ERROR,
       "ERROR: 404 Client Error\n"},
      {"command", raising(CommandError("bad combination")), ERROR, "ERROR: bad combination\n"},
      {"broken pipe", raising(BrokenStdoutLoggingError()), ERROR,
       "ERROR: Pipe to stdout was broken\n"},
      {"interrupt", raising(KeyboardInterrupt{}), ERROR, "ERROR: Operation cancelled by user\n"},
      {"configuration", raising(ConfigurationError("late")), UNKNOWN_ERROR,
       "ERROR: Exception:\nConfigurationError: late"},
      {"no metadata", raising(NoneMetadataError(describe_text("foo 1.0"), "METADATA")),
       UNKNOWN_ERROR, "ERROR: Exception:\nNoneMetadataError: None METADATA metadata found"},
      {"general", raising(NoInputError("No input was expected")), UNKNOWN_ERROR,
       "ERROR: Exception:\nNoInputError: No input was expected"},
      {"exit request", raising(SystemExit{5}), UNKNOWN_ERROR, "ERROR: Exception:\nSystemExit: 5"},
      {"platform", raising(std::runtime_error("boom")), UNKNOWN_ERROR,
       "ERROR: Exception:\nstd::runtime_error: boom"},
  };
  for (const auto& c : cases) {
    FakeCommand* command = nullptr;
    Outcome o = run_command(c.body, {}, &command);
    // A status below 1000 also proves that main returned normally, since run_command adds 1000 to
    // the code of an escaping SystemExit.
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_NE(o.err.find(c.stderr_has), std::string::npos) << c.what << ": " << o.err;
    EXPECT_EQ(command->version_checks, 1) << c.what;  // also after a failure
  }
}

TEST(CommandMain, DetailsOfAKnownErrorOnlyAtDebugLevel) {
  Outcome quiet = run_command(raising(InstallationError("nope")));
  EXPECT_EQ(quiet.err.find("Exception information:"), std::string::npos) << quiet.err;
  // The details are looked for in the standard output, where the -vv run writes them, while the
  // error line itself goes to the error stream.
  Outcome verbose = run_command(raising(InstallationError("nope")), {"-vv"});
  EXPECT_NE(verbose.out.find("Exception information:\nInstallationError: nope"), std::string::npos)
      << verbose.out;
}

// Errors raised anywhere below quote URLs as they got them; none of their
// passwords reaches a line, the details at debug level and the report of an
// unexpected error included.
TEST(CommandMain, ErrorTextsShowNoPassword) {
  const std::string urls = "https://u:pw1@h https://v:SECRET2@h2/b,https://w:SECRET3@h3";
  InstallationError with_cause("Could not install from " + urls);
  with_cause.set_cause(std::make_exception_ptr(ValueError("cause names " + urls)));
  const struct {
    const char* what;
    Body body;
    const char* shown;
  } cases[] = {
      {"known", raising(with_cause),
       "ERROR: Could not install from https://u:****@h https://v:****@h2/b,https://w:****@h3"},
      {"unexpected", raising(ValueError("InvalidURL for url: " + urls)),
       "ValueError: InvalidURL for url: https://u:****@h https://v:****@h2/b,https://w:****@h3"},
      {"platform", raising(std::runtime_error(urls)),
       "std::runtime_error: https://u:****@h https://v:****@h2/b,https://w:****@h3"},
      {"broken pipe", raising(BrokenStdoutLoggingError(urls)),
       "BrokenStdoutLoggingError: https://u:****@h https://v:****@h2/b,https://w:****@h3"},
  };
  for (const auto& c : cases) {
    Outcome o = run_command(c.body, {"-vv"});
    const std::string all = o.out + o.err;
    EXPECT_NE(all.find(c.shown), std::string::npos) << c.what << ": " << all;
    for (const char* secret : {"pw1", "SECRET2", "SECRET3"})
      EXPECT_EQ(all.find(secret), std::string::npos) << c.what << ": " << all;
  }
}

TEST(CommandMain, BrokenPipeShowsTheTracebackAtDebugLevel) {
  Outcome o = run_command(raising(BrokenStdoutLoggingError()), {"-vv"});
  EXPECT_EQ(o.status, ERROR);
  // The traceback must follow the error line directly, so both are matched as one string.
  EXPECT_NE(o.err.find("ERROR: Pipe to stdout was broken\nTraceback"), std::string::npos) << o.err;
}

TEST(CommandMain, DebugModeLetsErrorsPropagate) {
  FakeCommand* command = nullptr;
  ::setenv("SKARN_CONFIG_FILE", "/dev/null", 1);
  // Calls main without run_command, which would let DistributionNotFound through with its output
  // captures still open.
  auto cmd = make_command<FakeCommand>("fake", raising(DistributionNotFound("x")));
  command = cmd.get();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(cmd->main({"--debug"}), DistributionNotFound);
  ::testing::internal::GetCapturedStderr();
  test::reset_root_logging();
  // The version check runs even though the error leaves main.
  EXPECT_EQ(command->version_checks, 1);
}

TEST(CommandMain, RequireVirtualenvEndsWithStatus3WithoutVersionCheck) {
  FakeCommand* command = nullptr;
  Outcome o = run_command([](Values&, std::vector<std::string>&) { return 0; },
                          {"--require-virtualenv"}, &command);
  // The value above 1000 shows that main ended by throwing SystemExit. The body would have
  // returned 0, so the refusal did not come from it. The outcome depends on the tests themselves
  // running outside a virtual environment.
  EXPECT_EQ(o.status, 1000 + VIRTUALENV_NOT_FOUND);
  EXPECT_NE(o.err.find("Could not find an activated virtualenv (required)."), std::string::npos);
  EXPECT_EQ(command->version_checks, 0);
}

TEST(CommandMain, OptionsReachTheBody) {
  ::unsetenv("SKARN_NO_INPUT");
  ::unsetenv("SKARN_EXISTS_ACTION");
  std::vector<std::string> seen_args;
  FakeCommand* command = nullptr;
  // Options and arguments are mixed on purpose: "pkg" stands between two options and must be the
  // only word left for the body.
  Outcome o = run_command(
      [&](Values&, std::vector<std::string>& args) {
        seen_args = args;
        return 0;
      },
      {"-v", "pkg", "-v", "--no-input", "--exists-action", "w", "--exists-action", "b", "-q"},
      &command);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(seen_args, std::vector<std::string>{"pkg"});
  // Two -v and one -q balance out to 2 - 1 = 1.
  EXPECT_EQ(command->verbosity, 1);
  // main passes these two options on through the process environment, with the repeated actions
  // joined by a space. They would outlive the command, so the test clears both variables before
  // and after.
  EXPECT_STREQ(std::getenv("SKARN_NO_INPUT"), "1");
  EXPECT_STREQ(std::getenv("SKARN_EXISTS_ACTION"), "w b");
  ::unsetenv("SKARN_NO_INPUT");
  ::unsetenv("SKARN_EXISTS_ACTION");
}

TEST(CommandMain, UnusableCacheFolderIsSwitchedOff) {
  FakeCommand* command = nullptr;
  // The nearest existing folder is not ours: owned by someone else for the
  // superuser, read-only for anyone else.
  const auto parent =
      std::filesystem::temp_directory_path() / ("skarn-cache-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(parent);
  if (::geteuid() == 0)
    ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  else
    std::filesystem::permissions(
        parent, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Never created here, so the ownership check has to climb to the parent.
  const std::string folder = (parent / "cache").string();
  Outcome o = run_command([](Values&, std::vector<std::string>&) { return 0; },
                          {"--cache-dir", folder}, &command);
  // Write access comes back before the removal, because entries of a read-only folder cannot be
  // deleted by an ordinary user.
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(parent);
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("WARNING: The directory '"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("The cache has been disabled."), std::string::npos);
  // The body must see none in place of the given folder, so that it works without a cache.
  EXPECT_TRUE(command->seen_options.get("cache_dir").is_none());
}

TEST(CommandMain, GloballyManagedFoldersLiveUntilTheCommandEnds) {
  std::string folder;
  bool registry_in_force = false;
  FakeCommand* command = nullptr;
  Outcome o = run_command(
      [&](Values&, std::vector<std::string>&) {
        // This object goes out of scope when the body returns, but being globally managed it
        // leaves the deletion to the registry that main sets up. The path is copied out so that it
        // can be checked after main has ended.
        utils::TempDirectory dir({.kind = "req-build", .globally_managed = true});
        folder = dir.path();
        // Reading command here is valid only because run_command fills the pointer before it calls
        // main.
        registry_in_force = utils::current_tempdir_registry() == command->tempdir_registry;
        return 0;
      },
      {}, &command);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(registry_in_force);
  // Stops the test if the body never stored a path, since an empty path does not exist either and
  // the next check would pass without proving anything.
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  EXPECT_EQ(utils::current_tempdir_registry(), nullptr);
}

TEST(CommandMain, OldResolverFeatureWarns) {
  Outcome o = run_command([](Values&, std::vector<std::string>&) { return 0; },
                          {"--use-feature=2020-resolver"});
  EXPECT_NE(o.err.find("WARNING: --use-feature=2020-resolver no longer has any effect"),
            std::string::npos)
      << o.err;
}

TEST(CommandParser, TitlesTheCommandsOwnGroup) {
  auto command = make_command<FakeCommand>("install", raising(CommandError("x")));
  // The group gets its title from the command name, "install" giving "Install Options". It is not
  // in the parser's own list of groups, where the general options stand alone.
  EXPECT_EQ(command->cmd_opts->title(), "Install Options");
  EXPECT_EQ(command->parser->get_prog_name(), "skarn install");
  EXPECT_EQ(command->parser->name, "install");
  ASSERT_EQ(command->parser->option_groups().size(), 1u);
  EXPECT_EQ(command->parser->option_groups()[0]->title(), "General Options");
}

// Writes its name to the log when destroyed, which makes the order of release visible.
struct Tracker {
  std::vector<std::string>* log;
  std::string name;
  Tracker(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  // Takes the log pointer away from the source, so a moved-from object stays silent. Without this,
  // the temporary passed to enter_context would log its name as soon as the call ended and spoil
  // the recorded order.
  Tracker(Tracker&& o) noexcept : log(std::exchange(o.log, nullptr)), name(std::move(o.name)) {}
  ~Tracker() {
    if (log) log->push_back(name);
  }
};

class Scoped final : public CommandContextMixIn {};

TEST(CommandContext, ReleasesInReverseOrderAlsoOnErrors) {
  std::vector<std::string> released;
  Scoped s;
  try {
    auto scope = s.main_context();
    s.enter_context(Tracker(&released, "registry"));
    Tracker& t = s.enter_context(Tracker(&released, "session"));
    EXPECT_EQ(t.name, "session");
    throw std::runtime_error("fail");
  } catch (const std::runtime_error&) {
  }
  // Unwinding destroys scope before the handler is entered, so both names are already logged: the
  // last one entered comes first.
  EXPECT_EQ(released, (std::vector<std::string>{"session", "registry"}));
  EXPECT_FALSE(s.in_main_context());
}

// The deleted copy constructor also suppresses the implicit move, so an object of this type has to
// stay where it was built.
struct Pinned {
  std::vector<std::string>* log;
  explicit Pinned(std::vector<std::string>* l) : log(l) {}
  Pinned(const Pinned&) = delete;
  ~Pinned() { log->push_back("pinned"); }
};

TEST(CommandContext, ResourcesThatCannotMoveAreMadeInPlace) {
  std::vector<std::string> released;
  Scoped s;
  {
    auto scope = s.main_context();
    // The factory returns a temporary, which C++17 builds directly in its final place, so no copy
    // or move is needed. Passing a ready-made Pinned to enter_context could not compile.
    Pinned& p = s.enter_context_from([&] { return Pinned(&released); });
    s.enter_context(Tracker(&released, "after"));
    EXPECT_EQ(p.log, &released);
  }
  EXPECT_EQ(released, (std::vector<std::string>{"after", "pinned"}));
}

TEST(CommandContext, MisuseIsAProgrammingError) {
  Scoped s;
  // No scope is open yet, so there is nothing that could own the resource.
  EXPECT_THROW(s.enter_context(1), std::logic_error);
  auto scope = s.main_context();
  // The first scope is still held by the local variable, and scopes of one object do not nest.
  EXPECT_THROW((void)s.main_context(), std::logic_error);
}

}  // namespace
}  // namespace skarn::cli
