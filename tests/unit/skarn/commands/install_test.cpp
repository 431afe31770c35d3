#include "skarn/commands/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cerrno>

#include "skarn/cli/cmdoptions.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "support/log_capture.h"

namespace skarn::commands {
namespace {

using cli::make_command;

TEST(InstallCommandOptions, OwnGroupThenIndexThenGeneral) {
  auto command = make_command<InstallCommand>("install", "Install packages.");
  std::vector<std::string> titles;
  for (const auto& group : command->parser->option_groups()) titles.push_back(group->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"Install Options", "Package Index Options",
                                              "General Options"}));
  // The catalogue's order, with --no-clean closing the command's group.
  const auto& own = command->parser->option_groups()[0]->option_list();
  // The catalogue holds factories, not options, so an option is created from each entry below just
  // to compare its name.
  const auto& catalogue = cli::cmdoptions::install_group().options;
  // Must hold before the loop, which uses the catalogue's positions to index the command's own
  // list.
  ASSERT_EQ(own.size(), catalogue.size() + 1);
  for (std::size_t i = 0; i < catalogue.size(); ++i)
    EXPECT_EQ(own[i]->get_opt_string(), catalogue[i]().get_opt_string()) << i;
  EXPECT_EQ(own.back()->get_opt_string(), "--no-clean");
}

TEST(InstallCommandOptions, ParsesAnInstallLine) {
  auto command = make_command<InstallCommand>("install", "Install packages.");
  cli::ParseResult parsed =
      command->parse_args({"--no-index", "-f", "links", "--target", "/t", "--no-clean", "-i",
                           "http://127.0.0.1/s", "kairn-hello"});
  EXPECT_TRUE(parsed.values.get("no_index").truthy());
  EXPECT_EQ(parsed.values.get("target_dir").as_text(), "/t");
  EXPECT_TRUE(parsed.values.get("no_clean").truthy());
  EXPECT_EQ(parsed.values.get("index_url").as_text(), "http://127.0.0.1/s");
  // -f can be given more than once, so even a single value is stored as a list.
  ASSERT_TRUE(parsed.values.get("find_links").is_list());
  EXPECT_EQ(parsed.args, (std::vector<std::string>{"kairn-hello"}));
}

TEST(CreateOsErrorMessage, TextByTracebackPermissionAndUserSite) {
  // The first flag of create_os_error_message leaves out the error's own text, as the traceback
  // shows it. The second leaves out the --user advice, since that is already in use. Both hints
  // about permissions belong to EACCES, so the ENOENT error ends after its text.
  const OSError denied(EACCES, std::string("/usr/lib/python3/dist-packages/six.py"));
  const OSError missing(ENOENT, std::string("/x"));
  EXPECT_EQ(create_os_error_message(denied, false, false),
            "Could not install packages due to an OSError: [Errno 13] Permission denied: "
            "'/usr/lib/python3/dist-packages/six.py'\nConsider using the `--user` option or "
            "check the permissions.\n");
  EXPECT_EQ(create_os_error_message(denied, true, true),
            "Could not install packages due to an OSError.\nCheck the permissions.\n");
  EXPECT_EQ(create_os_error_message(missing, false, false),
            "Could not install packages due to an OSError: [Errno 2] No such file or directory: "
            "'/x'\n");
}

TEST(CheckBinaryAllowed, ByCanonicalNameAndFormatControl) {
  models::FormatControl control;
  // The control holds the canonical name, so "PyYAML" has to be normalised before the comparison
  // or it would be allowed.
  control.no_binary = {"pyyaml"};
  auto allowed = get_check_binary_allowed(control);
  const req::InstallRequirement yaml(standards::Requirement("PyYAML"), req::ComesFrom{});
  const req::InstallRequirement six(standards::Requirement("six"), req::ComesFrom{});
  EXPECT_FALSE(allowed(yaml));
  EXPECT_TRUE(allowed(six));
  // The wildcard forbids binaries in general, and the entry for six in only_binary exempts that
  // one package.
  control.no_binary = {std::string(models::FORMAT_ALL)};
  control.only_binary = {"six"};
  // Fetched again after the change, so the test does not depend on whether the function keeps a
  // copy of the control.
  allowed = get_check_binary_allowed(control);
  EXPECT_FALSE(allowed(yaml));
  EXPECT_TRUE(allowed(six));
}

TEST(DecideUserInstall, ExplicitChoicesAndLocationOptions) {
  // An explicit false is accepted together with a prefix, while an explicit true conflicts with
  // one. With nullopt the user has made no choice, and a prefix or a target then decides against
  // the user site.
  EXPECT_FALSE(decide_user_install(false));
  EXPECT_FALSE(decide_user_install(false, std::string("/p")));
  EXPECT_TRUE(decide_user_install(true));
  EXPECT_FALSE(decide_user_install(std::nullopt, std::string("/p")));
  EXPECT_FALSE(decide_user_install(std::nullopt, std::nullopt, std::string("/t")));
  try {
    decide_user_install(true, std::string("/p"));
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.str(),
              "Can not combine '--user' and '--prefix' as they imply different installation "
              "locations");
  }
}

}  // namespace
}  // namespace skarn::commands

namespace skarn::commands {
namespace {

TEST(WarnAboutConflicts, OneCriticalMessageByResolverVariant) {
  operations::ConflictDetails details;
  details.package_set.set("flask", {standards::parse("2.2.2"), {}});
  details.package_set.set("requests", {standards::parse("2.28.1"), {}});
  details.result.missing = {{"flask", {{"click", standards::Requirement("click>=8.0")}}}};
  details.result.conflicting = {
      {"requests",
       {{"urllib3", standards::parse("2.0"), standards::Requirement("urllib3<1.27,>=1.21.1")}}}};

  for (const auto& [variant, header, you] :
       {std::tuple{"2020-resolver",
                   "skarn's dependency resolver does not currently take into account all the "
                   "packages that are installed. This behaviour is the source of the following "
                   "dependency conflicts.",
                   "you"},
        std::tuple{"legacy",
                   "skarn's legacy dependency resolver does not consider dependency conflicts "
                   "when selecting packages. This behaviour is the source of the following "
                   "dependency conflicts.",
                   "you'll"}}) {
    test::LogCapture log("skarn.commands.install");
    _warn_about_conflicts(details, variant);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].levelno, utils::logging::CRITICAL);
    EXPECT_EQ(log.records()[0].msg, std::string(header) +
                                        "\nflask 2.2.2 requires click>=8.0, which is not installed."
                                        "\nrequests 2.28.1 requires urllib3<1.27,>=1.21.1, but " +
                                        you + " have urllib3 2.0 which is incompatible.");
  }

  test::LogCapture log("skarn.commands.install");
  _warn_about_conflicts(operations::ConflictDetails{}, "2020-resolver");
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace skarn::commands
