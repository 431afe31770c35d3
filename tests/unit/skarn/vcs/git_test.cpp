#include "skarn/vcs/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/urls.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn::vcs {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;

using test::read_file;

TEST(GitVersion, ReadsTwoOrThreeNumbersAndNothingElse) {
  struct Case {
    std::string_view output;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"git version 2.30.2", {2, 30, 2}},
      {"git version 2.17", {2, 17}},
      {"git version 1.8.5", {1, 8, 5}},
      {"git version 2.39.5.windows.1", {2, 39, 5}},
      {"git version 2", {}},
      {"version 2.30.2", {}},
      {"git version 99999999999.1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Git::parse_git_version(c.output), c.want) << c.output;
  // The empty sequence is older than every version with a feature.
  EXPECT_LT(std::vector<int>{}, (std::vector<int>{1, 9}));
  EXPECT_GE((std::vector<int>{2, 17}), (std::vector<int>{2, 17}));
}

TEST(GitLooksLikeHash, OnlyFortyHexDigits) {
  EXPECT_TRUE(Git::looks_like_hash("0123456789abcdefABCDEF0123456789abcdef01"));
  EXPECT_FALSE(Git::looks_like_hash("0123456789abcdef0123456789abcdef0123456"));
  EXPECT_FALSE(Git::looks_like_hash("0123456789abcdef0123456789abcdef012345678"));
  EXPECT_FALSE(Git::looks_like_hash("g123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(Git::looks_like_hash("main"));
}

TEST(GitRemoteToUrl, SchemesKeptScpStubsMadeSshLocalPathsMadeFileUrls) {
  struct Case {
    std::string remote, want;
  };
  const Case cases[] = {
      {"https://host/repo.git", "https://host/repo.git"},
      {"file:///srv/repo", "file:///srv/repo"},
      {"git@host:team/repo.git", "ssh://git@host/team/repo.git"},
      {"host.example:repo", "ssh://host.example/repo"},
  };
  for (const auto& c : cases) EXPECT_EQ(Git::_git_remote_to_skarn_url(c.remote), c.want);

  // A drive-style path is no scp stub: its path part begins with "/".
  EXPECT_THROW((void)Git::_git_remote_to_skarn_url("C:/repo"), RemoteNotValidError);
  EXPECT_THROW((void)Git::_git_remote_to_skarn_url("host:/abs"), RemoteNotValidError);

  test::ScratchFolder tmp;
  EXPECT_EQ(Git::_git_remote_to_skarn_url(tmp.str()), utils::path_to_url(tmp.str()));
  // A relative path that exists becomes an absolute file URL.
  fs::create_directory(tmp.path() / "rel");
  const auto old = fs::current_path();
  fs::current_path(tmp.path());
  const std::string got = Git::_git_remote_to_skarn_url("rel");
  fs::current_path(old);
  EXPECT_EQ(got, utils::path_to_url((tmp.path() / "rel").string()));
}

TEST(GitUrlRevAndAuth, FilePathsDecodedScpStubsKeptBare) {
  struct Case {
    std::string_view url, want_url;
    std::optional<std::string> want_rev;
  };
  const Case cases[] = {
      {"git+file:///tmp/up%20stream/repo@v1", "file:///tmp/up stream/repo", "v1"},
      {"git+file:///tmp/repo", "file:///tmp/repo", std::nullopt},
      {"git+git@host:team/repo.git@v1.0", "git@host:team/repo.git", "v1.0"},
      {"git+https://host/r.git@main#egg=r", "https://host/r.git", "main"},
      {"git+ssh://git@host/r.git", "ssh://git@host/r.git", std::nullopt},
      {"git+git://host/r.git@refs/pull/1/head", "git://host/r.git", "refs/pull/1/head"},
  };
  Git git;
  for (const auto& c : cases) {
    auto parsed = git.get_url_rev_and_auth(c.url);
    EXPECT_EQ(parsed.url, c.want_url) << c.url;
    EXPECT_EQ(parsed.rev, c.want_rev) << c.url;
  }
}

// Real repositories in a scratch folder, with no user or system
// configuration read. `git` on PATH is a wrapper that records its arguments
// and can claim another client version.
class GitRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    bin_ = tmp_.path() / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    test::write_file(home_ / ".gitconfig",
                     "[user]\n\tname = Tester\n\temail = tester@example.invalid\n"
                     "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n"
                     "[protocol \"file\"]\n\tallow = always\n");
    log_ = tmp_.path() / "git.log";
    test::write_file(bin_ / "git",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = version ] && [ -n \"$FAKE_GIT_VERSION\" ]; then\n"
                     "  echo \"$FAKE_GIT_VERSION\"; exit 0; fi\n"
                     "echo \"$*\" >> \"" +
                         log_.string() +
                         "\"\n"
                         "exec /usr/bin/git \"$@\"\n");
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    envs_.push_back(std::make_unique<EnvVar>("HOME", home_.c_str()));
    envs_.push_back(std::make_unique<EnvVar>("XDG_CONFIG_HOME", home_.c_str()));
    envs_.push_back(std::make_unique<EnvVar>("GIT_CONFIG_NOSYSTEM", "1"));
    envs_.push_back(std::make_unique<EnvVar>("GIT_TERMINAL_PROMPT", "0"));
    envs_.push_back(std::make_unique<EnvVar>("GIT_DIR", nullptr));
    envs_.push_back(std::make_unique<EnvVar>("FAKE_GIT_VERSION", nullptr));
    const std::string path = bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    envs_.push_back(std::make_unique<EnvVar>("PATH", path.c_str()));

    // The upstream's folder name holds a blank: its file URL carries "%20".
    upstream_ = tmp_.path() / "up stream";
    fs::create_directories(upstream_);
    git(upstream_, {"init", "-q"});
    commit("a.txt", "one");
    first_ = head();
    git(upstream_, {"tag", "v1.0"});
    commit("a.txt", "two");
    main_ = head();
    git(upstream_, {"checkout", "-q", "-b", "feature"});
    commit("b.txt", "feature");
    feature_ = head();
    git(upstream_, {"checkout", "-q", "--detach", main_});
    commit("c.txt", "pull request");
    pull_ = head();
    git(upstream_, {"update-ref", "refs/pull/1/head", pull_});
    git(upstream_, {"checkout", "-q", "main"});
    fs::remove(log_);
  }

  std::string git(const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {"/usr/bin/git"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    utils::SubprocessOptions options;
    options.cwd = cwd.string();
    options.stdout_only = true;
    std::string out = utils::call_subprocess(utils::make_command(cmd), options);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void commit(const std::string& file, const std::string& text) {
    test::write_file(upstream_ / file, text);
    git(upstream_, {"add", file});
    git(upstream_, {"commit", "-q", "-m", text});
  }
  std::string head() { return git(upstream_, {"rev-parse", "HEAD"}); }
  std::string url(const std::string& rev = "") {
    std::string u = "git+" + utils::path_to_url(upstream_.string());
    return rev.empty() ? u : u + "@" + rev;
  }
  std::string dest() const { return (tmp_.path() / "checkout").string(); }
  std::string commands() const { return read_file(log_); }

  test::ScratchFolder tmp_;
  fs::path home_, bin_, log_, upstream_;
  std::vector<std::unique_ptr<EnvVar>> envs_;
  std::string first_, main_, feature_, pull_;
  Git backend_;
};

TEST_F(GitRepos, UpstreamUrlCarriesAnEscapedBlank) {
  EXPECT_NE(url().find("%20"), std::string::npos);
}

TEST_F(GitRepos, NoRevisionClonesTheDefaultBranchPartially) {
  backend_.obtain(dest(), utils::hide_url(url()));
  EXPECT_EQ(backend_.get_revision(dest()), main_);
  EXPECT_EQ(backend_.get_current_branch(dest()), "main");
  EXPECT_NE(commands().find("clone --filter=blob:none -q"), std::string::npos);
  // git was handed the decoded path, and keeps it as the remote.
  EXPECT_EQ(backend_.get_remote_url(dest()), "file://" + upstream_.string());
}

TEST_F(GitRepos, BranchEndsOnATrackingLocalBranch) {
  backend_.obtain(dest(), utils::hide_url(url("feature")));
  EXPECT_EQ(backend_.get_revision(dest()), feature_);
  EXPECT_EQ(backend_.get_current_branch(dest()), "feature");
  EXPECT_EQ(git(dest(), {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
  EXPECT_FALSE(backend_.is_immutable_rev_checkout(url("feature"), dest()));
}

TEST_F(GitRepos, TagEndsDetachedAtTheTagsCommit) {
  backend_.obtain(dest(), utils::hide_url(url("v1.0")));
  EXPECT_EQ(backend_.get_revision(dest()), first_);
  EXPECT_EQ(backend_.get_current_branch(dest()), std::nullopt);
  EXPECT_FALSE(backend_.is_immutable_rev_checkout(url("v1.0"), dest()));
}

TEST_F(GitRepos, PresentCommitIsCheckedOutWithoutFetching) {
  backend_.obtain(dest(), utils::hide_url(url(first_)));
  EXPECT_EQ(backend_.get_revision(dest()), first_);
  EXPECT_EQ(backend_.get_current_branch(dest()), std::nullopt);
  EXPECT_EQ(commands().find("fetch"), std::string::npos) << commands();
  EXPECT_TRUE(backend_.is_immutable_rev_checkout(url(first_), dest()));
  EXPECT_FALSE(backend_.is_immutable_rev_checkout(url(main_), dest()));
  EXPECT_FALSE(backend_.is_immutable_rev_checkout(url(), dest()));
}

TEST_F(GitRepos, MissingCommitAndRefsAreFetched) {
  {
    // The pull-request commit is on no branch: a full clone does not have it
    // (a partial one would fetch it on demand by itself).
    EnvVar version("FAKE_GIT_VERSION", "git version 2.16.0");
    backend_.obtain(dest(), utils::hide_url(url(pull_)));
    EXPECT_EQ(backend_.get_revision(dest()), pull_);
    EXPECT_NE(commands().find("fetch -q -- file://" + upstream_.string()), std::string::npos)
        << commands();
  }

  test::ScratchFolder other;
  const std::string dest2 = (other.path() / "co").string();
  test::LogCapture log("skarn.vcs.git");
  backend_.obtain(dest2, utils::hide_url(url("refs/pull/1/head")));
  EXPECT_EQ(backend_.get_revision(dest2), pull_);
  EXPECT_EQ(backend_.get_current_branch(dest2), std::nullopt);
  bool warned = false;
  for (const auto& r : log.records())
    warned |= r.msg == "Did not find branch or tag 'refs/pull/1/head', assuming revision or ref.";
  EXPECT_TRUE(warned);
}

TEST_F(GitRepos, UnknownNameFailsInTheCheckout) {
  EXPECT_THROW(backend_.obtain(dest(), utils::hide_url(url("no-such-branch"))),
               InstallationSubprocessError);
}

TEST_F(GitRepos, UpdateMovesAnExistingCheckoutToTheNewCommit) {
  backend_.obtain(dest(), utils::hide_url(url("main")));
  commit("a.txt", "three");
  const std::string third = head();
  backend_.obtain(dest(), utils::hide_url(url("main")));
  EXPECT_EQ(backend_.get_revision(dest()), third);
  EXPECT_NE(commands().find("fetch -q --tags"), std::string::npos);
  EXPECT_NE(commands().find("reset --hard -q " + third), std::string::npos);
}

TEST_F(GitRepos, OldClientsGetPlainCloneAndFetch) {
  EnvVar version("FAKE_GIT_VERSION", "git version 1.8.5");
  backend_.obtain(dest(), utils::hide_url(url()));
  commit("a.txt", "three");
  backend_.update(dest(), utils::hide_url(url().substr(4)), backend_.make_rev_options("main"));
  EXPECT_EQ(backend_.get_revision(dest()), head());
  const std::string log = commands();
  EXPECT_NE(log.find("clone -q"), std::string::npos) << log;
  EXPECT_EQ(log.find("--filter"), std::string::npos) << log;
  EXPECT_EQ(log.find("--tags"), std::string::npos) << log;
}

TEST_F(GitRepos, UnparsableVersionWarnsAndUsesThePlainClone) {
  EnvVar version("FAKE_GIT_VERSION", "something else");
  test::LogCapture log("skarn.vcs.git");
  EXPECT_EQ(backend_.get_git_version(), std::vector<int>{});
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ(log.records().back().msg, "Can't parse git version: something else");
}

TEST_F(GitRepos, SwitchTakesTheRevisionFromTheNewRepository) {
  // Another repository whose tag and default branch name other commits than
  // the old one's of the same names.
  const fs::path other = tmp_.path() / "other";
  fs::create_directories(other);
  git(other, {"init", "-q"});
  test::write_file(other / "o.txt", "other");
  git(other, {"add", "o.txt"});
  git(other, {"commit", "-q", "-m", "other"});
  git(other, {"tag", "v1.0"});
  const std::string other_tag = git(other, {"rev-parse", "HEAD"});
  test::write_file(other / "o.txt", "other tip");
  git(other, {"commit", "-q", "-am", "tip"});
  const std::string other_tip = git(other, {"rev-parse", "HEAD"});
  const std::string other_url = utils::path_to_url(other.string());

  struct Case {
    std::optional<std::string> rev;
    std::string want;
  };
  const Case cases[] = {{"v1.0", other_tag}, {"main", other_tip}, {std::nullopt, other_tip}};
  for (const auto& c : cases) {
    fs::remove_all(dest());
    backend_.obtain(dest(), utils::hide_url(url()));
    fs::remove(log_);
    backend_.switch_(dest(), utils::hide_url(other_url), backend_.make_rev_options(c.rev));
    EXPECT_EQ(backend_.get_revision(dest()), c.want) << c.rev.value_or("no revision");
    EXPECT_EQ(backend_.get_remote_url(dest()), other_url);
    EXPECT_NE(commands().find("fetch -q --tags --force"), std::string::npos) << commands();
  }
}

TEST_F(GitRepos, RemoteUrlPrefersOriginThenTheFirstRemote) {
  const fs::path repo = tmp_.path() / "local";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  EXPECT_THROW((void)backend_.get_remote_url(repo.string()), RemoteNotFoundError);
  git(repo, {"remote", "add", "upstream", "git@host:team/repo.git"});
  git(repo, {"remote", "add", "zzz", "https://host/zzz.git"});
  EXPECT_EQ(backend_.get_remote_url(repo.string()), "ssh://git@host/team/repo.git");
  git(repo, {"remote", "add", "origin", "https://host/origin.git"});
  EXPECT_EQ(backend_.get_remote_url(repo.string()), "https://host/origin.git");
  git(repo, {"remote", "set-url", "origin", "C:/repo"});
  EXPECT_THROW((void)backend_.get_remote_url(repo.string()), RemoteNotValidError);
}

TEST_F(GitRepos, RepositoryRootAndSubdirectory) {
  backend_.obtain(dest(), utils::hide_url(url()));
  const fs::path sub = fs::path(dest()) / "pkg" / "src";
  fs::create_directories(sub);
  test::write_file(fs::path(dest()) / "pkg" / "pyproject.toml", "");
  EXPECT_EQ(backend_.get_repository_root(sub.string()), utils::normalize_path(dest()));
  EXPECT_EQ(backend_.get_subdirectory(sub.string()), "pkg");
  EXPECT_EQ(backend_.get_repository_root(tmp_.str()), std::nullopt);
}

TEST_F(GitRepos, PasswordsNeverReachTheLog) {
  test::LogCapture log("skarn");
  utils::logging::getLogger("skarn").set_level(utils::logging::DEBUG);
  EXPECT_THROW(backend_.obtain(
                   dest(), utils::hide_url("git+https://user:hunter2@127.0.0.1:1/repo.git@main")),
               InstallationSubprocessError);
  utils::logging::getLogger("skarn").set_level(utils::logging::NOTSET);
  ASSERT_FALSE(log.records().empty());
  for (const auto& r : log.records()) EXPECT_EQ(r.msg.find("hunter2"), std::string::npos) << r.msg;
  // git itself was given the password.
  EXPECT_NE(commands().find("user:hunter2@"), std::string::npos);
}

TEST_F(GitRepos, SubmodulesAreCheckedOutWhenThereAreAny) {
  const fs::path lib = tmp_.path() / "lib";
  fs::create_directories(lib);
  git(lib, {"init", "-q"});
  test::write_file(lib / "lib.txt", "lib");
  git(lib, {"add", "lib.txt"});
  git(lib, {"commit", "-q", "-m", "lib"});
  git(upstream_, {"submodule", "add", "-q", lib.string(), "vendored"});
  git(upstream_, {"commit", "-q", "-m", "submodule"});
  fs::remove(log_);
  backend_.obtain(dest(), utils::hide_url(url()));
  EXPECT_TRUE(fs::exists(fs::path(dest()) / "vendored" / "lib.txt"));
  EXPECT_NE(commands().find("submodule update --init --recursive -q"), std::string::npos);
}

TEST_F(GitRepos, UrlsThatLookLikeOptionsStayUrls) {
  // An scp-like stub comes back without a scheme, so it may begin with "-".
  const std::string marker = (tmp_.path() / "ran").string();
  EXPECT_THROW(backend_.obtain(dest(), utils::hide_url("git+--upload-pack=touch " + marker + ":x")),
               InstallationSubprocessError);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(commands().find("clone --filter=blob:none -q -- --upload-pack="), std::string::npos)
      << commands();
}

TEST_F(GitRepos, MissingGitIsABadCommand) {
  EnvVar path("PATH", (tmp_.path() / "empty").c_str());
  EXPECT_THROW((void)backend_.get_git_version(), BadCommand);
  EXPECT_EQ(backend_.get_repository_root(tmp_.str()), std::nullopt);
}

TEST(GitRegistry, RegisteredForItsSchemes) {
  EXPECT_EQ(vcs().get_backend_for_scheme("git+file"), vcs().get_backend("git"));
  ASSERT_NE(vcs().get_backend("git"), nullptr);
  EXPECT_EQ(vcs().get_backend("git")->dirname(), ".git");
}

}  // namespace
}  // namespace skarn::vcs
