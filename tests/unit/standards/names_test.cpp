#include "standards/names.h"

#include <gtest/gtest.h>

#include "unit/standards/golden.h"

namespace skarn::standards {
namespace {

TEST(Names, MatchGoldenForms) {
  auto table = testing::load_golden("names.json");
  for (const auto& e : table) {
    std::string text = e["text"];
    EXPECT_EQ(canonicalize_name(text), e["canonical"]) << text;
    EXPECT_EQ(safe_name(text), e["safe_name"]) << text;
    EXPECT_EQ(safe_extra(text), e["safe_extra"]) << text;
  }
}

// A mixed run such as ".-_" becomes one hyphen, and empty input stays empty.
TEST(Names, CanonicalNameNormalisesRunsOfSeparators) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Foo_Bar", "foo-bar"}, {"foo.-_bar", "foo-bar"}, {"FOO", "foo"}, {"a__b", "a-b"}, {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(canonicalize_name(in), want) << in;
}

// Letters beyond ASCII fold as the interpreter folds them (the golden table
// holds the oracle's answers); bytes that are no UTF-8 pass unchanged
// beside them, where the oracle has no answer.
TEST(Names, CanonicalNameKeepsBytesThatAreNoUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"FOO\xff\xc3\x84", "foo\xff\xc3\xa4"},
      {"\xc3", "\xc3"},
      {"A\xce\xa3\xff", "a\xcf\x82\xff"},
      {"\xe2\x84\xaa\xed\xa0\x80", "k\xed\xa0\x80"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(canonicalize_name(in), want) << in;
}

// Only safe_extra lowers case, and it puts an underscore where safe_name puts a hyphen.
TEST(Names, SafeFormsKeepOrDropCase) {
  EXPECT_EQ(safe_name("My Package!!2"), "My-Package-2");
  EXPECT_EQ(safe_name("zope.interface"), "zope.interface");
  EXPECT_EQ(safe_extra("Extra One"), "extra_one");
  EXPECT_EQ(safe_extra("Dev-Tools.x"), "dev-tools.x");
}

// Trailing zero parts of the release go, but "0.0" still keeps one zero.
TEST(Names, CanonicalVersion) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.0.0", "1"},
      {"1.0", "1"},
      {"0", "0"},
      {"0.0", "0"},
      {"1.0.1", "1.0.1"},
      {"v1.0.0rc1", "1rc1"},
      {"1!1.0.post1", "1!1.post1"},
      {"1.0+Local.01", "1+local.1"},
      {"not a version", "not a version"}};
  for (auto [in, want] : cases) EXPECT_EQ(canonicalize_version(in), want) << in;
  // Passing false keeps the trailing zeros.
  EXPECT_EQ(canonicalize_version("1.0.0", false), "1.0.0");
}

}  // namespace
}  // namespace skarn::standards
