/*
 * Builds a quoted literal from a text, one code point at a time. repr picks the quote, then
 * decode_utf8 moves the index through the input. A negative result leaves the index in place, so
 * the loop escapes that single byte and goes on. Valid code points are copied, given a backslash
 * or turned into a hex escape, with ASCII settled before the range table is asked.
 */
#include "skarn/utils/repr.h"

#include <cstdint>

namespace skarn {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`,
// or returns -1 (leaving `i` on the bad byte) when the sequence is malformed.
long decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  long cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // Continuation bytes cannot start a sequence, and 0xC0 and 0xC1 could start only overlong
    // forms, so two-byte results need no range check below.
    return -1;
  }
  // Comes before the loop, which would otherwise read past the end on a cut-off sequence.
  if (i + static_cast<std::size_t>(len) > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the last plane are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return -1;
  // Moves only on success: for E2 82 followed by "A" the caller escapes two bytes and still reads
  // the "A".
  i += static_cast<std::size_t>(len);
  return cp;
}

// Non-ASCII characters the interpreter escapes in a quoted form: controls,
// separators other than the blank, format characters, surrogates, private use
// and non-characters. Unassigned code points are shown as they are.
bool printable_non_ascii(long cp) {
  struct Range {
    long lo, hi;
  };
  static constexpr Range kUnprintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}};
  for (const auto& r : kUnprintable)
    if (cp >= r.lo && cp <= r.hi) return false;
  // Catches the last two code points of each plane, such as 0x1FFFE, which the table does not
  // list.
  return (cp & 0xFFFE) != 0xFFFE;
}

// Needs a code point of at least 0x80, since the shortest form written is two bytes: 0xE9 becomes
// C3 A9.
void append_utf8(std::string& out, long cp) {
  auto c = static_cast<std::uint32_t>(cp);
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

void append_escape(std::string& out, long cp) {
  if (cp <= 0xFF)
    out += fmt::format("\\x{:02x}", cp);
  else if (cp <= 0xFFFF)
    out += fmt::format("\\u{:04x}", cp);
  else
    out += fmt::format("\\U{:08x}", cp);
}

}  // namespace

std::string repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    const long cp = decode_utf8(text, i);
    if (cp < 0) {
      out += fmt::format("\\udc{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // Only the chosen quote is escaped; the other kind is copied as it is.
    if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_escape(out, cp);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (printable_non_ascii(cp)) {
      append_utf8(out, cp);
    } else {
      append_escape(out, cp);
    }
  }
  out += quote;
  return out;
}

}  // namespace skarn
