/*
 * Feeds raw bytes to auto_decode and is_valid_utf8 and checks the UTF-8 text, the verdict or the
 * error that comes back. The encoding is taken from a byte order mark, from a coding comment in
 * the first two lines, or else from the locale. Bad bytes surface as UnicodeDecodeError and
 * unknown codecs as LookupError.
 */
#include "skarn/utils/encoding.h"

#include <gtest/gtest.h>

#include "skarn/interpreter/codecs.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"

namespace skarn::utils {
namespace {

using namespace std::string_view_literals;

TEST(AutoDecode, ByteOrderMarksAndCodingComments) {
  // The sv suffix keeps embedded zero bytes, where a plain C string would end. Some literals are
  // split before a letter such as a, because a hex escape would otherwise swallow it as one more
  // digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xEF\xBB\xBFpkg==1.0"sv, "pkg==1.0"sv},
      {"\xFF\xFE\x00\x00"
       "a\x00\x00\x00"sv,
       "a"sv},  // UTF-32 LE, not UTF-16 LE
      {"\xFF\xFE"
       "a\x00\xE9\x00"sv,
       "a\xC3\xA9"sv},
      {"\xFE\xFF\x00"
       "a"sv,
       "a"sv},
      {"\x00\x00\xFE\xFF\x00\x00\x00"
       "a"sv,
       "a"sv},
      {"# first\n# -*- coding: latin-1 -*-\nnam\xE9\n"sv,
       "# first\n# -*- coding: latin-1 -*-\nnam\xC3\xA9\n"sv},
      {"#coding=cp1252\n\x80"sv, "#coding=cp1252\n\xE2\x82\xAC"sv},
      {"#vim: fileencoding:  utf-8\nok"sv, "#vim: fileencoding:  utf-8\nok"sv},
      {"caf\xC3\xA9"sv, "caf\xC3\xA9"sv},
      {""sv, ""sv},
  };
  for (auto [in, want] : cases) EXPECT_EQ(auto_decode(in), want) << in;
}

TEST(AutoDecode, CommentsOnlyOnTheFirstTwoLinesAndOnlyAfterHash) {
  if (interpreter::facts().preferred_encoding != "utf-8" &&
      interpreter::facts().preferred_encoding != "UTF-8")
    GTEST_SKIP() << "the locale's encoding is " << interpreter::facts().preferred_encoding;
  // Latin-1 bytes that the locale's UTF-8 rejects: the comment was not taken.
  EXPECT_THROW(auto_decode("a\nb\n# coding: latin-1\n\xE9"sv), UnicodeDecodeError);
  EXPECT_THROW(auto_decode(" # coding: latin-1\n\xE9"sv), UnicodeDecodeError);
  EXPECT_THROW(auto_decode("# coding latin-1\n\xE9"sv), UnicodeDecodeError);
}

TEST(AutoDecode, StrictErrors) {
  try {
    auto_decode("#coding: ascii\n\xFF"sv);
    FAIL();
  } catch (const UnicodeDecodeError& e) {
    // Positions count the comment line too: its 14 characters and the newline fill 0 to 14, so the
    // bad byte is at 15.
    EXPECT_EQ(e.str(),
              "'ascii' codec can't decode byte 0xff in position 15: ordinal not in range(128)");
  }
  try {
    auto_decode("#coding: no-such-codec\n"sv);
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_EQ(e.str(), "unknown encoding: no-such-codec");
  }
  try {
    auto_decode(
        "\xEF\xBB\xBF"
        "ab\xC3"sv);
    FAIL();
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(e.encoding, "utf-8");
    // The mark is stripped before decoding, so ab takes 0 and 1 and the cut-off sequence starts at
    // 2, not 5.
    EXPECT_EQ(e.start, 2u);
    EXPECT_EQ(e.reason, "unexpected end of data");
  }
  EXPECT_THROW(auto_decode("\xFF\xFE"
                           "a"sv),
               UnicodeDecodeError);  // odd length
  EXPECT_THROW(interpreter::decode("x", "rot13"), LookupError);
}

TEST(IsValidUtf8, StrictForms) {
  // The rejected forms are, in order, an overlong slash, a surrogate, a value above U+10FFFF, a
  // truncated sequence and a lone continuation byte.
  const std::pair<std::string_view, bool> cases[] = {
      {"plain"sv, true},
      {"\xC3\xA9"sv, true},
      {"\xE2\x82\xAC"sv, true},
      {"\xF0\x9F\x98\x80"sv, true},
      {"\xC0\xAF"sv, false},
      {"\xED\xA0\x80"sv, false},
      {"\xF4\x90\x80\x80"sv, false},
      {"\xE2\x82"sv, false},
      {"\x80"sv, false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(is_valid_utf8(in), want) << in;
}

}  // namespace
}  // namespace skarn::utils
