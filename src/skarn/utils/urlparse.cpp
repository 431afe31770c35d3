#include "skarn/utils/urlparse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/repr.h"
#include "standards/text.h"

namespace skarn::utils::urlparse {
namespace {

constexpr std::string_view SCHEME_CHARS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

// The interpreter's lists, in its order; only `NETLOC_SCHEMES` grows.
std::vector<std::string>& netloc_schemes() {
  // The list is built on first use, so code running during static initialisation can already query
  // or extend it.
  static std::vector<std::string> schemes = {
      "",        "ftp",   "http",  "gopher", "nntp",     "telnet", "imap",  "wais",  "file",
      "mms",     "https", "shttp", "snews",  "prospero", "rtsp",   "rtspu", "rsync", "svn",
      "svn+ssh", "sftp",  "nfs",   "git",    "git+ssh",  "ws",     "wss"};
  return schemes;
}

// Schemes whose references urljoin resolves against a base. The empty entry lets two scheme-less
// references be joined. An entry must match exactly, in lower case, as urlsplit produces it.
constexpr std::array<std::string_view, 19> RELATIVE_SCHEMES = {
    "",    "ftp",      "http", "gopher", "nntp", "imap", "wais",    "file", "https", "shttp",
    "mms", "prospero", "rtsp", "rtspu",  "sftp", "svn",  "svn+ssh", "ws",   "wss"};

// For a scheme missing here, such as svn, a semicolon stays an ordinary path character and params
// stays empty.
constexpr std::array<std::string_view, 15> PARAMS_SCHEMES = {
    "",     "ftp",   "hdl", "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtspu", "sip", "sips",     "mms",  "sftp", "tel"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Leading blanks and C0 controls go, and tabs and line ends anywhere, before
// a URL is split: what a browser would silently drop must not hide a scheme.
std::string clean_url_text(std::string_view text, bool strip_trailing) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
  // stripped as if they were controls.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t begin = 0;
  while (begin < text.size() && is_c0_or_space(text[begin])) ++begin;
  std::size_t end = text.size();
  // Trailing blanks are cut only on request: urlsplit asks for it on the default scheme but keeps
  // them on the URL, where they belong to the last part.
  if (strip_trailing)
    while (end > begin && is_c0_or_space(text[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (char c : text.substr(begin, end - begin))
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

[[noreturn]] void invalid_host(std::string_view host) {
  throw ValueError(repr(host) + " does not appear to be an IPv4 or IPv6 address");
}

void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host[0] == 'v') {
    // IPvFuture: "v", hex digits, ".", and at least one more character.
    std::size_t i = 1;
    while (i < host.size() && standards::text::is_xdigit(host[i])) ++i;
    if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size())
      throw ValueError("IPvFuture address is invalid");
    return;
  }
  std::string address(host);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1)
    throw ValueError("An IPv4 address cannot be in brackets");
  if (auto percent = address.find('%'); percent != std::string::npos) {
    if (percent + 1 == address.size() || address.find('%', percent + 1) != std::string::npos)
      invalid_host(host);
    address.resize(percent);
  }
  if (inet_pton(AF_INET6, address.c_str(), buffer) != 1) invalid_host(host);
}

void check_netloc_brackets(std::string_view netloc) {
  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  // Brackets have to come as a pair; one kind alone means the host was cut short or mistyped.
  if (open != close) throw ValueError("Invalid IPv6 URL");
  if (!open) return;
  std::string_view after_open = netloc.substr(netloc.find('[') + 1);
  check_bracketed_host(after_open.substr(0, after_open.find(']')));
}

// Number of bytes of the well-formed UTF-8 sequence at `text[i]`, or the
// length of its maximal ill-formed prefix negated (each such prefix becomes
// one U+FFFD, as the interpreter's decoder does).
int utf8_sequence(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  // The bounds apply to the second byte only and narrow for four leads: E0 and F0 exclude overlong
  // forms, ED excludes the surrogates, and F4 excludes values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes without a lead, C0, C1 and everything from F5 up can never begin a
    // sequence, so each is replaced singly.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // The k bytes before this position were acceptable, so they form the prefix. For E2 82 41 the
    // check fails at k = 2 and returns -2: one replacement covers E2 82, and the 41 is read again
    // as "A".
    if (i + k >= text.size()) return -k;
    unsigned char c = byte(i + k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -k;
  }
  return need + 1;
}

std::string replace_malformed_utf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // The result is never zero, so each pass moves forward by at least one byte.
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(REPLACEMENT);
      i += -n;
    }
  }
  return out;
}

