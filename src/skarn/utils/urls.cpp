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

namespace skarn::utils {
namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The schemes that carry a network location; the version-control registry adds its own.
class NetlocSchemes {
 public:
  static NetlocSchemes& instance() {
    static NetlocSchemes s;
    return s;
  }
  bool contains(std::string_view scheme) {
    std::lock_guard guard(lock_);
    return schemes_.find(scheme) != schemes_.end();
  }
  void add(std::string_view scheme) {
    std::lock_guard guard(lock_);
    schemes_.emplace(scheme);
  }

 private:
  NetlocSchemes()
      : schemes_{"",     "ftp",     "http",  "gopher", "nntp",    "telnet", "imap",
                 "wais", "file",    "mms",   "https",  "shttp",   "snews",  "prospero",
                 "rtsp", "rtspu",   "rsync", "svn",    "svn+ssh", "sftp",   "nfs",
                 "git",  "git+ssh", "ws",    "wss"} {}
  std::mutex lock_;
  std::set<std::string, std::less<>> schemes_;
};

// Replaces each malformed UTF-8 sequence by U+FFFD, as decoding with
// replacement does.
std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80   ? 1
                            : b0 < 0xC2 ? 0
                            : b0 < 0xE0 ? 2
                            : b0 < 0xF0 ? 3
                            : b0 < 0xF5 ? 4
                                        : 0;
    std::size_t k = 1;  // bytes of the sequence seen valid so far
    for (; len > 0 && k < len && i + k < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      bool cont = (b & 0xC0) == 0x80;
      // The second byte has a narrower range after E0, ED, F0 and F4.
      if (k == 1 && b0 == 0xE0) cont = cont && b >= 0xA0;
      if (k == 1 && b0 == 0xED) cont = cont && b <= 0x9F;
      if (k == 1 && b0 == 0xF0) cont = cont && b >= 0x90;
      if (k == 1 && b0 == 0xF4) cont = cont && b <= 0x8F;
      if (!cont) break;
    }
    if (len > 0 && k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len == 0 ? 1 : k;
  }
  return out;
}

// The text of the host and port parts of a network location.
struct HostInfo {
  std::string_view hostname;
  std::optional<std::string_view> port;
};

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
  if (!port.empty()) info.port = port;
  return info;
}

void check_bracketed_host(std::string_view host) {
  if (host.starts_with('v')) {
    // IPvFuture: "v", hexadecimal digits, ".", something.
    std::size_t i = 1;
    while (i < host.size() && hex_value(host[i]) >= 0) ++i;
    if (i == 1 || i + 1 >= host.size() || host[i] != '.')
      throw ValueError("IPvFuture address is invalid");
    return;
  }
  const std::string address(host.substr(0, host.find('%')));
  std::array<unsigned char, 16> buf{};
  if (address.find('\0') == std::string::npos &&
      inet_pton(AF_INET6, address.c_str(), buf.data()) == 1)
    return;
  if (address.find('\0') == std::string::npos &&
      inet_pton(AF_INET, address.c_str(), buf.data()) == 1)
    throw ValueError("An IPv4 address cannot be in brackets");
  throw ValueError(repr(host) + " does not appear to be an IPv4 or IPv6 address");
}

// Splits the URL, lets `transform` replace the network location, joins again.
template <typename Transform>
std::string transform_url(std::string_view url, Transform transform) {
  SplitUrl parts = urlsplit(url);
  parts.netloc = transform(parts.netloc);
  return urlunsplit(parts);
}

}  // namespace

SplitUrl urlsplit(std::string_view input) {
  // Leading C0 controls and spaces go; tabs and line ends anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  std::string url;
  url.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\r' && c != '\n') url += c;

  SplitUrl out;
  std::string_view rest = url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
    out.scheme = lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    const auto end = rest.find_first_of("/?#", 2);
    out.netloc = std::string(rest.substr(2, end == std::string_view::npos ? end : end - 2));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const bool open = out.netloc.find('[') != std::string::npos;
    const bool close = out.netloc.find(']') != std::string::npos;
    if (open != close) throw ValueError("Invalid IPv6 URL");
    if (open) check_bracketed_host(host_info(out.netloc).hostname);
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);
  return out;
}

