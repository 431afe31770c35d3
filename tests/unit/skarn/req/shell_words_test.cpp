/*
 * Checks split_shell_words on its results and on its failures. One table pairs inputs with the
 * exact words they must yield, covering quotes, escapes, empty words and the separator set; the
 * other pairs unbalanced inputs with the text of the ValueError they must raise. Each table is
 * walked by one loop, so a new case is just a new row.
 */
#include "skarn/req/shell_words.h"

#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"

namespace skarn::req {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, QuotesEscapesAndBlanks) {
  const std::pair<std::string_view, Words> cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"--hash=sha256:abc  --pre", {"--hash=sha256:abc", "--pre"}},
      {"--global-option='a b'", {"--global-option=a b"}},
      {R"(--install-option="--prefix=/x y")", {"--install-option=--prefix=/x y"}},
      {R"('it''s')", {"its"}},
      {R"("a\"b")", {"a\"b"}},
      {R"("a\\b")", {"a\\b"}},
      {R"("a\nb")", {"a\\nb"}},   // only \" and \\ are escapes inside double quotes
      {R"('a\"b')", {"a\\\"b"}},  // nothing is an escape inside single quotes
      {R"(a\ b c)", {"a b", "c"}},
      {R"(\'x)", {"'x"}},
      {"''", {""}},
      {R"(x "" y)", {"x", "", "y"}},
      {"a\"b c\"d", {"ab cd"}},
      {"a\r\nb", {"a", "b"}},
      {"a\x0b"
       "b",
       {"a\x0b"
        "b"}},  // only blank, tab, CR and LF separate words
  };
  // Whole vectors are compared, so a lost empty word fails too: '' must give one empty word, blank
  // input none.
  for (const auto& [text, want] : cases) EXPECT_EQ(split_shell_words(text), want) << text;
}

TEST(SplitShellWords, UnbalancedInputFailsWithTheSplittersOwnError) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"'abc", "No closing quotation"},    {"--opt=\"abc", "No closing quotation"},
      {"\"a\\\"", "No closing quotation"}, {"abc\\", "No escaped character"},
      {"\"abc\\", "No escaped character"},
  };
  // A dangling backslash inside open double quotes reports the missing escaped character, not the
  // missing quote.
  for (const auto& [text, message] : cases) {
    try {
      split_shell_words(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.str(), message) << text;
    }
  }
}

}  // namespace
}  // namespace skarn::req
