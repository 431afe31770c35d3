#include "skarn/vcs/versioncontrol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn::vcs {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;

// A backend that keeps what it was asked to do and makes checkouts as folders
// holding ".fake".
class FakeVcs : public VersionControl {
 public:
  explicit FakeVcs(VcsTraits traits = {.name = "fake",
                                       .dirname = ".fake",
                                       .repo_name = "clone",
                                       .schemes = {"fake+https", "fake+file"}})
      : VersionControl(std::move(traits)) {}

  std::vector<std::string> get_base_rev_args(const std::string& rev) const override {
    return {rev};
  }
  void fetch_new(const std::string& dest, const utils::HiddenText& url,
                 const RevOptions& rev) const override {
    fs::create_directories(fs::path(dest) / dirname());
    remote = url.secret;
    calls.push_back("fetch_new " + url.redacted + rev.to_display());
  }
  void switch_(const std::string&, const utils::HiddenText& url,
               const RevOptions& rev) const override {
    calls.push_back("switch " + url.redacted + rev.to_display());
  }
  void update(const std::string&, const utils::HiddenText& url,
              const RevOptions& rev) const override {
    calls.push_back("update " + url.redacted + rev.to_display());
  }
  bool is_commit_id_equal(const std::string&,
                          const std::optional<std::string>& name) const override {
    return name && name == current_commit;
  }
  std::string get_remote_url(const std::string&) const override {
    if (remote.empty()) throw RemoteNotFoundError();
    return remote;
  }
  std::string get_revision(const std::string&) const override { return "abc123"; }

  mutable std::vector<std::string> calls;
  mutable std::string remote;
  std::optional<std::string> current_commit;
};

// Revisions selected Subversion-style, with credentials as arguments.
class FakeSvn : public FakeVcs {
 public:
  FakeSvn() : FakeVcs({.name = "svnish", .schemes = {"svnish+https"}}) {}
  std::vector<std::string> get_base_rev_args(const std::string& rev) const override {
    return {"-r", rev};
  }
  std::pair<std::string, AuthInfo> get_netloc_and_auth(std::string netloc,
                                                       std::string_view) const override {
    auto [rest, auth] = utils::split_auth_from_netloc(netloc);
    return {rest, auth};
  }
  utils::CommandArgs make_rev_args(
      const std::optional<std::string>& user,
      const std::optional<utils::HiddenText>& password) const override {
    utils::CommandArgs args;
    if (user) args.insert(args.end(), {std::string("--username"), *user});
    if (password) args.insert(args.end(), {std::string("--password"), *password});
    return args;
  }
};

class Nameless : public FakeVcs {
 public:
  Nameless() : FakeVcs(VcsTraits{}) {}
};

std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return std::string(e.type_name()) + ": " + e.str();
  }
  return "no error";
}

TEST(GetUrlRevAndAuth, CutsTheRevisionAtTheLastAtOfThePath) {
  struct Case {
    std::string_view url, want_url;
    std::optional<std::string> want_rev;
  };
  const Case cases[] = {
      {"fake+https://host/repo.git@v1.0#egg=x", "https://host/repo.git", "v1.0"},
      {"fake+https://host/repo@a@b", "https://host/repo@a", "b"},
      {"fake+https://git@host/repo", "https://git@host/repo", std::nullopt},
      {"fake+https://u:p@ss@host/repo@main", "https://u:p@ss@host/repo", "main"},
      {"fake+file:///tmp/repo@main", "file:///tmp/repo", "main"},
      {"fake+https://host/repo?q=1@x#frag", "https://host/repo?q=1@x", std::nullopt},
      {"fake+ssh://host/repo", "ssh://host/repo", std::nullopt},
  };
  FakeVcs backend;
  for (const auto& c : cases) {
    auto parsed = backend.get_url_rev_and_auth(c.url);
    EXPECT_EQ(parsed.url, c.want_url) << c.url;
    EXPECT_EQ(parsed.rev, c.want_rev) << c.url;
    EXPECT_EQ(parsed.auth, AuthInfo{}) << c.url;
  }
}

