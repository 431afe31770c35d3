#include "skarn/vcs/bazaar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/urls.h"
#include "unit/skarn/vcs/tool_env.h"

namespace skarn::vcs {
namespace {

namespace fs = std::filesystem;

TEST(BzrUrlRevAndAuth, SshKeepsItsPrefixLaunchpadLosesIt) {
  struct Case {
    std::string_view url, want_url;
    std::optional<std::string> want_rev;
  };
  const Case cases[] = {
      {"bzr+ssh://user@host/repo@5", "bzr+ssh://user@host/repo", "5"},
      {"bzr+lp:project", "lp:project", std::nullopt},
      {"bzr+https://host/branch@3#egg=x", "https://host/branch", "3"},
      {"bzr+file:///srv/branch", "file:///srv/branch", std::nullopt},
  };
  Bazaar bzr;
  for (const auto& c : cases) {
    auto parsed = bzr.get_url_rev_and_auth(c.url);
    EXPECT_EQ(parsed.url, c.want_url) << c.url;
    EXPECT_EQ(parsed.rev, c.want_rev) << c.url;
  }
}

// One upstream branch with two revisions for the whole suite; each test
// works in its own folder.
class BzrRepos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new test::ToolEnv();
    upstream_ = env_->path() / "up";
    bzr(env_->path(), {"init", "-q", upstream_.string()});
    test::write_file(upstream_ / "a.txt", "one");
    bzr(upstream_, {"add", "-q"});
    bzr(upstream_, {"commit", "-q", "-m", "one"});
    bzr(upstream_, {"commit", "-q", "--unchanged", "-m", "two"});
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static std::string bzr(const fs::path& cwd, const std::vector<std::string>& args) {
    return env_->run(cwd, "bzr", args);
  }
  static std::string url(const std::string& rev = "") {
    std::string u = "bzr+" + utils::path_to_url(upstream_.string());
    return rev.empty() ? u : u + "@" + rev;
  }
  static std::string dest() {
    return (env_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name())
        .string();
  }

  static test::ToolEnv* env_;
  static fs::path upstream_;
  Bazaar backend_;
};

test::ToolEnv* BzrRepos::env_ = nullptr;
fs::path BzrRepos::upstream_;

TEST_F(BzrRepos, BranchAtARevisionThenPullOnEveryObtain) {
  backend_.obtain(dest(), utils::hide_url(url("1")));
  EXPECT_EQ(backend_.get_revision(dest()), "1");
  EXPECT_EQ(backend_.get_remote_url(dest()), utils::path_to_url(upstream_.string()));
  backend_.obtain(dest(), utils::hide_url(url()));
  EXPECT_EQ(backend_.get_revision(dest()), "2");
}

TEST_F(BzrRepos, BranchWithoutParentHasNoRemote) {
  EXPECT_THROW((void)backend_.get_remote_url(upstream_.string()), RemoteNotFoundError);
}

TEST_F(BzrRepos, SwitchMovesACheckoutToAnotherBranchAndItsRevision) {
  const fs::path other = env_->path() / "other";
  bzr(env_->path(), {"branch", "-q", upstream_.string(), other.string()});
  for (const auto& [rev, tree_revno] :
       {std::pair<std::optional<std::string>, std::string>{"1", "1"}, {std::nullopt, "2"}}) {
    fs::remove_all(dest());
    bzr(env_->path(), {"checkout", "-q", "--lightweight", upstream_.string(), dest()});
    backend_.switch_(dest(), utils::hide_url(utils::path_to_url(other.string())),
                     backend_.make_rev_options(rev));
    const std::string info = bzr(dest(), {"info"});
    EXPECT_NE(info.find("checkout of branch: "), std::string::npos) << info;
    EXPECT_NE(info.find("other"), std::string::npos) << info;
    EXPECT_EQ(bzr(dest(), {"revno", "--tree"}), tree_revno);
  }
}

TEST(BzrOutput, FirstBranchLineWinsAndAnEmptyRevnoIsAnError) {
  test::ToolEnv env;
  env.fake_program("bzr",
                   "if [ \"$1\" = info ]; then\n"
                   "  printf 'Checkout (format: 2a)\\n  checkout of branch: /srv/main\\n"
                   "  parent branch: bzr+ssh://host/parent\\n'\n"
                   "fi\n");
  Bazaar bzr;
  EXPECT_EQ(bzr.get_remote_url(env.str()), "file:///srv/main");
  EXPECT_THROW((void)bzr.get_revision(env.str()), InstallationError);

  env.fake_program("bzr",
                   "if [ \"$1\" = info ]; then\n"
                   "  printf 'Standalone tree\\n  parent branch: bzr+ssh://host/parent\\n'\n"
                   "  else printf 'ignored\\n  7\\n'; fi\n");
  EXPECT_EQ(bzr.get_remote_url(env.str()), "bzr+ssh://host/parent");
  EXPECT_EQ(bzr.get_revision(env.str()), "7");
}

}  // namespace
}  // namespace skarn::vcs
