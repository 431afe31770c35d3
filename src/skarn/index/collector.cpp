#include "skarn/index/collector.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "skarn/cli/parser.h"
#include "skarn/index/html_encoding.h"
#include "skarn/network/errors.h"
#include "skarn/network/headers.h"
#include "skarn/network/session.h"
#include "skarn/network/utils.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"

namespace skarn::index {
namespace {

auto& logger() {
  static auto& log = utils::logging::getLogger("skarn.index.collector");
  return log;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The "charset" parameter of a Content-Type value.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = content_type.find(';', pos + 1);
    std::string_view param = content_type.substr(
        pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    if (auto eq = param.find('='); eq != std::string_view::npos) {
      if (ascii_lower(strip(param.substr(0, eq))) == "charset") {
        std::string value = strip(param.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        return value;
      }
    }
    pos = next;
  }
  return std::nullopt;
}

// Raised inside `fetch_page` for the two skip reasons of its own.
struct NotHTTP {};
struct NotHTML {
  std::string content_type;
  std::string method;
};

void ensure_html_header(const network::Response& response, const std::string& method) {
  std::string content_type = response.headers.get("Content-Type").value_or("");
  if (!ascii_lower(content_type).starts_with("text/html")) throw NotHTML{content_type, method};
}

void ensure_html_response(network::SkarnSession& session, const std::string& url) {
  auto scheme = utils::urlparse::urlsplit(url).scheme;
  if (scheme != "http" && scheme != "https") throw NotHTTP{};
  network::RequestArgs args;
  args.allow_redirects = true;
  auto response = session.head(url, std::move(args));
  network::raise_for_status(response);
  ensure_html_header(*response, "HEAD");
}

std::string clean_path_piece(std::string_view piece) {
  return utils::urlparse::quote(utils::urlparse::unquote(piece), "/");
}

std::string clean_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t sep_len = 0;
    if (path[i] == '@')
      sep_len = 1;
    else if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' &&
             (path[i + 2] == 'F' || path[i + 2] == 'f'))
      sep_len = 3;
    if (sep_len == 0) {
      ++i;
      continue;
    }
    out += clean_path_piece(path.substr(start, i - start));
    out += sep_len == 1 ? "@" : "%2F";
    i += sep_len;
    start = i;
  }
  out += clean_path_piece(path.substr(start));
  return out;
}

std::unordered_map<CacheablePageContent, std::vector<models::Link>>& parse_memo() {
  // Lives for the whole process, as find-links pages are shared by every finder of a run.
  static std::unordered_map<CacheablePageContent, std::vector<models::Link>> memo;
  return memo;
}

const char* attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&element.attributes, name);
  return attr ? attr->value : nullptr;
}

std::optional<std::string> optional_attribute(const GumboElement& element, const char* name) {
  if (const char* value = attribute(element, name)) return std::string(value);
  return std::nullopt;
}

// Memory for one parse. The parser makes and drops small blocks by the
// million on a large page; recycling them by size class and releasing the
// whole tree at once costs a fraction of the general allocator's work.
class ParseArena {
 public:
  ParseArena() = default;
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() {
    for (void* chunk : chunks_) std::free(chunk);
  }

  static void* allocate(void* self, std::size_t size) {
    return static_cast<ParseArena*>(self)->take(size);
  }
  static void deallocate(void* self, void* ptr) {
    if (ptr) static_cast<ParseArena*>(self)->give_back(ptr);
  }

 private:
  static constexpr std::size_t HEADER = 16;  // keeps blocks 16-byte aligned
  static constexpr unsigned CLASSES = 13;    // 16 bytes to 64 KiB
  static constexpr unsigned OWN_CHUNK = CLASSES;
  static constexpr std::size_t CHUNK = std::size_t{1} << 20;

  static unsigned size_class(std::size_t size) {
    unsigned k = 0;
    while ((std::size_t{16} << k) < size) ++k;
    return k;
  }

  void* take(std::size_t size) {
    if (size > (std::size_t{16} << (CLASSES - 1))) {
      // Rare (the child list of a huge element): a chunk of its own, dropped
      // with the arena.
      auto* block = static_cast<unsigned char*>(std::malloc(HEADER + size));
      if (!block) return nullptr;  // as the parser's default allocator would
      chunks_.push_back(block);
      *reinterpret_cast<unsigned*>(block) = OWN_CHUNK;
      return block + HEADER;
    }
    unsigned k = size_class(size);
    if (void* free_block = free_[k]) {
      free_[k] = *static_cast<void**>(free_block);
      return free_block;
    }
    std::size_t need = HEADER + (std::size_t{16} << k);
    if (static_cast<std::size_t>(end_ - next_) < need) {
      auto* chunk = static_cast<unsigned char*>(std::malloc(CHUNK));
      if (!chunk) return nullptr;
      chunks_.push_back(chunk);
      next_ = chunk;
      end_ = next_ + CHUNK;
    }
    unsigned char* block = next_;
    next_ += need;
    *reinterpret_cast<unsigned*>(block) = k;
    return block + HEADER;
  }

