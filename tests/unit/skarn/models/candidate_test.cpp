#include "skarn/models/candidate.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "skarn/models/selection_prefs.h"

namespace skarn::models {
namespace {

TEST(InstallationCandidate, ComparedByNameVersionAndLink) {
  Link link("https://h/a-1.0.tar.gz", "https://h/simple/a/");
  InstallationCandidate a("a", "1.0", link), same("a", "1.0.0", Link("https://h/a-1.0.tar.gz"));
  EXPECT_EQ(a, same);
  EXPECT_EQ(std::hash<InstallationCandidate>{}(a), std::hash<InstallationCandidate>{}(same));
  EXPECT_LT(InstallationCandidate("a", "1.0", link), InstallationCandidate("a", "2.0", link));
  EXPECT_LT(InstallationCandidate("a", "2.0", link), InstallationCandidate("b", "1.0", link));
  // A legacy version sorts before every standard one.
  EXPECT_LT(InstallationCandidate("a", "dev-snapshot", link),
            InstallationCandidate("a", "0.1", link));
  EXPECT_NE(a, InstallationCandidate("a", "1.0", Link("https://h/a-1.0.zip")));
  std::unordered_set<InstallationCandidate> set{a, same};
  EXPECT_EQ(set.size(), 1u);
}

TEST(InstallationCandidate, TextForms) {
  InstallationCandidate c("Foo", "1.0",
                          Link("https://u:p@h/foo-1.0.tar.gz", "https://h/simple/foo/"));
  EXPECT_EQ(c.str(),
            "'Foo' candidate (version 1.0 at https://u:****@h/foo-1.0.tar.gz (from "
            "https://h/simple/foo/))");
  EXPECT_EQ(InstallationCandidate("x", "1.0", Link("https://h/x")).repr(),
            "<InstallationCandidate('x', <Version('1.0')>, <Link https://h/x>)>");
}

TEST(SelectionPreferences, Defaults) {
  SelectionPreferences prefs(true);
  EXPECT_TRUE(prefs.allow_yanked);
  EXPECT_FALSE(prefs.allow_all_prereleases);
  EXPECT_EQ(prefs.format_control, nullptr);
  EXPECT_FALSE(prefs.prefer_binary);
  EXPECT_FALSE(prefs.ignore_requires_python);
  EXPECT_TRUE(SelectionPreferences(false, false, nullptr, false, true).ignore_requires_python);
}

}  // namespace
}  // namespace skarn::models
