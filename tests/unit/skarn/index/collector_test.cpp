#include "skarn/index/collector.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skarn/cli/parser.h"
#include "skarn/network/session.h"
#include "skarn/utils/urls.h"
#include "support/test_server.h"
#include "unit/skarn/cli/fixtures.h"

namespace skarn::index {
namespace {

namespace fs = std::filesystem;
using opt = std::optional<std::string>;
using skarn::test_support::LogCapture;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "collector-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path write(const std::string& rel, const std::string& text = "") const {
    fs::path p = path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
};

TEST(CleanLink, QuotesPathPiecesAndKeepsSeparators) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/p/a b-1.0.tar.gz", "https://h/p/a%20b-1.0.tar.gz"},
      {"https://h/p/a%20b-1.0.tar.gz", "https://h/p/a%20b-1.0.tar.gz"},
      // An encoded slash survives, in upper case; "@" stays as it is.
      {"https://h/p/a%2fb@c d", "https://h/p/a%2Fb@c%20d"},
      {"https://h/%7Euser/x~y", "https://h/~user/x~y"},
      // Query and fragment are left alone.
      {"https://h/a b?q=a b#sha256=ab cd", "https://h/a%20b?q=a b#sha256=ab cd"},
      {"file:///tmp/a dir/x.whl", "file:///tmp/a%20dir/x.whl"},
      {"https://h/p/x.tar.gz;v=1", "https://h/p/x.tar.gz;v=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_link(c.url), c.expected) << c.url;
}

std::vector<std::string> urls(const std::vector<models::Link>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l.url());
  return out;
}

TEST(ParseLinks, AnchorsBaseAndAttributes) {
  HTMLPage page;
  page.url = "https://h.example/simple/a/";
  page.cache_link_parsing = false;
  page.content = R"(<!DOCTYPE html><html><head><base><base href="../"><base href="/other/"></head>
<body>
<a>no href</a><a href="">empty</a>
<a href="a-1.0.tar.gz" data-requires-python="&gt;=3.6">a</a>
<a href="https://cdn.example/a-2.0.tar.gz#sha256=ab" data-yanked="">b</a>
<a href="a 3.0.zip" data-yanked="broken" data-requires-python="">c</a>
<table><a href="a-4.0.zip">misnested</a></table>
<svg><a href="svg-5.0.zip">not an HTML anchor</a></svg>
</body></html>)";
  auto links = parse_links(page);
  ASSERT_EQ(urls(links), (std::vector<std::string>{"https://h.example/simple/a-1.0.tar.gz",
                                                   "https://cdn.example/a-2.0.tar.gz#sha256=ab",
                                                   "https://h.example/simple/a%203.0.zip",
                                                   "https://h.example/simple/a-4.0.zip"}));
  EXPECT_EQ(links[0].requires_python(), opt(">=3.6"));
  EXPECT_EQ(links[0].yanked_reason(), std::nullopt);
  EXPECT_EQ(links[0].comes_from(), opt(page.url));
  EXPECT_EQ(links[1].yanked_reason(), opt(""));
  EXPECT_TRUE(links[1].is_yanked());
  EXPECT_EQ(links[2].yanked_reason(), opt("broken"));
  EXPECT_EQ(links[2].requires_python(), std::nullopt);
}

TEST(ParseLinks, DuplicateAttributesKeepTheFirstOnEitherReader) {
  HTMLPage page;
  page.url = "https://h.example/simple/a/";
  page.cache_link_parsing = false;
  // A duplicate without a value is the one the tree builder, recording no
  // parse errors, runs into the next attribute's name.
  for (const std::string anchor :
       {R"(<a href="a-1.0.tar.gz" HREF="other" data-requires-python="&gt;=3.6">a</a>)",
        R"(<a href="a-1.0.tar.gz" HREF data-requires-python="&gt;=3.6">a</a>)"}) {
    // The second page has a table: only the tree builder reads it.
    for (const std::string& content : {anchor, "<table><tr><td>" + anchor}) {
      page.content = content;
      auto read = read_links(page);
      EXPECT_EQ(read.reader,
                content == anchor ? PageReader::anchor_scan : PageReader::tree_builder);
      ASSERT_EQ(urls(read.links),
                std::vector<std::string>{"https://h.example/simple/a/a-1.0.tar.gz"});
      // The attribute after the duplicate keeps its own name.
      EXPECT_EQ(read.links[0].requires_python(), opt(">=3.6")) << content;
    }
  }
}

