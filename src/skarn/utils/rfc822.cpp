#include "skarn/utils/rfc822.h"
#include "standards/text.h"

#include <algorithm>

namespace skarn::utils::rfc822 {
namespace {

// Lines with their ends kept; "\r\n", "\r" and "\n" end a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') continue;
    // Steps onto the "\n" so that the pair ends one line, not two.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  // A last line without an end is kept, and no empty line is ever added, so readers may look at
  // line[0] unchecked.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Printable ASCII without blank or colon. "Name : x" therefore stops at the blank, is no header
// line and starts the body.
bool is_name_char(char c) {
  return c >= '!' && c <= '~' && c != ':';
}

// A field line ("Name:"), a continuation (leading blank or tab), or an
// envelope line ("From ").
bool is_header_line(std::string_view line) {
  if (line.starts_with("From ")) return true;
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return true;
  auto end = std::find_if_not(line.begin(), line.end(), is_name_char);
  return end != line.end() && *end == ':';
}

bool is_blank_line(std::string_view line) {
  return line.starts_with('\n') || line.starts_with('\r');
}

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Only the first line loses its leading blanks, and only the end of the whole value loses line
// ends: "Summary: a\n  b\n" gives "a\n  b".
std::string field_value(const std::vector<std::string_view>& lines, std::size_t colon) {
  std::string_view first = lines.front().substr(colon + 1);
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  std::string value(first);
  for (std::size_t i = 1; i < lines.size(); ++i) value += lines[i];
  return std::string(strip_line_end(value));
}

using standards::text::equals_nocase;

class HeaderReader {
 public:
  explicit HeaderReader(Message& msg) : msg_(msg) {}

  // Reads the header lines; true when the last of them goes back to the body.
  bool read(const std::vector<std::string_view>& lines) {
    for (std::size_t n = 0; n < lines.size(); ++n) {
      std::string_view line = lines[n];
      if (line[0] == ' ' || line[0] == '\t') {
        // A continuation with no field before it is dropped.
        if (!field_.empty()) field_.push_back(line);
        continue;
      }
      // Must run before colon_ is overwritten, because colon_ still belongs to the field being
      // stored.
      flush();
      if (line.starts_with("From ")) {
        // Tested before the last-line case, so a lone envelope line becomes unixfrom and not body.
        if (n == 0) {
          msg_.unixfrom = std::string(strip_one_line_end(line));
        } else if (n + 1 == lines.size()) {
          return true;  // a trailing envelope line belongs to the body
        }
        // An envelope line between other header lines is dropped, along with any continuations
        // that follow it.
        continue;
      }
      colon_ = line.find(':');
      if (colon_ == 0) continue;  // a field without a name
      field_.push_back(line);
    }
    flush();
    return false;
  }

 private:
  static std::string_view strip_one_line_end(std::string_view s) {
    if (s.ends_with("\r\n")) return s.substr(0, s.size() - 2);
    if (s.ends_with('\n') || s.ends_with('\r')) return s.substr(0, s.size() - 1);
    return s;
  }

  void flush() {
    if (field_.empty()) return;
    msg_.headers.emplace_back(std::string(field_.front().substr(0, colon_)),
                              field_value(field_, colon_));
    field_.clear();
  }

  Message& msg_;
  std::vector<std::string_view> field_;
  std::size_t colon_ = 0;
};

}  // namespace

std::optional<std::string> Message::get(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_nocase(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string> Message::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (equals_nocase(key, name)) values.push_back(value);
  return values;
}

Message parse(std::string_view text) {
  Message msg;
  auto lines = split_lines(text);
  std::size_t n = 0;
  while (n < lines.size() && is_header_line(lines[n])) ++n;
  std::vector<std::string_view> header_lines(lines.begin(), lines.begin() + static_cast<long>(n));
  // The blank line that ends the header block belongs to neither part.
  std::size_t body_start = n < lines.size() && is_blank_line(lines[n]) ? n + 1 : n;
  // A true result implies at least one header line, so back() is valid. The loop below appends to
  // this line.
  if (HeaderReader(msg).read(header_lines)) msg.body = header_lines.back();
  for (std::size_t i = body_start; i < lines.size(); ++i) msg.body += lines[i];
  return msg;
}

}  // namespace skarn::utils::rfc822
