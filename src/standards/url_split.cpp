#include "standards/url_split.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "standards/errors.h"
#include "standards/text.h"

namespace skarn::standards {

namespace {

// The characters whose compatibility form holds "/", "?", "#", "@" or ":"
// (Unicode 14, as the interpreter has it), sorted.
constexpr std::uint32_t NORMALISE_TO_DELIMITER[] = {
    0x2047, 0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106, 0x2A74, 0xFE13, 0xFE16,
    0xFE55, 0xFE56, 0xFE5F, 0xFE6B, 0xFF03, 0xFF0F, 0xFF1A, 0xFF1F, 0xFF20};

[[noreturn]] void refuse(std::string message) {
  throw InvalidUrl(std::move(message));
}

bool is_hex(char c) {
  return text::is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) return parts;
    start = p + 1;
  }
}

// Four decimal octets without leading zeros, each up to 255.
bool is_ipv4(std::string_view s) {
  auto octets = split(s, '.');
  if (octets.size() != 4) return false;
  return std::all_of(octets.begin(), octets.end(), [](std::string_view o) {
    if (o.empty() || o.size() > 3 || !std::all_of(o.begin(), o.end(), text::is_digit)) return false;
    if (o.size() > 1 && o[0] == '0') return false;
    return std::stoi(std::string(o)) <= 255;
  });
}

bool is_hextet(std::string_view h) {
  return !h.empty() && h.size() <= 4 && std::all_of(h.begin(), h.end(), is_hex);
}

// Eight groups of up to four hexadecimal digits, one "::" standing for at
// least one group of zeros, an IPv4 address as the last two groups, and a
// non-empty zone after "%".
bool is_ipv6(std::string_view s) {
  if (std::size_t percent = s.find('%'); percent != std::string_view::npos) {
    std::string_view zone = s.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    s = s.substr(0, percent);
  }
  auto parts = split(s, ':');
  if (parts.size() < 3) return false;
  std::size_t groups_of_ipv4 = 0;
  if (parts.back().find('.') != std::string_view::npos) {
    if (!is_ipv4(parts.back())) return false;
    parts.pop_back();
    groups_of_ipv4 = 2;
  }
  const std::size_t count = parts.size() + groups_of_ipv4;
  if (count > 9) return false;
  std::size_t skip = 0;  // the position of the empty part of "::", 0 for none
  for (std::size_t i = 1; i + 1 < count; ++i) {
    if (i >= parts.size() || !parts[i].empty()) continue;
    if (skip) return false;
    skip = i;
  }
  auto groups_valid = [](auto first, auto last) { return std::all_of(first, last, is_hextet); };
  if (!skip) {
    if (count != 8) return false;
    return groups_valid(parts.begin(), parts.end());
  }
  std::size_t high = skip, low = count - skip - 1;
  std::size_t first = 0, last = parts.size();
  if (parts.front().empty()) {
    if (--high) return false;
    first = 1;
  }
  if (!groups_of_ipv4 && parts.back().empty()) {
    if (--low) return false;
    last = parts.size() - 1;
  }
  if (high + low > 7) return false;
  return groups_valid(parts.begin() + static_cast<std::ptrdiff_t>(first),
                      parts.begin() + static_cast<std::ptrdiff_t>(skip)) &&
         groups_valid(parts.begin() + static_cast<std::ptrdiff_t>(skip + 1),
                      parts.begin() + static_cast<std::ptrdiff_t>(last));
}

// "v", hexadecimal digits, "." and at least one more character.
bool is_future_address(std::string_view h) {
  std::size_t dot = h.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 >= h.size()) return false;
  return std::all_of(h.begin() + 1, h.begin() + static_cast<std::ptrdiff_t>(dot), is_hex);
}

void check_bracketed_host(std::string_view host) {
  if (host.starts_with('v')) {
    if (!is_future_address(host)) refuse("IPvFuture address is invalid");
    return;
  }
  if (is_ipv4(host)) refuse("An IPv4 address cannot be in brackets");
  if (!is_ipv6(host)) refuse(text::quoted(host) + " does not appear to be an IPv4 or IPv6 address");
}

// Brackets must pair, enclose the whole host and be followed by nothing but
// a port; the host they enclose must be an address.
void check_brackets(std::string_view netloc) {
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) refuse("Invalid IPv6 URL");
  if (!open) return;
  std::string_view host_port = netloc.substr(netloc.rfind('@') + 1);
  std::string_view host;
  if (std::size_t bracket = host_port.find('['); bracket != std::string_view::npos) {
    if (bracket > 0) refuse("Invalid IPv6 URL");
    std::string_view inside = host_port.substr(1);
    std::size_t end = inside.find(']');
    host = inside.substr(0, end);
    std::string_view port = end == std::string_view::npos ? "" : inside.substr(end + 1);
    if (!port.empty() && port[0] != ':') refuse("Invalid IPv6 URL");
  } else {
    host = host_port.substr(0, host_port.find(':'));
  }
  check_bracketed_host(host);
}

// A character that becomes a delimiter once the host is normalised would
// let the host mean another host than the one that was checked.
void check_normalised_host(std::string_view netloc) {
  std::size_t i = 0;
  while (i < netloc.size()) {
    auto c = static_cast<unsigned char>(netloc[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = 0;
    if (n == 3 && i + 2 < netloc.size())
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(netloc[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(netloc[i + 2]) & 0x3Fu);
    if (std::binary_search(std::begin(NORMALISE_TO_DELIMITER), std::end(NORMALISE_TO_DELIMITER),
                           cp))
      refuse("netloc '" + std::string(netloc) +
             "' contains invalid characters under NFKC normalization");
    i += n;
  }
}

// Without the bytes the interpreter drops before splitting.
std::string cleaned(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string out;
  out.reserve(url.size() - start);
  for (char c : url.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

SplitUrl split_url(std::string_view input) {
  const std::string text = cleaned(input);
  std::string_view url = text;
  SplitUrl out;
  std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && text::is_alpha(url[0])) {
    bool ok = true;
    for (char c : url.substr(0, colon))
      if (!(text::is_alnum(c) || c == '+' || c == '-' || c == '.')) ok = false;
    if (ok) {
      out.scheme = text::lower(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  if (url.starts_with("//")) {
    std::size_t end = url.find_first_of("/?#", 2);
    if (end == std::string_view::npos) end = url.size();
    out.netloc = std::string(url.substr(2, end - 2));
    url.remove_prefix(end);
    check_brackets(out.netloc);
  }
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (std::size_t q = url.find('?'); q != std::string_view::npos) {
    out.query = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  out.path = std::string(url);
  check_normalised_host(out.netloc);
  return out;
}

}  // namespace skarn::standards