std::string urlunsplit(const SplitUrl& parts) {
  std::string url = parts.path;
  if (!parts.netloc.empty() ||
      (!parts.scheme.empty() && uses_netloc(parts.scheme) && !url.starts_with("//"))) {
    if (!url.empty() && url.front() != '/') url.insert(0, "/");
    url = "//" + parts.netloc + url;
  }
  if (!parts.scheme.empty()) url = parts.scheme + ":" + url;
  if (!parts.query.empty()) url += "?" + parts.query;
  if (!parts.fragment.empty()) url += "#" + parts.fragment;
  return url;
}

std::optional<std::string> SplitUrl::hostname() const {
  std::string_view host = host_info(netloc).hostname;
  if (host.empty()) return std::nullopt;
  // An IPv6 zone keeps its case.
  const auto percent = host.find('%');
  return lower(host.substr(0, percent)) +
         std::string(percent == std::string_view::npos ? "" : host.substr(percent));
}

std::optional<int> SplitUrl::port() const {
  const auto text = host_info(netloc).port;
  if (!text) return std::nullopt;
  int value = 0;
  const char* end = text->data() + text->size();
  if (!std::all_of(text->begin(), text->end(), is_ascii_digit))
    throw ValueError("Port could not be cast to integer value as " + repr(*text));
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value > 65535)
    throw ValueError("Port out of range 0-65535");
  return value;
}

bool uses_netloc(std::string_view scheme) {
  return NetlocSchemes::instance().contains(scheme);
}
void add_netloc_scheme(std::string_view scheme) {
  NetlocSchemes::instance().add(scheme);
}

std::string quote(std::string_view text, std::string_view safe) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        (b < 0x80 && safe.find(c) != std::string_view::npos)) {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::string unquote(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return utf8_replace_invalid(bytes);
}

std::pair<std::string, NetlocAuth> split_auth_from_netloc(std::string_view netloc) {
  const auto at = netloc.rfind('@');
  if (at == std::string_view::npos) return {std::string(netloc), {std::nullopt, std::nullopt}};
  const std::string_view auth = netloc.substr(0, at);
  NetlocAuth creds;
  if (auto colon = auth.find(':'); colon != std::string_view::npos) {
    creds.first = unquote(auth.substr(0, colon));
    creds.second = unquote(auth.substr(colon + 1));
  } else {
    creds.first = unquote(auth);
  }
  return {std::string(netloc.substr(at + 1)), std::move(creds)};
}

std::string redact_netloc(std::string_view netloc) {
  auto [host, auth] = split_auth_from_netloc(netloc);
  if (!auth.first) return host;
  if (!auth.second) return "****@" + host;
  return quote(*auth.first) + ":****@" + host;
}

UrlAuthSplit split_auth_netloc_from_url(std::string_view url) {
  UrlAuthSplit out;
  out.url = transform_url(url, [&](std::string_view netloc) {
    auto [host, auth] = split_auth_from_netloc(netloc);
    out.netloc = host;
    out.auth = std::move(auth);
    return host;
  });
  return out;
}

std::string remove_auth_from_url(std::string_view url) {
  return transform_url(url, [](std::string_view n) { return split_auth_from_netloc(n).first; });
}

std::string redact_auth_from_url(std::string_view url) {
  return transform_url(url, [](std::string_view n) { return redact_netloc(n); });
}

std::string build_netloc(std::string_view host, std::optional<int> port) {
  if (!port) return std::string(host);
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, *port);
  return fmt::format("{}:{}", host, *port);
}

std::string build_url_from_netloc(std::string_view netloc, std::string_view scheme) {
  if (std::count(netloc.begin(), netloc.end(), ':') >= 2 &&
      netloc.find('@') == std::string_view::npos && netloc.find('[') == std::string_view::npos)
    return fmt::format("{}://[{}]", scheme, netloc);
  return fmt::format("{}://{}", scheme, netloc);
}

std::pair<std::optional<std::string>, std::optional<int>> parse_netloc(std::string_view netloc) {
  const SplitUrl parts = urlsplit(build_url_from_netloc(netloc));
  return {parts.hostname(), parts.port()};
}

std::optional<std::string> get_url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return lower(url.substr(0, colon));
}

std::string path_to_url(std::string_view path) {
  const std::string quoted = quote(normpath(abspath(path)));
  // A path that keeps two leading slashes reads as a network location.
  if (quoted.starts_with("//")) return "file:" + quoted;
  return "file://" + quoted;
}

std::string url_to_path(std::string_view url) {
  const SplitUrl parts = urlsplit(url);
  if (!parts.netloc.empty() && parts.netloc != "localhost")
    throw ValueError("non-local file URIs are not supported on this platform: " + repr(url));
  return unquote(parts.path);
}

}  // namespace skarn::utils
