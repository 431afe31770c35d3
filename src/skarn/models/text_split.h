// Splitting a text at every occurrence of one character, the way the
// interpreter's str.split(sep) does (empty pieces kept).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarn::models {

inline std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace skarn::models