TEST(ParseLinks, DecodesWithTheSniffedEncoding) {
  HTMLPage page;
  page.url = "https://h.example/simple/caf/";
  page.cache_link_parsing = false;
  page.content = "<meta charset=\"latin1\"><a href=\"caf\xE9-1.0.tar.gz\">x</a>";
  EXPECT_EQ(urls(parse_links(page)),
            std::vector<std::string>{"https://h.example/simple/caf/caf%C3%A9-1.0.tar.gz"});
  page.content = "<a href=\"caf\xC3\xA9-1.0.tar.gz\">x</a>";
  page.encoding = "utf-8";
  EXPECT_EQ(urls(parse_links(page)),
            std::vector<std::string>{"https://h.example/simple/caf/caf%C3%A9-1.0.tar.gz"});
}

// A page of more links than a block holds is read in full blocks, in
// document order, each link as the one-list reading gives it; the tree
// builder's pages (here for a table) as well as the scan's.
TEST(ParseLinks, BlocksHoldTheLinksOfTheOneListReading) {
  HTMLPage page;
  page.url = "https://h.example/simple/a/";
  page.cache_link_parsing = false;
  std::string anchors = "<base href='/other/'><a>no href</a><a href=''>empty</a>";
  for (std::size_t i = 0; i < LINK_BLOCK_SIZE + 3; ++i)
    anchors += fmt::format("<a href='a-1.{}.tar.gz'{}>x</a>\n", i,
                           i % 3 ? "" : " data-requires-python='&gt;=3.6'");
  for (const std::string& content : {anchors, "<table><tr><td>" + anchors}) {
    page.content = content;
    const auto whole = read_links(page);
    const auto blocks = read_link_blocks(page);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].size(), LINK_BLOCK_SIZE);
    std::vector<models::Link> joined;
    for (const auto& block : blocks) joined.insert(joined.end(), block.begin(), block.end());
    ASSERT_EQ(urls(joined), urls(whole.links));
    EXPECT_EQ(joined.front().url(), "https://h.example/other/a-1.0.tar.gz");
    for (std::size_t i = 0; i < joined.size(); ++i) {
      ASSERT_EQ(joined[i].requires_python(), whole.links[i].requires_python()) << i;
      ASSERT_EQ(joined[i].comes_from(), whole.links[i].comes_from()) << i;
    }
  }
}

TEST(ParseLinks, CacheablePagesAreParsedOncePerUrl) {
  HTMLPage page;
  page.url = "https://h.example/links-memo.html";
  page.content = "<a href='x-1.0.tar.gz'>x</a>";
  auto first = parse_links(page);
  page.content = "<a href='y-1.0.tar.gz'>y</a>";
  EXPECT_EQ(urls(parse_links(page)), urls(first));
  page.cache_link_parsing = false;
  EXPECT_EQ(urls(parse_links(page)), std::vector<std::string>{"https://h.example/y-1.0.tar.gz"});
}

CandidatesFromPage recording(std::vector<std::string>& pages) {
  return [&pages](const models::Link& link) {
    pages.push_back(link.url());
    return std::vector<models::InstallationCandidate>{};
  };
}

