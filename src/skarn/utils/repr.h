// The quoted literal form of a value ("{!r}" in messages): texts in quotes with
// backslash escapes, numbers as digits.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace skarn {

// A text in single quotes, or in double quotes when it holds a single quote and
// no double quote. Backslashes, the chosen quote and unprintable characters are
// escaped (\t \n \r, \xHH, \uHHHH, \UHHHHHHHH); bytes that are not UTF-8 show as
// the \udcHH escapes the interpreter gives undecodable file-system bytes.
std::string repr(std::string_view text);

inline std::string repr(const char* text) {
  return repr(std::string_view(text));
}
inline std::string repr(const std::string& text) {
  return repr(std::string_view(text));
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string repr(T value) {
  return fmt::format("{}", value);
}

inline std::string repr(bool value) {
  return value ? "True" : "False";
}

}  // namespace skarn
