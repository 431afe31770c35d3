#include "skarn/index/collector.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "skarn/cli/parser.h"
#include "skarn/index/anchor_scan.h"
#include "skarn/index/html_encoding.h"
#include "skarn/network/errors.h"
#include "skarn/network/headers.h"
#include "skarn/network/session.h"
#include "skarn/network/utils.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::index {
namespace {

auto& logger() {
  static auto& log = utils::logging::getLogger("skarn.index.collector");
  return log;
}

using standards::text::lower;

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
      if (lower(strip(param.substr(0, eq))) == "charset") {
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
struct TooLarge {};

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  return bytes % MIB == 0 ? fmt::format("{} MiB", bytes / MIB) : fmt::format("{} bytes", bytes);
}

void ensure_html_header(const network::Response& response, const std::string& method) {
  std::string content_type = response.headers.get("Content-Type").value_or("");
  if (!lower(content_type).starts_with("text/html")) throw NotHTML{content_type, method};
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

// What the link builder asks of each byte of a reference.
enum : std::uint8_t {
  NOT_PLAIN = 1,  // a blank or control, or ";": for the generic join
  NOT_CLEAN = 2,  // to be percent-encoded by cleaning
  COLON = 4,      // in a relative reference, perhaps the end of a scheme
  NOT_HOST = 8,   // outside the plain host names, ports and user names
};

constexpr std::array<std::uint8_t, 256> make_reference_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool clean =
        alnum || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == '@';
    const bool host = alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '@' || c == ':';
    table[c] = static_cast<std::uint8_t>((c <= 0x20 || c == ';' ? NOT_PLAIN : 0) |
                                         (clean ? 0 : NOT_CLEAN) | (c == ':' ? COLON : 0) |
                                         (host ? 0 : NOT_HOST));
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> REFERENCE_CLASSES = make_reference_classes();

// The classes of every byte of `text` together. Without a branch per byte:
// references are a hundred bytes and more, and nearly all pass.
std::uint8_t reference_classes(std::string_view text) {
  std::uint8_t all = 0;
  for (char c : text) all |= REFERENCE_CLASSES[static_cast<unsigned char>(c)];
  return all;
}

bool is_clean_path(std::string_view path) {
  return !(reference_classes(path) & NOT_CLEAN);
}

// The links of a page's anchors: each reference joined to the base URL,
// which is split once for the page. The common reference (a relative path,
// perhaps with a query and a fragment, to a base with a scheme and a host)
// is joined here from the base's parts; every other one goes through the
// generic join and split, with the same result.
class LinkBuilder {
 public:
  LinkBuilder(std::string base_url, const std::string& comes_from)
      : base_url_(std::move(base_url)),
        comes_from_(std::make_shared<const std::string>(comes_from)),
        plain_extras_(models::Link::make_extras(comes_from_, std::nullopt, std::nullopt)),
        base_(utils::urlparse::urlsplit(base_url_)) {
    const auto& path = base_.path;
    fast_ = (base_.scheme == "http" || base_.scheme == "https" || base_.scheme == "file") &&
            path.find(';') == std::string::npos && (path.empty() || path.front() == '/') &&
            (!base_.netloc.empty() || !path.starts_with("//"));
    if (!fast_) return;
    prefix_ = base_.scheme + "://" + base_.netloc;
    base_clean_ = is_clean_path(path);
    // The base's segments without its last one (unless that is empty), as
    // the generic join keeps them.
    std::string_view rest = path;
    while (true) {
      std::size_t slash = rest.find('/');
      base_parts_.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!base_parts_.back().empty()) base_parts_.pop_back();
  }

  // Slow, for any reference: the generic join, then cleaning.
  models::Link generic(std::string_view href, std::optional<std::string_view> requires_python,
                       std::optional<std::string_view> yanked) const {
    return models::Link(clean_link(utils::urlparse::urljoin(base_url_, href)), std::nullopt,
                        extras(requires_python, yanked));
  }

  // The common references are joined here straight into the link's text:
  // a relative path, perhaps with a query and a fragment, to a base with a
  // scheme and a host, from the base's parts; and an absolute URL with a
  // host, on the page's host or another. Every other one goes through the
  // generic join and split, with the same result.
  models::Link build(std::string_view href, std::optional<std::string_view> requires_python,
                     std::optional<std::string_view> yanked) const {
    if (href.starts_with("http")) {
      if (auto link = absolute(href, requires_python, yanked)) return std::move(*link);
    }
    if (!fast_ || href.starts_with("//") || (reference_classes(href) & (NOT_PLAIN | COLON)))
      return generic(href, requires_python, yanked);
    auto [rest, query, fragment] = split_reference(href);
    std::string url;
    url.reserve(prefix_.size() + base_.path.size() + href.size() + 2);
    url += prefix_;
    models::Link::Layout layout;
    layout.scheme = span(0, base_.scheme.size());
    layout.netloc = span(base_.scheme.size() + 3, base_.netloc.size());
    const std::size_t path_start = url.size();
    if (rest.empty()) {
      url += base_.path;
      if (query.empty()) query = base_.query;
    } else {
      resolve_into(rest, url);
    }
    // Written after a host, a path always begins with "/".
    if (url.size() > path_start && url[path_start] != '/') url.insert(path_start, 1, '/');
    if (base_.netloc.empty() && url.compare(path_start, 2, "//") == 0)
      return generic(href, requires_python, yanked);
    // Resolving dot segments only drops segments: a clean base and a clean
    // reference give a clean path.
    const bool clean = base_clean_ && is_clean_path(rest);
    return finish(std::move(url), layout, path_start, clean, query, fragment, requires_python,
                  yanked);
  }

 private:
  static std::optional<std::string> optional_text(std::optional<std::string_view> text) {
    if (text) return std::string(*text);
    return std::nullopt;
  }

  // A page announces the same few Requires-Python texts and yanks on file
  // after file: a link shares the extras of the one before when they agree,
  // and those of the page's plain links otherwise.
  std::shared_ptr<const models::Link::Extras> extras(
      std::optional<std::string_view> requires_python,
      std::optional<std::string_view> yanked) const {
    if (requires_python && requires_python->empty()) requires_python.reset();
    if (!requires_python && !yanked) return plain_extras_;
    auto same = [](const std::optional<std::string>& kept, std::optional<std::string_view> text) {
      return kept.has_value() == text.has_value() && (!kept || *kept == *text);
    };
    if (!last_extras_ || !same(last_extras_->requires_python, requires_python) ||
        !same(last_extras_->yanked_reason, yanked))
      last_extras_ = models::Link::make_extras(comes_from_, optional_text(requires_python),
                                               optional_text(yanked));
    return last_extras_;
  }

  static models::Link::Span span(std::size_t pos, std::size_t size) {
    return {static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(size)};
  }

  struct Reference {
    std::string_view path, query, fragment;
  };
  // A reference split as the generic split does it: the fragment first.
  static Reference split_reference(std::string_view rest) {
    Reference parts;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
      parts.fragment = rest.substr(hash + 1);
      rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
      parts.query = rest.substr(question + 1);
      rest = rest.substr(0, question);
    }
    parts.path = rest;
    return parts;
  }

  // "http://" or "https://", then a host: the generic join gives such a
  // reference back as it is, whatever the base, and splitting and rejoining
  // it only drops an empty query or fragment. A host outside the plain
  // names (brackets, escapes, non-ASCII), a blank, a control or a ";"
  // (parameters) leave it to the generic road.
  std::optional<models::Link> absolute(std::string_view href,
                                       std::optional<std::string_view> requires_python,
                                       std::optional<std::string_view> yanked) const {
    const std::size_t scheme_size = href.starts_with("https://")  ? 5
                                    : href.starts_with("http://") ? 4
                                                                  : 0;
    if (scheme_size == 0) return std::nullopt;
    std::string_view after = href.substr(scheme_size + 3);
    const std::size_t host_end = std::min(after.find_first_of("/?#"), after.size());
    std::string_view netloc = after.substr(0, host_end);
    std::string_view rest = after.substr(host_end);
    if (netloc.empty() || (reference_classes(netloc) & NOT_HOST) ||
        (reference_classes(rest) & NOT_PLAIN))
      return std::nullopt;
    auto [path, query, fragment] = split_reference(rest);
    std::string url;
    url.reserve(href.size());
    url.append(href.substr(0, scheme_size + 3 + host_end));
    url.append(path);
    models::Link::Layout layout;
    layout.scheme = span(0, scheme_size);
    layout.netloc = span(scheme_size + 3, netloc.size());
    return finish(std::move(url), layout, scheme_size + 3 + host_end, is_clean_path(path), query,
                  fragment, requires_python, yanked);
  }

  // The link of a URL whose text holds scheme, host and, from `path_start`,
  // the path: the path cleaned unless known clean, then query and fragment.
  models::Link finish(std::string url, models::Link::Layout layout, std::size_t path_start,
                      bool known_clean, std::string_view query, std::string_view fragment,
                      std::optional<std::string_view> requires_python,
                      std::optional<std::string_view> yanked) const {
    if (!known_clean && !is_clean_path(std::string_view(url).substr(path_start))) {
      std::string cleaned = clean_path(std::string_view(url).substr(path_start));
      url.resize(path_start);
      url += cleaned;
    }
    layout.path = span(path_start, url.size() - path_start);
    auto append = [&](char mark, std::string_view part, models::Link::Span& where) {
      if (!part.empty()) {
        url += mark;
        where = span(url.size(), part.size());
        url += part;
      } else {
        where = span(url.size(), 0);
      }
    };
    append('?', query, layout.query);
    append('#', fragment, layout.fragment);
    return models::Link(std::move(url), layout, extras(requires_python, yanked));
  }

  // Dot segments resolved as the generic join does it, appended to `out`.
  void resolve_into(std::string_view path, std::string& out) const {
    const bool absolute = path.front() == '/';
    // Scratch lists kept between anchors: a page has thousands.
    auto& segments = segments_;
    segments.clear();
    if (!absolute) segments.assign(base_parts_.begin(), base_parts_.end());
    while (true) {
      std::size_t slash = path.find('/');
      segments.push_back(path.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    // Empty inner segments would give doubled slashes on re-joining.
    if (!absolute && segments.size() > 2)
      segments.erase(std::remove_if(segments.begin() + 1, segments.end() - 1,
                                    [](std::string_view s) { return s.empty(); }),
                     segments.end() - 1);
    auto& resolved = resolved_;
    resolved.clear();
    auto dots = [](std::string_view s) {
      return s.size() <= 2 && !s.empty() && s[0] == '.' && s.back() == '.' ? s.size() : 0;
    };
    for (auto segment : segments) {
      if (std::size_t n = dots(segment); n == 2) {
        if (!resolved.empty()) resolved.pop_back();
      } else if (n == 0) {
        resolved.push_back(segment);
      }
    }
    if (dots(segments.back())) resolved.emplace_back();
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      if (i) out += '/';
      out += resolved[i];
    }
    if (out.size() == start) out += '/';
  }

  std::string base_url_;
  std::shared_ptr<const std::string> comes_from_;
  std::shared_ptr<const models::Link::Extras> plain_extras_;  // only the origin
  utils::urlparse::SplitResult base_;
  bool fast_ = false;
  bool base_clean_ = false;
  std::string prefix_;  // scheme, "://" and host of the base
  std::vector<std::string_view> base_parts_;
  mutable std::vector<std::string_view> segments_;
  mutable std::vector<std::string_view> resolved_;
  mutable std::shared_ptr<const models::Link::Extras> last_extras_;
};

// Where the attributes of the tree's elements are read.
enum class Attributes {
  // From the text of each element's start tag, by the scan's own rules:
  // the tree builder then need not record parse errors (see below).
  start_tag,
  // The tree builder's own, with every parse error recorded.
  tree,
};

// The `base` and `a` elements of the tree, as the anchor scan gives them.
PageAnchors tree_anchors(const GumboOutput& output, Attributes from) {
  PageAnchors found;
  // Elements in document order: a depth-first walk with an explicit stack.
  std::vector<const GumboNode*> stack{output.root};
  auto view = [](const char* value) -> std::optional<std::string_view> {
    if (value) return std::string_view(value);
    return std::nullopt;
  };
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& element = node->v.element;
    // Only HTML elements count: an "a" inside SVG or MathML is another element.
    bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
    const bool wanted =
        html && (element.tag == GUMBO_TAG_A || (element.tag == GUMBO_TAG_BASE && !found.base_href));
    if (wanted) {
      Anchor anchor;
      if (from == Attributes::start_tag) {
        // Elements the tree builder cloned carry their original's tag.
        const GumboStringPiece& tag = element.original_tag;
        anchor = read_start_tag(std::string_view(tag.data, tag.length), found.decoded);
      } else {
        anchor = {view(attribute(element, "href")),
                  view(attribute(element, "data-requires-python")),
                  view(attribute(element, "data-yanked"))};
      }
      if (element.tag == GUMBO_TAG_A)
        found.anchors.push_back(anchor);
      else
        found.base_href = anchor.href;
    }
    for (unsigned i = element.children.length; i > 0; --i)
      stack.push_back(static_cast<const GumboNode*>(element.children.data[i - 1]));
  }
  return found;
}

std::string base_url_of(const PageAnchors& anchors, const HTMLPage& page) {
  return anchors.base_href ? utils::urlparse::urljoin(page.url, *anchors.base_href) : page.url;
}

template <typename Build>
std::vector<models::Link> links_of(const PageAnchors& anchors, Build&& build) {
  std::vector<models::Link> links;
  links.reserve(anchors.anchors.size());
  for (const Anchor& anchor : anchors.anchors) {
    if (!anchor.href || anchor.href->empty()) continue;
    links.push_back(build(*anchor.href, anchor.requires_python, anchor.yanked));
  }
  return links;
}

template <typename Build>
LinkBlocks link_blocks_of(const PageAnchors& anchors, Build&& build) {
  LinkBlocks blocks;
  for (const Anchor& anchor : anchors.anchors) {
    if (!anchor.href || anchor.href->empty()) continue;
    if (blocks.empty() || blocks.back().size() == LINK_BLOCK_SIZE) {
      blocks.emplace_back();
      blocks.back().reserve(LINK_BLOCK_SIZE);
    }
    blocks.back().push_back(build(*anchor.href, anchor.requires_python, anchor.yanked));
  }
  return blocks;
}

// Reads the tree of the page and hands its anchors to `use` while the tree lives.
template <typename Use>
auto with_tree_anchors(std::string_view text, Attributes from, Use&& use) {
  ParseArena arena;
  GumboOptions options = kGumboDefaultOptions;
  // Recording a parse error copies the whole stack of open elements: a page
  // of deeply nested elements made the parser take minutes and gigabytes.
  // Without recording, the parser forgets to reset its name buffer after a
  // duplicate attribute that has no value and runs the next attribute's name
  // into it, so the attributes are then read from the start tags' text.
  if (from == Attributes::start_tag) options.max_errors = 0;
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  options.userdata = &arena;
  // The whole tree lives in the arena and goes with it: no need to walk it
  // again to free it node by node.
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  return use(tree_anchors(*output, from));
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

namespace {

// Hands the page's anchors to `use`, by the anchor scan where it can vouch
// for them and by the tree otherwise; returns the reader that was used.
template <typename Use>
PageReader with_page_anchors(const HTMLPage& page, Use&& use) {
  std::string storage;
  std::string_view text = html_text(page.content, page.encoding, storage);
  if (auto anchors = scan_anchors(text)) {
    use(*anchors);
    return PageReader::anchor_scan;
  }
  with_tree_anchors(text, Attributes::start_tag, [&](const PageAnchors& anchors) {
    use(anchors);
    return 0;
  });
  return PageReader::tree_builder;
}

}  // namespace

ReadLinks read_links(const HTMLPage& page) {
  ReadLinks read;
  read.reader = with_page_anchors(page, [&](const PageAnchors& anchors) {
    read.base_url = base_url_of(anchors, page);
    LinkBuilder builder(read.base_url, page.url);
    read.links = links_of(anchors, [&](auto... parts) { return builder.build(parts...); });
  });
  return read;
}

LinkBlocks read_link_blocks(const HTMLPage& page) {
  LinkBlocks blocks;
  with_page_anchors(page, [&](const PageAnchors& anchors) {
    LinkBuilder builder(base_url_of(anchors, page), page.url);
    blocks = link_blocks_of(anchors, [&](auto... parts) { return builder.build(parts...); });
  });
  return blocks;
}

ReadLinks read_links_by_tree(const HTMLPage& page) {
  std::string text = html_to_utf8(page.content, page.encoding);
  ReadLinks read;
  read.reader = PageReader::tree_builder;
  with_tree_anchors(text, Attributes::tree, [&](const PageAnchors& anchors) {
    read.base_url = base_url_of(anchors, page);
    LinkBuilder builder(read.base_url, page.url);
    read.links = links_of(anchors, [&](auto... parts) { return builder.generic(parts...); });
    return 0;
  });
  return read;
}

std::vector<models::Link> parse_links(const HTMLPage& page) {
  if (!page.cache_link_parsing) return read_links(page).links;
  auto& memo = parse_memo();
  CacheablePageContent key(page);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  auto links = read_links(page).links;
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
    if (url.size() > scheme.size() && lower(url.substr(0, scheme.size())) == scheme &&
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
      auto body = response->take_content(max_page_size);
      if (!body) throw TooLarge{};
      page.content = std::move(*body);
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
    } catch (const TooLarge&) {
      logger().warning("Skipping page {} because it is larger than {}.", location.str(),
                       size_text(max_page_size));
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
