/*
 * Checks what a requirement command does around its own work: turning parsed options into index
 * addresses, a session and a resolver name, gathering requirements, and choosing which temporary
 * folders are deleted. A small command subclass supplies the install options, so most tests parse
 * a command line and hand the resulting values to the function they check. Gathering also writes
 * back into those values, which is why some tests read them again afterwards.
 */
#include "skarn/cli/req_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "skarn/cli/cmdoptions.h"
#include "skarn/index/package_finder.h"
#include "skarn/network/session.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/temp_dir.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn::cli {
namespace {

namespace fs = std::filesystem;

// A requirement command that only parses; its body is the test's.
class FakeRequirementCommand final : public RequirementCommand {
 public:
  FakeRequirementCommand() : RequirementCommand("install", "Install packages.") {}
  std::function<int()> body = [] { return 0; };

 protected:
  // Both groups are inserted at position 0, so the command's own group, inserted last, ends up
  // first. It is moved into the parser there, so its options have to be added before that.
  void add_command_options() override {
    for (const auto& factory : cmdoptions::install_group().options) cmd_opts->add_option(factory());
    parser->insert_option_group(0,
                                cmdoptions::make_option_group(cmdoptions::index_group(), *parser));
    parser->insert_option_group(0, std::move(cmd_opts));
  }
  int run_command(Values&, std::vector<std::string>) override { return body(); }
};

struct ReqCommand : ::testing::Test {
  // Members are built in the order they are declared, so the variable is set before the command
  // exists. This keeps the settings of the user who runs the tests out of the results.
  test::EnvVar config{"SKARN_CONFIG_FILE", "/dev/null"};
  test::ScratchFolder scratch;
  std::unique_ptr<FakeRequirementCommand> command = make_command<FakeRequirementCommand>();

