// Small text helpers shared by the parsers of this library and by the
// installer. Letter case and character classes here are ASCII and never
// follow the process locale: the installer sets the user's locale at start,
// and a single-byte locale would otherwise fold the bytes of UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skarn::standards::text {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_alnum(char c) {
  return is_digit(c) || is_alpha(c);
}
inline bool is_xdigit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The C locale's white space: space, tab, line feed, vertical tab, form feed
// and carriage return.
inline bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline char to_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string lower(std::string_view s);
std::string upper(std::string_view s);

// True when `a` and `b` are equal with ASCII letter case ignored.
bool equals_nocase(std::string_view a, std::string_view b);

// Length of the white space (as the interpreter's regular expressions see it,
// including the Unicode spaces) starting at `pos`, or 0.
std::size_t space_at(std::string_view s, std::size_t pos);

// Length of the white space ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end);

// `s` without leading and trailing white space.
std::string_view strip(std::string_view s);

// True when `s` at `pos` begins with `word`, letter case ignored (ASCII).
bool starts_with_nocase(std::string_view s, std::size_t pos, std::string_view word);

// The quoted display form of a text: single quotes, or double quotes when it
// holds a single quote and no double quote, with backslash escapes.
std::string quoted(std::string_view s);

// Appends the UTF-8 form of one code point (at most 0x10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace skarn::standards::text
