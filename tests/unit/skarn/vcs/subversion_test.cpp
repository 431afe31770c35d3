#include "skarn/vcs/subversion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urls.h"
#include "support/log_capture.h"
#include "unit/skarn/vcs/tool_env.h"

namespace skarn::vcs {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> revealed(const utils::CommandArgs& args) {
  return utils::reveal_command_args(args);
}

TEST(SvnCredentials, TakenOutOfTheUrlExceptForSsh) {
  Subversion svn(false);
  struct Case {
    std::string url, want_url;
    std::vector<std::string> want_args;
  };
  const Case cases[] = {
      {"svn+https://user:p%40ss@host/repo@5",
       "https://host/repo",
       {"-r", "5", "--username", "user", "--password", "p@ss"}},
      {"svn+http://user@host/repo", "http://host/repo", {"--username", "user"}},
      {"svn+https://:secret@host/repo", "https://host/repo", {"--password", "secret"}},
      {"svn+ssh://user@host/repo@7", "svn+ssh://user@host/repo", {"-r", "7"}},
      {"svn+file:///srv/repo/trunk", "file:///srv/repo/trunk", {}},
  };
  for (const auto& c : cases) {
    auto [url, rev_options] = svn.get_url_rev_options(utils::hide_url(c.url));
    EXPECT_EQ(url.secret, c.want_url) << c.url;
    EXPECT_EQ(revealed(rev_options.to_args()), c.want_args) << c.url;
  }
}

// A fake `svn` that records its arguments and reports `version`.
class FakeSvn : public ::testing::Test {
 protected:
  void use_version(const std::string& version_output) {
    env_.fake_program("svn", "echo \"$*\" >> \"" + log().string() +
                                 "\"\n"
                                 "if [ \"$1\" = --version ]; then echo '" +
                                 version_output + "'; fi\n");
  }
  fs::path log() const { return env_.path() / "svn.log"; }
  std::string calls() const { return test::read_text(log()); }
  test::ToolEnv env_;
};

TEST_F(FakeSvn, ClientVersionIsReadOnceAndDecidesTheInteractiveOption) {
  struct Case {
    std::string output;
    std::vector<int> version;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"svn, version 1.7.19 (r1643991)", {1, 7, 19}, {}},
      {"svn, version 1.8.0-dev (under development)", {1, 8, 0}, {"--force-interactive"}},
      {"svn, version 1.14.2 (r1899510)", {1, 14, 2}, {"--force-interactive"}},
      {"svn, version 1.x.2", {}, {}},
      {"Subversion 1.9", {}, {}},
  };
  for (const auto& c : cases) {
    use_version(c.output);
    Subversion svn(true);
    EXPECT_EQ(svn.call_vcs_version(), c.version) << c.output;
    EXPECT_EQ(svn.get_remote_call_options(), c.options) << c.output;
    fs::remove(log());
    (void)svn.get_remote_call_options();
    EXPECT_EQ(calls(), "") << "the version is asked once";
  }
}

TEST_F(FakeSvn, NonInteractiveRunsNeverAskTheVersionAndHidePasswords) {
  use_version("svn, version 1.14.2");
  Subversion svn(false);
  test::LogCapture log(utils::logging::SUBPROCESS_LOGGER_NAME);
  utils::logging::getLogger(utils::logging::SUBPROCESS_LOGGER_NAME)
      .set_level(utils::logging::DEBUG);
  const std::string dest = (env_.path() / "co").string();
  svn.obtain(dest, utils::hide_url("svn+https://user:hunter2@host/repo@3"));
  fs::create_directories(fs::path(dest) / ".svn");
  svn.update(dest, utils::hide_url("https://host/repo"), svn.make_rev_options());
  svn.switch_(dest, utils::hide_url("https://host/other"), svn.make_rev_options("4"));
  utils::logging::getLogger(utils::logging::SUBPROCESS_LOGGER_NAME)
      .set_level(utils::logging::NOTSET);

  EXPECT_EQ(calls(),
            "checkout -q --non-interactive -r 3 --username user --password hunter2 "
            "https://host/repo " +
                dest +
                "\n"
                "update --non-interactive " +
                dest +
                "\n"
                "switch --non-interactive -r 4 https://host/other " +
                dest + "\n");
  bool shown = false;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.msg.find("hunter2"), std::string::npos) << r.msg;
    shown |= r.msg.find("--password '****'") != std::string::npos ||
             r.msg.find("--password ****") != std::string::npos;
  }
  EXPECT_TRUE(shown);
}

