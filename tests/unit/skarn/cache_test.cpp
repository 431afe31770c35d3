#include "skarn/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "skarn/utils/compatibility_tags.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "standards/tags.h"
#include "support/env_var.h"
#include "support/python_oracle.h"
#include "support/scratch_folder.h"
#include "unit/skarn/cli/fixtures.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;
using models::FormatControl;
using models::Link;

// A fresh folder per test, TMPDIR pointing into it.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "tmp"); }

  // The digest the interpreter's own json and hashlib give for the map.
  static std::string oracle_digest(const std::map<std::string, std::string>& key) {
    return test::run_python_oracle(
               "import hashlib, json, sys\n"
               "d = json.load(sys.stdin)\n"
               "t = json.dumps(d, sort_keys=True, separators=(',', ':'), ensure_ascii=True)\n"
               "print(json.dumps(hashlib.sha224(t.encode('ascii')).hexdigest()))\n",
               nlohmann::json(key))
        .get<std::string>();
  }

  // Creates empty files in a folder.
  static void touch(const fs::path& folder, std::initializer_list<std::string> names) {
    fs::create_directories(folder);
    for (const auto& name : names) std::ofstream(folder / name).put('x');
  }

  std::shared_ptr<const FormatControl> no_control = std::make_shared<FormatControl>();
  test::ScratchFolder scratch;
  fs::path root = fs::canonical(scratch.path());
  test::EnvVar tmpdir{"TMPDIR", (root / "tmp").c_str()};
};

