// URL splitting, joining, quoting and form-data decoding after the
// interpreter's own rules (not a browser's or libcurl's normalisation): links,
// direct-URL records and index URLs are compared and rebuilt as text, so the
// exact split and re-join of a URL is part of what users see.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarn::utils::urlparse {

// The five parts of a URL; no part is percent-decoded.
struct SplitResult {
  std::string scheme;  // lower case
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;

  bool operator==(const SplitResult&) const = default;
};

// Splits `url` into its five parts. Leading blanks and C0 controls are dropped
// and tabs and line ends removed everywhere first. `default_scheme` is used
// when the URL names none. Throws a value error on unbalanced or invalid
// bracketed hosts.
SplitResult urlsplit(std::string_view url, std::string_view default_scheme = "",
                     bool allow_fragments = true);

// Joins the parts again; an empty query or fragment is written without its
// "?" or "#". The "//" part is written for a non-empty network location and,
// for the schemes that carry one, also for an empty one.
std::string urlunsplit(const SplitResult& parts);

// Resolves `url` relative to `base`.
std::string urljoin(std::string_view base, std::string_view url, bool allow_fragments = true);

// Percent-decodes; the decoded bytes are read as UTF-8, each malformed
// sequence becoming U+FFFD.
std::string unquote(std::string_view text);
// As `unquote`, reading "+" as a blank first.
std::string unquote_plus(std::string_view text);

// Percent-encodes every byte except ASCII letters, digits, "_.-~" and `safe`,
// with upper-case hexadecimal digits.
std::string quote(std::string_view text, std::string_view safe = "/");

// Decodes a query (or fragment) as form data: pairs separated by "&", "+" read
// as a blank, percent escapes decoded. Pairs without "=" and, unless
// `keep_blank_values`, pairs with an empty value are dropped.
std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query,
                                                           bool keep_blank_values = false);
// The same pairs grouped by key, the values of a key in order of appearance.
std::map<std::string, std::vector<std::string>> parse_qs(std::string_view query,
                                                         bool keep_blank_values = false);

// Whether URLs of `scheme` carry a network location ("//" kept when empty).
bool scheme_uses_netloc(std::string_view scheme);
// Adds a scheme to the process-wide list of schemes with a network location;
// the version-control registry adds its bare scheme words.
void add_netloc_scheme(std::string_view scheme);

}  // namespace skarn::utils::urlparse
