#include "skarn/models/link.h"

#include <sys/stat.h>

#include <algorithm>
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
    if (!rest.starts_with(key) || rest.substr(key.size(), 1) != "=") continue;
    rest.remove_prefix(key.size() + 1);
    return std::string(rest.substr(0, rest.find('&')));
  }
  return std::nullopt;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

Link::Link(std::string url, std::optional<std::string> comes_from,
           std::optional<std::string> requires_python, std::optional<std::string> yanked_reason,
           bool cache_link_parsing)
    : url_(url.starts_with("\\\\") ? utils::path_to_url(url) : std::move(url)),
      parsed_(utils::urlparse::urlsplit(url_)),
      comes_from_(std::move(comes_from)),
      requires_python_(requires_python && !requires_python->empty() ? std::move(requires_python)
                                                                    : std::nullopt),
      yanked_reason_(std::move(yanked_reason)),
      cache_link_parsing_(cache_link_parsing) {}

Link::Link(std::string url, utils::urlparse::SplitResult parsed,
           std::optional<std::string> comes_from, std::optional<std::string> requires_python,
           std::optional<std::string> yanked_reason)
    : url_(std::move(url)),
      parsed_(std::move(parsed)),
      comes_from_(std::move(comes_from)),
      requires_python_(requires_python && !requires_python->empty() ? std::move(requires_python)
                                                                    : std::nullopt),
      yanked_reason_(std::move(yanked_reason)),
      cache_link_parsing_(true) {}

std::string Link::path() const {
  return utils::urlparse::unquote(parsed_.path);
}

std::string Link::filename() const {
  std::string decoded_path = path();
  std::string_view name = last_segment(decoded_path);
  std::string last;
  if (name.empty()) {
    // A URL that ends at its host names the host; one with no host, or a
    // host of dots, names nothing a file could be saved as.
    last = utils::split_auth_from_netloc(parsed_.netloc).first;
  } else {
    std::string decoded = utils::urlparse::unquote(name);
    std::size_t cut = decoded.find_last_of(std::string_view("/\0", 2));
    last = cut == std::string::npos ? decoded : decoded.substr(cut + 1);
  }
  if (last.empty() || last == "." || last == "..")
    throw InstallationError("URL " + skarn::repr(utils::redact_auth_from_url(url_)) +
                            " produced no usable file name");
  return last;
}

std::string Link::file_path() const {
  return utils::url_to_path(url_);
}

std::pair<std::string, std::string> Link::splitext() const {
  return utils::splitext(last_segment(path()));
}

std::string Link::url_without_fragment() const {
  utils::urlparse::SplitResult parts = parsed_;
  parts.fragment.clear();
  return utils::urlparse::urlunsplit(parts);
}

std::optional<std::string> Link::egg_fragment() const {
  return fragment_value(url_, "egg");
}

std::optional<std::string> Link::subdirectory_fragment() const {
  return fragment_value(url_, "subdirectory");
}

std::optional<std::pair<std::string, std::string>> Link::find_hash() const {
  std::string_view text = url_;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (std::string_view name : SUPPORTED_HASHES) {
      std::string_view rest = text.substr(i);
      if (!rest.starts_with(name) || rest.substr(name.size(), 1) != "=") continue;
      rest.remove_prefix(name.size() + 1);
      std::size_t digits = 0;
      while (digits < rest.size() && is_lower_hex(rest[digits])) ++digits;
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
  if (!hashes) return false;
  auto found = find_hash();
  return found && hashes->is_hash_allowed(found->first, found->second);
}

bool Link::is_existing_dir() const {
  if (!is_file()) return false;
  struct stat info {};
  return ::stat(file_path().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Link::is_vcs() const {
  return vcs::vcs().get_backend_for_scheme(parsed_.scheme) != nullptr;
}

std::string Link::str() const {
  std::string redacted = utils::redact_auth_from_url(url_);
  if (!comes_from_) return redacted;
  std::string text = redacted + " (from " + *comes_from_ + ")";
  if (requires_python_) text += " (requires-python:" + *requires_python_ + ")";
  return text;
}

_CleanResult clean_link(const Link& link) {
  _CleanResult result;
  result.parsed = link.parsed_url();
  std::string& netloc = result.parsed.netloc;
  if (std::size_t at = netloc.rfind('@'); at != std::string::npos) netloc.erase(0, at + 1);
  if (result.parsed.scheme == "file" && netloc.empty()) netloc = "localhost";
  auto fragment = utils::urlparse::parse_qs(result.parsed.fragment);
  if (fragment.contains("egg")) logger().debug("Ignoring egg= fragment in {}", link.str());
  if (auto it = fragment.find("subdirectory"); it != fragment.end())
    result.subdirectory = it->second.front();
  for (std::string_view name : SUPPORTED_HASHES)
    if (auto it = fragment.find(std::string(name)); it != fragment.end())
      result.hashes.emplace(name, it->second.front());
  result.query = utils::urlparse::parse_qs(result.parsed.query);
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
  std::pair<std::string, std::string> key{link1.url(), link2.url()};
  {
    std::lock_guard lock(mutex);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  bool equivalent = clean_link(link1) == clean_link(link2);
  std::lock_guard lock(mutex);
  memo.emplace(std::move(key), equivalent);
  return equivalent;
}

}  // namespace skarn::models
