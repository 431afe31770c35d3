/*
 * Checks how the bytes of an index page become UTF-8 text. sniff_encoding picks an encoding from a
 * byte order mark, the transport charset, a meta tag found by prescan_meta_charset, or a guess, in
 * that order, and reports which source decided. decode_to_utf8 then converts the bytes,
 * html_to_utf8 joins the two steps, and html_text does the same but hands back the page itself
 * where no conversion is needed. The tests are tables of rows run through one loop.
 */
#include "skarn/index/html_encoding.h"

#include <gtest/gtest.h>

namespace skarn::index {
namespace {

using opt = std::optional<std::string>;

TEST(SniffEncoding, EachStepInOrder) {
  const std::string meta_koi8 = "<html><head><meta charset=\"koi8-r\"></head>";
  struct Case {
    const char* what;
    std::string content;
    opt transport;
    const char* name;
    EncodingSource source;
  };
  // Several rows end in windows-1252 for different reasons, so the source is compared as well as
  // the name. Plain ASCII is a guess, for example, while empty content is the fallback. The row
  // with 1100 leading spaces puts its meta tag past the first 1024 bytes, so koi8-r must not be
  // found.
  const Case cases[] = {
      {"a UTF-8 BOM beats the transport charset", "\xEF\xBB\xBF<a>", "iso-8859-2", "utf-8",
       EncodingSource::bom},
      {"UTF-16BE BOM", "\xFE\xFF\0<", {}, "utf-16be", EncodingSource::bom},
      {"UTF-16LE BOM", "\xFF\xFE<\0", {}, "utf-16le", EncodingSource::bom},
      {"transport charset, label normalised", meta_koi8, " Latin2 ", "iso-8859-2",
       EncodingSource::transport},
      {"an unknown transport label is passed over", meta_koi8, "no-such", "koi8-r",
       EncodingSource::meta},
      {"meta charset", meta_koi8, {}, "koi8-r", EncodingSource::meta},
      {"meta http-equiv with content",
       "<meta http-equiv='Content-Type' content='text/html; charset=windows-1251'>",
       {},
       "windows-1251",
       EncodingSource::meta},
      {"content without the http-equiv pragma is ignored",
       "<meta content='text/html; charset=windows-1251'>plain",
       {},
       "windows-1252",
       EncodingSource::guess},
      {"meta naming utf-16 means utf-8",
       "<meta charset=utf-16>",
       {},
       "utf-8",
       EncodingSource::meta},
      {"meta inside a comment is ignored",
       "<!-- <meta charset=koi8-r> -->ascii",
       {},
       "windows-1252",
       EncodingSource::guess},
      {"meta after 1024 bytes is not seen",
       std::string(1100, ' ') + meta_koi8,
       {},
       "windows-1252",
       EncodingSource::guess},
      {"the guess reads plain ASCII as windows-1252",
       "<a href=x>x</a>",
       {},
       "windows-1252",
       EncodingSource::guess},
      {"the guess recognises UTF-8 text",
       "<p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80, "
       "\xD0\xBA\xD0\xB0\xD0\xBA \xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0? "
       "\xE2\x82\xAC \xC3\xA9\xC3\xA8\xC3\xA0</p>",
       {},
       "utf-8",
       EncodingSource::guess},
      {"nothing to go on: windows-1252", "", {}, "windows-1252", EncodingSource::fallback},
  };
  for (const auto& c : cases) {
    auto got = sniff_encoding(c.content, c.transport);
    EXPECT_EQ(got.name, c.name) << c.what;
    EXPECT_EQ(got.source, c.source) << c.what;
  }
}

TEST(PrescanMetaCharset, AttributeForms) {
  struct Case {
    const char* html;
    // Empty means that the prescan found no usable charset, which is different from finding
    // windows-1252.
    opt expected;
  };
  // A label that is not known does not end the scan: after "bogus" the second tag supplies latin1,
  // which is a label of windows-1252. A tag that is never closed yields nothing, and "metadata" is
  // another tag that merely begins with the same letters.
  const Case cases[] = {
      {"<META CHARSET=ISO-8859-5>", "iso-8859-5"},
      {"<meta/charset=\"shift_jis\">", "shift_jis"},
      {"<meta charset=x-user-defined>", "windows-1252"},
      // The first occurrence of an attribute counts.
      {"<meta charset=koi8-u charset=koi8-r>", "koi8-u"},
      {"<meta http-equiv=content-type content=\"text/html;charset='euc-jp'\">", "euc-jp"},
      {"<meta charset=bogus><meta charset=latin1>", "windows-1252"},
      // Attributes of other tags are skipped whole, quotes and all.
      {"<div title='<meta charset=koi8-r>'><meta charset=gbk>", "gbk"},
      {"<metadata charset=koi8-r>", {}},
      {"<meta charset=koi8-r", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prescan_meta_charset(c.html), c.expected) << c.html;
}

TEST(DecodeToUtf8, TablesAndConverters) {
  struct Case {
    const char* encoding;
    std::string bytes;
    std::string utf8;
  };
  // The literals around 0xFF are split because a hex escape takes in every hex digit that follows,
  // and "b" is one. The utf-16le row passes a length of 4, since its second byte is zero and would
  // otherwise end the string. Its bytes AC 20 form U+20AC, which is E2 82 AC in UTF-8.
  const Case cases[] = {
      // Our own table: 0x80 is the euro sign, 0x9F Y with diaeresis, 0xE9 e acute.
      {"windows-1252", "\x80\x9F\xE9", "\xE2\x82\xAC\xC5\xB8\xC3\xA9"},
      {"windows-1252", "\x81", "\xC2\x81"},
      {"utf-8", "ok \xC3\xA9", "ok \xC3\xA9"},
      // Invalid UTF-8 bytes, a surrogate and an overlong form become U+FFFD one by one.
      {"utf-8",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"utf-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf-8", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"koi8-r", "\xF0\xD2", "\xD0\x9F\xD1\x80"},
      {"iso-8859-2", "\xB1", "\xC4\x85"},
      {"utf-16le", std::string("a\0\xAC\x20", 4), "a\xE2\x82\xAC"},
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      // A cut-off double-byte sequence at the end becomes U+FFFD.
      {"shift_jis", "a\x82", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_to_utf8(c.bytes, c.encoding), c.utf8) << c.encoding << " " << c.bytes;
}

TEST(HtmlToUtf8, DropsTheByteOrderMark) {
  EXPECT_EQ(html_to_utf8("\xEF\xBB\xBF<a>", std::nullopt), "<a>");
  // The meta tag stays in the text and still names koi8-r although the result is UTF-8, so the
  // output must not be sniffed again.
  EXPECT_EQ(html_to_utf8("<meta charset=koi8-r>\xF0", std::nullopt),
            "<meta charset=koi8-r>\xD0\x9F");
  EXPECT_EQ(html_to_utf8("\xE9", "latin1"), "\xC3\xA9");
}

TEST(HtmlText, AsciiPagesAreTheirOwnTextOthersAreDecoded) {
  struct Case {
    std::string content;
    std::optional<std::string> transport;
    // Tells which buffer the returned view points into: the page when true, the caller's storage
    // when false. Either one must outlive the view.
    bool same_bytes;  // the page itself, no copy
    std::string text;
  };
  const Case cases[] = {
      {"<a href=x>x</a>", {}, true, "<a href=x>x</a>"},
      {"<a href=x>x</a>", "utf-8", true, "<a href=x>x</a>"},
      {"<a href=x>x</a>", "latin1", true, "<a href=x>x</a>"},
      // Other encodings, a mark or non-ASCII bytes: decoded as before.
      {"<a href=x>x</a>", "utf-16le", false, html_to_utf8("<a href=x>x</a>", "utf-16le")},
      {"\xEF\xBB\xBF"
       "ab",
       {},
       false,
       "ab"},
      {"caf\xE9", "latin1", false, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string storage;
    // Storage is declared inside the loop, so each row starts with an empty buffer that lives as
    // long as the view.
    std::string_view text = html_text(c.content, c.transport, storage);
    EXPECT_EQ(text, c.text) << c.content;
    // Equal text would not reveal a needless copy, so the addresses are compared. The next check
    // ties the shortcut to html_to_utf8, whose result it must match for every row.
    EXPECT_EQ(text.data() == c.content.data(), c.same_bytes) << c.content;
    EXPECT_EQ(std::string(text), html_to_utf8(c.content, c.transport)) << c.content;
  }
}

}  // namespace
}  // namespace skarn::index