TEST(BuildSource, KindsOfLocation) {
  TempFolder tmp;
  tmp.write("links/pkg-1.0.tar.gz");
  tmp.write("links/index.html", "<a href='x'>x</a>");
  fs::create_directories(tmp.path / "links/sub");
  auto archive = tmp.write("one/pkg-2.0.zip");
  auto html = tmp.write("one/page.htm");
  std::vector<std::string> pages;
  auto cb = recording(pages);
  PageValidator never = [](const models::Link&) { return false; };

  // A find-links folder: the HTML file is a page, the rest are file links.
  auto [url, flat] = build_source((tmp.path / "links").string(), cb, never, true, true);
  ASSERT_TRUE(flat);
  EXPECT_EQ(url, utils::path_to_url((tmp.path / "links").string()));
  EXPECT_FALSE(flat->link());
  flat->page_candidates();
  EXPECT_EQ(pages,
            std::vector<std::string>{utils::path_to_url((tmp.path / "links/index.html").string())});
  auto files = urls(flat->file_links());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       utils::path_to_url((tmp.path / "links/pkg-1.0.tar.gz").string()),
                       utils::path_to_url((tmp.path / "links/sub").string())}));

  // The same folder as an index: one page, no file links.
  pages.clear();
  auto [iurl, index] = build_source((tmp.path / "links").string(), cb, never, false, false);
  ASSERT_TRUE(index);
  index->page_candidates();
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_TRUE(index->file_links().empty());
  EXPECT_FALSE(index->link()->cache_link_parsing());

  // Local files, as a path or a file URL.
  pages.clear();
  auto [aurl, afile] = build_source(utils::path_to_url(archive.string()), cb, never, true, true);
  ASSERT_TRUE(afile);
  afile->page_candidates();
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(afile->file_links().size(), 1u);
  auto [hurl, hfile] = build_source(html.string(), cb, never, true, true);
  ASSERT_TRUE(hfile);
  hfile->page_candidates();
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_TRUE(hfile->file_links().empty());

  // A remote URL: no page from an origin the validator refuses, but always a file link.
  pages.clear();
  auto [rurl, remote] = build_source("https://h.example/simple/remote/", cb, never, true, true);
  ASSERT_TRUE(remote);
  remote->page_candidates();
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(urls(remote->file_links()),
            std::vector<std::string>{"https://h.example/simple/remote/"});
}

TEST(BuildSource, IgnoredLocationsWarn) {
  TempFolder tmp;
  LogCapture log("skarn.index.sources", utils::logging::DEBUG);
  std::vector<std::string> pages;
  PageValidator any = [](const models::Link&) { return true; };
  auto [url, source] = build_source("nowhere/at-all", recording(pages), any, true, true);
  EXPECT_FALSE(url);
  EXPECT_FALSE(source);
  std::string missing_url = utils::path_to_url((tmp.path / "missing").string());
  auto [url2, source2] = build_source(missing_url, recording(pages), any, true, true);
  EXPECT_EQ(url2, missing_url);
  EXPECT_FALSE(source2);
  EXPECT_EQ(
      log.at(utils::logging::WARNING),
      (std::vector<std::string>{
          "Location 'nowhere/at-all' is ignored: it is either a non-existing path or lacks "
          "a specific scheme.",
          "Location '" + missing_url + "' is ignored: it is neither a file nor a directory."}));
}

TEST(LinkCollector, CreateAndCollectSources) {
  TempFolder tmp;
  fs::create_directories(tmp.path / "index/my-proj");
  fs::create_directories(tmp.path / "links");
  network::SkarnSession session;
  cli::Values options;
  options.set("index_url", (tmp.path / "index").string());
  options.set("extra_index_urls", cli::Value::List{"https://user:secret@h.example/simple"});
  options.set("find_links", cli::Value::List{(tmp.path / "links").string(), "nowhere",
                                             (tmp.path / "links").string(), "also-nowhere"});
  LogCapture log("skarn.index.collector", utils::logging::DEBUG);
  auto collector = LinkCollector::create(session, options);
  EXPECT_EQ(collector.search_scope.index_urls.size(), 2u);
  std::vector<std::string> pages;
  auto sources = collector.collect_sources("My_Proj", recording(pages));
  // The repeated folder merges into one, the two ignored locations into one absent entry.
  ASSERT_EQ(sources.find_links.size(), 2u);
  EXPECT_TRUE(sources.find_links[0]);
  EXPECT_FALSE(sources.find_links[1]);
  ASSERT_EQ(sources.index_urls.size(), 2u);
  ASSERT_TRUE(sources.index_urls[0]);
  EXPECT_EQ(sources.index_urls[0]->link()->url(),
            utils::path_to_url((tmp.path / "index/my-proj").string()));
  auto debug = log.at(utils::logging::DEBUG);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.back(), "2 location(s) to search for versions of My_Proj:\n* " +
                              utils::path_to_url((tmp.path / "index/my-proj").string()) +
                              "\n* https://user:****@h.example/simple/my-proj/");

  options.set("no_index", true);
  log.clear();
  auto no_index = LinkCollector::create(session, options);
  EXPECT_TRUE(no_index.search_scope.index_urls.empty());
  EXPECT_EQ(log.at(utils::logging::DEBUG),
            std::vector<std::string>{"Ignoring indexes: " + (tmp.path / "index").string() +
                                     ",https://user:****@h.example/simple"});
  EXPECT_EQ(LinkCollector::create(session, options, true).search_scope.index_urls.size(), 2u);
}

