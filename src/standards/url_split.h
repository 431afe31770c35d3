// URLs split into their five parts as the interpreter's URL splitting does,
// refusals included: requirement URLs are accepted or refused exactly as the
// served language's own tools accept or refuse them.
#pragma once

#include <string>
#include <string_view>

namespace skarn::standards {

struct SplitUrl {
  std::string scheme, netloc, path, query, fragment;
};

// Leading control characters and blanks are dropped and tabs and line ends
// removed before splitting, as the interpreter does. Throws InvalidUrl for
// unbalanced or misplaced brackets, a bracketed host that is no IPv6 or
// future-form address, and a host holding a character whose compatibility
// form holds "/", "?", "#", "@" or ":".
SplitUrl split_url(std::string_view url);

}  // namespace skarn::standards
