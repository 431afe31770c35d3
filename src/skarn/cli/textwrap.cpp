/*
 * Wraps text to a width counted in code points, and strips common indentation. wrap() first turns
 * white space into blanks, then splits the text into chunks, and fills lines greedily from a
 * reversed list, so that the next chunk is always at the back and cheap to remove. A chunk too
 * long for a whole line goes to handle_long_word, which cuts it or lets it overflow. fill() joins
 * the result of wrap(), while dedent() works on its own.
 */
#include "skarn/cli/textwrap.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "skarn/utils/regex.h"

namespace skarn::cli::textwrap {
namespace {

// The chunks of a text: runs of white space, "--" dashes between words, and
// words, where a word ends after a hyphen that stands between letters.
constexpr std::string_view WORDSEP_PATTERN =
    R"((?x)
    ( [\t\n\x0b\x0c\r\x20]+
    | (?<=[\w!"'&.,?]) -{2,} (?=\w)
    | [^\t\n\x0b\x0c\r\x20]+? (?:
          -(?: (?<=[^\d\W]{2}-) | (?<=[^\d\W]-[^\d\W]-) )
          (?= [^\d\W] -? [^\d\W] )
        | (?= [\t\n\x0b\x0c\r\x20] | \z )
        | (?<=[\w!"'&.,?]) (?=-{2,}\w)
      )
    ))";

// Compiled once, on first use, and shared by later calls.
const utils::Regex& wordsep_regex() {
  static const utils::Regex re(WORDSEP_PATTERN);
  return re;
}

// Chunks of `text` as the separator pattern splits it, empty ones dropped.
std::vector<std::string> split_chunks(const std::string& text) {
  std::vector<std::string> chunks;
  std::size_t last = 0;
  for (const auto& m : wordsep_regex().find_all(text)) {
    // Text between two matches is kept as a chunk, so splitting loses no characters.
    if (m.start() > last) chunks.push_back(text.substr(last, m.start() - last));
    if (m.end() > m.start()) chunks.push_back(text.substr(m.start(), m.end() - m.start()));
    last = m.end();
  }
  if (last < text.size()) chunks.push_back(text.substr(last));
  return chunks;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Byte offset of the code point at index `n` (or the end).
std::size_t offset_of(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    --n;
  }
  return i;
}

// An empty chunk counts as blank too, which lets wrap() drop an empty piece at the end of a line.
bool is_blank_chunk(std::string_view chunk) {
  return std::all_of(chunk.begin(), chunk.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c' ||
           (c >= '\x1c' && c <= '\x1f');
  });
}

// Tabs to the next multiple of 8 (columns restart after line ends), then
// every white space character to a blank.
std::string munge_whitespace(std::string_view text) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\t') {
      // In "ab\tc" the tab stands at column 2 and becomes 6 blanks, which puts "c" at column 8.
      std::size_t spaces = 8 - column % 8;
      out.append(spaces, ' ');
      column += spaces;
      continue;
    }
    if (c == '\n' || c == '\r') {
      out.push_back(' ');
      column = 0;
      continue;
    }
    out.push_back(c == '\x0b' || c == '\x0c' ? ' ' : c);
    if (!is_continuation(static_cast<unsigned char>(c))) ++column;
  }
  return out;
}

// Moves all or part of the chunk at the back of `reversed` to `line`. The caller ensures that
// cur_len is not above a positive width, or the subtraction would wrap around.
void handle_long_word(std::vector<std::string>& reversed, std::vector<std::string>& line,
                      std::size_t cur_len, int width, const WrapOptions& options) {
  // An indent as wide as the line leaves no room; one code point is taken even then, so that
  // wrap() always advances.
  std::size_t space_left = width < 1 ? 1 : static_cast<std::size_t>(width) - cur_len;
  if (!options.break_long_words) {
    // An unbreakable word gets a line to itself and may overflow it; if the line already has text,
    // the word waits for the next one.
    if (line.empty()) {
      line.push_back(std::move(reversed.back()));
      reversed.pop_back();
    }
    return;
  }
  std::string& chunk = reversed.back();
  std::size_t end = space_left;
  if (options.break_on_hyphens && text_length(chunk) > space_left) {
    // The last hyphen that still fits, unless only hyphens precede it.
    std::string_view head(chunk.data(), offset_of(chunk, space_left));
    std::size_t hyphen = head.rfind('-');
    if (hyphen != std::string_view::npos && hyphen > 0 &&
        head.substr(0, hyphen).find_first_not_of('-') != std::string_view::npos)
      end = text_length(head.substr(0, hyphen)) + 1;
  }
  std::size_t cut = offset_of(chunk, end);
  line.push_back(chunk.substr(0, cut));
  chunk.erase(0, cut);
}

}  // namespace

std::size_t text_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_continuation(static_cast<unsigned char>(c));
  }));
}

std::vector<std::string> wrap(std::string_view text, const WrapOptions& options) {
  if (options.width <= 0)
    throw std::invalid_argument("invalid width " + std::to_string(options.width) +
                                " (must be > 0)");
  std::vector<std::string> chunks = split_chunks(munge_whitespace(text));
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    const std::string& indent = lines.empty() ? options.initial_indent : options.subsequent_indent;
    // Can be zero or negative when the indent is as long as the width or longer.
    int width = options.width - static_cast<int>(text_length(indent));
    // A line never starts with white space, except the first one.
    if (!lines.empty() && is_blank_chunk(chunks.back())) chunks.pop_back();
    std::vector<std::string> line;
    std::size_t cur_len = 0;
    while (!chunks.empty()) {
      std::size_t l = text_length(chunks.back());
      // Compared as signed numbers, because a negative width turned unsigned would let everything
      // fit.
      if (static_cast<long>(cur_len + l) > width) break;
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
      cur_len += l;
    }
    if (!chunks.empty() && static_cast<long>(text_length(chunks.back())) > width) {
      handle_long_word(chunks, line, cur_len, width, options);
      // The cut can use up the whole chunk, as with a single character when the width is below 1.
      if (!chunks.empty() && chunks.back().empty()) chunks.pop_back();
    }
    if (!line.empty() && is_blank_chunk(line.back())) line.pop_back();
    // Only white space was left, so no line is added; blank or empty text therefore gives no lines
    // at all.
    if (line.empty()) continue;
    std::string joined = indent;
    for (const auto& piece : line) joined += piece;
    lines.push_back(std::move(joined));
  }
  return lines;
}

std::string fill(std::string_view text, const WrapOptions& options) {
  std::string out;
  for (const auto& line : wrap(text, options)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string dedent(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Stays unset until a line with text is seen, which differs from an empty margin, where the
  // lines share no indentation.
  std::optional<std::string> margin;
  for (auto& line : lines) {
    std::size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos) {
      // Lines of only blanks and tabs become empty and have no say in the margin.
      line.clear();
      continue;
    }
    std::string indent = line.substr(0, lead);
    if (!margin) {
      margin = indent;
    } else if (indent.starts_with(*margin)) {
    } else if (margin->starts_with(indent)) {
      margin = indent;
    } else {
      std::size_t i = 0;
      while (i < margin->size() && i < indent.size() && (*margin)[i] == indent[i]) ++i;
      // Neither indent begins with the other, so only their common start remains; a tab against
      // two blanks leaves nothing to strip.
      margin->resize(i);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    std::string_view line = lines[i];
    // For "    a\n  b" the margin shrinks from four blanks to two, and the result is "  a\nb".
    if (margin && line.starts_with(*margin)) line.remove_prefix(margin->size());
    out += line;
  }
  return out;
}

}  // namespace skarn::cli::textwrap