TEST(GetUrlRevAndAuth, RefusesMalformedUrlsAndEmptyRevisions) {
  FakeVcs backend;
  EXPECT_EQ(message_of([&] { (void)backend.get_url_rev_and_auth("https://host/repo"); }),
            "ValueError: Sorry, 'https://host/repo' is a malformed VCS url. The format is "
            "<vcs>+<protocol>://<url>, e.g. svn+http://svn.example.invalid/svn/MyApp#egg=MyApp");
  EXPECT_EQ(message_of([&] { (void)backend.get_url_rev_and_auth("fake+https://host/repo@"); }),
            "InstallationError: The URL 'fake+https://host/repo@' has an empty revision (after "
            "@) which is not supported. Include a revision after @ or remove @ from the URL.");
  // The URL in the message never shows a password.
  EXPECT_EQ(message_of([&] { (void)backend.get_url_rev_and_auth("fake+https://u:secret@h/r@"); }),
            "InstallationError: The URL 'fake+https://u:****@h/r@' has an empty revision (after "
            "@) which is not supported. Include a revision after @ or remove @ from the URL.");
}

TEST(GetUrlRevOptions, HidesThePasswordAndRefusesOptionLikeRevisions) {
  FakeVcs plain;
  auto [url, rev] = plain.get_url_rev_options(utils::hide_url("fake+https://u:pw@host/r@v2"));
  EXPECT_EQ(url.secret, "https://u:pw@host/r");
  EXPECT_EQ(url.redacted, "https://u:****@host/r");
  EXPECT_EQ(rev.rev, "v2");
  EXPECT_EQ(rev.vc_class, &plain);

  FakeSvn svn;
  auto [svn_url, svn_rev] = svn.get_url_rev_options(utils::hide_url("svnish+https://u:pw@h/r@7"));
  EXPECT_EQ(svn_url.secret, "https://h/r");
  EXPECT_EQ(utils::format_command_args(svn_rev.to_args()), "-r 7 --username u --password '****'");
  EXPECT_EQ(utils::reveal_command_args(svn_rev.to_args()),
            (std::vector<std::string>{"-r", "7", "--username", "u", "--password", "pw"}));

  for (const char* bad : {"fake+https://h/r@--config=alias.x=!sh", "fake+https://h/r@-r"}) {
    const std::string msg =
        message_of([&] { (void)plain.get_url_rev_options(utils::hide_url(bad)); });
    EXPECT_TRUE(msg.starts_with("InstallationError: The revision '-")) << msg;
  }
}

TEST(RevOptions, ArgumentsDisplayAndNewRevisions) {
  FakeVcs bare;
  FakeVcs with_default({.name = "gitish", .default_arg_rev = "HEAD"});
  FakeSvn svn;

  EXPECT_TRUE(bare.make_rev_options().to_args().empty());
  EXPECT_TRUE(svn.make_rev_options().to_args().empty());
  EXPECT_EQ(utils::format_command_args(with_default.make_rev_options().to_args()), "HEAD");
  EXPECT_EQ(utils::format_command_args(svn.make_rev_options("12").to_args()), "-r 12");

  EXPECT_EQ(bare.make_rev_options().to_display(), "");
  EXPECT_EQ(bare.make_rev_options("").to_display(), "");
  EXPECT_EQ(bare.make_rev_options("v1").to_display(), " (to revision v1)");
  EXPECT_EQ(with_default.make_rev_options("v1").repr(), "<RevOptions gitish: rev='v1'>");
  EXPECT_EQ(with_default.make_rev_options().repr(), "<RevOptions gitish: rev=None>");

  RevOptions first = bare.make_rev_options("v1", {std::string("--quiet")});
  first.branch_name = "main";
  RevOptions second = first.make_new("v2");
  EXPECT_EQ(second.rev, "v2");
  EXPECT_EQ(second.branch_name, std::nullopt);
  EXPECT_EQ(utils::format_command_args(second.to_args()), "v2 --quiet");
}

TEST(VersionControl, UrlComparisonAndSmallQueries) {
  EXPECT_TRUE(VersionControl::compare_urls("https://h/my%20repo/", "https://h/my repo"));
  EXPECT_TRUE(VersionControl::compare_urls("https://h/r///", "https://h/r"));
  EXPECT_FALSE(VersionControl::compare_urls("https://h/r", "https://h/s"));
  EXPECT_TRUE(VersionControl::_is_local_repository("/srv/repo"));
  EXPECT_FALSE(VersionControl::_is_local_repository("srv/repo"));

  FakeVcs backend;
  EXPECT_TRUE(backend.should_add_vcs_url_prefix("https://h/r"));
  EXPECT_FALSE(backend.should_add_vcs_url_prefix("FAKE://h/r"));
  backend.remote = "https://h/r";
  EXPECT_EQ(backend.get_src_requirement("/x", "my-project"),
            "fake+https://h/r@abc123#egg=my_project");
  EXPECT_EQ(make_vcs_requirement_url("git+https://h/r", "v1", "a-b", "sub/dir"),
            "git+https://h/r@v1#egg=a_b&subdirectory=sub/dir");
}