TEST(FetchPage, LocalFilesAndRefusals) {
  TempFolder tmp;
  tmp.write("proj/index.html", "<a href='p-1.0.tar.gz'>p</a>");
  tmp.write("page.txt", "text");
  tmp.write("p-1.0.tar.gz", "not really");
  network::SkarnSession session;
  LinkCollector collector(session, models::SearchScope{});
  LogCapture log("skarn.index.collector", utils::logging::DEBUG);

  // A folder URL reads its index.html.
  auto page = collector.fetch_page(models::Link(utils::path_to_url((tmp.path / "proj").string())));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content, "<a href='p-1.0.tar.gz'>p</a>");
  EXPECT_EQ(page->encoding, std::nullopt);

  log.clear();
  std::string txt = utils::path_to_url((tmp.path / "page.txt").string());
  EXPECT_FALSE(collector.fetch_page(models::Link(txt)));
  EXPECT_EQ(log.at(utils::logging::WARNING),
            std::vector<std::string>{"Skipping page " + txt +
                                     " because the GET request got Content-Type: text/plain.The "
                                     "only supported Content-Type is text/html"});

  log.clear();
  std::string archive = utils::path_to_url((tmp.path / "p-1.0.tar.gz").string());
  EXPECT_FALSE(collector.fetch_page(models::Link(archive)));
  EXPECT_EQ(log.at(utils::logging::WARNING),
            std::vector<std::string>{"Skipping page " + archive +
                                     " because it looks like an archive, and cannot be checked "
                                     "by a HTTP HEAD request."});

  log.clear();
  EXPECT_FALSE(collector.fetch_page(models::Link("git+https://h.example/repo#egg=x")));
  EXPECT_EQ(log.at(utils::logging::WARNING),
            std::vector<std::string>{"Cannot look at git URL git+https://h.example/repo#egg=x "
                                     "because it does not support lookup as web pages."});

  // A connection refused on loopback is skipped with a DEBUG line.
  log.clear();
  EXPECT_FALSE(collector.fetch_page(models::Link("http://127.0.0.1:9/simple/x/")));
  auto debug = log.at(utils::logging::DEBUG);
  ASSERT_FALSE(debug.empty());
  EXPECT_TRUE(
      debug.back().starts_with("Could not fetch URL http://127.0.0.1:9/simple/x/: "
                               "connection error: "))
      << debug.back();
}

}  // namespace
}  // namespace skarn::index

