/*
 * Tests the tracker that marks a link as being built by keeping one file for it in a folder. The
 * file's name comes from the URL alone, so trackers that share a folder, such as a parent run and
 * its child, collide on the same link. An entry goes by remove(), when the object returned by
 * track() is destroyed, or with the tracker itself. get_requirement_tracker() joins the folder
 * named in SKARN_REQ_TRACKER, or creates one and publishes it there for the length of the scope.
 */
#include "skarn/req/req_tracker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>

#include <gtest/gtest.h>

#include "skarn/req/constructors.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "support/env_var.h"
#include "support/scratch_folder.h"

namespace skarn::req {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::ScratchFolder;

using test::read_file;

// The SHA-224 of "http://127.0.0.1/demo-1.0.tar.gz".
constexpr const char* DEMO_ENTRY = "b02e5f687d069b6f38a51f60336ab1d2418998ea8c9c32eb0763f355";

TEST(RequirementTracker, EntryIsNamedByTheUrlWithoutFragmentAndHoldsTheRequirement) {
  ScratchFolder root;
  RequirementTracker tracker(root.str());
  // The fragment "#egg=demo" is not hashed: DEMO_ENTRY is the digest of the URL up to the "#", so
  // the lookup below fails if the fragment gets into the name.
  auto req = install_req_from_line("demo @ http://127.0.0.1/demo-1.0.tar.gz#egg=demo");
  tracker.add(*req);
  fs::path entry = root.path() / DEMO_ENTRY;
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(read_file(entry), req->str());
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  tracker.remove(*req);
  EXPECT_FALSE(fs::exists(entry));
}

TEST(RequirementTracker, SameLinkTwiceIsAlreadyBeingBuilt) {
  ScratchFolder root;
  RequirementTracker parent(root.str());
  RequirementTracker child(root.str());  // a child run sharing the folder
  auto first = install_req_from_line("demo @ http://127.0.0.1/demo-1.0.tar.gz");
  auto second = install_req_from_line("http://127.0.0.1/demo-1.0.tar.gz#sha256=00");
  // The result must stay in a named variable. A temporary would be destroyed at the end of the
  // statement and take the entry with it, and child.add() would have nothing to collide with.
  auto held = parent.track(*first);
  try {
    child.add(*second);
    FAIL() << "no error";
  } catch (const LookupError& e) {
    EXPECT_EQ(e.str(),
              "http://127.0.0.1/demo-1.0.tar.gz#sha256=00 is already being built: " + first->str());
  }
  // Not one of the installer's error kinds: the command reports it as unexpected.
  static_assert(!std::is_base_of_v<SkarnError, LookupError>);
}

TEST(RequirementTracker, EntryGoesWhenTheBuildFails) {
  ScratchFolder root;
  RequirementTracker tracker(root.str());
  auto req = install_req_from_line("demo @ http://127.0.0.1/demo-1.0.tar.gz");
  try {
    auto held = tracker.track(*req);
    // Unwinding destroys held before the handler runs, so the entry is already gone when the
    // folder is checked.
    throw InstallationError("build failed");
  } catch (const InstallationError&) {
  }
  EXPECT_TRUE(fs::is_empty(root.path()));
  // So the same link can be tried again.
  { auto again = tracker.track(*req); }
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(RequirementTracker, CleanupRemovesWhatIsStillHeld) {
  ScratchFolder root;
  auto a = install_req_from_line("a @ http://127.0.0.1/a-1.0.tar.gz");
  auto b = install_req_from_line("b @ http://127.0.0.1/b-1.0.tar.gz");
  {
    RequirementTracker tracker(root.str());
    tracker.add(*a);
    tracker.add(*b);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
  }
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(RequirementTracker, NeverWritesThroughAPlantedLink) {
  ScratchFolder root;
  ScratchFolder elsewhere;
  fs::path victim = elsewhere.path() / "victim";
  test::write_file(victim, "keep");
  fs::create_symlink(victim, root.path() / DEMO_ENTRY);
  RequirementTracker tracker(root.str());
  auto req = install_req_from_line("demo @ http://127.0.0.1/demo-1.0.tar.gz");
  // DEMO_ENTRY already exists as a link to victim, so creating the entry has to fail; opening it
  // through the link would overwrite "keep".
  EXPECT_ANY_THROW(tracker.add(*req));
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(RequirementTrackerScope, AnnouncesItsFolderAndPutsTheVariableBack) {
  ScratchFolder tmp;
  EnvVar tmpdir("TMPDIR", tmp.str().c_str());
  for (const char* before : {static_cast<const char*>(nullptr), ""}) {
    EnvVar old("SKARN_REQ_TRACKER", before);
    std::string folder;
    {
      auto scope = get_requirement_tracker();
      const char* now = std::getenv("SKARN_REQ_TRACKER");
      ASSERT_NE(now, nullptr);
      // Copied into a string because the end of the scope changes the environment, after which the
      // pointer from getenv() may no longer be valid.
      folder = now;
      EXPECT_EQ(scope->tracker().root(), folder);
      EXPECT_TRUE(fs::is_directory(folder));
      EXPECT_TRUE(fs::path(folder).filename().string().starts_with("skarn-req-tracker-"));
    }
    EXPECT_FALSE(fs::exists(folder));
    const char* after = std::getenv("SKARN_REQ_TRACKER");
    if (before)
      EXPECT_STREQ(after, before);
    else
      EXPECT_EQ(after, nullptr);
  }
}

TEST(RequirementTrackerScope, ChildRunSharesTheParentsFolderAndLeavesIt) {
  ScratchFolder shared;
  EnvVar var("SKARN_REQ_TRACKER", shared.str().c_str());
  auto req = install_req_from_line("demo @ http://127.0.0.1/demo-1.0.tar.gz");
  {
    auto scope = get_requirement_tracker();
    EXPECT_EQ(scope->tracker().root(), shared.str());
    scope->tracker().add(*req);
    EXPECT_TRUE(fs::exists(shared.path() / DEMO_ENTRY));
  }
  // The scope took its folder from the variable, so it drops its own entry but leaves the folder
  // and the variable to the run that set them.
  EXPECT_TRUE(fs::is_directory(shared.path()));
  EXPECT_TRUE(fs::is_empty(shared.path()));
  EXPECT_STREQ(std::getenv("SKARN_REQ_TRACKER"), shared.str().c_str());
}

}  // namespace
}  // namespace skarn::req