// Gives -1 for a non-digit, because 0 is a valid digit value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SplitResult has no place for the parameters, so they travel beside it. While they are held here,
// split.path no longer contains them.
struct ParsedUrl {
  SplitResult split;
  std::string params;
};

// The six-part form of the interpreter's join, which sets ";params" of the
// last path segment apart for the schemes that use them.
ParsedUrl urlparse(std::string_view url, std::string_view default_scheme, bool allow_fragments) {
  ParsedUrl parsed{urlsplit(url, default_scheme, allow_fragments), ""};
  std::string& path = parsed.split.path;
  if (!contains(PARAMS_SCHEMES, parsed.split.scheme) || path.find(';') == std::string::npos)
    return parsed;
  std::size_t slash = path.rfind('/');
  // The search starts at the last slash so that semicolons in earlier segments stay in the path:
  // "/a;x/b;y=1" gives path "/a;x/b" and params "y=1".
  std::size_t semicolon = path.find(';', slash == std::string::npos ? 0 : slash);
  if (semicolon == std::string::npos) return parsed;
  parsed.params = path.substr(semicolon + 1);
  path.resize(semicolon);
  return parsed;
}

// Takes its argument by value because the parameters are glued back onto the path before
// urlunsplit sees it.
std::string urlunparse(ParsedUrl parts) {
  if (!parts.params.empty()) parts.split.path += ";" + parts.params;
  return urlunsplit(parts.split);
}

// Keeps empty pieces and returns at least one element, even for empty text; urljoin relies on that
// when it calls back(). "/a/" gives "", "a", "".
std::vector<std::string> split_on(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string join_on(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(separator);
    out += parts[i];
  }
  return out;
}

}  // namespace

SplitResult urlsplit(std::string_view url_text, std::string_view default_scheme,
                     bool allow_fragments) {
  std::string url = clean_url_text(url_text, false);
  SplitResult result;
  result.scheme = clean_url_text(default_scheme, true);
  std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && standards::text::is_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + colon,
                  [](char c) { return SCHEME_CHARS.find(c) != std::string_view::npos; })) {
    result.scheme = standards::text::lower(std::string_view(url).substr(0, colon));
    url.erase(0, colon + 1);
  }
  if (url.starts_with("//")) {
    std::size_t end = url.find_first_of("/?#", 2);
    if (end == std::string::npos) end = url.size();
    result.netloc = url.substr(2, end - 2);
    url.erase(0, end);
    check_netloc_brackets(result.netloc);
  }
  if (allow_fragments) {
    if (std::size_t hash = url.find('#'); hash != std::string::npos) {
      result.fragment = url.substr(hash + 1);
      url.resize(hash);
    }
  }
  if (std::size_t question = url.find('?'); question != std::string::npos) {
    result.query = url.substr(question + 1);
    url.resize(question);
  }
  result.path = std::move(url);
  return result;
}

std::string urlunsplit(const SplitResult& parts) {
  std::string url = parts.path;
  if (!parts.netloc.empty() ||
      (!parts.scheme.empty() && scheme_uses_netloc(parts.scheme) && !url.starts_with("//"))) {
    // Without this slash a relative path would run into the authority and be read as part of the
    // host.
    if (!url.empty() && url[0] != '/') url.insert(0, "/");
    url.insert(0, "//" + parts.netloc);
  }
  if (!parts.scheme.empty()) url.insert(0, parts.scheme + ":");
  if (!parts.query.empty()) url += "?" + parts.query;
  if (!parts.fragment.empty()) url += "#" + parts.fragment;
  return url;
}

