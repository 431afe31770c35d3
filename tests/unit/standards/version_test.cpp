#include "standards/version.h"

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "standards/names.h"
#include "unit/standards/golden.h"

namespace skarn::standards {
namespace {

using testing::load_golden;

TEST(Version, MatchesOracleOnEveryGeneratedText) {
  auto table = load_golden("versions.json");
  // Catches a truncated table, which would otherwise pass with few texts compared.
  ASSERT_GT(table.size(), 4000u);
  for (const auto& e : table) {
    std::string text = e["text"];
    SCOPED_TRACE("version text: '" + text + "'");
    auto v = Version::try_parse(text);
    // Stops the test on a mismatch, because everything after it depends on both sides agreeing
    // that the text is valid.
    ASSERT_EQ(v.has_value(), e["valid"].get<bool>());
    if (!v) {
      try {
        Version{text};
        ADD_FAILURE() << "no error";
      } catch (const InvalidVersion& err) {
        EXPECT_EQ(err.what(), e["error"].get<std::string>());
      }
      continue;
    }
    EXPECT_EQ(v->str(), e["str"]);
    EXPECT_EQ(v->public_version(), e["public"]);
    EXPECT_EQ(v->base_version(), e["base_version"]);
    EXPECT_EQ(v->epoch(), e["epoch"].get<std::uint64_t>());
    auto release = v->release();
    EXPECT_EQ(std::vector<std::uint64_t>(release.begin(), release.end()),
              e["release"].get<std::vector<std::uint64_t>>());
    // A null here must match an absent part, not a zero: "1.post0" and "1" are different versions.
    // The same holds for post and dev below.
    if (e["pre"].is_null()) {
      EXPECT_FALSE(v->pre());
    } else {
      ASSERT_TRUE(v->pre());
      EXPECT_EQ(v->pre()->label, e["pre"][0].get<std::string>());
      EXPECT_EQ(v->pre()->number, e["pre"][1].get<std::uint64_t>());
    }
    EXPECT_EQ(v->post().has_value(), !e["post"].is_null());
    if (v->post()) {
      EXPECT_EQ(*v->post(), e["post"].get<std::uint64_t>());
    }
    EXPECT_EQ(v->dev().has_value(), !e["dev"].is_null());
    if (v->dev()) {
      EXPECT_EQ(*v->dev(), e["dev"].get<std::uint64_t>());
    }
    EXPECT_EQ(v->local(), testing::optional_string(e["local"]));
    EXPECT_EQ(v->is_prerelease(), e["is_prerelease"].get<bool>());
    EXPECT_EQ(v->is_postrelease(), e["is_postrelease"].get<bool>());
    EXPECT_EQ(v->is_devrelease(), e["is_devrelease"].get<bool>());
    EXPECT_EQ(v->major(), e["major"].get<std::uint64_t>());
    EXPECT_EQ(v->minor(), e["minor"].get<std::uint64_t>());
    EXPECT_EQ(v->micro(), e["micro"].get<std::uint64_t>());
    EXPECT_EQ(canonicalize_version(text), e["canonical"]);
    // The false argument keeps trailing zeros in the release, which the default form drops.
    EXPECT_EQ(canonicalize_version(text, false), e["canonical_keep_zeros"]);
  }
}

// Compares ranks rather than texts. Equal versions share a rank and std::sort may put them in
// either order, so comparing texts could fail on a correct result.
TEST(Version, SortsLikeOracle) {
  auto table = load_golden("version_order.json");
  std::vector<std::string> sorted = table["sorted"];
  std::vector<int> ranks = table["ranks"];
  std::map<std::string, int> rank_of;
  for (std::size_t i = 0; i < sorted.size(); ++i) rank_of[sorted[i]] = ranks[i];

  std::vector<std::string> shuffled = sorted;
  // A fixed seed, so that a failure can be repeated.
  std::mt19937 gen(7);
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  std::vector<Version> parsed;
  for (const auto& t : shuffled) parsed.emplace_back(t);
  // Sorts indices instead of the versions, so that parsed[i] still belongs to shuffled[i] when the
  // rank is looked up.
  std::vector<std::size_t> order(parsed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return parsed[a] < parsed[b]; });
  std::vector<int> got;
  for (std::size_t i : order) got.push_back(rank_of[shuffled[i]]);
  EXPECT_EQ(got, ranks);
}

TEST(Version, ComparesAndHashesPairsLikeOracle) {
  auto table = load_golden("version_order.json");
  for (const auto& p : table["pairs"]) {
    Version a(p[0].get<std::string>()), b(p[1].get<std::string>());
    // compare must return this exact number, not just one of the same sign, and its negative when
    // the sides are swapped.
    int want = p[2];
    EXPECT_EQ(a.compare(b), want) << p[0] << " vs " << p[1];
    EXPECT_EQ(b.compare(a), -want) << p[1] << " vs " << p[0];
    if (want == 0) {
      EXPECT_EQ(a.hash(), b.hash()) << p[0] << " vs " << p[1];
    }
  }
}

TEST(Version, OrdersTheSuffixesOfOneRelease) {
  // Dev releases come first, then pre-releases, the final release, local labels and post-releases.
  // In local labels a number sorts after letters, so "1.0+5" follows "1.0+abc.5". The epoch
  // outweighs the release, which puts "1!0.1" last.
  const char* ascending[] = {"1.0.dev0",       "1.0a1.dev0", "1.0a1",  "1.0a1.post1.dev0",
                             "1.0a1.post1",    "1.0b1",      "1.0rc1", "1.0",
                             "1.0+abc",        "1.0+abc.5",  "1.0+5",  "1.0+5.abc",
                             "1.0.post1.dev0", "1.0.post1",  "1.0.1",  "1!0.1"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(Version(ascending[i]), Version(ascending[i + 1])) << ascending[i];
  EXPECT_EQ(Version("1.0"), Version("1.0.0.0"));
  // Local labels ignore case and compare numeric parts by value, so "01" equals "1".
  EXPECT_EQ(Version("1.0+Ubuntu.01"), Version("1.0+ubuntu.1"));
}

// Parts too large for the packed comparison word must still order exactly.
TEST(Version, HugePartsOrderExactly) {
  // Each run climbs across a power of two: 2^8 in the epoch, 2^20 in the first release number,
  // 2^18 in the second. Neighbours therefore meet below the limit, across it and above it.
  const std::vector<std::vector<const char*>> runs = {
      {"254!9", "255!0", "255!1", "256!0", "256!0.1"},
      {"1048574.9", "1048575.0", "1048575.1", "1048576.0", "1048576.0.1", "18446744073709551615"},
      {"1.262143.7", "1.262144.0", "1.262144.0.1", "1.262145"},
  };
  for (const auto& ascending : runs)
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
      EXPECT_LT(Version(ascending[i]), Version(ascending[i + 1])) << ascending[i];
      // The swapped form matters where one side fits the packed word and the other does not: the
      // answer must not depend on which side that is.
      EXPECT_GT(Version(ascending[i + 1]), Version(ascending[i])) << ascending[i];
    }
  // Trailing zeros must stay without effect for large parts too.
  EXPECT_EQ(Version("1048576.0"), Version("1048576"));
  EXPECT_EQ(Version("300!5.0"), Version("300!5"));
  EXPECT_NE(Version("300!5.0"), Version("301!5"));
}

// Pre-release, post-release and dev numbers and epochs take any value that
// fits 64 bits, as release numbers do, and order exactly at the top of the range.
TEST(Version, SuffixNumbersAndEpochsUpToTheLargest64BitValue) {
  constexpr std::uint64_t MAX = UINT64_MAX;
  const std::string max = std::to_string(MAX);
  const Version all(max + "!1.post" + max + ".dev" + max);
  EXPECT_EQ(all.epoch(), MAX);
  EXPECT_EQ(all.post(), MAX);
  EXPECT_EQ(all.dev(), MAX);
  EXPECT_TRUE(all.is_postrelease());
  EXPECT_TRUE(all.is_devrelease());
  EXPECT_EQ(all.str(), max + "!1.post" + max + ".dev" + max);
  EXPECT_EQ(Version("1.post" + max).post(), MAX);
  EXPECT_FALSE(Version("1.post" + max).is_devrelease());
  EXPECT_EQ(Version("1.dev" + max).dev(), MAX);
  EXPECT_FALSE(Version("1.dev" + max).is_postrelease());
  for (const char* label : {"a", "b", "rc"}) {
    const Version pre("1" + std::string(label) + max);
    ASSERT_TRUE(pre.pre()) << label;
    EXPECT_EQ(pre.pre()->label, label);
    EXPECT_EQ(pre.pre()->number, MAX);
    EXPECT_TRUE(pre.is_prerelease());
    EXPECT_EQ(pre.str(), "1" + std::string(label) + max);
  }
  const std::string ascending[] = {"1.dev0",
                                   "1.dev" + max,
                                   "1a0",
                                   "1a2305843009213693951",
                                   "1a2305843009213693952",
                                   "1a" + max + ".dev0",
                                   "1a" + max,
                                   "1a" + max + ".post" + max,
                                   "1b0",
                                   "1rc" + max,
                                   "1",
                                   "1.post0.dev" + max,
                                   "1.post0",
                                   "1.post" + max + ".dev0",
                                   "1.post" + max,
                                   "1.0.1",
                                   "1!0",
                                   max + "!0",
                                   max + "!1.post" + max};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(Version(ascending[i]), Version(ascending[i + 1])) << ascending[i];
    EXPECT_NE(Version(ascending[i]).hash(), Version(ascending[i + 1]).hash()) << ascending[i];
  }
  // One past the largest value is no standard version.
  EXPECT_FALSE(Version::try_parse("1.post18446744073709551616"));
  EXPECT_FALSE(Version::try_parse("1.dev18446744073709551616"));
  EXPECT_FALSE(Version::try_parse("1rc18446744073709551616"));
}

