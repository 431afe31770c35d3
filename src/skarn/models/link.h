// One URL of a distribution file, project folder, version-control location
// or index page: split once, then asked many questions. Links compare, order
// and hash by their URL text alone.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/utils/hashes.h"
#include "skarn/utils/urlparse.h"

namespace skarn::models {

// The hash algorithms a link's URL may name, in the order they are looked for.
inline constexpr std::string_view SUPPORTED_HASHES[] = {"sha1",   "sha224", "sha384",
                                                        "sha256", "sha512", "md5"};

// The five parts of a link's URL as views into the link's own storage; no
// part is percent-decoded.
struct UrlParts {
  std::string_view scheme;  // lower case
  std::string_view netloc;
  std::string_view path;
  std::string_view query;
  std::string_view fragment;

  bool operator==(const UrlParts&) const = default;
  [[nodiscard]] utils::urlparse::SplitResult owned() const;
};

class Link {
 public:
  // Where one part of the URL lies in its text.
  struct Span {
    std::uint32_t pos = 0;
    std::uint32_t size = 0;
  };
  struct Layout {
    Span scheme, netloc, path, query, fragment;
  };
  // What a link carries beside its URL, kept apart so that a link stays
  // small (a page can name millions of files) and shared by the links of a
  // page that announce the same: its origin, and what few links announce.
  struct Extras {
    std::shared_ptr<const std::string> comes_from;
    std::optional<std::string> requires_python;  // never empty
    std::optional<std::string> yanked_reason;
    bool cache_link_parsing = true;
    // The parts one after the other, for the rare URL that splitting changes
    // (a scheme in capitals, tabs or line ends in the text); otherwise absent
    // and the parts lie in the URL itself.
    std::shared_ptr<const std::string> split_text;
  };
  // The extras of these values, or null when they are those of a plain link
  // without an origin.
  static std::shared_ptr<const Extras> make_extras(std::shared_ptr<const std::string> comes_from,
                                                   std::optional<std::string> requires_python,
                                                   std::optional<std::string> yanked_reason,
                                                   bool cache_link_parsing = true);

  // A text that begins with two backslashes (a network-share path) is turned
  // into a file URL first. An empty `requires_python` is stored as absent; an
  // empty `yanked_reason` means yanked without a reason.
  explicit Link(std::string url, std::optional<std::string> comes_from = std::nullopt,
                std::optional<std::string> requires_python = std::nullopt,
                std::optional<std::string> yanked_reason = std::nullopt,
                bool cache_link_parsing = true);
  // From a URL whose parts are known to lie at `layout` in its text, which
  // must be what splitting it gives (the page parser builds each anchor's
  // URL from parts it has split already), or split here without one. The
  // links of one page share their extras (from `make_extras`, null for
  // none) where they are the same, the text of the page's URL as their
  // origin among them.
  Link(std::string url, const std::optional<Layout>& layout, std::shared_ptr<const Extras> extras);

  Link(const Link&) = default;
  Link& operator=(const Link&) = default;
  // A link moved from is left as the empty URL, whose parts are all empty,
  // with no origin, Requires-Python or yank.
  Link(Link&& other) noexcept;
  Link& operator=(Link&& other) noexcept;

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] std::optional<std::string_view> comes_from() const {
    if (const auto& origin = extras().comes_from) return std::string_view(*origin);
    return std::nullopt;
  }
  [[nodiscard]] const std::optional<std::string>& requires_python() const {
    return extras().requires_python;
  }
  [[nodiscard]] const std::optional<std::string>& yanked_reason() const {
    return extras().yanked_reason;
  }
  [[nodiscard]] bool cache_link_parsing() const { return extras().cache_link_parsing; }
  [[nodiscard]] UrlParts parsed_url() const {
    return {part(layout_.scheme), part(layout_.netloc), part(layout_.path), part(layout_.query),
            part(layout_.fragment)};
  }

  [[nodiscard]] std::string_view scheme() const { return part(layout_.scheme); }
  // As written, user and password included.
  [[nodiscard]] std::string_view netloc() const { return part(layout_.netloc); }
  // Percent-decoded.
  [[nodiscard]] std::string path() const;
  // The last path segment, decoded once more; the host for a URL that ends at
  // its host. Never a path of several components, "." or "..": a page must
  // not be able to make a download land outside its folder. Throws
  // InstallationError when nothing usable is left.
  [[nodiscard]] std::string filename() const;
  // The local path of a file URL; ValueError for a foreign host.
  [[nodiscard]] std::string file_path() const;
  // The last path segment split into base and extension (".tar" kept with a
  // compression extension).
  [[nodiscard]] std::pair<std::string, std::string> splitext() const;
  [[nodiscard]] std::string ext() const { return splitext().second; }
  [[nodiscard]] std::string url_without_fragment() const;
  [[nodiscard]] std::optional<std::string> egg_fragment() const;
  [[nodiscard]] std::optional<std::string> subdirectory_fragment() const;
  // The lower-case hex digest of the leftmost "<algorithm>=<hex>" in the URL
  // text, query included, and its algorithm.
  [[nodiscard]] std::optional<std::string> hash() const;
  [[nodiscard]] std::optional<std::string> hash_name() const;
  [[nodiscard]] bool has_hash() const { return hash_name().has_value(); }
  // The URL without fragment and query, reduced to its last segment.
  [[nodiscard]] std::string show_url() const;

  [[nodiscard]] bool is_file() const { return scheme() == "file"; }
  [[nodiscard]] bool is_existing_dir() const;
  [[nodiscard]] bool is_wheel() const { return ext() == ".whl"; }
  [[nodiscard]] bool is_vcs() const;
  [[nodiscard]] bool is_yanked() const { return extras().yanked_reason.has_value(); }

  // Whether `hashes` allows this link's own hash; false without a set or
  // without a hash.
  [[nodiscard]] bool is_hash_allowed(const utils::Hashes* hashes) const;

  // The URL with its password redacted, then " (from ...)" and
  // " (requires-python:...)" when the link has an origin.
  [[nodiscard]] std::string str() const;
  [[nodiscard]] std::string repr() const { return "<Link " + str() + ">"; }

  friend bool operator==(const Link& a, const Link& b) { return a.url_ == b.url_; }
  friend std::strong_ordering operator<=>(const Link& a, const Link& b) {
    return a.url_ <=> b.url_;
  }

 private:
  std::optional<std::pair<std::string, std::string>> find_hash() const;
  void split();
  [[nodiscard]] std::string_view part(Span span) const {
    const std::string& text = extras_ && extras_->split_text ? *extras_->split_text : url_;
    return std::string_view(text).substr(span.pos, span.size);
  }
  [[nodiscard]] const Extras& extras() const;

  std::string url_;
  Layout layout_;
  std::shared_ptr<const Extras> extras_;  // null for a plain link without an origin
};

// The cleaned form of a link that `links_equivalent` compares: credentials,
// egg name, unknown fragment keys and the order of distinct query keys make no
// difference.
struct _CleanResult {
  utils::urlparse::SplitResult parsed;
  std::map<std::string, std::vector<std::string>> query;
  std::string subdirectory;
  std::map<std::string, std::string> hashes;

  bool operator==(const _CleanResult&) const = default;
};

_CleanResult clean_link(const Link& link);

// Whether two links name the same artefact; answers are remembered for the
// life of the process.
bool links_equivalent(const Link& link1, const Link& link2);

}  // namespace skarn::models

template <>
struct std::hash<skarn::models::Link> {
  std::size_t operator()(const skarn::models::Link& link) const noexcept {
    return std::hash<std::string>{}(link.url());
  }
};
