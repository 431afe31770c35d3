// Text decoding through the interpreter's own codec table, for the rare
// texts that name an encoding (coding comments, byte-order marks other than
// UTF-8): names and aliases resolve exactly as the interpreter resolves them.
#pragma once

#include <string>
#include <string_view>

namespace skarn::interpreter {

// Decodes `data` strictly with the named codec and returns the text as UTF-8.
// Throws skarn::UnicodeDecodeError for bytes the codec rejects and
// skarn::LookupError "unknown encoding: {name}" for a name the table lacks.
// `errors` is the codec's error handler: "replace" puts U+FFFD for bad bytes.
std::string decode(std::string_view data, std::string_view encoding,
                   std::string_view errors = "strict");

}  // namespace skarn::interpreter
