// Lower-casing as the interpreter's str.lower does it: every Unicode letter,
// the mappings longer than one character ("\u0130" to "i\u0307") and the
// final form of capital sigma at the end of a word. Names and tags are
// compared in this form, so "FOO-\u00C4" and "foo-\u00E4" name one project.
#pragma once

#include <string>
#include <string_view>

namespace skarn::standards::text {

// `s` (UTF-8) lower-cased; bytes that are not UTF-8 are kept as they are.
// ASCII text takes a plain byte loop.
std::string unicode_lower(std::string_view s);

}  // namespace skarn::standards::text
