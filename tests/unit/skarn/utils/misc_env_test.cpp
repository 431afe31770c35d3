#include "skarn/utils/misc_env.h"

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/compat.h"
#include "skarn/utils/logging.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn::utils {
namespace {

TEST(EggLink, NameReplacesRunsOfOtherCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"my_pkg", "my-pkg.egg-link"}, {"zope.interface", "zope.interface.egg-link"},
      {"a__-+b", "a-b.egg-link"},    {"_lead", "-lead.egg-link"},
      {"Caps99", "Caps99.egg-link"}, {"na\xc3\xafve", "na-ve.egg-link"},
  };
  for (auto [raw, want] : cases) EXPECT_EQ(egg_link_name(raw), want) << raw;
}

TEST(EggLink, FirstFolderHoldingTheFileWins) {
  test::ScratchFolder tmp;
  for (const char* d : {"a", "b", "c"}) std::filesystem::create_directory(tmp.path() / d);
  std::filesystem::create_directory(tmp.path() / "a" / "my-pkg.egg-link");  // not a file
  test::write_file(tmp.path() / "b" / "my-pkg.egg-link", "/src\n.");
  test::write_file(tmp.path() / "c" / "my-pkg.egg-link", "/src\n.");
  std::vector<std::string> folders = {(tmp.path() / "missing").string(),
                                      (tmp.path() / "a").string(), (tmp.path() / "b").string(),
                                      (tmp.path() / "c").string()};
  EXPECT_EQ(egg_link_path_in(folders, "my_pkg"), (tmp.path() / "b" / "my-pkg.egg-link").string());
  EXPECT_EQ(egg_link_path_in(folders, "other"), std::nullopt);
  EXPECT_EQ(egg_link_path_from_sys_path("surely-not-installed-anywhere"), std::nullopt);
}

TEST(EggLink, LocationOrderDependsOnTheEnvironment) {
  const std::optional<std::string> user = "/u", none;
  const struct {
    bool venv, no_global;
    std::optional<std::string> user_site;
    std::vector<std::string> want;
  } cases[] = {
      {false, false, user, {"/u", "/site"}}, {false, false, none, {"/site"}},
      {true, false, user, {"/site", "/u"}},  {true, true, user, {"/site"}},
      {true, false, none, {"/site"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(egg_link_locations(c.venv, c.no_global, "/site", c.user_site), c.want);
}

TEST(IsLocal, ComparesWholeComponentsOfThePrefix) {
  test::ScratchFolder tmp;
  std::filesystem::create_directory(tmp.path() / "env");
  const std::string env = std::filesystem::canonical(tmp.path() / "env").string();
  VirtualenvFacts venv{env, "/usr", std::nullopt, "/nowhere"};
  EXPECT_TRUE(is_local(env + "/lib/x", venv));
  EXPECT_TRUE(is_local(env, venv));
  EXPECT_FALSE(is_local(env + "2/x", venv));
  EXPECT_FALSE(is_local("/usr/lib/x", venv));
  // Outside a virtual environment every path is local.
  VirtualenvFacts plain{"/usr", "/usr", std::nullopt, "/nowhere"};
  EXPECT_TRUE(is_local("/anywhere/else", plain));
  EXPECT_TRUE(is_local("/anywhere/else"));
}

// A distribution that holds the given metadata files; absent text stands for
// a file that is listed but reads as nothing.
class FakeDist : public MetadataSource {
 public:
  bool dist_info = true;
  std::map<std::string, std::optional<std::string>, std::less<>> files;
  std::string where = "/site/demo-1.0.dist-info";

  std::string str() const override { return "demo 1.0"; }
  bool is_dist_info() const override { return dist_info; }
  bool has_metadata(std::string_view name) const override { return files.contains(name); }
  std::optional<std::string> get_metadata(std::string_view name) const override {
    return files.find(name)->second;
  }
  std::string location() const override { return where; }
};

TEST(GetMetadata, PrefersMetadataOfADistInfoThenPkgInfo) {
  FakeDist dist;
  dist.files = {{"METADATA", "Name: from-metadata\n"}, {"PKG-INFO", "Name: from-pkg-info\n"}};
  EXPECT_EQ(get_metadata(dist).get("Name"), "from-metadata");
  dist.dist_info = false;  // an egg-info distribution has no METADATA
  EXPECT_EQ(get_metadata(dist).get("Name"), "from-pkg-info");
  dist.dist_info = true;
  dist.files.erase("METADATA");
  EXPECT_EQ(get_metadata(dist).get("Name"), "from-pkg-info");
}

TEST(GetMetadata, NoFileWarnsAndGivesEmptyMetadata) {
  FakeDist dist;
  dist.where = "/nowhere/demo.egg-info";
  test::LogCapture capture("skarn.utils.misc_env");
  auto msg = get_metadata(dist);
  EXPECT_TRUE(msg.headers.empty());
  EXPECT_TRUE(msg.body.empty());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].levelno, logging::WARNING);
  EXPECT_EQ(capture.records()[0].msg, "No metadata found in /nowhere/demo.egg-info");
}

TEST(GetMetadata, AListedFileThatReadsAsNothingIsAnError) {
  const struct {
    bool dist_info;
    std::map<std::string, std::optional<std::string>, std::less<>> files;
    const char* message;
  } cases[] = {
      {true,
       {{"METADATA", std::nullopt}},
       "None METADATA metadata found for distribution: demo 1.0"},
      {false,
       {{"METADATA", "Name: x\n"}, {"PKG-INFO", std::nullopt}},
       "None PKG-INFO metadata found for distribution: demo 1.0"},
  };
  for (const auto& c : cases) {
    FakeDist dist;
    dist.dist_info = c.dist_info;
    dist.files = c.files;
    try {
      get_metadata(dist);
      ADD_FAILURE() << c.message;
    } catch (const NoneMetadataError& e) {
      EXPECT_EQ(e.str(), c.message);
    }
  }
}

TEST(Compat, PlatformFacts) {
  EXPECT_FALSE(WINDOWS);
  EXPECT_EQ(stdlib_pkgs.size(), 3u);
  for (auto name : {"python", "argparse", "wsgiref"})
    EXPECT_NE(std::find(stdlib_pkgs.begin(), stdlib_pkgs.end(), name), stdlib_pkgs.end());
  // Debian's interpreter ships its TLS module.
  EXPECT_TRUE(has_tls());
}

}  // namespace
}  // namespace skarn::utils

