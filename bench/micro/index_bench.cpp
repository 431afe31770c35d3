// The finder on a project page the size of the largest real ones: 20,000
// anchors (about 3 MB) of wheels and source archives. Measures the parse
// alone, the whole road from a loopback fetch to evaluated candidates, and
// the ranking with a three-clause specifier once the page is parsed.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#ifndef SKARN_SOURCE_DIR
#define SKARN_SOURCE_DIR \
  std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string()
#endif
#include "../../tests/support/test_server.h"
#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/models/target_python.h"
#include "skarn/network/session.h"

namespace {

using namespace skarn;

constexpr int ANCHORS = 20000;

std::string hex64(unsigned seed) {
  static const char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = digits[(seed >> 16) & 15];
  }
  return out;
}

// How a page names its files: relative to the page, or as real indexes do,
// by absolute URLs on a second host (a files host), with the metadata
// attributes and the odd yanked file beside the hash.
enum class Hrefs { relative, absolute };

// Ten files per version: a source archive and wheels for nine platforms.
std::string make_page(Hrefs hrefs) {
  static const char* const plats[] = {
      "cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64",
      "cp311-cp311-manylinux_2_17_aarch64.manylinux2014_aarch64",
      "cp311-cp311-musllinux_1_1_x86_64",
      "cp311-cp311-win_amd64",
      "cp311-cp311-macosx_10_9_x86_64",
      "cp310-cp310-manylinux_2_17_x86_64.manylinux2014_x86_64",
      "cp39-cp39-manylinux_2_17_x86_64.manylinux2014_x86_64",
      "cp38-cp38-win32",
      "py3-none-any",
  };
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>Links for bigproj</title></head><body>\n"
      "<h1>Links for bigproj</h1>\n";
  for (int i = 0; i < ANCHORS; ++i) {
    int v = i / 10;
    std::string version =
        std::to_string(v / 100) + "." + std::to_string(v % 100 / 10) + "." + std::to_string(v % 10);
    std::string file = (i % 10 == 0) ? "bigproj-" + version + ".tar.gz"
                                     : "bigproj-" + version + "-" + plats[i % 10 - 1] + ".whl";
    std::string digest = hex64(static_cast<unsigned>(i));
    if (hrefs == Hrefs::relative) {
      page += "<a href=\"../../packages/" + digest.substr(0, 2) + "/" + file + "#sha256=" + digest +
              "\" data-requires-python=\"&gt;=3.7\">" + file + "</a><br/>\n";
      continue;
    }
    std::string metadata = hex64(static_cast<unsigned>(i) + 1000003u);
    page += "<a href=\"https://files.example.org/packages/" + digest.substr(0, 2) + "/" +
            digest.substr(2, 2) + "/" + digest.substr(4) + "/" + file + "#sha256=" + digest +
            "\" data-requires-python=\"&gt;=3.7\" data-dist-info-metadata=\"sha256=" + metadata +
            "\" data-core-metadata=\"sha256=" + metadata + "\"" +
            (v % 50 == 7 ? " data-yanked=\"broken &amp; withdrawn\"" : "") + ">" + file +
            "</a><br />\n";
  }
  page += "</body></html>\n";
  return page;
}

const std::string& page_text(Hrefs hrefs = Hrefs::relative) {
  static const std::string relative = make_page(Hrefs::relative);
  static const std::string absolute = make_page(Hrefs::absolute);
  return hrefs == Hrefs::relative ? relative : absolute;
}

// The page as the finder holds it after the fetch, parsed afresh each time.
index::HTMLPage project_page(std::string content) {
  index::HTMLPage page;
  page.content = std::move(content);
  page.url = "https://files.example/simple/bigproj/";
  page.cache_link_parsing = false;
  return page;
}

const models::TargetPython& target() {
  static const models::TargetPython t(std::vector<std::string>{"manylinux_2_17_x86_64"},
                                      std::vector<int>{3, 11}, std::vector<std::string>{"cp311"},
                                      "cp");
  return t;
}

// The anchor scan and the link building of the whole page; the argument
// chooses the page's hrefs (0 relative, 1 absolute on a files host).
void BM_ParseLinks(benchmark::State& state) {
  const index::HTMLPage page =
      project_page(page_text(state.range(0) ? Hrefs::absolute : Hrefs::relative));
  std::size_t links = 0;
  for (auto _ : state) links = index::parse_links(page).size();
  state.counters["links"] = static_cast<double>(links);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.content.size()));
}
BENCHMARK(BM_ParseLinks)->ArgName("absolute")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A page the anchor scan refuses (a table at its very end, so the scan runs
// through all of it first), read as the finder reads it, beside the same
// page read the way every page was read before the scan: the tree builder
// and the generic URL join for every anchor.
void BM_ParseLinksFallback(benchmark::State& state) {
  const index::HTMLPage page = project_page(page_text() + "<table><tr><td></td></tr></table>");
  for (auto _ : state) {
    auto read = index::read_links(page);
    if (read.reader != index::PageReader::tree_builder) state.SkipWithError("not a fallback");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.content.size()));
}
BENCHMARK(BM_ParseLinksFallback)->Unit(benchmark::kMillisecond);