TEST(VcsSupport, RegistersInOrderFirstWinsAndLooksUp) {
  test::LogCapture log("skarn.vcs.versioncontrol");
  utils::logging::getLogger("skarn.vcs.versioncontrol").set_level(utils::logging::DEBUG);
  VcsSupport registry;
  registry.register_<FakeVcs>();
  registry.register_<FakeSvn>();
  registry.register_<FakeVcs>();  // same name again: ignored
  registry.register_<Nameless>();
  utils::logging::getLogger("skarn.vcs.versioncontrol").set_level(utils::logging::NOTSET);

  EXPECT_EQ(registry.names(), (std::vector<std::string>{"fake", "svnish"}));
  EXPECT_EQ(registry.all_schemes(),
            (std::vector<std::string>{"fake+https", "fake+file", "svnish+https"}));
  EXPECT_EQ(registry.dirnames(), (std::vector<std::string>{".fake", ""}));
  std::vector<std::string> messages;
  for (const auto& r : log.records()) messages.push_back(r.msg);
  EXPECT_EQ(messages, (std::vector<std::string>{"Registered VCS backend: fake",
                                                "Registered VCS backend: svnish",
                                                "Cannot register VCS Nameless"}));

  EXPECT_EQ(registry.get_backend_for_scheme("svnish+https")->name(), "svnish");
  EXPECT_EQ(registry.get_backend_for_scheme("svnish"), nullptr);
  EXPECT_EQ(registry.get_backend("FAKE")->name(), "fake");
  registry.unregister("fake");
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"svnish"}));
}

TEST(VcsSupport, BackendForDirIsTheInnermostRepository) {
  test::ScratchFolder tmp;
  fs::create_directories(tmp.path() / "outer/.fake");
  fs::create_directories(tmp.path() / "outer/inner/.other");
  VcsSupport registry;
  registry.register_<FakeVcs>();
  struct Other : FakeVcs {
    Other() : FakeVcs({.name = "other", .dirname = ".other"}) {}
    std::optional<std::string> get_repository_root(const std::string& location) const override {
      return fs::exists(fs::path(location) / ".other") ? std::optional(location) : std::nullopt;
    }
  };
  registry.register_<Other>();
  EXPECT_EQ(registry.get_backend_for_dir((tmp.path() / "outer").string())->name(), "fake");
  EXPECT_EQ(registry.get_backend_for_dir((tmp.path() / "outer/inner").string())->name(), "other");
  EXPECT_EQ(registry.get_backend_for_dir(tmp.str()), nullptr);
}

TEST(VcsSupport, ProcessRegistryMakesTheBareSchemesKeepTheirNetloc) {
  (void)vcs();
  for (std::string_view scheme : VcsSupport::schemes)
    EXPECT_TRUE(utils::urlparse::scheme_uses_netloc(scheme)) << scheme;
  EXPECT_EQ(utils::urlparse::urlunsplit(utils::urlparse::urlsplit("git:///srv/repo")),
            "git:///srv/repo");
  EXPECT_EQ(utils::urlparse::urljoin("svn://host/a/b", "c"), "svn://host/a/c");
}

