// A block of RFC 822 style header fields followed by an optional body, as the
// core-metadata files METADATA and PKG-INFO are written. Read the way the
// interpreter's own mail parser reads such text, so that values keep their
// folded continuation lines and malformed lines end the header block at the
// same place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarn::utils::rfc822 {

struct Message {
  // Fields in file order; a folded value keeps its line ends and indentation.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> unixfrom;  // a leading "From " envelope line
  std::string body;                     // everything after the header block

  // The first value of a field, its name compared case-insensitively.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // Every value of a field, in file order.
  [[nodiscard]] std::vector<std::string> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
};

// Never fails: lines that are not header fields start the body, and a field
// line without a name is dropped. The body is kept as text (no MIME parts).
Message parse(std::string_view text);

}  // namespace skarn::utils::rfc822