std::string urljoin(std::string_view base, std::string_view url, bool allow_fragments) {
  if (base.empty()) return std::string(url);
  if (url.empty()) return std::string(base);
  ParsedUrl b = urlparse(base, "", allow_fragments);
  // The base's scheme is the default here, so a reference without one compares equal below, while
  // "mailto:x" against an http base is returned as given.
  ParsedUrl r = urlparse(url, b.split.scheme, allow_fragments);
  SplitResult& rs = r.split;
  if (rs.scheme != b.split.scheme || !contains(RELATIVE_SCHEMES, rs.scheme))
    return std::string(url);
  if (scheme_uses_netloc(rs.scheme)) {
    // A reference with its own authority takes nothing from the base but a missing scheme.
    if (!rs.netloc.empty()) return urlunparse(r);
    rs.netloc = b.split.netloc;
  }
  if (rs.path.empty() && r.params.empty()) {
    rs.path = b.split.path;
    r.params = b.params;
    if (rs.query.empty()) rs.query = b.split.query;
    return urlunparse(r);
  }
  std::vector<std::string> base_parts = split_on(b.split.path, '/');
  // Drops the base's last segment, its document name. After a trailing slash that segment is
  // already empty and stays, to be filtered out once the reference follows it.
  if (!base_parts.back().empty()) base_parts.pop_back();
  std::vector<std::string> segments;
  if (rs.path.starts_with("/")) {
    segments = split_on(rs.path, '/');
  } else {
    segments = base_parts;
    for (auto& s : split_on(rs.path, '/')) segments.push_back(std::move(s));
    // Empty inner segments would give doubled slashes on re-joining.
    if (segments.size() > 2)
      segments.erase(std::remove_if(segments.begin() + 1, segments.end() - 1,
                                    [](const std::string& s) { return s.empty(); }),
                     segments.end() - 1);
  }
  std::vector<std::string> resolved;
  for (const auto& segment : segments) {
    if (segment == "..") {
      // Surplus ".." segments are ignored once nothing is left to remove.
      if (!resolved.empty()) resolved.pop_back();
    } else if (segment != ".") {
      resolved.push_back(segment);
    }
  }
  // A final dot segment names a folder, so an empty segment is added to end the path in a slash:
  // ".." against "/a/b/c" leaves "", "a", and the addition makes "/a/".
  if (segments.back() == "." || segments.back() == "..") resolved.emplace_back();
  rs.path = join_on(resolved, '/');
  if (rs.path.empty()) rs.path = "/";
  return urlunparse(r);
}

std::string unquote(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the percent sign. Otherwise, as in "100%" or "%zz", the
    // sign is copied literally and scanning resumes at the next character.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // The repair waits until all bytes are decoded, since one character may span several escapes:
  // "%C3%A9" is valid only as a pair.
  return replace_malformed_utf8(bytes);
}

std::string unquote_plus(std::string_view text) {
  std::string plain(text);
  // Plus signs are replaced before decoding, so an escaped plus, "%2B", still comes out as a plus.
  std::replace(plain.begin(), plain.end(), '+', ' ');
  return unquote(plain);
}

std::string quote(std::string_view text, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool keep = (byte < 0x80 &&
                 (standards::text::is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~')) ||
                (byte < 0x80 && safe.find(c) != std::string_view::npos);
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query,
                                                           bool keep_blank_values) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query.empty()) return pairs;
  for (const auto& item : split_on(query, '&')) {
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    if (equals == std::string::npos && !keep_blank_values) continue;
    // With no equals sign the position is npos, so the name is the whole item.
    std::string_view name = std::string_view(item).substr(0, equals);
    std::string_view value = equals == std::string::npos
                                 ? std::string_view()
                                 : std::string_view(item).substr(equals + 1);
    // For "a=1&b&c=" the result is just a = 1, or with keep_blank_values also b and c with empty
    // values.
    if (value.empty() && !keep_blank_values) continue;
    pairs.emplace_back(unquote_plus(name), unquote_plus(value));
  }
  return pairs;
}

std::map<std::string, std::vector<std::string>> parse_qs(std::string_view query,
                                                         bool keep_blank_values) {
  std::map<std::string, std::vector<std::string>> grouped;
  // Repeated names collect their values in query order, while the map itself is ordered by name.
  for (auto& [name, value] : parse_qsl(query, keep_blank_values))
    grouped[name].push_back(std::move(value));
  return grouped;
}

bool scheme_uses_netloc(std::string_view scheme) {
  const auto& schemes = netloc_schemes();
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

void add_netloc_scheme(std::string_view scheme) {
  if (!scheme_uses_netloc(scheme)) netloc_schemes().emplace_back(scheme);
}

}  // namespace skarn::utils::urlparse
