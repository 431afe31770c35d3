/*
 * Checks how Hashes stores, compares, intersects and verifies allowed digests, and how Digest
 * computes them. The check helper passes data in two chunks; a match returns quietly and a failure
 * throws. A pipe and a large file cover the other two inputs, a descriptor and a path.
 * MissingHashes takes part as the variant that rejects the data and reports the digest it
 * computed.
 */
#include "skarn/utils/hashes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <unordered_set>

#include "skarn/utils/exceptions.h"

namespace skarn::utils {
namespace {

// Digests of "hello".
constexpr std::string_view HELLO_SHA256 =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr std::string_view HELLO_SHA512 =
    "9b71d224bd62f3785d96d46ad3ea3d73319bfbc2890caadae2dff72519673ca72323c3d99ba5c11d7c7acc6e14b8c5"
    "d"
    "a0c4663475c2e5c3adef46f73bcdec043";
constexpr std::string_view HELLO_MD5 = "5d41402abc4b2a76b9719d911017c592";
// 64 characters is the length of a SHA-256 hex digest. C also appears under sha512, where real
// digests have 128, so these tests rely on lengths not being checked.
const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

void check(const Hashes& h, std::string_view data) {
  // hello goes in as he and llo, so a digest that dropped an earlier chunk would fail. data needs
  // at least two bytes, because substr(2) throws on fewer.
  const std::string_view chunks[] = {data.substr(0, 2), data.substr(2)};
  h.check_against_chunks(chunks);
}

TEST(Hashes, SortedDigestsInsertionOrderAndTruth) {
  // Algorithms keep the order given, while the digests under each one are sorted.
  const Hashes h({{"sha512", {"z2", "z1"}}, {"sha256", {B, A}}});
  ASSERT_EQ(h.allowed().size(), 2u);
  EXPECT_EQ(h.allowed()[0].first, "sha512");
  EXPECT_EQ(h.allowed()[0].second, (std::vector<std::string>{"z1", "z2"}));
  EXPECT_EQ(h.allowed()[1].second, (std::vector<std::string>{A, B}));
  EXPECT_EQ(h.digest_count(), 4u);
  EXPECT_TRUE(h.is_hash_allowed("sha256", B));
  EXPECT_FALSE(h.is_hash_allowed("sha256", C));
  EXPECT_FALSE(h.is_hash_allowed("sha384", A));
  EXPECT_FALSE(Hashes());
  // An algorithm with no digests still counts as a demand, so this set is true, unlike one without
  // algorithms.
  EXPECT_TRUE(Hashes(Hashes::Allowed{{"sha256", {}}}));
  EXPECT_TRUE(MissingHashes());
}

TEST(Hashes, EqualityAndHashIgnoreOrder) {
  const Hashes a({{"sha256", {A, B}}, {"sha512", {C}}});
  const Hashes b({{"sha512", {C}}, {"sha256", {B, A}}});
  EXPECT_EQ(a, b);
  // Equal sets must hash alike whatever order they were built in, or the unordered_set below could
  // keep both.
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a, Hashes({{"sha256", {A, B}}}));
  EXPECT_NE(a, Hashes({{"sha256", {A}}, {"sha512", {C}}}));
  std::unordered_set<Hashes> set{a, b};
  EXPECT_EQ(set.size(), 1u);
}

TEST(Hashes, Intersection) {
  const Hashes empty;
  const Hashes h({{"sha256", {A, B}}, {"sha512", {C}}});
  struct Case {
    Hashes left, right, want;
    bool truth;
  };
  // An empty side leaves the other unchanged. A shared algorithm without a common digest keeps its
  // name with an empty list, so the set stays true and rejects data; without a shared algorithm
  // the result is empty and false. In the last case {A, B} and {B, C} leave B.
  const Case cases[] = {
      {empty, h, h, true},
      {h, empty, h, true},
      {Hashes({{"sha256", {A}}}), Hashes({{"sha256", {B}}}),
       Hashes(Hashes::Allowed{{"sha256", {}}}), true},
      {Hashes({{"sha256", {A}}}), Hashes({{"sha512", {C}}}), empty, false},
      {h, Hashes({{"sha512", {C}}, {"sha256", {B, C}}}), Hashes({{"sha512", {C}}, {"sha256", {B}}}),
       true},
  };
  for (const auto& c : cases) {
    const Hashes got = c.left & c.right;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(static_cast<bool>(got), c.truth);
  }
  // The right side's order of algorithms is kept.
  const Hashes ordered = h & Hashes({{"sha512", {C}}, {"sha256", {A}}});
  EXPECT_EQ(ordered.allowed()[0].first, "sha512");
  // Nothing passes an algorithm left without digests.
  EXPECT_THROW(check(Hashes({{"sha256", {A}}}) & Hashes({{"sha256", {B}}}), "hello"), HashMismatch);
  // A missing-hash set stays one through an intersection with the empty set.
  EXPECT_THROW(check(MissingHashes() & empty, "hello"), HashMissing);
}

TEST(Hashes, ChecksPassOnAnyMatch) {
  // No assertion is needed, since check throws when nothing matches and that fails the test. One
  // match under one algorithm is enough: the second call has a wrong sha256 but a right sha512.
  check(Hashes({{"sha256", {A, std::string(HELLO_SHA256)}}}), "hello");
  check(Hashes({{"sha256", {A}}, {"sha512", {std::string(HELLO_SHA512)}}}), "hello");
  check(Hashes({{"md5", {std::string(HELLO_MD5)}}}), "hello");
}

TEST(Hashes, MismatchListsAllowedSortedAndGot) {
  try {
    check(Hashes({{"sha256", {B, A}}}), "hello");
    FAIL();
  } catch (const HashMismatch& e) {
    ASSERT_EQ(e.allowed.size(), 1u);
    EXPECT_EQ(e.allowed[0].second, (std::vector<std::string>{A, B}));
    EXPECT_EQ(e.gots, (HashMismatch::Gots{{"sha256", std::string(HELLO_SHA256)}}));
  }
}

TEST(Hashes, MissingHashesReportsTheSha256) {
  try {
    check(MissingHashes(), "hello");
    FAIL();
  } catch (const HashMissing& e) {
    EXPECT_EQ(e.gotten_hash, HELLO_SHA256);
  }
}

TEST(Hashes, UnknownAlgorithmFailsBeforeReading) {
  // Bytes read from a pipe are gone, so finding all five still there proves that the algorithm
  // names were checked before reading.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  const Hashes h({{"sha256", {A}}, {"nosuchhash", {B}}});
  try {
    h.check_against_file(fds[0]);
    FAIL();
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(), "Unknown hash name: nosuchhash");
  }
  char buf[8];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);  // nothing was consumed
  ::close(fds[0]);
  ::close(fds[1]);
  // shake_128 has no fixed digest length, and hexdigest() is called without one here.
  EXPECT_THROW(Digest("shake_128"), InstallationError);
}

TEST(Hashes, InterpreterAlgorithmNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sha1", "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
      {"sha224", "ea09ae9cc6768c50fcee903ed054556e5bfc8347907f12598aa24193"},
      {"sha3_256", "3338be694f50c5f338814986cdf0686453a888b84f424d792af4b9202398f392"},
      {"blake2s", "19213bacc58dee6dbde3ceb9a47cbb330b3d86f8cca8997eb00be456f140ca25"},
  };
  for (auto [name, want] : cases) {
    Digest d(name);
    d.update("hel");
    d.update("lo");
    EXPECT_EQ(d.hexdigest(), want) << name;
  }
}

TEST(Hashes, CheckAgainstPathReadsTheWholeFile) {
  const std::string path = ::testing::TempDir() + "skarn-hashes-test-file";
  std::string big(200000, 'x');
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // read back.
  std::ofstream(path, std::ios::binary) << big;
  Digest d("sha256");
  d.update(big);
  Hashes({{"sha256", {d.hexdigest()}}}).check_against_path(path);
  EXPECT_THROW(Hashes({{"sha256", {A}}}).check_against_path(path), HashMismatch);
  std::remove(path.c_str());
  EXPECT_THROW(Hashes({{"sha256", {A}}}).check_against_path(path), OSError);
}

}  // namespace
}  // namespace skarn::utils
