#include "skarn/utils/csv.h"

#include <fmt/format.h>

namespace skarn::utils::csv {
namespace {

// The length in bytes of the line break at `i`, or 0.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\r':
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
    case 0x1c:
    case 0x1d:
    case 0x1e:
      return 1;
    case 0xc2:  // U+0085
      return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xe2:  // U+2028, U+2029
      return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                      static_cast<unsigned char>(text[i + 2]) == 0xa9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

enum class State { start_record, start_field, in_field, in_quoted_field, quote_in_quoted_field };

// The reader's state machine over the lines of one row.
class RowParser {
 public:
  // Feeds one line and its end; true when the row is complete.
  bool feed(std::string_view line) {
    for (char c : line) process(c);
    return end_of_line();
  }
  // At the end of input: a field still open is kept. True when there is a row.
  bool finish() {
    if (field_chars_ == 0 && state_ != State::in_quoted_field) return false;
    save_field();
    return true;
  }
  Row take() {
    Row out = std::move(fields_);
    fields_.clear();
    field_.clear();
    field_chars_ = 0;
    state_ = State::start_record;
    return out;
  }

 private:
  void process(char c) {
    switch (state_) {
      case State::start_record:
      case State::start_field:
        if (c == '"')
          state_ = State::in_quoted_field;
        else
          unquoted(c);
        return;
      case State::in_field:
        unquoted(c);
        return;
      case State::in_quoted_field:
        if (c == '"')
          state_ = State::quote_in_quoted_field;
        else
          add(c);
        return;
      case State::quote_in_quoted_field:
        if (c == '"') {
          add(c);
          state_ = State::in_quoted_field;
        } else {
          // Text after a closing quote joins the field, as a lenient reader does.
          unquoted(c);
        }
        return;
    }
  }

  // A character outside quotes: a comma ends the field, anything else is
  // part of a plain field.
  void unquoted(char c) {
    if (c == ',') {
      save_field();
      state_ = State::start_field;
    } else {
      add(c);
      state_ = State::in_field;
    }
  }

  bool end_of_line() {
    switch (state_) {
      case State::start_record:
        return true;  // an empty line: an empty row
      case State::in_quoted_field:
        return false;  // the quoted field goes on in the next line
      default:
        save_field();
        state_ = State::start_record;
        return true;
    }
  }

  void add(char c) {
    // Counted in characters: continuation bytes of UTF-8 do not count.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
      if (field_chars_ >= FIELD_SIZE_LIMIT)
        throw Error(fmt::format("field larger than field limit ({})", FIELD_SIZE_LIMIT));
      ++field_chars_;
    }
    field_.push_back(c);
  }

  void save_field() {
    fields_.push_back(std::move(field_));
    field_.clear();
    field_chars_ = 0;
  }

  State state_ = State::start_record;
  Row fields_;
  std::string field_;
  std::size_t field_chars_ = 0;
};

bool needs_quotes(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = line_break_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<Row> read_rows(const std::vector<std::string_view>& lines) {
  std::vector<Row> rows;
  RowParser parser;
  for (std::string_view line : lines)
    if (parser.feed(line)) rows.push_back(parser.take());
  if (parser.finish()) rows.push_back(parser.take());
  return rows;
}

std::string format_row(const Row& row) {
  std::string out;
  if (row.size() == 1 && row.front().empty()) return "\"\"\r\n";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back(',');
    const std::string& field = row[i];
    if (!needs_quotes(field)) {
      out += field;
      continue;
    }
    out.push_back('"');
    for (char c : field) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out += "\r\n";
  return out;
}

}  // namespace skarn::utils::csv