  void give_back(void* ptr) {
    unsigned k = *reinterpret_cast<unsigned*>(static_cast<unsigned char*>(ptr) - HEADER);
    if (k == OWN_CHUNK) return;
    *static_cast<void**>(ptr) = free_[k];
    free_[k] = ptr;
  }

  std::vector<void*> chunks_;
  void* free_[CLASSES] = {};
  unsigned char* next_ = nullptr;
  unsigned char* end_ = nullptr;
};

std::vector<models::Link> parse_links_uncached(const HTMLPage& page) {
  std::string text = html_to_utf8(page.content, page.encoding);
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  // Parse errors change nothing in the tree; not recording them saves an
  // allocation for every one on sloppy pages.
  options.max_errors = 0;
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  options.userdata = &arena;
  // The whole tree lives in the arena and goes with it: no need to walk it
  // again to free it node by node.
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());

  // Elements in document order: a depth-first walk with an explicit stack.
  std::vector<const GumboElement*> anchors;
  std::optional<std::string> base_href;
  std::vector<const GumboNode*> stack{output->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& element = node->v.element;
    // Only HTML elements count: an "a" inside SVG or MathML is another element.
    bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
    if (html && element.tag == GUMBO_TAG_A) {
      anchors.push_back(&element);
    } else if (html && element.tag == GUMBO_TAG_BASE && !base_href) {
      if (const char* href = attribute(element, "href")) base_href = href;
    }
    for (unsigned i = element.children.length; i > 0; --i)
      stack.push_back(static_cast<const GumboNode*>(element.children.data[i - 1]));
  }

  std::string base_url = base_href ? utils::urlparse::urljoin(page.url, *base_href) : page.url;
  std::vector<models::Link> links;
  links.reserve(anchors.size());
  for (const GumboElement* anchor : anchors) {
    const char* href = attribute(*anchor, "href");
    if (!href || !*href) continue;
    std::string url = clean_link(utils::urlparse::urljoin(base_url, href));
    links.emplace_back(std::move(url), page.url,
                       optional_attribute(*anchor, "data-requires-python"),
                       optional_attribute(*anchor, "data-yanked"));
  }
  return links;
}

bool looks_like_archive(const std::string& url) {
  try {
    return utils::is_archive_file(models::Link(url).filename());
  } catch (const InstallationError&) {
    return false;  // no file name at all, so nothing that looks like an archive
  }
}

constexpr std::string_view VCS_SCHEMES[] = {"ssh", "git", "hg", "bzr", "sftp", "svn"};

}  // namespace

std::string HTMLPage::str() const {
  return utils::redact_auth_from_url(url);
}

std::string clean_link(std::string_view url) {
  auto parts = utils::urlparse::urlsplit(url);
  // Parameters of the last path segment are not part of the path to clean.
  std::string params;
  auto last_slash = parts.path.rfind('/');
  auto semicolon = parts.path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semicolon != std::string::npos) {
    params = parts.path.substr(semicolon);
    parts.path.resize(semicolon);
  }
  parts.path = clean_path(parts.path) + params;
  return utils::urlparse::urlunsplit(parts);
}

std::vector<models::Link> parse_links(const HTMLPage& page) {
  if (!page.cache_link_parsing) return parse_links_uncached(page);
  auto& memo = parse_memo();
  CacheablePageContent key(page);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  auto links = parse_links_uncached(page);
  memo.emplace(std::move(key), links);
  return links;
}

LinkCollector LinkCollector::create(network::SkarnSession& session, const cli::Values& options,
                                    bool suppress_no_index) {
  std::vector<std::string> index_urls;
  if (const auto& v = options.get("index_url"); v.is_text()) index_urls.push_back(v.as_text());
  if (const auto& v = options.get("extra_index_urls"); v.is_list())
    index_urls.insert(index_urls.end(), v.as_list().begin(), v.as_list().end());
  if (options.get("no_index").truthy() && !suppress_no_index) {
    std::string shown;
    for (const auto& url : index_urls) {
      if (!shown.empty()) shown += ",";
      shown += utils::redact_auth_from_url(url);
    }
    logger().debug("Ignoring indexes: {}", shown);
    index_urls.clear();
  }
  std::vector<std::string> find_links;
  if (const auto& v = options.get("find_links"); v.is_list()) find_links = v.as_list();
  return LinkCollector(session,
                       models::SearchScope::create(std::move(find_links), std::move(index_urls)));
}

