#include "standards/text.h"

#include <array>
#include <cstdint>

namespace skarn::standards::text {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

namespace {

// The multi-byte white space of the interpreter's "\s", encoded in UTF-8.
constexpr std::array<std::string_view, 18> UNICODE_SPACES = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f"};
constexpr std::string_view IDEOGRAPHIC_SPACE = "\xe3\x80\x80";

bool ascii_space(unsigned char c) {
  // 9 to 13 run from tab to carriage return; 28 to 31 are separator controls that Python also
  // treats as white space.
  return (c >= 9 && c <= 13) || c == ' ' || (c >= 28 && c <= 31);
}

}  // namespace

std::size_t space_at(std::string_view s, std::size_t pos) {
  // Returning 0 at the end lets callers loop on the result without a bounds check of their own.
  if (pos >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  std::string_view rest = s.substr(pos);
  for (std::string_view sp : UNICODE_SPACES)
    if (rest.starts_with(sp)) return sp.size();
  if (rest.starts_with(IDEOGRAPHIC_SPACE)) return IDEOGRAPHIC_SPACE.size();
  return 0;
}

std::size_t space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  auto c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  // The multi-byte spaces take two or three bytes. The length must equal `n`, so that the space
  // ends exactly at `end`.
  for (std::size_t n : {2u, 3u})
    if (end >= n && space_at(s, end - n) == n) return n;
  return 0;
}

std::string_view strip(std::string_view s) {
  std::size_t begin = 0;
  while (std::size_t n = space_at(s, begin)) begin += n;
  std::size_t end = s.size();
  // Stopping at `begin` makes a text of white space alone come out empty.
  while (end > begin) {
    std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool starts_with_nocase(std::string_view s, std::size_t pos, std::string_view word) {
  // `pos` is checked first because the unsigned subtraction would wrap. `word` must be in lower
  // case, as only `s` is folded.
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (to_lower(s[pos + i]) != word[i]) return false;
  return true;
}

std::string quoted(std::string_view s) {
  char quote = '\'';
  // A text with both kinds of quote keeps the single ones outside and escapes those inside.
  if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
  std::string out(1, quote);
  static constexpr char HEX[] = "0123456789abcdef";
  for (char ch : s) {
    // As unsigned, bytes from 0x80 up fail the control test and pass through unchanged; 0x1b
    // becomes "\x1b".
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == quote) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace skarn::standards::text
