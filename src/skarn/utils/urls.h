// URL helpers over the shared splitter (urlparse.h): the credentials of a
// network location and their redaction, host and port, and conversions
// between local paths and file URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace skarn::utils {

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
// The URL with its password replaced by "****": the form every logged URL
// takes. Any further URL inside the text is redacted too.
std::string redact_auth_from_url(std::string_view url);
// Every URL inside a free text (a command-line argument, a message) with its
// credentials redacted as `redact_netloc` does. A URL's network location
// ends at "/", "?", "#", a blank, or where another URL begins (also after a
// comma); the rest of the text is kept as it is.
std::string redact_urls_in_text(std::string_view text);

// The host of a network location: without credentials, port and brackets,
// lower-cased (an IPv6 zone keeps its case); absent when empty.
std::optional<std::string> netloc_hostname(std::string_view netloc);
// The port as a number, absent when none is given; ValueError for a port that
// is not a number from 0 to 65535.
std::optional<int> netloc_port(std::string_view netloc);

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
