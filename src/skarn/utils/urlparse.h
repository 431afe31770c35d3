// Resolving relative references and decoding form data after the
// interpreter's rules, on top of the shared URL split of urls.h: links found
// on pages and index roots are joined, and link fragments compared, as text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/utils/urls.h"

namespace skarn::utils {

// Resolves `url` relative to `base`.
std::string urljoin(std::string_view base, std::string_view url);

// As `unquote`, reading "+" as a blank first.
std::string unquote_plus(std::string_view text);

// Decodes a query (or fragment) as form data: pairs separated by "&", "+" read
// as a blank, percent escapes decoded. Pairs without "=" and, unless
// `keep_blank_values`, pairs with an empty value are dropped.
std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query,
                                                           bool keep_blank_values = false);
// The same pairs grouped by key, the values of a key in order of appearance.
std::map<std::string, std::vector<std::string>> parse_qs(std::string_view query,
                                                         bool keep_blank_values = false);

}  // namespace skarn::utils
