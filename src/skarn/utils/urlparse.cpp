#include "skarn/utils/urlparse.h"

#include <algorithm>
#include <array>

namespace skarn::utils {
namespace {

// The interpreter's lists of schemes that resolve relative references and
// that set ";params" of the last path segment apart.
constexpr std::array<std::string_view, 19> RELATIVE_SCHEMES = {
    "",    "ftp",      "http", "gopher", "nntp", "imap", "wais",    "file", "https", "shttp",
    "mms", "prospero", "rtsp", "rtspu",  "sftp", "svn",  "svn+ssh", "ws",   "wss"};

constexpr std::array<std::string_view, 15> PARAMS_SCHEMES = {
    "",     "ftp",   "hdl", "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtspu", "sip", "sips",     "mms",  "sftp", "tel"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct ParsedUrl {
  SplitUrl split;
  std::string params;
};

ParsedUrl urlparse(std::string_view url, std::string_view default_scheme) {
  ParsedUrl parsed{urlsplit(url), ""};
  if (parsed.split.scheme.empty()) parsed.split.scheme = default_scheme;
  std::string& path = parsed.split.path;
  if (!contains(PARAMS_SCHEMES, parsed.split.scheme) || path.find(';') == std::string::npos)
    return parsed;
  std::size_t slash = path.rfind('/');
  std::size_t semicolon = path.find(';', slash == std::string::npos ? 0 : slash);
  if (semicolon == std::string::npos) return parsed;
  parsed.params = path.substr(semicolon + 1);
  path.resize(semicolon);
  return parsed;
}

std::string urlunparse(ParsedUrl parts) {
  if (!parts.params.empty()) parts.split.path += ";" + parts.params;
  return urlunsplit(parts.split);
}

std::vector<std::string> split_on(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    out.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return out;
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

std::vector<std::string> merged_segments(const std::string& base_path, const std::string& path) {
  if (path.starts_with("/")) return split_on(path, '/');
  std::vector<std::string> segments = split_on(base_path, '/');
  if (!segments.back().empty()) segments.pop_back();
  for (auto& s : split_on(path, '/')) segments.push_back(std::move(s));
  // Empty inner segments would give doubled slashes on re-joining.
  if (segments.size() > 2)
    segments.erase(std::remove_if(segments.begin() + 1, segments.end() - 1,
                                  [](const std::string& s) { return s.empty(); }),
                   segments.end() - 1);
  return segments;
}

}  // namespace

std::string urljoin(std::string_view base, std::string_view url) {
  if (base.empty()) return std::string(url);
  if (url.empty()) return std::string(base);
  ParsedUrl b = urlparse(base, "");
  ParsedUrl r = urlparse(url, b.split.scheme);
  SplitUrl& rs = r.split;
  if (rs.scheme != b.split.scheme || !contains(RELATIVE_SCHEMES, rs.scheme))
    return std::string(url);
  if (uses_netloc(rs.scheme)) {
    if (!rs.netloc.empty()) return urlunparse(r);
    rs.netloc = b.split.netloc;
  }
  if (rs.path.empty() && r.params.empty()) {
    rs.path = b.split.path;
    r.params = b.params;
    if (rs.query.empty()) rs.query = b.split.query;
    return urlunparse(r);
  }
  std::vector<std::string> segments = merged_segments(b.split.path, rs.path);
  std::vector<std::string> resolved;
  for (const auto& segment : segments) {
    if (segment == "..") {
      if (!resolved.empty()) resolved.pop_back();
    } else if (segment != ".") {
      resolved.push_back(segment);
    }
  }
  if (segments.back() == "." || segments.back() == "..") resolved.emplace_back();
  rs.path = join_on(resolved, '/');
  if (rs.path.empty()) rs.path = "/";
  return urlunparse(r);
}

std::string unquote_plus(std::string_view text) {
  std::string plain(text);
  std::replace(plain.begin(), plain.end(), '+', ' ');
  return unquote(plain);
}

std::vector<std::pair<std::string, std::string>> parse_qsl(std::string_view query,
                                                           bool keep_blank_values) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query.empty()) return pairs;
  for (const auto& item : split_on(query, '&')) {
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    if (equals == std::string::npos && !keep_blank_values) continue;
    std::string_view name = std::string_view(item).substr(0, equals);
    std::string_view value = equals == std::string::npos
                                 ? std::string_view()
                                 : std::string_view(item).substr(equals + 1);
    if (value.empty() && !keep_blank_values) continue;
    pairs.emplace_back(unquote_plus(name), unquote_plus(value));
  }
  return pairs;
}

std::map<std::string, std::vector<std::string>> parse_qs(std::string_view query,
                                                         bool keep_blank_values) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (auto& [name, value] : parse_qsl(query, keep_blank_values))
    grouped[name].push_back(std::move(value));
  return grouped;
}

}  // namespace skarn::utils
