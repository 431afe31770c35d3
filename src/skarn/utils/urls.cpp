#include "skarn/utils/urls.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urlparse.h"
#include "standards/text.h"

namespace skarn::utils {
namespace {

using standards::text::lower;

// The text of the host and port parts of a network location.
struct HostInfo {
  // Both members are views into the text given to host_info, which must outlive them.
  std::string_view hostname;
  std::optional<std::string_view> port;
};

// Credentials go first, up to the last "@". Inside brackets colons belong to the host, so only a
// ":" after "]" starts the port: "u@[::1]:80" gives "::1" and "80". Without a closing bracket the
// rest is the host and no port is set.
HostInfo host_info(std::string_view netloc) {
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  HostInfo info;
  std::string_view port;
  if (auto open = netloc.find('['); open != std::string_view::npos) {
    std::string_view bracketed = netloc.substr(open + 1);
    auto close = bracketed.find(']');
    info.hostname = bracketed.substr(0, close);
    std::string_view rest = close == std::string_view::npos ? "" : bracketed.substr(close + 1);
    auto colon = rest.find(':');
    port = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  } else {
    auto colon = netloc.find(':');
    info.hostname = netloc.substr(0, colon);
    port = colon == std::string_view::npos ? "" : netloc.substr(colon + 1);
  }
  // "host:" counts as having no port, so netloc_port never has to convert an empty text.
  if (!port.empty()) info.port = port;
  return info;
}

// Splits the URL, lets `transform` replace the network location, joins again.
template <typename Transform>
std::string transform_url(std::string_view url, Transform transform) {
  // The result can differ from the input even when the location stays the same: an empty query,
  // for example, loses its "?".
  urlparse::SplitResult parts = urlparse::urlsplit(url);
  parts.netloc = transform(parts.netloc);
  return urlparse::urlunsplit(parts);
}

}  // namespace

std::optional<std::string> netloc_hostname(std::string_view netloc) {
  std::string_view host = host_info(netloc).hostname;
  if (host.empty()) return std::nullopt;
  // An IPv6 zone keeps its case.
  const auto percent = host.find('%');
  // "FE80::1%Eth0" becomes "fe80::1%Eth0".
  return lower(host.substr(0, percent)) +
         std::string(percent == std::string_view::npos ? "" : host.substr(percent));
}

std::optional<int> netloc_port(std::string_view netloc) {
  const auto text = host_info(netloc).port;
  if (!text) return std::nullopt;
  int value = 0;
  const char* end = text->data() + text->size();
  if (!std::all_of(text->begin(), text->end(), standards::text::is_digit))
    throw ValueError("Port could not be cast to integer value as " + repr(*text));
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value > 65535)
    throw ValueError("Port out of range 0-65535");
  return value;
}

std::pair<std::string, NetlocAuth> split_auth_from_netloc(std::string_view netloc) {
  // The last "@" is the separator, so "user:p@ss@host" yields user "user", password "p@ss" and
  // location "host".
  const auto at = netloc.rfind('@');
  if (at == std::string_view::npos) return {std::string(netloc), {std::nullopt, std::nullopt}};
  const std::string_view auth = netloc.substr(0, at);
  NetlocAuth creds;
  if (auto colon = auth.find(':'); colon != std::string_view::npos) {
    creds.first = urlparse::unquote(auth.substr(0, colon));
    creds.second = urlparse::unquote(auth.substr(colon + 1));
  } else {
    creds.first = urlparse::unquote(auth);
  }
  return {std::string(netloc.substr(at + 1)), std::move(creds)};
}

std::string redact_netloc(std::string_view netloc) {
  auto [host, auth] = split_auth_from_netloc(netloc);
  if (!auth.first) return host;
  // A lone token may itself be the secret, so it is hidden whole. With a password the user name
  // stays visible, quoted again because the split decoded it.
  if (!auth.second) return "****@" + host;
  return urlparse::quote(*auth.first) + ":****@" + host;
}

UrlAuthSplit split_auth_netloc_from_url(std::string_view url) {
  UrlAuthSplit out;
  out.url = transform_url(url, [&](std::string_view netloc) {
    auto [host, auth] = split_auth_from_netloc(netloc);
    // Filled while transform_url runs, as a side result of the one split; host is copied here
    // because it is also the return value.
    out.netloc = host;
    out.auth = std::move(auth);
    return host;
  });
  return out;
}

