/*
 * Checks the CSV reader and writer on fixed texts: text is split into lines, the lines are read
 * into rows, and a row is formatted back into one CRLF-ended line. The last test joins all three
 * steps.
 */
#include "skarn/utils/csv.h"

#include <gtest/gtest.h>

namespace skarn::utils::csv {
namespace {

TEST(Csv, SplitlinesBreaksAtEveryLineBoundaryOfTheServedLanguage) {
  const std::vector<std::string_view> want = {"a", "b", "c", "d", "e", "f", "g", "", "h"};
  // The literals are split so that a hex escape does not swallow the letter after it, as "\x1cc"
  // would. The CR LF pair counts as one break, while the two line feeds enclose an empty line.
  EXPECT_EQ(splitlines("a\vb\x1c"
                       "c\xc2\x85"
                       "d\xe2\x80\xa8"
                       "e\r\nf\rg\n\nh"),
            want);
  // A final break ends the last line and opens no further one.
  EXPECT_EQ(splitlines("x\n"), std::vector<std::string_view>{"x"});
  EXPECT_TRUE(splitlines("").empty());
  // A lone lead byte of a multi-byte break is just a character.
  EXPECT_EQ(splitlines("a\xc2z"), std::vector<std::string_view>{"a\xc2z"});
}

TEST(Csv, ReadsRowsAsTheDefaultDialectDoes) {
  // An empty line is a row without fields, while a quoted empty text is a row with one empty
  // field. The last case passes its length, as its text holds a zero byte.
  const std::pair<std::string_view, Row> cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"a\"\"b\",c", {"a\"b", "c"}},
      {"\"ab\"x,c", {"abx", "c"}},  // text after the closing quote joins the field
      {"a\"b,c", {"a\"b", "c"}},    // a quote inside an unquoted field is literal
      {"", {}},
      {"a,", {"a", ""}},
      {"\"open,x", {"open,x"}},  // left open at the end of input: kept
      {"\"\"", {""}},
      {" a , b ", {" a ", " b "}},
      {std::string_view("x\0y,z", 5), {std::string("x\0y", 3), "z"}},
  };
  for (const auto& [line, want] : cases) {
    const auto rows = read_rows({line});
    ASSERT_EQ(rows.size(), 1u) << line;
    EXPECT_EQ(rows[0], want) << line;
  }
}

TEST(Csv, QuotedFieldGoesOnIntoTheNextLine) {
  // The pieces are joined with nothing between them, because the lines carry no break.
  const auto rows = read_rows({"\"multi", "line\",x", "next"});
  EXPECT_EQ(rows, (std::vector<Row>{{"multiline", "x"}, {"next"}}));
}

TEST(Csv, RefusesFieldsOverTheLimit) {
  const std::string ok(FIELD_SIZE_LIMIT, 'a');
  EXPECT_EQ(read_rows({ok})[0][0].size(), FIELD_SIZE_LIMIT);
  EXPECT_THROW((void)read_rows({ok + "a"}), Error);
  // Counted in characters, not bytes.
  std::string wide;
  // Two bytes for each character make twice the limit in bytes, which is still accepted.
  for (std::size_t i = 0; i < FIELD_SIZE_LIMIT; ++i) wide += "\xc3\xa9";
  EXPECT_NO_THROW((void)read_rows({wide}));
}

TEST(Csv, WritesMinimalQuotingAndCrLf) {
  // A lone empty field is quoted, or the line would read back as a row without fields; two empty
  // ones are told apart by the comma. Spaces need no quotes.
  const std::pair<Row, std::string_view> cases[] = {
      {{"a,b", "q\"x", "plain", " sp", "cr\r"}, "\"a,b\",\"q\"\"x\",plain, sp,\"cr\r\"\r\n"},
      {{""}, "\"\"\r\n"},
      {{"", ""}, ",\r\n"},
      {{"lf\nx", "sha256=abc", "12"}, "\"lf\nx\",sha256=abc,12\r\n"},
  };
  for (const auto& [row, want] : cases) EXPECT_EQ(format_row(row), want);
}

TEST(Csv, WrittenRowsReadBack) {
  // No field holds a line break, since splitlines() removes breaks and the reader could not put
  // them back.
  const Row row = {"pkg/a,b \"c\".txt", "sha256=x", ""};
  std::string text = format_row(row);
  EXPECT_EQ(read_rows(splitlines(text)), std::vector<Row>{row});
}

}  // namespace
}  // namespace skarn::utils::csv
