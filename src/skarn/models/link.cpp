#include "skarn/models/link.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <unordered_map>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urls.h"
#include "skarn/vcs/versioncontrol.h"

namespace skarn::models {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.models.link");
  return instance;
}

// Trailing slashes are ignored: "/a/b/" gives "b", while "/" gives an empty view.
std::string_view last_segment(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The value of the first "[#&]<key>=" in `url`, up to the next "&".
std::optional<std::string> fragment_value(std::string_view url, std::string_view key) {
  for (std::size_t i = url.find_first_of("#&"); i != std::string_view::npos;
       i = url.find_first_of("#&", i + 1)) {
    std::string_view rest = url.substr(i + 1);
    // starts_with comes first so that substr cannot start past the end. Looking for "egg" skips
    // "#eggs=1", because the next character is not "=".
    if (!rest.starts_with(key) || rest.substr(key.size(), 1) != "=") continue;
    rest.remove_prefix(key.size() + 1);
    // The value is returned as it stands in the URL, without percent-decoding.
    return std::string(rest.substr(0, rest.find('&')));
  }
  return std::nullopt;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

utils::urlparse::SplitResult UrlParts::owned() const {
  return {std::string(scheme), std::string(netloc), std::string(path), std::string(query),
          std::string(fragment)};
}

namespace {

// Where the parts of `split` lie in `text`, when `text` is exactly what they
// were split from.
std::optional<Link::Layout> locate(std::string_view text,
                                   const utils::urlparse::SplitResult& split) {
  Link::Layout layout;
  std::size_t pos = 0;
  auto take = [&](Link::Span& span, std::string_view part) {
    if (text.substr(pos, part.size()) != part) return false;
    span = {static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(part.size())};
    pos += part.size();
    return true;
  };
  // Steps over the delimiter when it is there. A "?" or "#" with nothing after it is thus consumed
  // too, and its part becomes an empty span.
  auto marked = [&](char mark) {
    if (pos >= text.size() || text[pos] != mark) return false;
    ++pos;
    return true;
  };
  if (!split.scheme.empty() && !(take(layout.scheme, split.scheme) && marked(':')))
    return std::nullopt;
  if (text.substr(pos, 2) == "//") {
    pos += 2;
    if (!take(layout.netloc, split.netloc)) return std::nullopt;
  } else if (!split.netloc.empty()) {
    return std::nullopt;
  }
  if (!take(layout.path, split.path)) return std::nullopt;
  if (marked('?')) {
    if (!take(layout.query, split.query)) return std::nullopt;
  } else if (!split.query.empty()) {
    return std::nullopt;
  }
  if (marked('#')) {
    if (!take(layout.fragment, split.fragment)) return std::nullopt;
  } else if (!split.fragment.empty()) {
    return std::nullopt;
  }
  // Text left over means the parts do not account for the whole URL, so the offsets cannot be
  // used.
  if (pos != text.size()) return std::nullopt;
  return layout;
}

// The parts one after the other, and where each lies.
std::pair<std::string, Link::Layout> concatenated(const utils::urlparse::SplitResult& split) {
  // No delimiters are stored: scheme "http" and host "h" become "httph", with spans (0, 4) and (4,
  // 1).
  std::string text;
  Link::Layout layout;
  auto append = [&](Link::Span& span, const std::string& part) {
    span = {static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(part.size())};
    text += part;
  };
  append(layout.scheme, split.scheme);
  append(layout.netloc, split.netloc);
  append(layout.path, split.path);
  append(layout.query, split.query);
  append(layout.fragment, split.fragment);
  return {std::move(text), layout};
}

// Treats an empty text as no text, so that later tests for presence suffice.
std::optional<std::string> present_or_absent(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<const Link::Extras> Link::make_extras(std::shared_ptr<const std::string> comes_from,
                                                      std::optional<std::string> requires_python,
                                                      std::optional<std::string> yanked_reason,
                                                      bool cache_link_parsing) {
  requires_python = present_or_absent(std::move(requires_python));
  if (!comes_from && !requires_python && !yanked_reason && cache_link_parsing) return nullptr;
  return std::make_shared<const Extras>(Extras{std::move(comes_from), std::move(requires_python),
                                               std::move(yanked_reason), cache_link_parsing,
                                               nullptr});
}

const Link::Extras& Link::extras() const {
  static const Extras plain;
  return extras_ ? *extras_ : plain;
}

Link::Link(std::string url, std::optional<std::string> comes_from,
           std::optional<std::string> requires_python, std::optional<std::string> yanked_reason,
           bool cache_link_parsing)
    : url_(url.starts_with("\\\\") ? utils::path_to_url(url) : std::move(url)),
      extras_(make_extras(
          comes_from ? std::make_shared<const std::string>(std::move(*comes_from)) : nullptr,
          std::move(requires_python), std::move(yanked_reason), cache_link_parsing)) {
  split();
}

Link::Link(std::string url, const std::optional<Layout>& layout,
           std::shared_ptr<const Extras> extras)
    : url_(std::move(url)), extras_(std::move(extras)) {
  if (!layout) {
    split();
    return;
  }
  if (url_.size() > UINT32_MAX) throw ValueError("URL too long");
  layout_ = *layout;
#ifndef NDEBUG
  const auto split = utils::urlparse::urlsplit(url_);
  assert(parsed_url() ==
         (UrlParts{split.scheme, split.netloc, split.path, split.query, split.fragment}));
#endif
}

void Link::split() {
  // Offsets are 32 bits wide: no page or command line gives a URL of 4 GiB.
  if (url_.size() > UINT32_MAX) throw ValueError("URL too long");
  auto parts = utils::urlparse::urlsplit(url_);
  if (auto layout = locate(url_, parts)) {
    layout_ = *layout;
    return;
  }
  auto [text, layout] = concatenated(parts);
  // The parts' own text is this link's alone: its extras are its own too.
  Extras own = extras();
  own.split_text = std::make_shared<const std::string>(std::move(text));
  extras_ = std::make_shared<const Extras>(std::move(own));
  layout_ = layout;
}

Link::Link(Link&& other) noexcept
    : url_(std::move(other.url_)),
      layout_(std::exchange(other.layout_, Layout{})),
      extras_(std::move(other.extras_)) {
  other.url_.clear();
}

Link& Link::operator=(Link&& other) noexcept {
  if (this == &other) return *this;
  url_ = std::move(other.url_);
  other.url_.clear();
  layout_ = std::exchange(other.layout_, Layout{});
  extras_ = std::move(other.extras_);
  return *this;
}

std::string Link::path() const {
  return utils::urlparse::unquote(part(layout_.path));
}

std::string Link::filename() const {
  std::string decoded_path = path();
  std::string_view name = last_segment(decoded_path);
  std::string last;
  if (name.empty()) {
    // A URL that ends at its host names the host; one with no host, or a
    // host of dots, names nothing a file could be saved as.
    last = utils::split_auth_from_netloc(netloc()).first;
  } else {
    // path() has decoded once already, so this second pass can bring out a new slash:
    // "a%252Fb.whl" arrives as "a%2Fb.whl" and decodes to "a/b.whl". Cutting after the last slash
    // or NUL leaves "b.whl".
    std::string decoded = utils::urlparse::unquote(name);
    std::size_t cut = decoded.find_last_of(std::string_view("/\0", 2));
    last = cut == std::string::npos ? decoded : decoded.substr(cut + 1);
  }
  // The names "." and ".." would refer to a folder instead of a file. The URL is quoted with its
  // credentials redacted.
  if (last.empty() || last == "." || last == "..")
    throw InstallationError("URL " + skarn::repr(utils::redact_auth_from_url(url_)) +
                            " produced no usable file name");
  return last;
}

std::string Link::file_path() const {
  return utils::url_to_path(url_);
}

std::pair<std::string, std::string> Link::splitext() const {
  // The decoded path is a temporary that lives until the end of this statement, long enough for
  // the view taken from it.
  return utils::splitext(last_segment(path()));
}

// Rebuilds the URL from its parts, so the query stays and only the fragment goes.
std::string Link::url_without_fragment() const {
  utils::urlparse::SplitResult parts = parsed_url().owned();
  parts.fragment.clear();
  return utils::urlparse::urlunsplit(parts);
}

std::optional<std::string> Link::egg_fragment() const {
  return fragment_value(url_, "egg");
}

std::optional<std::string> Link::subdirectory_fragment() const {
  return fragment_value(url_, "subdirectory");
}

// The leftmost match in the whole URL wins, and at one position the order of SUPPORTED_HASHES
// decides.
std::optional<std::pair<std::string, std::string>> Link::find_hash() const {
  std::string_view text = url_;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (std::string_view name : SUPPORTED_HASHES) {
      std::string_view rest = text.substr(i);
      // As in fragment_value, the prefix test keeps the following substr within the text.
      if (!rest.starts_with(name) || rest.substr(name.size(), 1) != "=") continue;
      rest.remove_prefix(name.size() + 1);
      std::size_t digits = 0;
      while (digits < rest.size() && is_lower_hex(rest[digits])) ++digits;
      // The digest ends at the first character that is not a lower-case hex digit:
      // "sha256=ab12&x=1" gives "ab12". A name without digits does not count, and the search goes
      // on.
      if (digits > 0) return std::pair{std::string(name), std::string(rest.substr(0, digits))};
    }
  }
  return std::nullopt;
}

std::optional<std::string> Link::hash() const {
  if (auto found = find_hash()) return found->second;
  return std::nullopt;
}

std::optional<std::string> Link::hash_name() const {
  if (auto found = find_hash()) return found->first;
  return std::nullopt;
}

std::string Link::show_url() const {
  std::string_view text = url_;
  text = text.substr(0, text.find('#'));
  text = text.substr(0, text.find('?'));
  std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool Link::is_hash_allowed(const utils::Hashes* hashes) const {
  // With no hashes to compare against, the answer is no, just as for a link that carries no hash.
  if (!hashes) return false;
  auto found = find_hash();
  return found && hashes->is_hash_allowed(found->first, found->second);
}

bool Link::is_existing_dir() const {
  // Only a file URL can be turned into a path, so this test must come before file_path().
  if (!is_file()) return false;
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts; a failed call counts as no folder.
  return ::stat(file_path().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Link::is_vcs() const {
  return vcs::vcs().get_backend_for_scheme(scheme()) != nullptr;
}

std::string Link::str() const {
  std::string redacted = utils::redact_auth_from_url(url_);
  const auto& origin = extras().comes_from;
  if (!origin) return redacted;
  std::string text = redacted + " (from " + *origin + ")";
  if (const auto& requires_python = extras().requires_python)
    text += " (requires-python:" + *requires_python + ")";
  return text;
}

// Reduces a link to what matters for equivalence: user information is dropped and the egg name is
// ignored, while subfolder, hashes and query are kept in parsed form.
_CleanResult clean_link(const Link& link) {
  _CleanResult result;
  result.parsed = link.parsed_url().owned();
  std::string& netloc = result.parsed.netloc;
  if (std::size_t at = netloc.rfind('@'); at != std::string::npos) netloc.erase(0, at + 1);
  if (result.parsed.scheme == "file" && netloc.empty()) netloc = "localhost";
  auto fragment = utils::urlparse::parse_qs(result.parsed.fragment);
  if (fragment.contains("egg")) logger().debug("Ignoring egg= fragment in {}", link.str());
  if (auto it = fragment.find("subdirectory"); it != fragment.end())
    result.subdirectory = it->second.front();
  // When a key is repeated, its first value is the one that counts.
  for (std::string_view name : SUPPORTED_HASHES)
    if (auto it = fragment.find(std::string(name)); it != fragment.end())
      result.hashes.emplace(name, it->second.front());
  result.query = utils::urlparse::parse_qs(result.parsed.query);
  // Query and fragment have been parsed by now; left in place, their raw text would still differ
  // between links that mean the same.
  result.parsed.query.clear();
  result.parsed.fragment.clear();
  return result;
}

bool links_equivalent(const Link& link1, const Link& link2) {
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept {
      std::size_t h = std::hash<std::string>{}(key.first);
      return h ^
             (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };
  // Process-wide and unbounded: the resolver asks about the same few pairs
  // over and over.
  static std::mutex mutex;
  static std::unordered_map<std::pair<std::string, std::string>, bool, PairHash> memo;
  // The URLs alone suffice as key, because clean_link takes its result from nothing else. The pair
  // is ordered, so swapped arguments get an entry of their own.
  std::pair<std::string, std::string> key{link1.url(), link2.url()};
  {
    std::lock_guard lock(mutex);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  // Computed without the lock, so that other threads are not held up. Two threads may both work
  // out the same pair; they reach the same answer, and emplace keeps the first entry.
  bool equivalent = clean_link(link1) == clean_link(link2);
  std::lock_guard lock(mutex);
  memo.emplace(std::move(key), equivalent);
  return equivalent;
}

}  // namespace skarn::models