TEST(IsUrl, KnownSchemesOnly) {
  VcsSupport registry;
  registry.register_<FakeVcs>();
  const std::pair<std::string_view, bool> cases[] = {
      {"https://h/x", true}, {"HTTP://h/x", true},       {"file:///x", true},
      {"ftp://h/x", true},   {"fake+https://h/x", true}, {"fake://h/x", false},
      {"ssh://h/x", false},  {"./local/path", false},    {"c:\\x", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(is_url(name, registry), want) << name;
}

// -- obtain and unpack --

class Obtain : public ::testing::Test {
 protected:
  void SetUp() override { dest = (tmp.path() / "checkout").string(); }
  void make_checkout(const std::string& remote) {
    fs::create_directories(fs::path(dest) / ".fake");
    backend.remote = remote;
  }
  void make_plain_folder() {
    fs::create_directories(dest);
    test::write_file(fs::path(dest) / "file.txt", "x");
  }

  test::ScratchFolder tmp;
  std::string dest;
  FakeVcs backend;
  EnvVar no_input{"SKARN_NO_INPUT", "1"};  // any question asked fails the test
  EnvVar no_action{"SKARN_EXISTS_ACTION", nullptr};
};

TEST_F(Obtain, MissingFolderIsFetched) {
  backend.obtain(dest, utils::hide_url("fake+https://u:pw@h/r@v1"));
  EXPECT_EQ(backend.calls,
            (std::vector<std::string>{"fetch_new https://u:****@h/r (to revision v1)"}));
}

TEST_F(Obtain, SameRemoteUpToEncodingIsUpdatedOrSkipped) {
  make_checkout("https://h/my%20repo/");
  backend.obtain(dest, utils::hide_url("fake+https://h/my repo@v2"));
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"update https://h/my repo (to revision v2)"}));

  backend.calls.clear();
  backend.current_commit = "v2";
  backend.obtain(dest, utils::hide_url("fake+https://h/my repo@v2"));
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(Obtain, ExistsActionAnswersTheQuestion) {
  struct Case {
    const char* action;
    bool checkout;  // the folder is a checkout with another remote
    std::vector<std::string> calls;
    bool file_kept;
  };
  const Case cases[] = {
      {"s", true, {"switch https://h/r"}, true},
      {"i", true, {}, true},
      {"i", false, {}, true},
      {"w", false, {"fetch_new https://h/r"}, false},
      {"a w", false, {"fetch_new https://h/r"}, false},  // the first offered answer wins
  };
  for (const auto& c : cases) {
    fs::remove_all(dest);
    backend.calls.clear();
    if (c.checkout)
      make_checkout("https://h/elsewhere");
    else
      make_plain_folder();
    test::write_file(fs::path(dest) / "file.txt", "x");
    EnvVar action("SKARN_EXISTS_ACTION", c.action);
    backend.obtain(dest, utils::hide_url("fake+https://h/r"));
    EXPECT_EQ(backend.calls, c.calls) << c.action;
    EXPECT_EQ(fs::exists(fs::path(dest) / "file.txt"), c.file_kept) << c.action;
  }
}

TEST_F(Obtain, BackupTakesTheFirstFreeName) {
  make_plain_folder();
  fs::create_directories(dest + ".bak");
  EnvVar action("SKARN_EXISTS_ACTION", "b");
  backend.obtain(dest, utils::hide_url("fake+https://h/r"));
  EXPECT_TRUE(fs::exists(dest + ".bak2/file.txt"));
  EXPECT_TRUE(fs::exists(fs::path(dest) / ".fake"));
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"fetch_new https://h/r"}));
}

TEST_F(Obtain, AnswerNotOfferedAsksAndInputIsRefused) {
  make_plain_folder();
  EnvVar action("SKARN_EXISTS_ACTION", "s");  // no switching a folder that is no checkout
  EXPECT_THROW(backend.obtain(dest, utils::hide_url("fake+https://h/r")), NoInputError);
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(Obtain, RemoteErrorsReachTheCaller) {
  make_checkout("");
  EXPECT_THROW(backend.obtain(dest, utils::hide_url("fake+https://h/r")), RemoteNotFoundError);
}

TEST_F(Obtain, ExistingRemoteIsLoggedRedacted) {
  test::LogCapture log("skarn.vcs.versioncontrol");
  make_checkout("https://user:hunter2@h/elsewhere");
  EnvVar action("SKARN_EXISTS_ACTION", "i");
  backend.obtain(dest, utils::hide_url("fake+https://h/r"));
  std::vector<std::string> warnings;
  for (const auto& r : log.records())
    if (r.levelno == utils::logging::WARNING) warnings.push_back(r.msg);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "fake clone in " + utils::display_path(dest) +
                             " exists with URL https://user:****@h/elsewhere");
  for (const auto& r : log.records()) EXPECT_EQ(r.msg.find("hunter2"), std::string::npos);
}

TEST_F(Obtain, UnpackNeverAsks) {
  make_checkout("https://h/elsewhere");
  test::write_file(fs::path(dest) / "file.txt", "x");
  backend.unpack(dest, utils::hide_url("fake+https://h/r@v1"));
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"fetch_new https://h/r (to revision v1)"}));
  EXPECT_FALSE(fs::exists(fs::path(dest) / "file.txt"));
}

