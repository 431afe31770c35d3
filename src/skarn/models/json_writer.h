// JSON text with exact bytes, as the interpreter's json.dumps writes it with
// sorted keys: files such as direct_url.json are compared byte for byte by
// other tools, so key order, separators and escapes are fixed here rather
// than left to a library's defaults.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace skarn::models {

struct JsonSeparators {
  std::string_view item = ", ";
  std::string_view key = ": ";
};

// Keys sorted at every level (by code point), no indentation, no final line
// end; every character outside printable ASCII as "\u" and four lower-case hex
// digits (surrogate pairs above U+FFFF). A byte that is not part of valid
// UTF-8 is written as the lone surrogate "\udcXX", as the interpreter writes
// an undecodable byte of a command-line argument.
std::string json_dumps(const nlohmann::json& value, JsonSeparators separators = {});

}  // namespace skarn::models