TEST(SvnMissing, IsABadCommandAlsoForTheVersionQuery) {
  test::ToolEnv env;
  test::EnvVar path("PATH", (env.path() / "none").c_str());
  Subversion svn(true);
  EXPECT_THROW((void)svn.get_remote_call_options(), BadCommand);
}

// Working copies written by hand in the old entries formats.
class SvnEntries : public ::testing::Test {
 protected:
  // A plain entries file: this folder's entry (URL, committed revision),
  // then one file entry with `file_rev`.
  static std::string plain(const std::string& format, const std::string& url,
                           const std::string& rev, const std::string& file_rev) {
    return format + "\n\ndir\n" + rev + "\n" + url + "\n\n\n\n\n\n" + rev + "\n\f\n" +
           "setup.py\nfile\n\n\n\n\n\n\n\n" + file_rev + "\n\f\n";
  }
  void working_copy(const fs::path& dir, const std::string& entries) {
    fs::create_directories(dir / ".svn");
    test::write_file(dir / ".svn" / "entries", entries);
  }
  test::ToolEnv env_;
  Subversion svn_{false};
};

TEST_F(SvnEntries, PlainAndXmlFormats) {
  struct Case {
    std::string entries;
    std::optional<std::string> url;
    long revision;
  };
  const Case cases[] = {
      {plain("8", "https://host/r/trunk", "5", "7"), "https://host/r/trunk", 7},
      {plain("10", "https://host/r/trunk", "9", "2"), "https://host/r/trunk", 9},
      {plain("9", "u", "x", "y"), "u", 0},
      {"10\n\ndir\n", std::nullopt, 0},
      {"<?xml version=\"1.0\"?>\n<wc-entries>\n<entry committed-rev=\"3\" url=\"https://host/x\""
       "/>\n<entry committed-rev=\"12\" name=\"a\"/>\n</wc-entries>\n",
       "https://host/x", 12},
  };
  const fs::path dir = env_.path() / "wc";
  for (const auto& c : cases) {
    working_copy(dir, c.entries);
    const auto got = svn_._get_svn_url_rev(dir.string());
    EXPECT_EQ(got.url, c.url) << c.entries;
    EXPECT_EQ(got.revision, c.revision) << c.entries;
  }
  working_copy(dir, "<?xml version=\"1.0\"?>\n<wc-entries/>\n");
  try {
    (void)svn_._get_svn_url_rev(dir.string());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Badly formatted data: '<?xml version=\"1.0\"?>\\n<wc-entries/>\\n'");
  }
}

TEST_F(SvnEntries, RevisionCountsOnlyFoldersOfTheTopFoldersTree) {
  const fs::path top = env_.path() / "top";
  working_copy(top, plain("10", "https://host/r/trunk", "5", "5"));
  working_copy(top / "sub", plain("10", "https://host/r/trunk/sub", "9", "9"));
  // Another repository nested inside, and a folder of this one below it.
  working_copy(top / "ext", plain("10", "https://other/x", "50", "50"));
  working_copy(top / "ext" / "deeper", plain("10", "https://host/r/trunk/ext/deeper", "60", "1"));
  // An uncontrolled folder hides what is below it.
  fs::create_directories(top / "plain");
  working_copy(top / "plain" / "x", plain("10", "https://host/r/trunk/plain/x", "80", "1"));
  // A control folder without entries is walked through.
  fs::create_directories(top / "bare" / ".svn");
  working_copy(top / "bare" / "kid", plain("10", "https://host/r/trunk/bare/kid", "11", "1"));
  EXPECT_EQ(svn_.get_revision(top.string()), "11");
  working_copy(top / "bare" / "kid", plain("10", "https://host/r/trunk/bare/kid", "3", "1"));
  EXPECT_EQ(svn_.get_revision(top.string()), "9");
}

