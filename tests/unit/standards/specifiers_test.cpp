#include "standards/specifiers.h"

#include <gtest/gtest.h>

#include "unit/standards/golden.h"

namespace skarn::standards {
namespace {

using testing::load_golden;
using testing::optional_bool;

// Output position i belongs to text i. Specifier::filter answers with positions, and pick relies
// on this match to get back to the texts.
std::vector<AnyVersion> parse_all(const std::vector<std::string>& texts) {
  std::vector<AnyVersion> out;
  for (const auto& t : texts) out.push_back(parse(t));
  return out;
}

// Turns positions back into the original spellings, which is what the golden lists hold. The
// positions must come from filtering this same list, since operator[] does not check the range.
template <typename T>
std::vector<std::string> pick(const std::vector<std::string>& texts,
                              const std::vector<std::size_t>& positions) {
  std::vector<std::string> out;
  for (std::size_t i : positions) out.push_back(texts[i]);
  return out;
}

TEST(Specifier, ParsesLikeOracle) {
  auto table = load_golden("specifiers.json");
  for (const auto& e : table["specifiers"]) {
    std::string text = e["text"];
    SCOPED_TRACE("specifier: '" + text + "'");
    auto s = Specifier::try_parse(text);
    // An assertion rather than an expectation: on a mismatch the code below would read an empty
    // optional or a field the row does not have.
    ASSERT_EQ(s.has_value(), e["valid"].get<bool>());
    if (!s) {
      // try_parse reports a refusal without a reason, so the throwing constructor runs on the same
      // text to get the message.
      try {
        Specifier{text};
        ADD_FAILURE() << "no error";
      } catch (const InvalidSpecifier& err) {
        EXPECT_EQ(err.what(), e["error"].get<std::string>());
      }
      continue;
    }
    EXPECT_EQ(s->str(), e["str"]);
    EXPECT_EQ(s->operator_str(), e["operator"].get<std::string>());
    EXPECT_EQ(s->version(), e["version"]);
    // The oracle fails where "===" names no version; such a clause names no pre-release.
    bool want = e["prereleases"].is_boolean() ? e["prereleases"].get<bool>() : false;
    EXPECT_EQ(s->prereleases(), want);
  }
}

TEST(Specifier, ContainsLikeOracle) {
  auto table = load_golden("specifiers.json");
  std::size_t compared = 0;
  // A row is specifier, version, pre-release override, expected answer.
  for (const auto& c : table["contains"]) {
    if (c[3].is_string()) continue;  // the oracle failed: see the divergence table
    Specifier s(c[0].get<std::string>());
    Version v(c[1].get<std::string>());
    EXPECT_EQ(s.contains(v, optional_bool(c[2])), c[3].get<bool>())
        << c[0] << " contains " << c[1] << " prereleases=" << c[2];
    ++compared;
  }
  // Without this floor, a table that is empty or nearly all skipped would pass with nothing
  // compared.
  EXPECT_GT(compared, 10000u);
}

TEST(Specifier, FiltersLikeOracle) {
  auto table = load_golden("specifiers.json");
  for (const auto& c : table["filter"]) {
    if (c[3].is_string()) continue;
    Specifier s(c[0].get<std::string>());
    std::vector<std::string> items = c[1];
    auto got = pick<std::string>(items, s.filter(parse_all(items), optional_bool(c[2])));
    EXPECT_EQ(got, c[3].get<std::vector<std::string>>()) << c[0] << " over " << c[1];
  }
}

TEST(SpecifierSet, ParsesLikeOracle) {
  auto table = load_golden("specifier_sets.json");
  for (const auto& e : table["sets"]) {
    std::string text = e["text"];
    SCOPED_TRACE("specifier set: '" + text + "'");
    if (!e["valid"].get<bool>()) {
      try {
        // Legacy clauses have to be refused here. Left to the default, a set takes a clause such
        // as "!=1.0-x", so a text the oracle calls invalid could be accepted.
        SpecifierSet s(text, std::nullopt, SpecifierSet::Legacy::refuse);
        ADD_FAILURE() << "no error";
      } catch (const InvalidSpecifier& err) {
        EXPECT_EQ(err.what(), e["error"].get<std::string>());
      }
      continue;
    }
    SpecifierSet s(text);
    EXPECT_EQ(s.str(), e["str"]);
    EXPECT_EQ(s.size(), e["len"].get<std::size_t>());
    // Only the pre-release answer is missing in such a row, so the skip comes after text and size
    // have been compared.
    if (e["prereleases"].is_string()) continue;
    EXPECT_EQ(s.prereleases(), optional_bool(e["prereleases"]));
  }
}

TEST(SpecifierSet, ContainsLikeOracle) {
  auto table = load_golden("specifier_sets.json");
  for (const auto& c : table["contains"]) {
    if (c[3].is_string()) continue;
    SpecifierSet s(c[0].get<std::string>());
    EXPECT_EQ(s.contains(Version(c[1].get<std::string>()), optional_bool(c[2])), c[3].get<bool>())
        << "'" << c[0] << "' contains " << c[1] << " prereleases=" << c[2];
  }
}

// Where nothing final passes and pre-releases were not refused, the
// pre-releases that pass stand in (the oracle keeps none for non-empty sets).
TEST(SpecifierSet, FiltersWithPrereleaseFallback) {
  auto table = load_golden("specifier_sets.json");
  std::size_t diverging = 0;
  for (const auto& c : table["filter"]) {
    SpecifierSet s(c["set"].get<std::string>());
    std::vector<std::string> items = c["items"];
    EXPECT_EQ(s.filter(items, optional_bool(c["prereleases"])),
              c["expected"].get<std::vector<std::string>>())
        << "'" << c["set"] << "' over " << c["items"] << " prereleases=" << c["prereleases"];
    // The flag is read from the table and adds 0 or 1. The check after the loop then proves that
    // at least one row exercises the fallback.
    diverging += c["diverges"].get<bool>();
  }
  EXPECT_GT(diverging, 0u);
}

TEST(SpecifierSet, IntersectsAndComparesLikeOracle) {
  auto table = load_golden("specifier_sets.json");
  for (const auto& c : table["intersections"]) {
    SpecifierSet a(c[0].get<std::string>()), b(c[1].get<std::string>());
    EXPECT_EQ((a & b).str(), c[2]) << c[0] << " & " << c[1];
    EXPECT_EQ(a == b, c[3].get<bool>()) << c[0] << " == " << c[1];
    // Equal sets must hash alike. Unequal sets may collide, so nothing is asked of them.
    if (a == b) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
}

TEST(SpecifierSet, RefusesDisagreeingOverrides) {
  SpecifierSet yes(">=1", true), no("<2", false), open("!=1.5");
  EXPECT_THROW(yes & no, StandardsError);
  EXPECT_EQ((yes & open).prereleases(), true);
  EXPECT_EQ((open & no).prereleases(), false);
  // Merging in place leaves the set as it was when it refuses.
  SpecifierSet merged = yes;
  EXPECT_THROW(merged &= no, StandardsError);
  EXPECT_EQ(merged, yes);
  EXPECT_EQ(merged.prereleases(), true);
}

// Sets of many clauses (as many requirement lines for one project give)
// keep each clause once, however it is spelled and whichever side it comes from.
TEST(SpecifierSet, ManyClausesMergeOnceEach) {
  SpecifierSet merged;
  std::string text;
  for (int i = 0; i < 100; ++i) {
    merged &= SpecifierSet("!=0." + std::to_string(i));
    text += (i ? "," : "") + std::string("!=0.") + std::to_string(99 - i) + ".0";
  }
  EXPECT_EQ(merged.size(), 100u);
  const SpecifierSet reversed(text);
  EXPECT_EQ(merged, reversed);
  EXPECT_EQ(merged.hash(), reversed.hash());
  // Every clause again, spelled otherwise: nothing is added.
  EXPECT_EQ((merged & reversed).size(), 100u);
  EXPECT_EQ((reversed & merged).str(), reversed.str());
  SpecifierSet one_more = merged & SpecifierSet("!=0.100");
  EXPECT_EQ(one_more.size(), 101u);
  EXPECT_NE(one_more, reversed);
  EXPECT_NE(reversed, one_more);
  EXPECT_FALSE(merged.contains("0.57"));
  EXPECT_TRUE(merged.contains("0.100"));
}

// Legacy clauses: any text after ==, !=, <=, >=, <, > that a standard clause refuses.
TEST(LegacySpecifier, AcceptsWhatStandardClausesRefuse) {
  const std::pair<const char*, const char*> cases[] = {
      {"==1.0[x]", "==1.0[x]"},
      {">=1.0.*", ">=1.0.*"},
      {"<= 2.0-SNAPSHOT", "<=2.0-SNAPSHOT"},
      {"==", "=="},
      {"!=foo", "!=foo"},
  };
  for (auto [text, str] : cases) {
    Specifier s = Specifier::parse_any(text);
    EXPECT_TRUE(s.is_legacy()) << text;
    EXPECT_EQ(s.str(), str);
    EXPECT_FALSE(s.prereleases());
  }
  // A text that is valid both ways becomes a standard clause, so the legacy form is just the
  // fallback.
  EXPECT_FALSE(Specifier::parse_any(">=1.0").is_legacy());
  // "~=" has no legacy form, "foo" and "=>1" start with no known operator, and the last three hold
  // a space, a semicolon or a closing parenthesis in the version text.
  for (const char* bad : {"~=x", "foo", "=>1", "==1 2", "==1;", "==1)"}) {
    EXPECT_THROW(Specifier::parse_any(bad), InvalidSpecifier) << bad;
  }
  EXPECT_THROW(SpecifierSet(">=1.0.*", std::nullopt, SpecifierSet::Legacy::refuse),
               InvalidSpecifier);
}

TEST(LegacySpecifier, ComparesByLegacyKey) {
  Specifier ge = Specifier::parse_any(">=1.0-SNAPSHOT");
  EXPECT_TRUE(ge.contains(parse("1.0-snapshot")));
  EXPECT_FALSE(ge.contains(parse("1.0")));  // "-" reads as "final-", which sorts after "final"
  EXPECT_TRUE(ge.contains(parse("2.0")));
  EXPECT_FALSE(ge.contains(parse("0.9")));
  EXPECT_TRUE(ge.contains(parse("2.0a1")));  // a legacy clause never holds pre-releases back
  Specifier eq = Specifier::parse_any("==1.0.x");
  EXPECT_TRUE(eq.contains(parse("1.0.0.x")));
  EXPECT_FALSE(eq.contains(parse("1.0.y")));
}

TEST(Specifier, StandardClausesRefuseLegacyVersions) {
  // Even the "!=" clauses refuse: a legacy version is not taken as merely different from 1.0.
  for (const char* clause : {">=0", "<9999", "!=1.0", "~=1.0", "==1.*", "!=1.*"})
    EXPECT_FALSE(Specifier(clause).contains(parse("2013-foo"))) << clause;
  // "===" compares the text itself, ignoring case, so it can match a legacy version.
  EXPECT_TRUE(Specifier("===2013-Foo").contains(parse("2013-foo")));
  SpecifierSet any;
  EXPECT_TRUE(any.contains(parse("2013-foo")));
  // contains and filter differ on an empty set: it contains "2013-foo", yet filtering drops that
  // text when "1.0" is there too. A set with a legacy clause, as in the last check, keeps it.
  EXPECT_EQ(any.filter(std::vector<std::string>{"2013-foo", "1.0"}),
            std::vector<std::string>{"1.0"});
  EXPECT_EQ(SpecifierSet(">=1").filter(std::vector<std::string>{"2013-foo"}),
            std::vector<std::string>{});
  EXPECT_EQ(SpecifierSet("!=1.0-x").filter(std::vector<std::string>{"2013-foo"}),
            std::vector<std::string>{"2013-foo"});
}

// Sets copied or merged from one another share their clauses' storage; what
// one of them adds must never show in another, small sets and indexed ones alike.
TEST(SpecifierSet, SetsMergedFromOneAnotherStayApart) {
  for (int extra : {0, 40}) {
    SpecifierSet base(">=1");
    for (int i = 0; i < extra; ++i) base &= SpecifierSet("!=0." + std::to_string(i));
    const std::string base_text = base.str();
    auto with = [&](const std::string& text) { return SpecifierSet(base_text + "," + text).str(); };

    SpecifierSet a = base;
    a &= SpecifierSet("<3");
    SpecifierSet b = base;
    b &= SpecifierSet("!=2");  // the storage's next clause is "<3": b takes its own
    SpecifierSet c = base;
    c &= SpecifierSet("<3");  // the same clause after the same ones: shared
    SpecifierSet empty;
    empty &= a;
    empty &= SpecifierSet("!=2.5");
    b &= SpecifierSet("<3");

    EXPECT_EQ(base.str(), base_text) << extra;
    EXPECT_EQ(a.str(), with("<3")) << extra;
    EXPECT_EQ(c, a) << extra;
    EXPECT_EQ(c.hash(), a.hash()) << extra;
    EXPECT_EQ(b.str(), with("!=2,<3")) << extra;
    EXPECT_EQ(empty.str(), with("!=2.5,<3")) << extra;
    EXPECT_EQ(base.size() + 1, a.size()) << extra;
    EXPECT_TRUE(a.contains("2")) << extra;
    EXPECT_FALSE(b.contains("2")) << extra;
    EXPECT_TRUE(base.contains("5")) << extra;
    EXPECT_FALSE(a.contains("5")) << extra;
    EXPECT_TRUE(empty.contains("2")) << extra;
    EXPECT_FALSE(empty.contains("2.5")) << extra;
    EXPECT_NE(a, b) << extra;
    EXPECT_NE(base, a) << extra;
    SpecifierSet taken = std::move(a);
    EXPECT_EQ(taken, c) << extra;
    a &= SpecifierSet("<2");  // NOLINT(bugprone-use-after-move): moved-from sets are empty
    EXPECT_EQ(a.str(), "<2") << extra;
    EXPECT_EQ(a.size(), 1u) << extra;
  }
}

TEST(SpecifierSet, EqualityIgnoresOrderAndSpelling) {
  EXPECT_EQ(SpecifierSet(">=1.0,<2"), SpecifierSet("<2.0, >=1"));
  EXPECT_EQ(SpecifierSet(">=1.0,<2").hash(), SpecifierSet("<2.0, >=1").hash());
  EXPECT_NE(SpecifierSet(">=1.0"), SpecifierSet(">=1.0,<2"));
  // The number of release parts matters after "~=": "~=1.0" allows 1.5, while "~=1.0.0" stops
  // before 1.1.
  EXPECT_NE(SpecifierSet("~=1.0"), SpecifierSet("~=1.0.0"));
  EXPECT_EQ(SpecifierSet("==1.0,==1.0.0").str(), "==1.0");
}

}  // namespace
}  // namespace skarn::standards