namespace skarn::utils {
namespace {

TEST(CheckRequiresPython, TestsTheJoinedVersionAgainstTheSpecifierSet) {
  const std::vector<int> v391 = {3, 9, 1};
  const struct {
    std::optional<std::string> spec;
    std::vector<int> version;
    bool want;
  } cases[] = {
      {">=3.6", v391, true},      {std::nullopt, v391, true}, {"<3", v391, false},
      {">=3.9.1,<4", v391, true}, {">3.9.1", v391, false},    {"==3.9.*", v391, true},
      {"~=3.10", {3, 11}, true},  {"", v391, true},           {"!=3.9.1", v391, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_requires_python(c.spec, c.version), c.want) << c.spec.value_or("<absent>");
  EXPECT_THROW(check_requires_python("=>3.6", v391), standards::InvalidSpecifier);
}

TEST(GetRequirement, SharesParsedResultsOfTheMostRecentlyUsed512Texts) {
  auto first = get_requirement("demo[extra]>=1.0; python_version >= '3'");
  EXPECT_EQ(first->name, "demo");
  EXPECT_EQ(get_requirement("demo[extra]>=1.0; python_version >= '3'"), first);
  for (int i = 0; i < 511; ++i) get_requirement(fmt::format("filler-{}", i));
  // Still among the newest 512, and using it makes it the newest again.
  EXPECT_EQ(get_requirement("demo[extra]>=1.0; python_version >= '3'"), first);
  for (int i = 0; i < 511; ++i) get_requirement(fmt::format("other-{}", i));
  EXPECT_EQ(get_requirement("demo[extra]>=1.0; python_version >= '3'"), first);
  for (int i = 0; i < 512; ++i) get_requirement(fmt::format("more-{}", i));
  auto again = get_requirement("demo[extra]>=1.0; python_version >= '3'");
  EXPECT_NE(again, first);
  EXPECT_EQ(*again, *first);
  EXPECT_THROW(get_requirement("demo >= >= 1"), standards::StandardsError);
}

TEST(MarkerEnvironment, TheRunningInterpreter) {
  const auto& facts = interpreter::facts();
  const auto& env = marker_environment();
  EXPECT_EQ(env.python_version, std::to_string(facts.version_info.major) + "." +
                                    std::to_string(facts.version_info.minor));
  EXPECT_TRUE(env.python_full_version.starts_with(env.python_version + "."));
  EXPECT_EQ(env.sys_platform, facts.platform);
  EXPECT_EQ(env.implementation_name, "cpython");
  EXPECT_EQ(env.extra, "");
}

TEST(DistributionProbes, SiteContainmentByWholeComponents) {
  test::ScratchFolder tmp;
  std::filesystem::create_directories(tmp.path() / "site");
  const std::string site = std::filesystem::canonical(tmp.path() / "site").string();
  EXPECT_TRUE(location_in_site(site, site));
  EXPECT_TRUE(location_in_site(site + "/pkg", site));
  // A shared text prefix is not containment.
  EXPECT_FALSE(location_in_site(site + "-other/pkg", site));
  EXPECT_FALSE(location_in_site(site, std::nullopt));
}

TEST(DistributionProbes, InstallerIsTheFirstNonBlankLine) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"\n  skarn \nother\n", "skarn"}, {"   \n\n", ""}, {std::nullopt, ""}};
  for (const auto& [content, want] : cases) {
    FakeDist dist;
    if (content) dist.files["INSTALLER"] = content;
    EXPECT_EQ(get_installer(dist), want);
  }
}

}  // namespace
}  // namespace skarn::utils