void BM_ParseLinksByTreeAlone(benchmark::State& state) {
  const index::HTMLPage page = project_page(page_text() + "<table><tr><td></td></tr></table>");
  for (auto _ : state) benchmark::DoNotOptimize(index::read_links_by_tree(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.content.size()));
}
BENCHMARK(BM_ParseLinksByTreeAlone)->Unit(benchmark::kMillisecond);

// The floor for the parse: a naive scan that finds every "<a " with memchr
// and nothing else.
void BM_NaiveAnchorScan(benchmark::State& state) {
  const std::string& page = page_text();
  std::size_t anchors = 0;
  for (auto _ : state) {
    anchors = 0;
    const char* p = page.data();
    const char* end = p + page.size();
    while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p))))) {
      if (end - p > 2 && p[1] == 'a' && p[2] == ' ') ++anchors;
      ++p;
    }
    benchmark::DoNotOptimize(anchors);
  }
  state.counters["anchors"] = static_cast<double>(anchors);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_NaiveAnchorScan)->Unit(benchmark::kMillisecond);

struct Served {
  Served() {
    char pattern[] = "/tmp/skarn-index-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    std::ofstream(folder + "/bigproj.html") << page_text();
    server = std::make_unique<test::TestServer>(folder, std::vector<std::string>{"--root", folder});
  }
  ~Served() {
    server.reset();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  std::unique_ptr<test::TestServer> server;
};

void BM_FetchParseEvaluate(benchmark::State& state) {
  static Served served;
  network::SkarnSession session;
  session.timeout = 15;
  models::Link page_link(served.server->url("/files/bigproj.html?type=text/html"), std::nullopt,
                         std::nullopt, std::nullopt, false);
  std::size_t found = 0;
  for (auto _ : state) {
    index::PackageFinder finder(index::LinkCollector(session, models::SearchScope{}), target(),
                                false, nullptr, {});
    auto evaluator = finder.make_link_evaluator("bigproj");
    found = finder.process_project_url(page_link, evaluator).size();
  }
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_FetchParseEvaluate)->Unit(benchmark::kMillisecond);

// The fetch alone, through the session as the finder does it.
void BM_SessionFetch(benchmark::State& state) {
  static Served served;
  network::SkarnSession session;
  session.timeout = 15;
  models::Link page_link(served.server->url("/files/bigproj.html?type=text/html"), std::nullopt,
                         std::nullopt, std::nullopt, false);
  index::LinkCollector collector(session, models::SearchScope{});
  std::size_t size = 0;
  for (auto _ : state) size = collector.fetch_page(page_link)->content.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SessionFetch)->Unit(benchmark::kMillisecond);

// The floor for the whole road: libcurl alone fetching the same page from
// the same server over one kept-alive connection.
void BM_CurlFetch(benchmark::State& state) {
  static Served served;
  std::string url = served.server->url("/files/bigproj.html?type=text/html");
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  auto write = +[](char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl.get()) != CURLE_OK) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CurlFetch)->Unit(benchmark::kMillisecond);

void BM_FindBestCandidate(benchmark::State& state) {
  network::SkarnSession session;
  index::PackageFinder finder(index::LinkCollector(session, models::SearchScope{}), target(), false,
                              nullptr, {});
  const index::HTMLPage page = project_page(page_text());
  auto candidates =
      finder.evaluate_links(finder.make_link_evaluator("bigproj"), index::parse_links(page));
  standards::SpecifierSet spec(">=0.5,<1.8,!=1.2.3");
  std::string best;
  for (auto _ : state) {
    auto evaluator = finder.make_candidate_evaluator("bigproj", spec);
    auto result = evaluator.compute_best_candidate(candidates);
    best = result.best_candidate ? result.best_candidate->link.filename() : "";
    benchmark::DoNotOptimize(result);
  }
  state.counters["candidates"] = static_cast<double>(candidates.size());
  state.SetLabel(best);
}
BENCHMARK(BM_FindBestCandidate)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_EvaluateLinks(benchmark::State& state) {
  network::SkarnSession session;
  index::PackageFinder finder(index::LinkCollector(session, models::SearchScope{}), target(), false,
                              nullptr, {});
  const index::HTMLPage page = project_page(page_text());
  auto links = index::parse_links(page);
  auto evaluator = finder.make_link_evaluator("bigproj");
  for (auto _ : state) benchmark::DoNotOptimize(finder.evaluate_links(evaluator, links));
}
BENCHMARK(BM_EvaluateLinks)->Unit(benchmark::kMillisecond);

}  // namespace
