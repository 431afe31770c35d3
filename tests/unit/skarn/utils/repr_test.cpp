#include "skarn/utils/repr.h"

#include <gtest/gtest.h>

namespace skarn {

TEST(Repr, QuotesTextsLikeTheInterpreter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "''"},
      {"foo", "'foo'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {std::string_view("nul\0bell\a", 9), "'nul\\x00bell\\x07'"},
      {"del\x7f", "'del\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},   // printable non-ASCII kept
      {"nb\xc2\xa0sp", "'nb\\xa0sp'"},    // no-break space escaped
      {"c1\xc2\x85", "'c1\\x85'"},        // C1 control
      {"ls\xe2\x80\xa8", "'ls\\u2028'"},  // line separator
      {"bom\xef\xbb\xbf", "'bom\\ufeff'"},
      {"emoji\xf0\x9f\x98\x80", "'emoji\xf0\x9f\x98\x80'"},
      {"bad\xff", "'bad\\udcff'"},  // undecodable byte
      {"trunc\xe2\x82", "'trunc\\udce2\\udc82'"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(repr(in), want) << in;
}

TEST(Repr, NumbersAsDigits) {
  EXPECT_EQ(repr(42), "42");
  EXPECT_EQ(repr(-7L), "-7");
  EXPECT_EQ(repr(true), "True");
}

}  // namespace skarn
