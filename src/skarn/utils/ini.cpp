#include "skarn/utils/ini.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "skarn/utils/repr.h"
#include "standards/text.h"

namespace skarn::utils {
namespace {

constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
constexpr std::string_view SPACE = " \t\n\r\f\v";

std::string_view strip(std::string_view s) {
  std::size_t b = s.find_first_not_of(SPACE);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(SPACE);
  return s.substr(b, e - b + 1);
}

using standards::text::lower;

// Lines with their ends, every "\r\n" and lone "\r" read as "\n".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // Steps over the second half of a "\r\n" pair; otherwise it would count as an extra line and
      // shift the line numbers in errors.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      current += '\n';
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Where the lines of the value being read are collected.
struct OpenValue {
  std::vector<std::string> lines;
};

struct Builder {
  IniFile file;
  std::vector<std::vector<std::pair<std::string, std::vector<std::string>>>> section_values;
  std::vector<std::pair<std::string, std::vector<std::string>>> default_values;
  std::unordered_map<std::string, std::size_t> section_positions;

  std::vector<std::pair<std::string, std::vector<std::string>>>* find(const std::string& name) {
    if (name == DEFAULT_SECTION) return &default_values;
    auto it = section_positions.find(name);
    return it == section_positions.end() ? nullptr : &section_values[it->second];
  }
};

std::string where(std::string_view source, int lineno) {
  return fmt::format("While reading from {} [line {:2d}]", repr(source), lineno);
}

std::string join_value(const std::vector<std::string>& lines) {
  std::string out = fmt::to_string(fmt::join(lines, "\n"));
  std::size_t end = out.find_last_not_of(SPACE);
  out.resize(end == std::string::npos ? 0 : end + 1);
  return out;
}

}  // namespace

IniFile::Items IniFile::items(const Section& section) const {
  OrderedItems out(defaults);
  for (const auto& [name, value] : section.items) out.set(name, value);
  return std::move(out).take();
}

IniFile parse_ini(std::string_view text, std::string_view source) {
  Builder b;
  std::vector<std::pair<std::string, std::vector<std::string>>>* cursect = nullptr;
  std::string sectname;
  constexpr std::size_t NO_OPTION = static_cast<std::size_t>(-1);
  std::size_t optindex = NO_OPTION;  // the option whose value may continue
  std::size_t indent_level = 0;
  // Sections and (section, option) pairs seen in this text.
  std::set<std::string> sections_seen;
  std::set<std::pair<std::string, std::string>> options_seen;
  std::vector<std::string> bad_lines;
  int lineno = 0;
  for (const std::string& line : split_lines(text)) {
    ++lineno;
    std::string_view stripped = strip(line);
    bool comment = stripped.starts_with('#') || stripped.starts_with(';');
    std::string_view value = comment ? std::string_view() : stripped;
    if (value.empty()) {
      // A blank line inside a value is kept (trailing ones are dropped when
      // the value is joined); a comment line is skipped.
      if (!comment && cursect && optindex != NO_OPTION) (*cursect)[optindex].second.emplace_back();
      continue;
    }
    std::size_t cur_indent = line.find_first_not_of(SPACE);
    if (cursect && optindex != NO_OPTION && cur_indent > indent_level) {
      (*cursect)[optindex].second.emplace_back(value);
      continue;
    }
    indent_level = cur_indent;
    std::size_t close = value.rfind(']');
    if (value.starts_with('[') && close != std::string_view::npos && close > 1) {
      sectname = std::string(value.substr(1, close - 1));
      if (sections_seen.contains(sectname))
        throw IniError(where(source, lineno) + ": section " + repr(sectname) + " already exists");
      cursect = b.find(sectname);
      if (!cursect) {
        b.section_positions.emplace(sectname, b.file.sections.size());
        b.file.sections.push_back({sectname, {}});
        b.section_values.emplace_back();
        cursect = &b.section_values.back();
      }
      if (sectname != DEFAULT_SECTION) sections_seen.insert(sectname);
      // Re-find: growing the vector may have moved the section lists.
      cursect = b.find(sectname);
      optindex = NO_OPTION;
      continue;
    }
    if (!cursect)
      throw IniError(fmt::format("File contains no section headers.\nfile: {}, line: {}\n{}",
                                 repr(source), lineno, repr(line)));
    std::size_t delim = value.find_first_of("=:");
    if (delim == std::string_view::npos || strip(value.substr(0, delim)).empty()) {
      bad_lines.push_back(fmt::format("\n\t[line {:2d}]: {}", lineno, repr(line)));
      if (delim == std::string_view::npos) continue;
    }
    std::string optname = lower(strip(value.substr(0, delim)));
    if (!options_seen.emplace(sectname, optname).second)
      throw IniError(where(source, lineno) + ": option " + repr(optname) + " in section " +
                     repr(sectname) + " already exists");
    // No section is read twice and no option twice in one, so the option is new here.
    std::string optval(strip(value.substr(delim + 1)));
    optindex = cursect->size();
    cursect->emplace_back(std::move(optname), std::vector<std::string>{std::move(optval)});
  }
  if (!bad_lines.empty()) {
    std::string message = "Source contains parsing errors: " + repr(source);
    for (const auto& l : bad_lines) message += l;
    throw IniError(message);
  }
  for (const auto& [name, lines] : b.default_values)
    b.file.defaults.emplace_back(name, join_value(lines));
  for (std::size_t i = 0; i < b.file.sections.size(); ++i)
    for (const auto& [name, lines] : b.section_values[i])
      b.file.sections[i].items.emplace_back(name, join_value(lines));
  return b.file;
}

}  // namespace skarn::utils
