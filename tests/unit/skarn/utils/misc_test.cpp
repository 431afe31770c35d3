#include "skarn/utils/misc.h"

#include <gtest/gtest.h>

#include <map>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "support/single_byte_locale.h"

namespace skarn::utils {
namespace {

TEST(FormatSize, DecimalUnitsWithExclusiveBounds) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 bytes"},      {1000, "1000 bytes"},    {1001, "1.0 kB"},          {1050, "1.1 kB"},
      {10000, "10.0 kB"},  {10001, "10 kB"},        {999999, "999 kB"},        {1000000, "1000 kB"},
      {1000001, "1.0 MB"}, {123456789, "123.5 MB"}, {5000000000, "5000.0 MB"},
  };
  for (auto [bytes, want] : cases) EXPECT_EQ(format_size(bytes), want) << bytes;
}

TEST(Strtobool, WordsAndError) {
  for (std::string_view yes : {"y", "YES", "t", "True", "on", "1"}) EXPECT_EQ(strtobool(yes), 1);
  for (std::string_view no : {"n", "No", "f", "FALSE", "off", "0"}) EXPECT_EQ(strtobool(no), 0);
  try {
    strtobool("Maybe");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(), "invalid truth value 'maybe'");
  }
  EXPECT_THROW(strtobool(""), ValueError);
}

TEST(Strtobool, TheErrorKeepsNonAsciiLettersWhateverTheLocale) {
  test::SingleByteLocale locale;
  if (!locale.available()) GTEST_SKIP() << "no Latin-1 locale could be built";
  try {
    strtobool("J\xc3\x84");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(), "invalid truth value 'j\xc3\x84'");
  }
}

TEST(NormalizeVersionInfo, PadsAndCuts) {
  EXPECT_EQ(normalize_version_info({3}), (std::array<int, 3>{3, 0, 0}));
  EXPECT_EQ(normalize_version_info({3, 9, 1, 2}), (std::array<int, 3>{3, 9, 1}));
  EXPECT_EQ(normalize_version_info({}), (std::array<int, 3>{0, 0, 0}));
}

TEST(Tabulate, PadsColumnsAndCutsTrailingSpaces) {
  auto [table, sizes] = tabulate({{"name", "version"}, {"caf\xc3\xa9-pkg", "1.0"}, {"x"}});
  EXPECT_EQ(table, (std::vector<std::string>{"name     version", "caf\xc3\xa9-pkg 1.0", "x"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 7}));
}

TEST(GetProg, BaseNameOfArgumentZero) {
  EXPECT_EQ(get_prog("/usr/bin/skarn"), "skarn");
  EXPECT_EQ(get_prog(std::nullopt), "skarn");
  EXPECT_TRUE(get_prog("-c").ends_with(" -m skarn"));
}

TEST(GetSkarnVersion, Banner) {
  const std::string v = get_skarn_version();
  EXPECT_TRUE(v.starts_with("skarn 21.3.1 from /")) << v;
  EXPECT_TRUE(v.ends_with(" (python 3.11)")) << v;
}

TEST(PairwiseAndPartition, Sequences) {
  using P = std::pair<int, std::optional<int>>;
  EXPECT_EQ(pairwise(std::vector<int>{1, 2, 3}), (std::vector<P>{{1, 2}, {3, std::nullopt}}));
  EXPECT_TRUE(pairwise(std::vector<int>{}).empty());
  auto [odd, even] = partition([](int i) { return i % 2 == 0; }, std::vector<int>{1, 2, 3, 4, 5});
  EXPECT_EQ(odd, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(even, (std::vector<int>{2, 4}));
}

TEST(CapturedStdout, CatchesInterpreterWritesAndRestores) {
  const std::string before = interpreter::eval_json("repr(__import__('sys').stdout)");
  {
    auto outer = captured_stdout();
    interpreter::eval_json("str(print('outer', end=''))");
    {
      auto inner = captured_stdout();
      interpreter::eval_json("str(print('inner'))");
      EXPECT_EQ(inner.getvalue(), "inner\n");
      EXPECT_EQ(interpreter::eval_json("__import__('sys').stdout.encoding"),
                interpreter::eval_json("__import__('sys').__stdout__.encoding"));
    }
    EXPECT_EQ(outer.getvalue(), "outer");
  }
  EXPECT_EQ(interpreter::eval_json("repr(__import__('sys').stdout)"), before);
}

struct Keyed : KeyBasedCompareMixin<Keyed, std::string> {
  Keyed(std::string key, int payload) : KeyBasedCompareMixin(std::move(key)), payload(payload) {}
  int payload;
};

TEST(KeyBasedCompareMixin, ComparesOrdersAndHashesByKey) {
  const Keyed a("a", 1), a2("a", 2), b("b", 0);
  EXPECT_TRUE(a == a2);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b >= a);
  EXPECT_EQ(a.hash(), a2.hash());
  EXPECT_EQ(a.hash(), std::hash<std::string>{}("a"));
}

}  // namespace
}  // namespace skarn::utils