std::string remove_auth_from_url(std::string_view url) {
  return transform_url(url, [](std::string_view n) { return split_auth_from_netloc(n).first; });
}

namespace {

bool is_scheme_char(char c) {
  return standards::text::is_alnum(c) || c == '+' || c == '-' || c == '.';
}

// Where the scheme of the URL whose "://" is at `sep` begins.
std::size_t scheme_start(std::string_view text, std::size_t sep) {
  std::size_t start = sep;
  while (start > 0 && is_scheme_char(text[start - 1])) --start;
  return start;
}

}  // namespace

std::string redact_urls_in_text(std::string_view text) {
  constexpr std::string_view kNetlocEnds = "/?# \t\n\r\f\v";
  std::string out;
  std::size_t pos = 0;  // copied up to here
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos;) {
    const std::size_t host_start = sep + 3;
    std::size_t host_end = text.find_first_of(kNetlocEnds, host_start);
    if (host_end == std::string_view::npos) host_end = text.size();
    // Another URL written straight after this one (after a comma, say)
    // starts where its scheme does, and is redacted in its own turn.
    std::size_t next = text.find("://", host_start);
    if (next != std::string_view::npos && next < host_end) {
      std::size_t begins = scheme_start(text, next);
      host_end =
          std::max(host_start,
                   std::min(host_end, begins > 0 && text[begins - 1] == ',' ? begins - 1 : begins));
    }
    out.append(text.substr(pos, host_start - pos));
    out.append(redact_netloc(text.substr(host_start, host_end - host_start)));
    pos = host_end;
    sep = next != std::string_view::npos && next >= host_end ? next : text.find("://", host_end);
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_auth_from_url(std::string_view url) {
  // What the splitter takes for one URL can hold others (a text given where
  // a URL was expected); their passwords must not show either.
  return redact_urls_in_text(
      transform_url(url, [](std::string_view n) { return redact_netloc(n); }));
}

std::string build_netloc(std::string_view host, std::optional<int> port) {
  if (!port) return std::string(host);
  // Brackets keep the colons of an IPv6 host apart from the one before the port: "::1" and 80 give
  // "[::1]:80". Without a port the host is returned bare.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, *port);
  return fmt::format("{}:{}", host, *port);
}

std::string build_url_from_netloc(std::string_view netloc, std::string_view scheme) {
  // Two colons suggest a bare IPv6 address, as "host:80" has only one. "user:pw@host:80" has two
  // as well, hence the test for "@".
  if (std::count(netloc.begin(), netloc.end(), ':') >= 2 &&
      netloc.find('@') == std::string_view::npos && netloc.find('[') == std::string_view::npos)
    return fmt::format("{}://[{}]", scheme, netloc);
  return fmt::format("{}://{}", scheme, netloc);
}

std::pair<std::optional<std::string>, std::optional<int>> parse_netloc(std::string_view netloc) {
  // Going through a URL adds the brackets that host_info needs; read directly, "::1" would give an
  // empty host and the port text ":1".
  const urlparse::SplitResult parts = urlparse::urlsplit(build_url_from_netloc(netloc));
  return {netloc_hostname(parts.netloc), netloc_port(parts.netloc)};
}

std::optional<std::string> get_url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The text is not checked to be a real scheme: "localhost:80" gives "localhost".
  return lower(url.substr(0, colon));
}

std::string path_to_url(std::string_view path) {
  std::string normalized = normpath(abspath(path));
  // The lexical rules keep two leading slashes, which name the root here as
  // one does; in a URL they would make the first folder a host.
  if (normalized.starts_with("//")) {
    // "//srv/a" becomes "/srv/a", and slashes alone become "/".
    const std::size_t first = normalized.find_first_not_of('/');
    normalized = "/" + (first == std::string::npos ? std::string() : normalized.substr(first));
  }
  return "file://" + urlparse::quote(normalized);
}

std::string url_to_path(std::string_view url) {
  const urlparse::SplitResult parts = urlparse::urlsplit(url);
  if (!parts.netloc.empty() && parts.netloc != "localhost")
    throw ValueError("non-local file URIs are not supported on this platform: " + repr(url));
  // Only the path is used, so a query or fragment is ignored. path_to_url percent-encodes "?" and
  // "#", which keeps such characters of a file name in the path.
  return urlparse::unquote(parts.path);
}

}  // namespace skarn::utils