TEST_F(CacheTest, KeyHoldsUrlHashSubdirectoryAndInterpreter) {
  SimpleWheelCache cache(root.string(), no_control);
  const auto& facts = utils::interpreter_tag_facts();
  const std::string name = standards::interpreter_short_name(facts.implementation_name);
  const std::string version = standards::interpreter_version(facts);
  EXPECT_EQ(name, "cp");
  EXPECT_EQ(version, "311");

  using Key = std::map<std::string, std::string>;
  struct Case {
    std::string url;
    Key expected;
  };
  const Case cases[] = {
      {"https://h/pkg-1.0.tar.gz",
       {{"url", "https://h/pkg-1.0.tar.gz"},
        {"interpreter_name", name},
        {"interpreter_version", version}}},
      {"https://h/pkg-1.0.tar.gz#sha256=abcd&subdirectory=sub/dir",
       {{"url", "https://h/pkg-1.0.tar.gz"},
        {"sha256", "abcd"},
        {"subdirectory", "sub/dir"},
        {"interpreter_name", name},
        {"interpreter_version", version}}},
      {"https://h/pkg-1.0.tar.gz#egg=pkg",
       {{"url", "https://h/pkg-1.0.tar.gz"},
        {"interpreter_name", name},
        {"interpreter_version", version}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache._get_cache_path_parts_key(Link(c.url)), c.expected) << c.url;
  }
}

TEST_F(CacheTest, DigestMatchesTheInterpretersJsonAndHashlib) {
  using Key = std::map<std::string, std::string>;
  const Key cases[] = {
      {{"url", "https://h/pkg-1.0.tar.gz"},
       {"interpreter_name", "cp"},
       {"interpreter_version", "311"}},
      // Escapes: quote, backslash, control characters, non-ASCII and a
      // character beyond the first plane; keys out of insertion order.
      {{"url", "https://h/\"q\"\\b\b\f\n\r\t\x01\x7f/caf\xc3\xa9/\xf0\x9f\x98\x80"},
       {"sha256", "00ff"},
       {"Zed", "~ "}},
      {},
  };
  for (const auto& key : cases) {
    const std::string digest = _hash_dict(key);
    EXPECT_EQ(digest.size(), 56u);
    EXPECT_EQ(digest, oracle_digest(key)) << nlohmann::json(key).dump();
  }
}

TEST_F(CacheTest, FolderLayoutSplitsTheDigest) {
  SimpleWheelCache cache(root.string(), no_control);
  const Link link("https://h/pkg-1.0.tar.gz");
  const std::string digest = _hash_dict(cache._get_cache_path_parts_key(link));
  EXPECT_EQ(digest, oracle_digest(cache._get_cache_path_parts_key(link)));
  const fs::path expected = root / "wheels" / digest.substr(0, 2) / digest.substr(2, 2) /
                            digest.substr(4, 2) / digest.substr(6);
  EXPECT_EQ(cache.get_path_for_link(link), expected.string());
  EXPECT_EQ(digest.substr(6).size(), 50u);
  EXPECT_FALSE(fs::exists(expected));  // computed, not created
}

TEST_F(CacheTest, FoldersDifferByHashAndSubdirectoryNotByEgg) {
  SimpleWheelCache cache(root.string(), no_control);
  const auto path = [&](const std::string& url) { return cache.get_path_for_link(Link(url)); };
  const std::string bare = path("https://h/p.tar.gz");
  EXPECT_EQ(path("https://h/p.tar.gz#egg=p"), bare);
  EXPECT_NE(path("https://h/p.tar.gz#sha256=aa"), bare);
  EXPECT_NE(path("https://h/p.tar.gz#subdirectory=a"), path("https://h/p.tar.gz#subdirectory=b"));
  EXPECT_EQ(path("https://h/p.tar.gz#sha256=aa"), path("https://h/p.tar.gz#sha256=aa"));
}

TEST_F(CacheTest, ConstructorRefusesRelativeRootAndUnknownFormats) {
  EXPECT_THROW(Cache("relative/dir", no_control, {"binary"}), std::invalid_argument);
  EXPECT_THROW(Cache(root.string(), no_control, {"wheel"}), std::invalid_argument);
  Cache off("", no_control, {"binary", "source"});
  EXPECT_FALSE(off.cache_dir().has_value());
  // The base serves no lookups.
  EXPECT_THROW((void)off.get_path_for_link(Link("https://h/p.tar.gz")), std::logic_error);
  EXPECT_THROW((void)off.get(Link("https://h/p.tar.gz"), "p", {}), std::logic_error);
}

// CPython 3.9 on Linux x86-64, most preferred first.
std::vector<standards::Tag> cp39_linux() {
  const std::vector<std::string> platforms = {"manylinux2014_x86_64", "linux_x86_64"};
  auto tags = standards::cpython_tags({3, 9}, std::vector<std::string>{"cp39"}, platforms, {});
  auto rest = standards::compatible_tags({3, 9}, std::string("cp39"), platforms);
  tags.insert(tags.end(), rest.begin(), rest.end());
  return tags;
}

TEST_F(CacheTest, GetPicksTheBestSupportedWheelAndSkipsTheRestSilently) {
  SimpleWheelCache cache(root.string(), no_control);
  const Link link("https://h/pkg-1.0.tar.gz");
  const fs::path folder = cache.get_path_for_link(link);
  touch(folder, {"pkg-1.0-py3-none-any.whl", "pkg-1.0-cp39-cp39-manylinux2014_x86_64.whl",
                 "pkg-1.0-cp27-cp27m-win32.whl", "not-a-wheel.txt", "pkg.whl"});
  test_support::LogCapture log("skarn.cache", utils::logging::DEBUG);
  const Link got = cache.get(link, "Pkg", cp39_linux());
  EXPECT_EQ(got.url(),
            utils::path_to_url((folder / "pkg-1.0-cp39-cp39-manylinux2014_x86_64.whl").string()));
  EXPECT_TRUE(log.records().empty());

  // Only unsupported tags left: the given link.
  fs::remove(folder / "pkg-1.0-py3-none-any.whl");
  fs::remove(folder / "pkg-1.0-cp39-cp39-manylinux2014_x86_64.whl");
  EXPECT_EQ(cache.get(link, "pkg", cp39_linux()).url(), link.url());
}

TEST_F(CacheTest, EquallyRankedWheelsAreChosenByFileName) {
  SimpleWheelCache cache(root.string(), no_control);
  const Link link("https://h/pkg-1.0.tar.gz");
  const fs::path folder = cache.get_path_for_link(link);
  touch(folder,
        {"pkg-1.0-2-py3-none-any.whl", "pkg-1.0-1-py3-none-any.whl", "pkg-1.0-3-py3-none-any.whl"});
  EXPECT_EQ(cache.get(link, "pkg", cp39_linux()).url(),
            utils::path_to_url((folder / "pkg-1.0-1-py3-none-any.whl").string()));
}

TEST_F(CacheTest, WheelOfAnotherProjectIsIgnoredWithADebugLine) {
  SimpleWheelCache cache(root.string(), no_control);
  const Link link("https://h/pkg-1.0.tar.gz");
  const fs::path folder = cache.get_path_for_link(link);
  touch(folder, {"other-1.0-py3-none-any.whl"});
  test_support::LogCapture log("skarn.cache", utils::logging::DEBUG);
  EXPECT_EQ(cache.get(link, "Pkg", cp39_linux()).url(), link.url());
  EXPECT_EQ(log.at(utils::logging::DEBUG),
            (std::vector<std::string>{
                "Ignoring cached wheel other-1.0-py3-none-any.whl for https://h/pkg-1.0.tar.gz "
                "as it does not match the expected distribution name Pkg."}));
}

TEST_F(CacheTest, NoCandidatesWithoutNameRootFolderOrBinaries) {
  const Link link("https://h/pkg-1.0.tar.gz");
  SimpleWheelCache cache(root.string(), no_control);
  // A folder that does not exist.
  EXPECT_EQ(cache.get(link, "pkg", cp39_linux()).url(), link.url());
  touch(cache.get_path_for_link(link), {"pkg-1.0-py3-none-any.whl"});
  EXPECT_EQ(cache.get(link, std::nullopt, cp39_linux()).url(), link.url());
  EXPECT_EQ(cache.get(link, "", cp39_linux()).url(), link.url());
  EXPECT_TRUE(cache._get_candidates(link, "").empty());

  auto no_binary = std::make_shared<FormatControl>();
  no_binary->no_binary = {"pkg"};
  SimpleWheelCache refused(root.string(), no_binary);
  EXPECT_EQ(refused.get(link, "PKG", cp39_linux()).url(), link.url());
  // Another project is not affected.
  auto all_but = std::make_shared<FormatControl>();
  all_but->no_binary = {":all:"};
  all_but->only_binary = {"pkg"};
  SimpleWheelCache allowed(root.string(), all_but);
  EXPECT_NE(allowed.get(link, "pkg", cp39_linux()).url(), link.url());

  SimpleWheelCache off(std::nullopt, no_control);
  EXPECT_EQ(off.get(link, "pkg", cp39_linux()).url(), link.url());
}

// Every wheel cache needs the command's temporary-folder scopes.
class WheelCacheTest : public CacheTest {
 protected:
  utils::TempDirRegistryScope registry = utils::tempdir_registry();
  utils::GlobalTempDirManager manager = utils::global_tempdir_manager();
};

TEST_F(WheelCacheTest, EphemeralCacheLivesInAManagedTemporaryFolder) {
  std::string ephem_root;
  {
    auto inner_registry = utils::tempdir_registry();
    auto inner = utils::global_tempdir_manager();
    EphemWheelCache cache(no_control);
    ASSERT_TRUE(cache.cache_dir());
    ephem_root = *cache.cache_dir();
    EXPECT_EQ(fs::path(ephem_root).parent_path(), root / "tmp");
    EXPECT_EQ(fs::path(ephem_root).filename().string().rfind("skarn-ephem-wheel-cache-", 0), 0u);
    EXPECT_TRUE(fs::is_directory(ephem_root));
  }
  EXPECT_FALSE(fs::exists(ephem_root));  // gone with the command
}

TEST_F(WheelCacheTest, PersistentWheelWinsOverABetterEphemeralOne) {
  const fs::path persistent_root = root / "cache";
  WheelCache cache(persistent_root.string(), no_control);
  const Link link("https://h/pkg-1.0.tar.gz#sha256=ab");
  const fs::path persistent = cache.get_path_for_link(link);
  const fs::path ephemeral = cache.get_ephem_path_for_link(link);
  EXPECT_EQ(persistent.string().rfind((persistent_root / "wheels").string(), 0), 0u);
  EXPECT_EQ(ephemeral.string().rfind(*cache.ephemeral().cache_dir() + "/wheels/", 0), 0u);
  // Same layout below each root.
  EXPECT_EQ(persistent.lexically_relative(persistent_root),
            ephemeral.lexically_relative(*cache.ephemeral().cache_dir()));

  EXPECT_FALSE(cache.get_cache_entry(link, "pkg", cp39_linux()));
  EXPECT_EQ(cache.get(link, "pkg", cp39_linux()).url(), link.url());

  // A wheel built earlier in the same run is found by the next lookup.
  touch(ephemeral, {"pkg-1.0-cp39-cp39-manylinux2014_x86_64.whl"});
  auto entry = cache.get_cache_entry(link, "pkg", cp39_linux());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->persistent);
  EXPECT_EQ(
      entry->link.url(),
      utils::path_to_url((ephemeral / "pkg-1.0-cp39-cp39-manylinux2014_x86_64.whl").string()));

  touch(persistent, {"pkg-1.0-py3-none-any.whl"});
  entry = cache.get_cache_entry(link, "pkg", cp39_linux());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->persistent);
  EXPECT_EQ(entry->link.url(),
            utils::path_to_url((persistent / "pkg-1.0-py3-none-any.whl").string()));
  EXPECT_EQ(cache.get(link, "pkg", cp39_linux()).url(), entry->link.url());
}

TEST_F(WheelCacheTest, CachingOffStillServesTheEphemeralCache) {
  WheelCache cache(std::nullopt, no_control);
  EXPECT_FALSE(cache.persistent().cache_dir());
  const Link link("https://h/pkg-1.0.tar.gz");
  touch(cache.get_ephem_path_for_link(link), {"pkg-1.0-py3-none-any.whl"});
  auto entry = cache.get_cache_entry(link, "pkg", cp39_linux());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->persistent);
}

TEST_F(WheelCacheTest, NoBinaryProjectGetsNoEntry) {
  auto control = std::make_shared<FormatControl>();
  control->no_binary = {"pkg"};
  WheelCache cache((root / "cache").string(), control);
  const Link link("https://h/pkg-1.0.tar.gz");
  touch(cache.get_path_for_link(link), {"pkg-1.0-py3-none-any.whl"});
  touch(cache.get_ephem_path_for_link(link), {"pkg-1.0-py3-none-any.whl"});
  EXPECT_FALSE(cache.get_cache_entry(link, "pkg", cp39_linux()));
  EXPECT_EQ(cache.get(link, "pkg", cp39_linux()).url(), link.url());
}

}  // namespace
}  // namespace skarn
