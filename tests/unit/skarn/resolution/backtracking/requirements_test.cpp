/*
 * Checks the texts, identifiers and candidate matching of the requirement objects used in
 * backtracking resolution, plus extras naming and the ordering of preferences. The tests share no
 * state, and spec() builds requirements from a line of text. A requirement is asked for its name
 * and texts, for the candidate it offers through get_candidate_lookup(), and for a verdict through
 * is_satisfied_by(). Broken preconditions surface as std::logic_error, not as a false answer.
 */
#include "skarn/resolution/backtracking/requirements.h"

#include <gtest/gtest.h>

#include "skarn/resolution/backtracking/candidates.h"
#include "unit/skarn/resolution/backtracking/local_index.h"

namespace skarn::resolution::backtracking::test {
namespace {

std::shared_ptr<const SpecifierRequirement> spec(const std::string& text) {
  return std::make_shared<const SpecifierRequirement>(req::install_req_from_line(text));
}

TEST(SpecifierRequirement, TextsAndIdentifier) {
  struct Case {
    std::string text, name, str, error, repr;
  };
  // Specifiers print sorted by their text, whatever the input order: '!' sorts before '<' and '<'
  // before '>', so >=1.0,<2.0 becomes <2.0,>=1.0. Extras are lower-cased in the name but keep
  // their spelling in the texts, as foo[B] shows.
  const std::vector<Case> cases = {
      {"Foo_Bar>=1.0,<2.0", "foo-bar", "Foo_Bar<2.0,>=1.0", "Foo_Bar<2.0 and >=1.0",
       "SpecifierRequirement('Foo_Bar<2.0,>=1.0')"},
      {"foo!=1.5,<2.0,>=1.0", "foo", "foo!=1.5,<2.0,>=1.0", "foo!=1.5, <2.0 and >=1.0", ""},
      {"foo[b,a]>=1", "foo[a,b]", "foo[a,b]>=1", "foo[a and b]>=1", ""},
      {"foo[B]", "foo[b]", "foo[B]", "foo[B]", "SpecifierRequirement('foo[B]')"},
  };
  for (const Case& c : cases) {
    const auto requirement = spec(c.text);
    EXPECT_EQ(requirement->name(), c.name) << c.text;
    EXPECT_EQ(requirement->str(), c.str) << c.text;
    EXPECT_EQ(requirement->format_for_error(), c.error) << c.text;
    if (!c.repr.empty()) {
      EXPECT_EQ(requirement->repr(), c.repr) << c.text;
    }
  }
  EXPECT_EQ(spec("foo")->project_name(), "foo");
  EXPECT_EQ(spec("Foo.Bar[x]")->project_name(), "foo-bar");
}

TEST(SpecifierRequirement, GuardsItsInvariants) {
  try {
    // Construction itself must throw for a URL requirement; reaching the next line fails the test.
    SpecifierRequirement(req::install_req_from_line("foo @ https://h/foo-1.0.tar.gz"));
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "This is a link, not a specifier");
  }
  const RequiresPythonCandidate python(std::vector<int>{3, 9});
  try {
    (void)spec("foo")->is_satisfied_by(python);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "Internal issue: Candidate is not for this requirement <Python from "
                 "Requires-Python> vs foo");
  }
}

TEST(RequiresPythonRequirement, OffersTheInterpreterOnlyWhenItFits) {
  auto python = std::make_shared<const RequiresPythonCandidate>(std::vector<int>{3, 9, 4});
  // Versions compare by number, not by text: 3.9.4 is below 3.10 because 9 < 10, so both the
  // lookup and the check turn it down.
  const RequiresPythonRequirement newer(standards::SpecifierSet(">=3.10"), python);
  EXPECT_EQ(newer.str(), "Python >=3.10");
  EXPECT_EQ(newer.format_for_error(), "Python >=3.10");
  EXPECT_EQ(newer.repr(), "RequiresPythonRequirement('>=3.10')");
  EXPECT_EQ(newer.name(), REQUIRES_PYTHON_IDENTIFIER);
  EXPECT_FALSE(newer.get_candidate_lookup().candidate);
  EXPECT_FALSE(newer.is_satisfied_by(*python));
  // Pre-releases count like any version.
  auto beta = std::make_shared<const RequiresPythonCandidate>(std::vector<int>{3, 12});
  const RequiresPythonRequirement any(standards::SpecifierSet(">=3.9"), python);
  // This compares pointers: the lookup returns the very object given to the constructor, not a
  // copy.
  EXPECT_EQ(any.get_candidate_lookup().candidate, python);
  EXPECT_TRUE(any.is_satisfied_by(*beta));
}

TEST(UnsatisfiableRequirement, NothingSatisfiesIt) {
  const UnsatisfiableRequirement foo("foo");
  EXPECT_EQ(foo.str(), "foo (unavailable)");
  EXPECT_EQ(foo.format_for_error(), "foo (unavailable)");
  EXPECT_EQ(foo.repr(), "UnsatisfiableRequirement('foo')");
  EXPECT_FALSE(foo.get_candidate_lookup().candidate);
  EXPECT_FALSE(foo.get_candidate_lookup().ireq);
  EXPECT_FALSE(foo.is_satisfied_by(RequiresPythonCandidate(std::vector<int>{3})));
}

TEST(FormatName, CanonicalSortedExtras) {
  EXPECT_EQ(format_name("foo", {}), "foo");
  // Extras are canonicalized before sorting; sorting the raw texts would put 'B' ahead of 'a'.
  EXPECT_EQ(format_name("foo", {"B", "a"}), "foo[a,b]");
  EXPECT_EQ(format_name("foo", {"Bar", "a"}), "foo[a,bar]");
  // Both spellings become a-b, and the duplicate collapses.
  EXPECT_EQ(format_name("foo", {"a_b", "A.B"}), "foo[a-b]");
}

TEST(Preference, ComponentsCompareInOrder) {
  Preference python;
  python.not_requires_python = false;
  python.identifier = "zzz";
  Preference plain;
  plain.identifier = "aaa";
  Preference setuptools;
  setuptools.is_setuptools = true;
  setuptools.identifier = "setuptools";
  Preference zzz;
  zzz.identifier = "zzz";
  // The identifiers alone would order this pair the other way, so not_requires_python has to be
  // compared before them.
  EXPECT_LT(python, plain);
  EXPECT_LT(zzz, setuptools);
  EXPECT_LT(plain, zzz);
  Preference deep = plain;
  deep.depth = 2.0;
  Preference shallow = zzz;
  shallow.depth = 1.0;
  // Depth 1.0 comes before 2.0 although 'zzz' follows 'aaa', so depth also outranks the
  // identifier.
  EXPECT_LT(shallow, deep);
}

}  // namespace
}  // namespace skarn::resolution::backtracking::test
