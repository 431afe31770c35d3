// Decoding of local text files (requirements files) by byte-order mark,
// coding comment or the locale's encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skarn::utils {

// The text of `data` as UTF-8. A byte-order mark picks UTF-8, UTF-32 or
// UTF-16 (longer marks first) and is dropped; else a "coding" comment on
// line 1 or 2 names the encoding; else the locale's preferred encoding.
// Decoding is strict: UnicodeDecodeError for bad bytes, LookupError for an
// encoding the interpreter does not know.
std::string auto_decode(std::string_view data);

// Whether `data` is valid UTF-8 as a strict decoder sees it (no surrogates,
// no overlong forms).
bool is_valid_utf8(std::string_view data);

// The text of UTF-8 bytes, decoded strictly: UnicodeDecodeError with the
// interpreter's position and reason for bad bytes.
std::string decode_utf8(std::string_view data);

// Appends the UTF-8 form of one code point (at most 0x10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace skarn::utils
