#include "skarn/models/format_control.h"

#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"

namespace skarn::models {
namespace {

using Set = std::set<std::string>;

// Applies option values in order, as the option callbacks do.
FormatControl apply(std::initializer_list<std::pair<bool, const char*>> options) {
  FormatControl fc;
  for (auto [no_binary, value] : options) {
    if (no_binary)
      FormatControl::handle_mutual_excludes(value, fc.no_binary, fc.only_binary);
    else
      FormatControl::handle_mutual_excludes(value, fc.only_binary, fc.no_binary);
  }
  return fc;
}

constexpr bool NO = true, ONLY = false;
const Set BOTH{"binary", "source"}, BINARY{"binary"}, SOURCE{"source"};

TEST(FormatControl, OptionValuesBuildTheSets) {
  struct Case {
    std::initializer_list<std::pair<bool, const char*>> options;
    Set no_binary, only_binary;
  };
  const Case cases[] = {
      {{{NO, ":all:"}, {ONLY, "foo"}}, {":all:"}, {"foo"}},
      {{{ONLY, ":all:"}, {NO, "foo"}}, {"foo"}, {":all:"}},
      {{{NO, ":all:,bar"}}, {":all:"}, {}},
      {{{ONLY, "x"}, {NO, ":all:,:none:,bar"}}, {"bar"}, {}},
      {{{NO, "a,b"}, {ONLY, "c"}, {NO, ":none:"}}, {}, {"c"}},
      {{{NO, "Foo.Bar"}, {NO, "foo-bar"}, {NO, "FOO_bar"}}, {"foo-bar"}, {}},
      {{{NO, "a"}, {ONLY, "A"}}, {}, {"a"}},
      {{{NO, ":all:,:none:,:all:"}}, {":all:"}, {}},
  };
  for (const auto& c : cases) {
    FormatControl fc = apply(c.options);
    EXPECT_EQ(fc.no_binary, c.no_binary) << fc.repr();
    EXPECT_EQ(fc.only_binary, c.only_binary) << fc.repr();
  }
}

TEST(FormatControl, AllowedFormats) {
  struct Case {
    FormatControl fc;
    const char* name;
    Set want;
  };
  const Case cases[] = {
      {apply({}), "foo", BOTH},
      {apply({{NO, ":all:"}, {ONLY, "foo"}}), "foo", BINARY},
      {apply({{NO, ":all:"}, {ONLY, "foo"}}), "bar", SOURCE},
      {apply({{ONLY, ":all:"}, {NO, "foo"}}), "foo", SOURCE},
      {apply({{ONLY, ":all:"}, {NO, "foo"}}), "bar", BINARY},
      {FormatControl{{":all:"}, {":all:"}}, "x", BINARY},
      {FormatControl{{"x"}, {"x"}}, "x", BINARY},
      {FormatControl{{"x"}, {":all:"}}, "x", SOURCE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fc.get_allowed_formats(c.name), c.want) << c.fc.repr();
}

TEST(FormatControl, ValueThatIsAnOptionIsRefused) {
  FormatControl fc;
  try {
    FormatControl::handle_mutual_excludes("--pre", fc.no_binary, fc.only_binary);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e.str(), "--no-binary / --only-binary option requires 1 argument.");
  }
  EXPECT_TRUE(fc.no_binary.empty());
}

TEST(FormatControl, DisallowBinariesEqualityAndRepr) {
  FormatControl fc{{}, {"a"}};
  fc.disallow_binaries();
  EXPECT_EQ(fc, (FormatControl{{":all:"}, {}}));
  EXPECT_NE(fc, FormatControl{});
  EXPECT_EQ(fc.repr(), "FormatControl({':all:'}, set())");
  EXPECT_EQ((FormatControl{{"b", "a"}, {}}).repr(), "FormatControl({'a', 'b'}, set())");
}

}  // namespace
}  // namespace skarn::models