// -- run_command --

TEST(RunCommand, RunsTheToolWithoutTheUnsetVariables) {
  FakeVcs sh({.name = "sh", .unset_environ = {"SKARN_TEST_GIT_DIR"}});
  EnvVar var("SKARN_TEST_GIT_DIR", "/somewhere");
  const std::string out = sh.run_command(
      utils::make_command({"-c", "echo ${SKARN_TEST_GIT_DIR-unset}"}), {.show_stdout = false});
  EXPECT_EQ(out, "unset\n");
}

TEST(RunCommand, StoredUrlsInTheOutputAreLoggedRedacted) {
  test::RootLoggingGuard guard;
  test::LogCapture log(utils::logging::SUBPROCESS_LOGGER_NAME);
  test::ScratchFolder tmp;
  // The secrets are in what the tool prints, not in its command line.
  const std::string script = (tmp.path() / "tool.sh").string();
  test::write_file(script,
                   "echo 'remote.origin.url https://user:hunter2@h/r'\n"
                   "echo '<url>svn+https://tok3n@h/r</url>' >&2\nexit ${FAIL-0}\n");
  FakeVcs sh({.name = "sh"});
  const utils::CommandArgs cmd = utils::make_command({script});
  // Queries (output at VERBOSE, standard output returned) and shown commands
  // (INFO, merged) give the caller the real text.
  utils::logging::root_logger().set_level(utils::logging::DEBUG);
  EXPECT_EQ(sh.run_command(cmd, {.show_stdout = false, .stdout_only = true}),
            "remote.origin.url https://user:hunter2@h/r\n");
  EXPECT_EQ(sh.run_command(cmd),
            "remote.origin.url https://user:hunter2@h/r\n<url>svn+https://tok3n@h/r</url>\n");
  // The dump of a failing query, whose output was not shown.
  utils::logging::root_logger().set_level(utils::logging::INFO);
  {
    EnvVar fail("FAIL", "1");
    EXPECT_THROW((void)sh.run_command(cmd, {.show_stdout = false}), InstallationSubprocessError);
  }
  std::string logged;
  for (const auto& record : log.records()) logged += record.msg + "\n";
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("tok3n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("https://user:****@h/r"), std::string::npos) << logged;
  EXPECT_NE(logged.find("<url>svn+https://****@h/r</url>"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Command errored out"), std::string::npos) << logged;
}

TEST(RunCommand, MissingOrNonExecutableToolIsABadCommand) {
  test::ScratchFolder tmp;
  test::write_file(tmp.path() / "lockedtool", "#!/bin/sh\n");
  ::chmod((tmp.path() / "lockedtool").c_str(), 0644);
  EnvVar path("PATH", tmp.str().c_str());

  FakeVcs missing({.name = "notatool"});
  EXPECT_EQ(message_of([&] { (void)missing.run_command({}); }),
            "BadCommand: Cannot find command 'notatool' - do you have 'notatool' installed and in "
            "your PATH?");
  FakeVcs locked({.name = "lockedtool"});
  const std::string msg =
      message_of([&] { (void)locked.run_command({}, {.log_failed_cmd = false}); });
  EXPECT_TRUE(
      msg.starts_with("BadCommand: No permission to execute 'lockedtool' - install it "
                      "locally, globally (ask admin), or check your PATH. See possible "
                      "solutions at https://"))
      << msg;
  EXPECT_TRUE(msg.ends_with("/en/latest/reference/skarn_freeze/#fixing-permission-denied.")) << msg;
}

TEST(FindProjectRoot, NearestInstallableFolderRelativeToTheRoot) {
  test::ScratchFolder tmp;
  fs::create_directories(tmp.path() / "repo/pkgs/a/src");
  test::write_file(tmp.path() / "repo/pkgs/a/pyproject.toml", "");
  test::write_file(tmp.path() / "repo/setup.py", "");
  const std::string root = (tmp.path() / "repo").string();
  EXPECT_EQ(find_path_to_project_root_from_repo_root(root + "/pkgs/a/src", root), "pkgs/a");
  EXPECT_EQ(find_path_to_project_root_from_repo_root(root + "/pkgs", root), std::nullopt);
  fs::remove(tmp.path() / "repo/setup.py");
  EXPECT_EQ(find_path_to_project_root_from_repo_root(root + "/pkgs", root), std::nullopt);
}

}  // namespace
}  // namespace skarn::vcs