std::optional<HTMLPage> LinkCollector::fetch_page(const models::Link& location) const {
  std::string url = location.url_without_fragment();
  for (std::string_view scheme : VCS_SCHEMES) {
    if (url.size() > scheme.size() && ascii_lower(url.substr(0, scheme.size())) == scheme &&
        (url[scheme.size()] == '+' || url[scheme.size()] == ':')) {
      logger().warning("Cannot look at {} URL {} because it does not support lookup as web pages.",
                       scheme, location.str());
      return std::nullopt;
    }
  }
  auto parts = utils::urlparse::urlsplit(url);
  std::error_code ec;
  if (parts.scheme == "file" &&
      std::filesystem::is_directory(utils::urlparse::unquote(parts.path), ec)) {
    if (!url.ends_with("/")) url += "/";
    url = utils::urlparse::urljoin(url, "index.html");
    logger().debug(" file: URL is directory, getting {}", url);
  }
  bool reading_body = false;
  try {
    try {
      if (looks_like_archive(url)) ensure_html_response(*session, url);
      logger().debug("Getting page {}", utils::redact_auth_from_url(url));
      network::RequestArgs args;
      args.headers.set("Accept", "text/html");
      // Revalidate a cached copy every time: a project page changes on every upload.
      args.headers.set("Cache-Control", "max-age=0");
      auto response = session->get(url, std::move(args));
      network::raise_for_status(response);
      ensure_html_header(*response, "GET");
      HTMLPage page;
      // A body cut off or corrupted in transfer skips the page like any other
      // failed fetch rather than ending the run.
      reading_body = true;
      page.content = response->content();
      page.encoding = content_type_charset(response->headers.get("Content-Type").value_or(""));
      page.url = response->url.empty() ? url : response->url;
      page.cache_link_parsing = location.cache_link_parsing();
      return page;
    } catch (const NotHTTP&) {
      logger().warning(
          "Skipping page {} because it looks like an archive, and cannot be checked by a HTTP "
          "HEAD request.",
          location.str());
    } catch (const NotHTML& e) {
      logger().warning(
          "Skipping page {} because the {} request got Content-Type: {}.The only supported "
          "Content-Type is text/html",
          location.str(), e.method, e.content_type);
    }
  } catch (const NetworkConnectionError& e) {
    logger().debug("Could not fetch URL {}: {} - skipping", location.str(), e.what());
  } catch (const network::RetryError& e) {
    logger().debug("Could not fetch URL {}: {} - skipping", location.str(), e.what());
  } catch (const network::SSLError& e) {
    logger().info("Could not fetch URL {}: {} - skipping", location.str(),
                  std::string("There was a problem confirming the ssl certificate: ") + e.what());
  } catch (const network::ConnectionError& e) {
    logger().debug("Could not fetch URL {}: {} - skipping", location.str(),
                   std::string("connection error: ") + e.what());
  } catch (const network::ReadTimeout&) {
    logger().debug("Could not fetch URL {}: {} - skipping", location.str(), "timed out");
  } catch (const network::RequestException& e) {
    if (!reading_body) throw;
    logger().debug("Could not fetch URL {}: {} - skipping", location.str(), e.what());
  }
  return std::nullopt;
}

CollectedSources LinkCollector::collect_sources(
    std::string_view project_name, const CandidatesFromPage& candidates_from_page) const {
  PageValidator validator = [session = session](const models::Link& link) {
    return session->is_secure_origin(link);
  };
  // Same URL: the first position, the last source; ignored locations share one entry.
  auto merge =
      [](std::vector<std::pair<std::optional<std::string>, std::shared_ptr<LinkSource>>> built) {
        std::vector<std::optional<std::string>> order;
        std::map<std::optional<std::string>, std::shared_ptr<LinkSource>> by_url;
        for (auto& [url, source] : built) {
          if (!by_url.contains(url)) order.push_back(url);
          by_url[url] = std::move(source);
        }
        std::vector<std::shared_ptr<LinkSource>> out;
        for (const auto& url : order) out.push_back(by_url[url]);
        return out;
      };
  std::vector<std::pair<std::optional<std::string>, std::shared_ptr<LinkSource>>> index_built;
  for (const auto& loc : search_scope.get_index_urls_locations(project_name))
    index_built.push_back(build_source(loc, candidates_from_page, validator, false, false));
  std::vector<std::pair<std::optional<std::string>, std::shared_ptr<LinkSource>>> links_built;
  for (const auto& loc : search_scope.find_links)
    links_built.push_back(build_source(loc, candidates_from_page, validator, true, true));

  CollectedSources sources{merge(std::move(links_built)), merge(std::move(index_built))};
  if (logger().is_enabled_for(utils::logging::DEBUG)) {
    std::vector<std::string> lines;
    for (const auto* list : {&sources.find_links, &sources.index_urls})
      for (const auto& source : *list)
        if (source)
          if (auto link = source->link()) lines.push_back("* " + link->str());
    std::string message =
        fmt::format("{} location(s) to search for versions of {}:", lines.size(), project_name);
    for (const auto& line : lines) message += "\n" + line;
    logger().debug(message);
  }
  return sources;
}

}  // namespace skarn::index
