// The session against a loopback server: many small pages over one session
// (connections reused), and a large download streamed in blocks, measured
// beside the curl command fetching the same file from the same server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <sys/resource.h>

// The test server's script is found from this file's place in the source tree.
#ifndef SKARN_SOURCE_DIR
#define SKARN_SOURCE_DIR \
  std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string()
#endif
#include "../../tests/support/test_server.h"
#include "skarn/network/session.h"
#include "skarn/network/utils.h"
#include "skarn/utils/logging.h"

namespace {

// Times a session against a local test server, with the curl command as the yardstick for the
// large download. The benchmarks that fetch share one server through fixture(), so its request log
// runs on across them and a reader must note where its own part begins. Session construction is
// timed without the server.
struct Fixture {
  Fixture() {
    // A writable array is needed, as mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/skarn-session-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    server = std::make_unique<skarn::test::TestServer>(folder);
  }
  ~Fixture() {
    // The server goes first, so that its folder is not deleted under it; left to the member
    // destructors, it would go only after this body.
    server.reset();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  std::unique_ptr<skarn::test::TestServer> server;
};

// Created by the first benchmark that asks and kept until the process exits, so starting the
// server is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SmallPagesOneSession(benchmark::State& state) {
  auto& f = fixture();
  constexpr int pages = 200;
  // Skips what earlier benchmarks left in the shared log.
  std::size_t before = f.server->requests().size();
  skarn::network::SkarnSession session;
  session.timeout = 15;
  for (auto _ : state) {
    for (int i = 0; i < pages; ++i)
      benchmark::DoNotOptimize(session.get(f.server->url("/page/" + std::to_string(i)))->content());
  }
  auto log = f.server->requests();
  std::set<int> connections;
  // The set keeps one entry per connection number. Five iterations of 200 pages make 1000
  // requests, and full reuse would show as a single connection.
  for (std::size_t i = before; i < log.size(); ++i) connections.insert(log[i]["conn"].get<int>());
  state.counters["requests"] = static_cast<double>(log.size() - before);
  state.counters["connections"] = static_cast<double>(connections.size());
}
BENCHMARK(BM_SmallPagesOneSession)->Unit(benchmark::kMillisecond)->Iterations(5);

// Building a session: the user agent's facts, the rustc probe among them.
void BM_SessionConstruction(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(skarn::network::SkarnSession().user_agent());
}
BENCHMARK(BM_SessionConstruction)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr long DOWNLOAD = 100L * 1000 * 1000;

void BM_DownloadStreamed(benchmark::State& state) {
  auto& f = fixture();
  skarn::network::SkarnSession session;
  session.timeout = 15;
  std::string url = f.server->url("/bytes/" + std::to_string(DOWNLOAD));
  for (auto _ : state) {
    skarn::network::RequestArgs args;
    args.headers = skarn::network::HEADERS;
    auto r = session.get(url, args);
    std::size_t total = 0;
    // Blocks are only counted, never kept, so the peak memory reported below does not include a
    // stored body of this function's making.
    skarn::network::response_chunks(*r, [&](std::string_view b) { total += b.size(); });
    if (static_cast<long>(total) != DOWNLOAD) state.SkipWithError("short body");
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the division to MiB. It is the peak of the whole process,
  // so benchmarks run earlier count in it too.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(state.iterations() * DOWNLOAD);
}
BENCHMARK(BM_DownloadStreamed)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_DownloadCurlCommand(benchmark::State& state) {
  auto& f = fixture();
  std::string cmd = "curl -s -o /dev/null " + f.server->url("/bytes/" + std::to_string(DOWNLOAD));
  // Each iteration starts a shell and curl, so process start-up is part of the time.
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * DOWNLOAD);
}
BENCHMARK(BM_DownloadCurlCommand)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
