// Small text helpers shared by the parsers of this library.
#pragma once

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
inline char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string lower(std::string_view s);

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

}  // namespace skarn::standards::text
