#include "standards/requirements.h"

#include <gtest/gtest.h>

#include "unit/standards/golden.h"

namespace skarn::standards {
namespace {

// Tells whether a requirement the oracle rejects was accepted because of the legacy grammar; one
// such clause is enough.
bool has_legacy_clause(const Requirement& r) {
  for (const auto& s : r.specifier.specifiers())
    if (s.is_legacy()) return true;
  return false;
}

// What parsing says, in the golden table's terms: the error text, or empty.
std::string parse_error(std::string_view text, SpecifierSet::Legacy legacy,
                        std::optional<Requirement>& r) {
  try {
    r.emplace(text, legacy);
    return "";
  } catch (const InvalidUrl& err) {
    return std::string("ValueError: ") + err.what();
  } catch (const InvalidRequirement& err) {
    return err.what();
  } catch (const InvalidSpecifier& err) {
    return std::string("InvalidSpecifier: ") + err.what();
  } catch (const InvalidMarker& err) {
    return std::string("InvalidMarker: ") + err.what();
  }
}

TEST(Requirement, StandardGrammarMatchesOracleErrors) {
  auto table = testing::load_golden("requirements.json");
  for (const auto& e : table) {
    std::string text = e["text"];
    std::optional<Requirement> r;
    std::string error = parse_error(text, SpecifierSet::Legacy::refuse, r);
    if (e["valid"].get<bool>()) {
      EXPECT_EQ(error, "") << text;
      // A wrongly rejected text has already failed above; the guard avoids reading an empty
      // optional and lets the loop go on.
      if (r) {
        EXPECT_EQ(r->str(), e["str"]) << text;
      }
    } else {
      EXPECT_EQ(error, e["error"].get<std::string>()) << text;
    }
  }
}

TEST(Requirement, ParsesLikeOracle) {
  auto table = testing::load_golden("requirements.json");
  std::size_t legacy_only = 0, valid = 0;
  for (const auto& e : table) {
    std::string text = e["text"];
    SCOPED_TRACE("requirement: '" + text + "'");
    std::optional<Requirement> r;
    std::string error;
    try {
      r.emplace(text);
    } catch (const InvalidRequirement& err) {
      error = err.what();
    } catch (const StandardsError& err) {
      // The catch takes a base reference, so typeid is used to find the thrown type and pick the
      // prefix. The text is shown only if the ASSERT below fails.
      error = std::string(typeid(err) == typeid(InvalidSpecifier) ? "InvalidSpecifier: "
                                                                  : "InvalidMarker: ") +
              err.what();
    }
    if (!e["valid"].get<bool>()) {
      if (r) {
        // Legacy clauses are part of the grammar here and not in the oracle's.
        EXPECT_TRUE(has_legacy_clause(*r)) << r->str();
        ++legacy_only;
      }
      // Rejected texts end here, since their error messages are compared in
      // StandardGrammarMatchesOracleErrors.
      continue;
    }
    // The lines below dereference r, so this must stop the test rather than merely record a
    // failure.
    ASSERT_TRUE(r) << error;
    ++valid;
    EXPECT_EQ(r->name, e["name"]);
    // The extras are a std::set, so they come out sorted and without duplicates; the table has to
    // list them in that order.
    EXPECT_EQ(std::vector<std::string>(r->extras.begin(), r->extras.end()),
              e["extras"].get<std::vector<std::string>>());
    EXPECT_EQ(r->specifier.str(), e["specifier"]);
    EXPECT_EQ(r->url, testing::optional_string(e["url"]));
    // A missing marker and a null in the table both become nullopt and so compare equal.
    EXPECT_EQ(r->marker ? std::optional<std::string>(r->marker->str()) : std::nullopt,
              testing::optional_string(e["marker"]));
    EXPECT_EQ(r->str(), e["str"]);
  }
  // These floors keep the test from passing on a table that hardly exercises either path: at least
  // 1501 valid entries and one accepted only through a legacy clause.
  EXPECT_GT(valid, 1500u);
  EXPECT_GT(legacy_only, 0u);
}

// Extras are sorted and deduplicated, parentheses are dropped and clauses are reordered, so
// ">=1.0,<2" becomes "<2,>=1.0". A URL keeps a space before the semicolon, which a version
// specifier does not.
TEST(Requirement, CanonicalTextForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"Foo_Bar [B,a] (>=1.0,<2) ; python_version<\"3\"",
       "Foo_Bar[B,a]<2,>=1.0; python_version < \"3\""},
      {"foo@ http://x/y ; os_name=='a'", "foo@ http://x/y ; os_name == \"a\""},
      {"foo @ https://h/p.whl", "foo@ https://h/p.whl"},
      {"foo[b,a,b]", "foo[a,b]"},
      {"foo >= 1.0 , < 2.0", "foo<2.0,>=1.0"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Requirement(in).str(), want) << in;
}

// The legacy grammar lets the extras-after-version mistake parse, so that its
// callers can name it.
TEST(Requirement, KeepsLegacyClauses) {
  Requirement r("pkg==1.0[extra]");
  // Must hold before the first clause is indexed. The bracketed text stays inside the single "=="
  // clause instead of becoming an extra.
  ASSERT_EQ(r.specifier.size(), 1u);
  EXPECT_TRUE(r.specifier.specifiers()[0].is_legacy());
  EXPECT_EQ(r.specifier.str(), "==1.0[extra]");
  EXPECT_TRUE(r.specifier.str().ends_with("]"));
  EXPECT_EQ(Requirement("pkg>=1.0.*").specifier.str(), ">=1.0.*");
  EXPECT_EQ(Requirement("pkg (>=2.0-SNAPSHOT)").specifier.str(), ">=2.0-SNAPSHOT");
}

TEST(Requirement, RefusesBadUrls) {
  // The malformed file URLs share one general message, while the others are refused with the URL
  // quoted.
  const std::pair<const char*, const char*> cases[] = {
      {"foo @ file:/a", "Invalid URL given"},      {"foo @ FILE:///a", "Invalid URL given"},
      {"foo @ file:///a#", "Invalid URL given"},   {"foo @ /a/b", "Invalid URL: /a/b"},
      {"foo @ https://", "Invalid URL: https://"},
  };
  for (auto [in, want] : cases) {
    try {
      Requirement r(in);
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << in;
    } catch (const InvalidRequirement& e) {
      EXPECT_EQ(std::string(e.what()), want) << in;
    }
  }
  // A file URL is accepted with an empty host or with localhost.
  EXPECT_EQ(Requirement("foo @ file:///tmp/x.whl").url, "file:///tmp/x.whl");
  EXPECT_EQ(Requirement("foo @ file://localhost/x").url, "file://localhost/x");
}

TEST(Requirement, MarkerAndExtrasAreKept) {
  Requirement r("pkg[Test, doc] >=1.0; python_version < '3.8' and extra == 'Test'");
  EXPECT_EQ(r.name, "pkg");
  EXPECT_EQ(r.extras, (std::set<std::string>{"Test", "doc"}));
  ASSERT_TRUE(r.marker);
  // In this compound marker the extra keeps its capital in the text, yet it still evaluates as
  // true below against "test", because extras are compared in normalised form.
  EXPECT_EQ(r.marker->str(), "python_version < \"3.8\" and extra == \"Test\"");
  MarkerEnvironment env;
  env.python_version = "3.7";
  env.extra = "test";
  EXPECT_TRUE(r.marker->evaluate(env));
  // Equality does not depend on spacing, quoting style or the order in which the extras were
  // written.
  EXPECT_EQ(r, Requirement("pkg[doc,Test]>=1.0;python_version<'3.8' and extra=='Test'"));
}

}  // namespace
}  // namespace skarn::standards
