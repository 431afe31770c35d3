// URL helpers: splitting and joining after the generic URL syntax (with the
// interpreter's rules, not a normalising client's), percent-encoding, the
// credentials of a network location and their redaction, and conversions
// between local paths and file URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace skarn::utils {

// The five parts of a URL. Empty parts are empty texts.
struct SplitUrl {
  std::string scheme;  // lower-cased
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;

  bool operator==(const SplitUrl&) const = default;
  // The host of the network location: without credentials, port and
  // brackets, lower-cased; absent when empty.
  [[nodiscard]] std::optional<std::string> hostname() const;
  // The port as a number; absent when none is given. Throws ValueError for a
  // port that is not a number from 0 to 65535.
  [[nodiscard]] std::optional<int> port() const;
};

// Splits a URL into its five parts. Leading control characters and spaces are
// dropped and tabs and line ends removed first, as the interpreter does.
// Throws ValueError "Invalid IPv6 URL" for unbalanced brackets in the network
// location, and for a bracketed host that is no IPv6 address.
SplitUrl urlsplit(std::string_view url);
// Joins the parts again; an empty query or fragment is written without its "?" or "#".
std::string urlunsplit(const SplitUrl& parts);

// Whether URLs of this scheme carry a network location ("//host") when joined.
bool uses_netloc(std::string_view scheme);
// Adds a scheme to that process-wide list (the version-control registry does).
void add_netloc_scheme(std::string_view scheme);

// Percent-encodes the UTF-8 bytes of a text, keeping ASCII letters, digits,
// "_.-~" and the characters of `safe`; upper-case hexadecimal digits.
std::string quote(std::string_view text, std::string_view safe = "/");
// Decodes %XX escapes; malformed escapes stay, and decoded bytes that are not
// UTF-8 become U+FFFD.
std::string unquote(std::string_view text);

// User and password of a network location; each may be absent.
using NetlocAuth = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The location without credentials, and the credentials: split at the last
// "@", then the credentials at their first ":", both parts percent-decoded.
std::pair<std::string, NetlocAuth> split_auth_from_netloc(std::string_view netloc);
// The location with its password (or its single credentials token) shown as "****".
std::string redact_netloc(std::string_view netloc);

struct UrlAuthSplit {
  std::string url;     // the URL without credentials
  std::string netloc;  // the network location without credentials
  NetlocAuth auth;
};
UrlAuthSplit split_auth_netloc_from_url(std::string_view url);
std::string remove_auth_from_url(std::string_view url);
// The URL with its password replaced by "****": the form every logged URL takes.
std::string redact_auth_from_url(std::string_view url);

// "host" or "host:port", the host bracketed when it holds ":".
std::string build_netloc(std::string_view host, std::optional<int> port);
// scheme://netloc, a bare IPv6 address bracketed.
std::string build_url_from_netloc(std::string_view netloc, std::string_view scheme = "https");
// Host (lower case, no brackets) and port of the URL that `build_url_from_netloc` makes.
std::pair<std::optional<std::string>, std::optional<int>> parse_netloc(std::string_view netloc);

// The text before the first ":", lower-cased; absent without ":".
std::optional<std::string> get_url_scheme(std::string_view url);
// A file URL for a local path, made absolute and normalised first.
std::string path_to_url(std::string_view path);
// The local path of a "file:" URL. Throws ValueError for a host other than
// "" and "localhost".
std::string url_to_path(std::string_view url);

}  // namespace skarn::utils
