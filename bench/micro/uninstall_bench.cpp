// Uninstalling a distribution of 5,000 files (from RECORD to a committed
// stash), beside the floor of the same work done by hand in the same run:
// `mv` of its two folders next to themselves, then `rm -rf` of the moved
// folders.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "skarn/req/req_uninstall.h"
#include "skarn/utils/logging.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The two dist-info files come on top of these, so RECORD ends up with 5,002 rows.
constexpr int kFolders = 50, kModulesPerFolder = 50;  // 2 files each: 5,000 files

// Owns a temporary root that goes with the object. Both ways of removing consume the installed
// tree, so populate() has to run before each of them; other.py is in no RECORD row and belongs to
// neither removal.
struct Fixture {
  Fixture() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/skarn-uninstall-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    site = root + "/site";
  }
  ~Fixture() { fs::remove_all(root); }

  void populate() const {
    fs::create_directories(site);
    std::ofstream(site + "/other.py") << "\n";
    const std::string info = site + "/big-1.0.dist-info";
    fs::create_directories(info);
    std::ofstream(info + "/METADATA") << "Metadata-Version: 2.1\nName: big\nVersion: 1.0\n";
    std::ofstream record(info + "/RECORD");
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = "big/sub" + std::to_string(f);
      fs::create_directories(site + "/" + folder + "/__pycache__");
      for (int m = 0; m < kModulesPerFolder; ++m) {
        const std::string mod = "m" + std::to_string(m);
        std::ofstream(site + "/" + folder + "/" + mod + ".py") << "x = 1\n";
        std::ofstream(site + "/" + folder + "/__pycache__/" + mod + ".cpython-311.pyc") << "c";
        record << folder << "/" << mod << ".py,sha256=abc,6\n";
        record << folder << "/__pycache__/" << mod << ".cpython-311.pyc,,\n";
      }
    }
    record << "big-1.0.dist-info/METADATA,,\nbig-1.0.dist-info/RECORD,,\n";
  }

  skarn::req::UninstallEnvironment env() const {
    skarn::req::UninstallEnvironment e;
    e.prefix = root;
    e.bin_prefix = root + "/bin";
    e.cache_tag = "cpython-311";
    return e;
  }

  std::shared_ptr<skarn::metadata::reader::Distribution> dist() const {
    for (auto& d : skarn::metadata::reader::find_distributions(site))
      if (d->key() == "big") return d;
    return nullptr;
  }

  std::string root, site;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UninstallFiveThousandFiles(benchmark::State& state) {
  skarn::utils::logging::root_logger().set_level(skarn::utils::logging::ERROR);
  Fixture f;
  double ours = 0, floor = 0;
  for (auto _ : state) {
    f.populate();
    auto start = Clock::now();
    auto set = skarn::req::UninstallPathSet::from_dist(f.dist(), f.env());
    set.remove(true);
    set.commit();
    const double elapsed = seconds_since(start);
    ours += elapsed;
    // Only this span is reported as the iteration's time; writing the trees and the mv/rm pass
    // stay outside it.
    state.SetIterationTime(elapsed);

    f.populate();
    start = Clock::now();
    const std::string s = f.site;
    // The new names are in the same folder, so mv only renames. The && chain stops at the first
    // failure, and the floor includes starting a shell and its commands.
    const std::string cmd = "mv " + s + "/big " + s + "/~ig && mv " + s + "/big-1.0.dist-info " +
                            s + "/~ig-1.0.dist-info && rm -rf " + s + "/~ig " + s +
                            "/~ig-1.0.dist-info";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("mv/rm failed");
    floor += seconds_since(start);
  }
  const auto n = static_cast<double>(state.iterations());
  // Sums of seconds become milliseconds per iteration: 0.5 s over 10 iterations gives 50. The
  // ratio needs no division by n, as both sums cover the same iterations.
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["mv_rm_ms"] = floor / n * 1000;
  state.counters["ratio"] = ours / floor;
}
// A fixed count keeps the library from adding iterations until enough manual time adds up; each
// one also writes over 10,000 files that the manual time leaves out.
BENCHMARK(BM_UninstallFiveThousandFiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