  ParseResult parse(std::vector<std::string> args) { return command->parse_args(std::move(args)); }
};

TEST_F(ReqCommand, IndexUrlsForTheCredentialHandler) {
  // When no address is left the result is nullopt and not an empty list. --no-index drops the main
  // address but keeps the extra ones.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {{"-i", "http://a/simple"}, std::vector<std::string>{"http://a/simple"}},
      {{"-i", "http://a/simple", "--extra-index-url", "http://b/s"},
       std::vector<std::string>{"http://a/simple", "http://b/s"}},
      {{"--no-index", "--extra-index-url", "http://b/s"}, std::vector<std::string>{"http://b/s"}},
      {{"--no-index"}, std::nullopt},
      {{"-i", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new command for each row, so that no values parsed for an earlier row can remain.
    auto command = make_command<FakeRequirementCommand>();
    EXPECT_EQ(_get_index_urls(command->parse_args(c.args).values), c.want) << c.args[0];
  }
}

TEST_F(ReqCommand, SessionTakesTheOptions) {
  auto parsed = parse({"--cache-dir", scratch.str(), "--cert", "/ca.pem", "--client-cert",
                       "/me.pem", "--proxy", "http://proxy:3128", "--timeout", "7", "--no-input"});
  auto session = _build_session(parsed.values);
  // The path must land in the string alternative. A literal could also turn into a bool, but the
  // C++20 rules for variant exclude that conversion.
  EXPECT_EQ(session->verify, (std::variant<bool, std::string>("/ca.pem")));
  EXPECT_EQ(session->cert, "/me.pem");
  EXPECT_EQ(session->timeout, 7.0);
  // The single --proxy value is used for both schemes.
  EXPECT_EQ(session->proxies, (std::map<std::string, std::string>{{"http", "http://proxy:3128"},
                                                                  {"https", "http://proxy:3128"}}));
  EXPECT_FALSE(session->auth.prompting);

  // The third argument takes the place of the parsed timeout of 7.
  EXPECT_EQ(_build_session(parsed.values, 0, 3.0)->timeout, 3.0);
  // A zero timeout leaves the session without a default one, also when the
  // version check passes min(5, 0).
  auto zero = parse({"--timeout", "0"});
  EXPECT_EQ(_build_session(zero.values)->timeout, std::nullopt);
  EXPECT_EQ(_build_session(zero.values, 0, 0.0)->timeout, std::nullopt);
  EXPECT_TRUE(_build_session(zero.values)->auth.prompting);
}

TEST_F(ReqCommand, ResolverVariant) {
  EXPECT_EQ(determine_resolver_variant(parse({}).values), "2020-resolver");
  EXPECT_EQ(determine_resolver_variant(parse({"--use-deprecated=legacy-resolver"}).values),
            "legacy");
}

struct Gathered : ReqCommand {
  network::SkarnSession session;
  // The parse result is taken by non-const reference because get_requirements can switch on
  // require_hashes in its values, and the tests look at that afterwards.
  std::vector<std::shared_ptr<req::InstallRequirement>> gather(ParseResult& parsed) {
    auto finder = command->_build_package_finder(parsed.values, session);
    return command->get_requirements(parsed.args, parsed.values, *finder, session);
  }
  std::string file(const std::string& name, const std::string& text) {
    test::write_file(scratch.path() / name, text);
    return (scratch.path() / name).string();
  }
};

TEST_F(Gathered, ConstraintsArgumentsEditablesThenFiles) {
  const std::string project = (scratch.path() / "proj").string();
  fs::create_directories(project);
  // An empty setup.py gives -e a project folder to point at.
  test::write_file(fs::path(project) / "setup.py", "");
  // The order on this line differs from the expected one on purpose. Constraints come out first,
  // then plain arguments, then editables, then the contents of requirement files, wherever they
  // stood on the line.
  auto parsed = parse({"-c", file("c.txt", "six<2\n"), "-r", file("r.txt", "idna\n"), "-e", project,
                       "click", "flask"});
  auto reqs = gather(parsed);
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(*reqs[0]->name(), "six");
  EXPECT_TRUE(reqs[0]->constraint);
  EXPECT_FALSE(reqs[0]->user_supplied);
  EXPECT_EQ(*reqs[1]->name(), "click");
  EXPECT_EQ(*reqs[2]->name(), "flask");
  EXPECT_TRUE(reqs[3]->editable);
  EXPECT_EQ(*reqs[4]->name(), "idna");
  // Starts at 1 because index 0 is the constraint, which limits a version but is not something the
  // user asked to install.
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_TRUE(reqs[i]->user_supplied) << i;
  EXPECT_FALSE(parsed.values.get("require_hashes").truthy());
}

TEST_F(Gathered, OneHashedLineTurnsHashCheckingOn) {
  auto parsed =
      parse({"-r", file("r.txt",
                        "idna\nsix --hash=sha256:"
                        "8abb2f1d86890a2dfb989f9a77cfcfd3e47c2a354b01111771326f8aa26e0254\n")});
  // The returned list is not needed. What counts is the side effect: one line with a hash turns
  // the mode on for the whole run, although idna has no hash.
  gather(parsed);
  EXPECT_TRUE(parsed.values.get("require_hashes").truthy());
}

TEST_F(Gathered, NothingToInstallTexts) {
  // Links given with -f may have been meant as requirements, so the hint repeats them, joined by a
  // blank. A constraint does not count as something to install and gets the plain text.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "You must give at least one requirement to install (see \"skarn help install\")"},
      {{"-f", "/links", "-f", "http://h/l"},
       "You must give at least one requirement to install (maybe you meant \"skarn install /links "
       "http://h/l\"?)"},
      {{"-c", "CONSTRAINTS"},
       "You must give at least one requirement to install (see \"skarn help install\")"},
  };
  // Taken by value because the marker CONSTRAINTS is replaced by the path of a file written for
  // that row.
  for (auto c : cases) {
    for (auto& a : c.args)
      if (a == "CONSTRAINTS") a = file("c.txt", "six\n");
    auto parsed = parse(c.args);
    try {
      gather(parsed);
      ADD_FAILURE() << "no error";
    } catch (const CommandError& e) {
      EXPECT_EQ(e.str(), c.want);
    }
  }
  // A constraints file that cannot be read fails before the missing requirement.
  auto parsed = parse({"-c", (scratch.path() / "missing.txt").string()});
  EXPECT_THROW(gather(parsed), InstallationError);
}

TEST_F(ReqCommand, CleanupKeepsTheKeepableKindsOnRequestOrAfterABuildDirError) {
  // Runs one command line with one body and returns the deletion flags: the three keepable kinds
  // in their order, then "install", which is not keepable and must stay true in all three runs.
  auto run_with = [&](std::vector<std::string> args, std::function<int()> body) {
    auto registry = utils::tempdir_registry();
    // The command holds a plain pointer to this local registry, so the pointer is cleared before
    // the lambda returns.
    command->tempdir_registry = &registry.registry();
    auto parsed = parse(std::move(args));
    // The build folder error may come out of with_cleanup. It is dropped here so that the flags
    // can still be read.
    try {
      command->with_cleanup(parsed.values, body);
    } catch (const PreviousBuildDirError&) {
    }
    std::vector<bool> deleted;
    for (auto kind : KEEPABLE_TEMPDIR_TYPES)
      deleted.push_back(registry.registry().get_delete(kind));
    deleted.push_back(registry.registry().get_delete("install"));
    command->tempdir_registry = nullptr;
    return deleted;
  };
  using V = std::vector<bool>;
  EXPECT_EQ(run_with({}, [] { return 0; }), (V{true, true, true, true}));
  EXPECT_EQ(run_with({"--no-clean"}, [] { return 0; }), (V{false, false, false, true}));
  EXPECT_EQ(run_with({}, []() -> int { throw PreviousBuildDirError("stale"); }),
            (V{false, false, false, true}));
}

TEST(WarnIfRunAsRoot, WarnsOnlyForRootOutsideAVirtualEnvironment) {
  test::LogCapture log("skarn.cli.req_command");
  warn_if_run_as_root();
  // The branch depends on the account that runs the tests. For an ordinary user nothing may be
  // logged, while root must get exactly one message.
  if (::getuid() != 0) {
    EXPECT_TRUE(log.records().empty());
    return;
  }
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].msg,
            "Running skarn as the 'root' user can result in broken permissions and conflicting "
            "behaviour with the system package manager. It is recommended to use a virtual "
            "environment instead: https://skarn.tolmar.invalid/warnings/venv");
}

}  // namespace
}  // namespace skarn::cli
