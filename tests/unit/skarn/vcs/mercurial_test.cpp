#include "skarn/vcs/mercurial.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/ini.h"
#include "skarn/utils/urls.h"
#include "support/log_capture.h"
#include "unit/skarn/vcs/tool_env.h"

namespace skarn::vcs {
namespace {

namespace fs = std::filesystem;

// One upstream repository with two changesets for the whole suite, in a
// folder whose name holds a blank; each test checks out into its own folder.
class HgRepos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new test::ToolEnv();
    upstream_ = env_->path() / "up stream";
    fs::create_directories(upstream_);
    hg(upstream_, {"init"});
    for (const char* text : {"one", "two"}) {
      test::write_file(upstream_ / "a.txt", text);
      hg(upstream_, {"commit", "-q", "-A", "-m", text});
    }
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static std::string hg(const fs::path& cwd, const std::vector<std::string>& args) {
    return env_->run(cwd, "hg", args);
  }
  static std::string url(const std::string& rev = "") {
    std::string u = "hg+" + utils::path_to_url(upstream_.string());
    return rev.empty() ? u : u + "@" + rev;
  }
  static std::string dest() {
    return (env_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name())
        .string();
  }
  static fs::path hgrc() { return fs::path(dest()) / ".hg" / "hgrc"; }

  static test::ToolEnv* env_;
  static fs::path upstream_;
  Mercurial backend_;
};

test::ToolEnv* HgRepos::env_ = nullptr;
fs::path HgRepos::upstream_;

TEST_F(HgRepos, CloneAtARevisionThenUpdateOnEveryObtain) {
  backend_.obtain(dest(), utils::hide_url(url("0")));
  EXPECT_EQ(backend_.get_revision(dest()), "0");
  EXPECT_EQ(backend_.get_requirement_revision(dest()),
            hg(upstream_, {"log", "-r", "0", "--template={node}"}));
  // A local default path reads back as the file URL that was asked for.
  const std::string remote = backend_.get_remote_url(dest());
  EXPECT_TRUE(remote.starts_with("file:///")) << remote;
  EXPECT_TRUE(VersionControl::compare_urls(remote, url().substr(3))) << remote;
  // No revision: hg picks the tip.
  backend_.obtain(dest(), utils::hide_url(url()));
  EXPECT_EQ(backend_.get_revision(dest()), "1");
}

TEST_F(HgRepos, SwitchRewritesTheDefaultPathPullsAndUpdates) {
  backend_.obtain(dest(), utils::hide_url(url()));
  // The other repository has a revision that the checkout has never seen.
  const fs::path other = env_->path() / "other";
  hg(env_->path(), {"clone", "-q", upstream_.string(), other.string()});
  test::write_file(other / "o.txt", "other");
  hg(other, {"commit", "-q", "-A", "-m", "other"});
  backend_.switch_(dest(), utils::hide_url(utils::path_to_url(other.string())),
                   backend_.make_rev_options("2"));
  EXPECT_EQ(backend_.get_remote_url(dest()), utils::path_to_url(other.string()));
  EXPECT_EQ(backend_.get_revision(dest()), "2");
  EXPECT_EQ(test::read_text(fs::path(dest()) / "o.txt"), "other");
  const std::string written = test::read_text(hgrc());
  EXPECT_NE(written.find("[paths]\ndefault = " + utils::path_to_url(other.string()) + "\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find('#'), std::string::npos) << written;
  EXPECT_FALSE(fs::exists(hgrc().string() + ".skarn-tmp"));
}

// The configuration is written beside and renamed over; a link standing at
// that partial name is replaced, never written through.
TEST_F(HgRepos, SwitchNeverWritesThroughALinkAtThePartialName) {
  backend_.obtain(dest(), utils::hide_url(url()));
  const fs::path sentinel = env_->path() / "sentinel-hgrc";
  test::write_file(sentinel, "original");
  fs::create_symlink(sentinel, hgrc().string() + ".skarn-tmp");
  // The backend is handed the repository URL without its "hg+" prefix.
  backend_.switch_(dest(), utils::hide_url(url().substr(3)), backend_.make_rev_options("0"));
  EXPECT_EQ(test::read_text(sentinel), "original");
  EXPECT_FALSE(fs::exists(fs::symlink_status(hgrc().string() + ".skarn-tmp")));
  EXPECT_NE(test::read_text(hgrc()).find("[paths]\ndefault = "), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(hgrc()));
}

TEST_F(HgRepos, SwitchWithoutAPathsSectionOnlyWarns) {
  backend_.obtain(dest(), utils::hide_url(url()));
  test::write_file(hgrc(), "[ui]\nusername = x\n");
  test::LogCapture log("skarn.vcs.mercurial");
  backend_.switch_(dest(), utils::hide_url("https://user:hunter2@host/repo"),
                   backend_.make_rev_options("0"));
  EXPECT_EQ(test::read_text(hgrc()), "[ui]\nusername = x\n");
  EXPECT_EQ(backend_.get_revision(dest()), "1");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].msg,
            "Could not switch Mercurial repository to https://user:****@host/repo: "
            "No section: 'paths'");

  // A file that is no INI file is not mended behind the user's back.
  test::write_file(hgrc(), "no section line\n");
  EXPECT_THROW(
      backend_.switch_(dest(), utils::hide_url("https://host/repo"), backend_.make_rev_options()),
      utils::IniError);
}

TEST_F(HgRepos, RepositoryRootAndSubdirectory) {
  backend_.obtain(dest(), utils::hide_url(url()));
  const fs::path sub = fs::path(dest()) / "pkg" / "src";
  fs::create_directories(sub);
  test::write_file(fs::path(dest()) / "pkg" / "setup.py", "");
  EXPECT_EQ(backend_.get_repository_root(sub.string()), utils::normalize_path(dest()));
  EXPECT_EQ(backend_.get_subdirectory(sub.string()), "pkg");
  EXPECT_EQ(backend_.get_repository_root(env_->str()), std::nullopt);
  test::EnvVar path("PATH", (env_->path() / "none").c_str());
  EXPECT_EQ(backend_.get_repository_root(env_->str()), std::nullopt);
}

TEST(HgCommands, MissingCloneSourceFails) {
  test::ToolEnv env;
  Mercurial hg;
  EXPECT_THROW(hg.obtain((env.path() / "co").string(),
                         utils::hide_url("hg+" + utils::path_to_url(env.str() + "/none"))),
               InstallationSubprocessError);
}

}  // namespace
}  // namespace skarn::vcs
