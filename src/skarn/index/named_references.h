// The HTML named character references ("&amp;", "&gt;", "&notin;" ...),
// the legacy ones also without their ";", as the tokenizer matches them.
#pragma once

#include <cstddef>
#include <string_view>

namespace skarn::index {

struct NamedReference {
  std::string_view name;   // without the "&"
  std::string_view value;  // UTF-8
};

// Sorted by name, byte by byte.
extern const NamedReference NAMED_REFERENCES[];
extern const std::size_t NAMED_REFERENCE_COUNT;

// The longest reference whose name begins `text` (the text after an "&"),
// or null when none does.
const NamedReference* longest_named_reference(std::string_view text);

}  // namespace skarn::index