TEST_F(SvnEntries, NewerFormatsAskTheClient) {
  // "12" is not parsed: `svn info --xml` is asked, and a folder that is no
  // working copy has no URL and revision 0.
  working_copy(env_.path() / "wc", "12\n");
  const auto got = svn_._get_svn_url_rev((env_.path() / "wc").string());
  EXPECT_EQ(got.url, std::nullopt);
  EXPECT_EQ(got.revision, 0);
}

TEST_F(SvnEntries, RemoteUrlNeedsAProjectFolder) {
  const fs::path wc = env_.path() / "wc";
  working_copy(wc, plain("10", "https://host/r/trunk", "5", "5"));
  fs::create_directories(wc / "pkg" / "inner");
  test::LogCapture log("skarn.vcs.subversion");
  EXPECT_THROW((void)svn_.get_remote_url((wc / "pkg" / "inner").string()), RemoteNotFoundError);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].msg, "Could not find Python project for directory " +
                                      (wc / "pkg" / "inner").string() +
                                      " (tried all parent directories)");
  // The top of a working copy whose project lies in a subfolder only (a
  // checkout of a #subdirectory= link) answers with its own URL.
  fs::create_directories(wc / "sub");
  test::write_file(wc / "sub" / "setup.py", "");
  EXPECT_EQ(svn_.get_remote_url(wc.string()), "https://host/r/trunk");
  test::write_file(wc / "setup.py", "");
  EXPECT_EQ(svn_.get_remote_url((wc / "pkg" / "inner").string()), "https://host/r/trunk");
}

TEST(SvnRepository, CheckoutThenUpdateOnEveryObtain) {
  test::ToolEnv env;
  const fs::path repo = env.path() / "repo";
  env.run(env.path(), "svnadmin", {"create", repo.string()});
  const std::string trunk = utils::path_to_url(repo.string()) + "/trunk";
  const fs::path import = env.path() / "import";
  fs::create_directories(import);
  test::write_file(import / "setup.py", "");
  env.run(env.path(), "svn", {"import", "-q", "-m", "one", import.string(), trunk});
  env.run(env.path(), "svn", {"mkdir", "-q", "-m", "two", trunk + "/pkg"});

  Subversion svn(false);
  const std::string dest = (env.path() / "co").string();
  svn.obtain(dest, utils::hide_url("svn+" + trunk + "@1"));
  EXPECT_EQ(svn.get_revision(dest), "1");
  EXPECT_EQ(svn.get_remote_url(dest), trunk);
  svn.obtain(dest, utils::hide_url("svn+" + trunk));
  EXPECT_EQ(svn.get_revision(dest), "2");
  EXPECT_TRUE(fs::is_directory(fs::path(dest) / "pkg"));
}

TEST(VcsRegistry, FourBackendsInTheirFixedOrder) {
  EXPECT_EQ(vcs().names(), (std::vector<std::string>{"bzr", "git", "hg", "svn"}));
  EXPECT_EQ(vcs().all_schemes().front(), "bzr+http");
  EXPECT_EQ(vcs().all_schemes().back(), "svn+file");
  EXPECT_EQ(vcs().get_backend_for_scheme("svn+ssh")->name(), "svn");
  EXPECT_EQ(vcs().get_backend_for_scheme("hg+static-http")->name(), "hg");
  EXPECT_EQ(vcs().get_backend_for_scheme("bzr+lp")->name(), "bzr");
}

}  // namespace
}  // namespace skarn::vcs
