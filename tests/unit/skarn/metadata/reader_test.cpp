#include "skarn/metadata/reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_folder.h"

namespace skarn::metadata::reader {
namespace {

TEST(ReaderEntryPoint, ParsesAndRendersTheTextForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"tool = pkg.cli:main [color]", "tool = pkg.cli:main [color]"},
      {"tool=pkg.cli:main", "tool = pkg.cli:main"},
      {"mod = pkg", "mod = pkg"},
      {"x = a.b : c.d  [Color_Me, tls]", "x = a.b:c.d [color_me,tls]"},
      // The name is the shortest text after which the rest still reads as a target.
      {"a=b=c:d", "a=b = c:d"},
  };
  for (auto [line, want] : cases) EXPECT_EQ(ReaderEntryPoint::parse(line).str(), want) << line;
  for (const char* bad : {"no equals", "= pkg:main", "x = pkg:main extra", "x = a-b"})
    EXPECT_THROW(ReaderEntryPoint::parse(bad), ValueError) << bad;
  // Read for an entry map, a named line keeps a target that does not read.
  EXPECT_EQ(ReaderEntryPoint::parse_keeping_target("evil = evil:'x' ").str(), "evil = evil:'x'");
  EXPECT_EQ(ReaderEntryPoint::parse_keeping_target("x=pkg:main").str(), "x = pkg:main");
  for (const char* bad : {"no equals", "= pkg:main"})
    EXPECT_THROW(ReaderEntryPoint::parse_keeping_target(bad), ValueError) << bad;
}

TEST(SplitSections, HeadingsAndLooseLines) {
  auto sections = split_sections("a\n# note\n[one]\nb\n  [ two ]  \n\n[three]\nc\n");
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].first, std::nullopt);
  EXPECT_EQ(sections[0].second, std::vector<std::string>{"a"});
  EXPECT_EQ(sections[1].first, "one");
  EXPECT_EQ(sections[2].first, "two");
  EXPECT_TRUE(sections[2].second.empty());
  EXPECT_EQ(sections[3].second, std::vector<std::string>{"c"});
  EXPECT_THROW(split_sections("[open\n"), ValueError);
  auto bare = split_sections("[]\n[x]\ny\n");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].first, "x");
  ASSERT_EQ(split_sections("").size(), 1u);
}

TEST(SafeVersion, StandardFormElseSafeText) {
  const std::pair<const char*, const char*> cases[] = {{"1.0_post1", "1.0.post1"},
                                                       {"1.0", "1.0"},
                                                       {"2004d", "2004d"},
                                                       {"1.0 beta", "1.0.beta"},
                                                       {"1.0+a!b", "1.0-a-b"}};
  for (auto [in, want] : cases) EXPECT_EQ(safe_version(in), want) << in;
}

TEST(Distribution, NamesFromMetadataFolders) {
  const struct {
    const char* basename;
    const char* project;
    const char* key;
    const char* canonical;
  } cases[] = {
      {"Foo_Bar-1.0.dist-info", "Foo-Bar", "foo-bar", "foo-bar"},
      {"zope.interface-5.0.egg-info", "zope.interface", "zope.interface", "zope-interface"},
      {"-bad.dist-info", "Unknown", "unknown", "unknown"},
      {"~ip-1.0.dist-info", "-ip", "-ip", "-ip"},
  };
  for (const auto& c : cases) {
    auto dist = Distribution::from_location("/site", c.basename,
                                            std::make_shared<PathMetadata>("/nowhere"));
    EXPECT_EQ(dist->project_name(), c.project) << c.basename;
    EXPECT_EQ(dist->key(), c.key) << c.basename;
    EXPECT_EQ(dist->canonical_name(), c.canonical) << c.basename;
  }
  auto no_version = Distribution::from_location("/site", "nover.dist-info",
                                                std::make_shared<PathMetadata>("/nowhere"));
  EXPECT_THROW((void)no_version->version(), ValueError);
  EXPECT_EQ(no_version->str(), "nover [unknown version]");
}

TEST(Distribution, DevelopmentEggInfoKeepsItsVersionWhenItsFolderGoes) {
  // A checkout's "demo.egg-info", wiped by an editable reinstall while the
  // run still holds the installed distribution.
  test::ScratchFolder tmp;
  const auto egg_info = tmp.path() / "demo.egg-info";
  std::filesystem::create_directories(egg_info);
  test::write_file(egg_info / "PKG-INFO", "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n");
  auto dist = Distribution::from_location(tmp.str(), "demo.egg-info",
                                          std::make_shared<PathMetadata>(egg_info.string()));
  std::filesystem::remove_all(egg_info);
  EXPECT_EQ(dist->version(), "1.0");
}

}  // namespace
}  // namespace skarn::metadata::reader