TEST(Version, LongReleasesLeaveTheInlineStorage) {
  Version a("1.2.3.4.5.6"), b("1.2.3.4.5.7"), c("1.2.3.4");
  EXPECT_LT(a, b);
  // The shorter release is padded with zeros: 1.2.3.4.0.0 is less than 1.2.3.4.5.6.
  EXPECT_LT(c, a);
  EXPECT_EQ(Version("1.2.3.4.0.0"), c);
  EXPECT_EQ(a.str(), "1.2.3.4.5.6");
  // A copy must carry all six numbers, including those past the inline part.
  Version copy = a;
  EXPECT_EQ(copy.release().size(), 6u);
  EXPECT_EQ(copy, a);
}

// Texts that are no standard version: they sort before every standard one and
// among themselves by the legacy key.
TEST(LegacyVersion, SortsBeforeStandardAndByLegacyKey) {
  EXPECT_TRUE(parse("french toast").is_legacy());
  EXPECT_FALSE(parse("1.0").is_legacy());
  // Even the low "0.0.dev0" sorts above a legacy text that begins with a large number.
  EXPECT_LT(parse("2013x"), parse("0.0.dev0"));
  EXPECT_LT(parse("1.0-SNAPSHOT"), parse("0"));
  const std::pair<const char*, const char*> less[] = {
      {"1.0c", "1.0"},      // "c" before the implied final
      {"1.0dev", "1.0a"},   // "dev" reads as "@"
      {"1.0pre", "1.0-x"},  // "pre" reads as "c"; "-" as "final-"
      {"0.9.x", "1.0.x"},   // numbers padded
      {"1.0.x", "1.0.0.y"}, {"1.2.x", "1.10.x"},
  };
  for (auto [a, b] : less) {
    // Built directly, so a standard text such as "1.0" is compared by the legacy key as well.
    // parse would make it a standard version, which sorts after all legacy ones.
    EXPECT_LT(LegacyVersion(a), LegacyVersion(b)) << a << " < " << b;
    EXPECT_GT(LegacyVersion(b), LegacyVersion(a));
  }
  EXPECT_EQ(LegacyVersion("1.0.x"), LegacyVersion("1.0.0.x"));  // trailing zeros of a run dropped
  // "rc" reads as "c", and the dash before a pre-release word does not count.
  EXPECT_EQ(LegacyVersion("1.0-rc1.x"), LegacyVersion("1.0c1.x"));
  LegacyVersion lv("Weird_1");
  // Case is folded for comparison only; the text keeps its spelling, and the public and base forms
  // are that same text.
  EXPECT_EQ(lv.str(), "Weird_1");
  EXPECT_EQ(lv.public_version(), "Weird_1");
  EXPECT_EQ(lv.base_version(), "Weird_1");
  EXPECT_FALSE(lv.is_prerelease());
  // Below 0, the smallest epoch a standard version can have.
  EXPECT_EQ(lv.epoch(), -1);
}

TEST(AnyVersion, HashesAndComparesAcrossKinds) {
  EXPECT_EQ(parse("1.0").hash(), parse("1.0.0").hash());
  EXPECT_EQ(parse("x.1").hash(), parse("X.1").hash());
  EXPECT_EQ(parse("x.1"), parse("X.1"));
  EXPECT_NE(parse("1.0"), parse("x"));
  EXPECT_EQ(parse("1.0a1").str(), "1.0a1");
  EXPECT_TRUE(parse("1.0a1").is_prerelease());
  EXPECT_EQ(parse("nonsense").str(), "nonsense");
}

}  // namespace
}  // namespace skarn::standards
