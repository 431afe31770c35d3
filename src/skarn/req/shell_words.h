// Splitting option text into words as a POSIX shell would: blanks separate
// words, single quotes keep everything, double quotes keep everything but a
// backslash before a double quote or a backslash, and a backslash outside
// quotes keeps the next character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarn::req {

// Throws ValueError "No closing quotation" for an unbalanced quote and
// "No escaped character" for a backslash at the very end.
std::vector<std::string> split_shell_words(std::string_view text);

}  // namespace skarn::req