namespace skarn::index {
namespace {

TEST(FetchPage, ServerFailuresAreSkippedWithTheirReason) {
  TempFolder tmp;
  test::TestServer server(tmp.path.string());
  network::SkarnSession session;
  LinkCollector collector(session, models::SearchScope{});
  LogCapture log("skarn.index.collector", utils::logging::DEBUG);
  auto last_debug = [&] {
    auto debug = log.at(utils::logging::DEBUG);
    return debug.empty() ? std::string() : debug.back();
  };

  EXPECT_FALSE(collector.fetch_page(models::Link(server.url("/status/404"))));
  EXPECT_TRUE(last_debug().starts_with("Could not fetch URL " + server.url("/status/404") +
                                       ": 404 Client Error"))
      << last_debug();

  // The charset parameter, quotes removed.
  auto page = collector.fetch_page(models::Link(server.url("/charset/%22KOI8-R%22")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->encoding, std::optional<std::string>("KOI8-R"));
  // The request asks for HTML and a revalidated copy.
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  std::string accept, cache_control;
  for (const auto& [key, value] : requests.back()["headers"].items()) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "accept") accept = value;
    if (name == "cache-control") cache_control = value;
  }
  EXPECT_EQ(accept, "text/html");
  EXPECT_EQ(cache_control, "max-age=0");
}

TEST(FetchPage, PagePastTheBoundIsSkippedWithItsReason) {
  TempFolder tmp;
  test::TestServer server(tmp.path.string());
  network::SkarnSession session;
  LinkCollector collector(session, models::SearchScope{});
  collector.max_page_size = 1 << 20;  // so that the test need not send 256 MiB
  struct Case {
    std::size_t size;
    bool declared;  // Content-Length sent, or the body ended by closing
  };
  for (const Case c : {Case{1 << 20, true}, Case{1 << 20, false}, Case{(1 << 20) + 1, true},
                       Case{(1 << 20) + 1, false}, Case{8 << 20, false}}) {
    LogCapture log("skarn.index.collector", utils::logging::DEBUG);
    const std::string url = server.url(fmt::format("/download/p.html?type=text/html&size={}{}",
                                                   c.size, c.declared ? "" : "&length=0"));
    auto page = collector.fetch_page(models::Link(url));
    const std::string what = fmt::format("{} bytes, declared {}", c.size, c.declared);
    if (c.size <= collector.max_page_size) {
      ASSERT_TRUE(page) << what;
      EXPECT_EQ(page->content.size(), c.size) << what;
      EXPECT_TRUE(log.at(utils::logging::WARNING).empty()) << what;
      continue;
    }
    EXPECT_FALSE(page) << what;
    EXPECT_EQ(
        log.at(utils::logging::WARNING),
        std::vector<std::string>{"Skipping page " + url + " because it is larger than 1 MiB."})
        << what;
  }
  // The connection given up on still leaves the session able to fetch.
  EXPECT_TRUE(collector.fetch_page(models::Link(server.url("/charset/utf-8"))));
}

TEST(FetchPage, ContentTypeIsMatchedIgnoringCaseAndParameters) {
  TempFolder tmp;
  tmp.write("root/page.html", "<a href='p-1.0.tar.gz'>p</a>");
  test::TestServer server(tmp.path.string(), {"--root", (tmp.path / "root").string()});
  network::SkarnSession session;
  LinkCollector collector(session, models::SearchScope{});
  struct Case {
    std::string query;  // the Content-Type the server sends, percent-encoded
    std::string content_type;
    bool accepted;
    opt encoding;
  };
  const Case cases[] = {
      {"?type=TEXT/HTML;%20Charset=utf-8", "TEXT/HTML; Charset=utf-8", true, "utf-8"},
      {"?type=Text/Html", "Text/Html", true, std::nullopt},
      {"?type=text/plain;%20charset=utf-8", "text/plain; charset=utf-8", false, std::nullopt},
      {"", "", false, std::nullopt},  // no Content-Type at all
  };
  for (const auto& c : cases) {
    LogCapture log("skarn.index.collector", utils::logging::DEBUG);
    const std::string url = server.url("/files/page.html" + c.query);
    auto page = collector.fetch_page(models::Link(url));
    ASSERT_EQ(page.has_value(), c.accepted) << c.content_type;
    if (page) {
      EXPECT_EQ(page->encoding, c.encoding) << c.content_type;
      EXPECT_EQ(page->content, "<a href='p-1.0.tar.gz'>p</a>");
      EXPECT_TRUE(log.at(utils::logging::WARNING).empty()) << c.content_type;
      continue;
    }
    EXPECT_EQ(
        log.at(utils::logging::WARNING),
        std::vector<std::string>{"Skipping page " + url +
                                 " because the GET request got Content-Type: " + c.content_type +
                                 ".The only supported Content-Type is text/html"});
  }
}

}  // namespace
}  // namespace skarn::index
