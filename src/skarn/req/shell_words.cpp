/*
 * One left-to-right scan cuts the text into words. The word in progress is an optional, so runs of
 * blanks add nothing, and bare, escaped and quoted pieces that touch join into one word.
 */
#include "skarn/req/shell_words.h"

#include <optional>

#include "skarn/utils/exceptions.h"

namespace skarn::req {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::vector<std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  // Absent between words; a quoted empty text still makes a word.
  std::optional<std::string> word;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_blank(c)) {
      if (word) words.push_back(std::move(*word));
      // Moving the text out leaves the optional engaged; without the reset a second blank would
      // push another word.
      word.reset();
      ++i;
      continue;
    }
    // Started before the quote or backslash is read, so '' alone gives an empty word and a'b c'd
    // gives the single word "ab cd".
    if (!word) word.emplace();
    if (c == '\\') {
      if (i + 1 >= text.size()) throw ValueError("No escaped character");
      *word += text[i + 1];
      i += 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) throw ValueError("No closing quotation");
        const char q = text[i];
        if (q == c) {
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only itself and the quote.
        if (c == '"' && q == '\\') {
          if (i + 1 >= text.size()) throw ValueError("No escaped character");
          const char next = text[i + 1];
          if (next == '"' || next == '\\') {
            *word += next;
            i += 2;
            continue;
          }
        }
        *word += q;
        ++i;
      }
      continue;
    }
    *word += c;
    ++i;
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

}  // namespace skarn::req
