#include "skarn/utils/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace skarn::utils {
namespace {

TEST(Regex, MatchSearchAndFullMatchDifferOnlyInAnchoring) {
  const Regex re(R"(b+)");
  EXPECT_FALSE(re.match("abbc"));
  EXPECT_EQ(re.match("abbc", 1)->group(), "bb");
  EXPECT_EQ(re.search("abbc")->group(), "bb");
  EXPECT_EQ(re.search("abbc")->start(), 1u);
  EXPECT_EQ(re.search("abbc")->end(), 3u);
  EXPECT_FALSE(re.full_match("bbc"));
  EXPECT_EQ(re.full_match("bbb")->group(), "bbb");
  // "$" alone also matches before a final newline; a full match does not.
  EXPECT_TRUE(Regex("b$").search("b\n"));
  EXPECT_FALSE(Regex("b$").full_match("b\n"));
  EXPECT_FALSE(re.search("abbc", 10));
}

TEST(Regex, CapturesByNumberAndName) {
  const Regex re(R"((?P<key>\w+)=(\d+)?(x)?)");
  auto m = re.match("size=");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "size");
  EXPECT_EQ(m->group("key"), "size");
  EXPECT_FALSE(m->group(2));  // took no part
  EXPECT_FALSE(m->group(3));  // past the last group that took part
  EXPECT_EQ(m->start(3), std::string_view::npos);
  EXPECT_FALSE(m->group(9));  // no such group
  EXPECT_EQ(m->size(), 4u);
  EXPECT_THROW(m->group("nope"), std::invalid_argument);
}

TEST(Regex, ClassesAreUnicodeAsciiOrBytes) {
  const std::string word = "caf\xc3\xa9";  // four code points, five bytes
  EXPECT_TRUE(Regex(R"(\w+)").full_match(word));
  EXPECT_FALSE(Regex(R"(\w+)", Regex::Classes::ascii).full_match(word));
  EXPECT_TRUE(Regex(R"(caf.)", Regex::Classes::ascii).full_match(word));
  EXPECT_FALSE(Regex(R"(caf.)", Regex::Classes::bytes).full_match(word));
  EXPECT_TRUE(Regex(R"(\d)").full_match("\xd9\xa3"));  // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(Regex(R"(\d)", Regex::Classes::ascii).full_match("\xd9\xa3"));
  // Bytes that are not UTF-8 never match in text mode, but do not fail it.
  EXPECT_EQ(Regex("a+")
                .search("\xff"
                        "aa")
                ->group(),
            "aa");
  EXPECT_TRUE(Regex(".", Regex::Classes::bytes).full_match("\xff"));
}

TEST(Regex, FindAllSkipsOverlapsAndStepsPastEmptyMatches) {
  const auto texts = [](const std::vector<Regex::Match>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.emplace_back(*m.group());
    return out;
  };
  EXPECT_EQ(texts(Regex("aa").find_all("aaaaa")), (std::vector<std::string>{"aa", "aa"}));
  EXPECT_EQ(texts(Regex("x*").find_all("ax")), (std::vector<std::string>{"", "x", ""}));
  // An empty match steps a whole character, never into the middle of one.
  const auto empties = Regex("").find_all("\xc3\xa9z");
  ASSERT_EQ(empties.size(), 3u);
  EXPECT_EQ(empties[1].start(), 2u);
  EXPECT_TRUE(Regex("q").find_all("abc").empty());
  // Captures of each match are its own.
  const auto pairs = Regex(R"((\w)=(\d))").find_all("a=1, b=2");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].group(1), "b");
  EXPECT_EQ(pairs[1].group(2), "2");
}

TEST(Regex, CompileErrorNamesThePattern) {
  try {
    Regex("ab(c");
    FAIL() << "compiled";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'ab(c'"), std::string::npos) << e.what();
  }
}

TEST(Regex, MatchesOutliveTheRegexObject) {
  std::optional<Regex::Match> m;
  {
    const Regex re(R"((?<n>\d+))");
    m = re.search("v42");
  }
  EXPECT_EQ(m->group("n"), "42");
}

TEST(Regex, EveryKindOfMatchRunsJitCodeWherePcre2HasIt) {
  if (!Regex::jit_available()) GTEST_SKIP() << "this PCRE2 build has no JIT compiler";
  const Regex re(R"((?P<name>.+?)-(?P<ver>.*?)\.whl)");
  // Anchoring asked for at match time would turn the JIT off; each kind of
  // match has its own anchored form instead, and every form is JIT code.
  for (auto anchoring : {Regex::Anchoring::none, Regex::Anchoring::start, Regex::Anchoring::both})
    EXPECT_TRUE(re.jit_compiled(anchoring)) << static_cast<int>(anchoring);
  // The anchored forms keep the meaning of anchoring at the start position.
  EXPECT_EQ(re.match("xa-1.whl", 1)->group("name"), "a");
  EXPECT_FALSE(re.full_match("a-1.whlx"));
  EXPECT_EQ(re.full_match("a-1.whl")->group("ver"), "1");
  EXPECT_FALSE(re.full_match("a-1.whl\n"));
  EXPECT_EQ(re.group_number("ver"), 2u);
  EXPECT_THROW(re.group_number("nope"), std::invalid_argument);
}

TEST(Regex, BacktrackingBeyondTheJitStackStillFinishes) {
  // Each repetition of the group keeps a backtracking frame: far more than
  // the JIT's own stack holds.
  std::string subject;
  for (int i = 0; i < 100000; ++i) subject += "ab";
  subject += "c";
  const Regex re(R"((a|b)*c)");
  auto m = re.full_match(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), subject.size());
  EXPECT_TRUE(re.search(subject));
}

}  // namespace
}  // namespace skarn::utils
