// Text wrapping and de-indenting the way the interpreter's text wrapper does
// them, because the help layout and the option error messages are defined by
// that wrapper: words split at white space and after hyphens inside words,
// long words broken (at a hyphen when one fits), lengths in code points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarn::cli::textwrap {

struct WrapOptions {
  int width = 70;
  std::string initial_indent{};
  std::string subsequent_indent{};
  bool break_long_words = true;
  bool break_on_hyphens = true;
};

// The lines of `text` (tabs expanded, every white space character a blank),
// none longer than the width unless a word cannot be broken.
std::vector<std::string> wrap(std::string_view text, const WrapOptions& options);
inline std::vector<std::string> wrap(std::string_view text, int width = 70) {
  return wrap(text, WrapOptions{.width = width});
}

// The lines of `wrap` joined by line ends.
std::string fill(std::string_view text, const WrapOptions& options);
inline std::string fill(std::string_view text, int width = 70) {
  return fill(text, WrapOptions{.width = width});
}

// `text` without the leading blanks and tabs that all its non-blank lines
// share; lines of only blanks and tabs become empty.
std::string dedent(std::string_view text);

// The number of code points of a UTF-8 text (bytes that are not UTF-8 count
// one each).
std::size_t text_length(std::string_view text);

}  // namespace skarn::cli::textwrap
