// Index and find-links pages: fetching them through the session, reading
// their anchors into links, and turning the configured locations into link
// sources for one project.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/index/sources.h"
#include "skarn/models/link.h"
#include "skarn/models/search_scope.h"

namespace skarn::cli {
class Values;
}
namespace skarn::network {
class SkarnSession;
}

namespace skarn::index {

// A page longer than this is skipped like a page that cannot be fetched: far
// beyond the largest real project page, and a bound on what a server that
// never ends its answer can make us hold.
inline constexpr std::uint64_t MAX_PAGE_SIZE = std::uint64_t{256} << 20;

struct HTMLPage {
  std::string content;                  // the body as received
  std::optional<std::string> encoding;  // the charset of the Content-Type header
  std::string url;                      // the final URL, after redirects
  bool cache_link_parsing = true;

  // The URL with its password redacted.
  [[nodiscard]] std::string str() const;
};

// The parse memo's key: a page whose links may be remembered, known by its URL.
struct CacheablePageContent {
  explicit CacheablePageContent(const HTMLPage& page) : url(page.url) {}
  std::string url;
  bool operator==(const CacheablePageContent&) const = default;
};

struct CollectedSources {
  std::vector<std::shared_ptr<LinkSource>> find_links;  // null for an ignored location
  std::vector<std::shared_ptr<LinkSource>> index_urls;
};

// The URL with its path re-quoted: every piece between "@" and "%2F" is
// decoded and quoted again, so blanks become "%20", existing escapes stay
// and encoded slashes survive.
std::string clean_link(std::string_view url);

// The links of the page's anchors, in document order. Pages whose
// `cache_link_parsing` is set are parsed once per process.
std::vector<models::Link> parse_links(const HTMLPage& page);

// How a page was read: by the anchor scan, or by building its tree (pages
// the scan cannot vouch for).
enum class PageReader { anchor_scan, tree_builder };

struct ReadLinks {
  std::vector<models::Link> links;
  std::string base_url;  // what the anchors' references were joined to
  PageReader reader = PageReader::tree_builder;
};

// A page's links in document order, in blocks of at most `LINK_BLOCK_SIZE`:
// a reader can free each block once it has taken what it needs, so that a
// page of millions of files is never held twice.
using LinkBlocks = std::vector<std::vector<models::Link>>;
inline constexpr std::size_t LINK_BLOCK_SIZE = std::size_t{1} << 16;

// What `parse_links` gives for a page it has not seen, and how it read it.
ReadLinks read_links(const HTMLPage& page);
// The same links in blocks.
LinkBlocks read_link_blocks(const HTMLPage& page);
// The reference reading: the tree of every page, each reference joined and
// cleaned by the generic URL functions. Slower; for tests.
ReadLinks read_links_by_tree(const HTMLPage& page);

class LinkCollector {
 public:
  LinkCollector(network::SkarnSession& session, models::SearchScope search_scope)
      : session(&session), search_scope(std::move(search_scope)) {}

  // From the options `index_url`, `extra_index_urls`, `no_index` and `find_links`.
  static LinkCollector create(network::SkarnSession& session, const cli::Values& options,
                              bool suppress_no_index = false);

  [[nodiscard]] const std::vector<std::string>& find_links() const {
    return search_scope.find_links;
  }

  // Absent when the page cannot be fetched, is not HTML or is longer than
  // `max_page_size`; the reason is logged.
  std::optional<HTMLPage> fetch_page(const models::Link& location) const;

  CollectedSources collect_sources(std::string_view project_name,
                                   const CandidatesFromPage& candidates_from_page) const;

  network::SkarnSession* session;
  models::SearchScope search_scope;
  std::uint64_t max_page_size = MAX_PAGE_SIZE;  // lowered by tests only
};

}  // namespace skarn::index

template <>
struct std::hash<skarn::index::CacheablePageContent> {
  std::size_t operator()(const skarn::index::CacheablePageContent& key) const noexcept {
    return std::hash<std::string>{}(key.url);
  }
};
