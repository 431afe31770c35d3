// Building the corpus's source archives and using the built wheels again: a
// first run prepares every archive and builds each into a fresh persistent
// wheel cache; a second run over the same archives finds every wheel in the
// cache and builds nothing. The "builds" counter says how many builds ran;
// the cache lookups alone are the floor of a second run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "skarn/cache.h"
#include "skarn/entry/host.h"
#include "skarn/entry/skarn_installer.h"
#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/models/search_scope.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/network/session.h"
#include "skarn/operations/prepare.h"
#include "skarn/req/constructors.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_tracker.h"
#include "skarn/utils/compatibility_tags.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "skarn/wheel_builder.h"
#include "standards/names.h"

namespace {

namespace fs = std::filesystem;
using skarn::req::InstallRequirement;

// Beside the repository, and only there (SKARN_SOURCE_DIR, not __FILE__, which
// a compiler cache may make relative).
const fs::path& corpus() {
  static const fs::path path =
      fs::path(SKARN_SOURCE_DIR).parent_path() / "shared" / "corpus" / "real-dev";
  return path;
}

// The corpus's source archives: (project, file).
std::vector<std::pair<std::string, std::string>> sdists() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(corpus() / "files")) {
    std::string file = e.path().filename().string();
    if (!file.ends_with(".tar.gz")) continue;
    std::string stem = file.substr(0, file.size() - 7);
    out.emplace_back(skarn::standards::canonicalize_name(stem.substr(0, stem.rfind('-'))), file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CountingBackends : public skarn::wheel_builder::BuildBackends {
 public:
  mutable int builds = 0;
  std::shared_ptr<void> enter_build_env(InstallRequirement& req) const override {
    return skarn::wheel_builder::default_backends().enter_build_env(req);
  }
  std::optional<std::string> build_pep517(InstallRequirement& req, const std::string& tempd,
                                          bool editable) const override {
    ++builds;
    return skarn::wheel_builder::default_backends().build_pep517(req, tempd, editable);
  }
  std::optional<std::string> build_legacy(
      InstallRequirement& req, const std::string& tempd,
      const std::vector<std::string>& global_options,
      const std::vector<std::string>& build_options) const override {
    ++builds;
    return skarn::wheel_builder::default_backends().build_legacy(req, tempd, global_options,
                                                                 build_options);
  }
  void clean_legacy(InstallRequirement& req,
                    const std::vector<std::string>& global_options) const override {
    skarn::wheel_builder::default_backends().clean_legacy(req, global_options);
  }
};

// One folder with a persistent wheel cache, kept for the whole benchmark binary.
struct Workspace {
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "skarn-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    fs::create_directories(root / "tracker");
  }
  // Made once: a session costs the same in every run and is not what is measured.
  skarn::network::SkarnSession session;
  std::unique_ptr<skarn::index::PackageFinder> finder = skarn::index::PackageFinder::create(
      skarn::index::LinkCollector(session, skarn::models::SearchScope{}),
      skarn::models::SelectionPreferences(true));
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  int runs = 0;
};

// One install run over every archive: cached wheels are used, the rest built.
int install_run(Workspace& ws, skarn::WheelCache& cache) {
  skarn::req::RequirementTracker tracker((ws.root / "tracker").string());
  static const auto tags = skarn::utils::get_supported();
  std::string build_dir = (ws.root / ("build-" + std::to_string(ws.runs++))).string();
  skarn::operations::RequirementPreparer preparer(tracker, ws.session, *ws.finder,
                                                  {.build_dir = build_dir,
                                                   .src_dir = (ws.root / "src").string(),
                                                   .build_isolation = false,
                                                   .progress_bar = "off"});
  std::vector<std::shared_ptr<InstallRequirement>> to_build;
  for (const auto& [name, file] : sdists()) {
    auto r = skarn::req::install_req_from_line(
        name + " @ " + skarn::utils::path_to_url((corpus() / "files" / file).string()));
    if (auto entry = cache.get_cache_entry(*r->link, name, tags)) {
      r->link = std::make_shared<skarn::models::Link>(entry->link);
      r->original_link_is_in_wheel_cache = entry->persistent;
    }
    preparer.prepare_linked_requirement(*r);
    if (skarn::wheel_builder::should_build_for_install_command(
            *r, [](const InstallRequirement&) { return true; }))
      to_build.push_back(r);
  }
  CountingBackends counting;
  auto result = skarn::wheel_builder::build(to_build, cache, true, {}, {}, counting);
  if (!result.failed.empty()) std::abort();
  return counting.builds;
}

void BM_SecondRunBuildsNothing(benchmark::State& state) {
  auto registry = skarn::utils::tempdir_registry();
  auto manager = skarn::utils::global_tempdir_manager();
  Workspace ws;
  skarn::WheelCache cache((ws.root / "cache").string(), nullptr);
  state.counters["first_run_builds"] = install_run(ws, cache);
  int builds = 0;
  for (auto _ : state) builds += install_run(ws, cache);
  state.counters["builds"] = benchmark::Counter(builds, benchmark::Counter::kAvgIterations);
  state.counters["archives"] = static_cast<double>(sdists().size());
}

// The floor: looking every archive up in a warm cache, nothing prepared.
void BM_CacheLookupsOnly(benchmark::State& state) {
  auto registry = skarn::utils::tempdir_registry();
  auto manager = skarn::utils::global_tempdir_manager();
  Workspace ws;
  skarn::WheelCache cache((ws.root / "cache").string(), nullptr);
  install_run(ws, cache);
  static const auto tags = skarn::utils::get_supported();
  for (auto _ : state)
    for (const auto& [name, file] : sdists()) {
      skarn::models::Link link(skarn::utils::path_to_url((corpus() / "files" / file).string()));
      auto entry = cache.get_cache_entry(link, name, tags);
      if (!entry) std::abort();
      benchmark::DoNotOptimize(entry);
    }
}

// A first run, for the contrast: every archive built into an empty cache.
void BM_FirstRunBuildsAll(benchmark::State& state) {
  auto registry = skarn::utils::tempdir_registry();
  auto manager = skarn::utils::global_tempdir_manager();
  Workspace ws;
  int builds = 0;
  int n = 0;
  for (auto _ : state) {
    skarn::WheelCache cache((ws.root / ("cache-" + std::to_string(n++))).string(), nullptr);
    builds += install_run(ws, cache);
  }
  state.counters["builds"] = benchmark::Counter(builds, benchmark::Counter::kAvgIterations);
}

// Without the corpus these benchmarks are left out with a word; the others
// of bench/run still run.
[[maybe_unused]] const bool corpus_benchmarks_registered = [] {
  if (!fs::is_directory(corpus() / "files")) {
    std::fprintf(stderr, "Skipping the wheel builder benchmarks: %s is absent\n",
                 corpus().string().c_str());
    return false;
  }
  benchmark::RegisterBenchmark("BM_SecondRunBuildsNothing", BM_SecondRunBuildsNothing)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_CacheLookupsOnly", BM_CacheLookupsOnly)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_FirstRunBuildsAll", BM_FirstRunBuildsAll)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  return true;
}();

}  // namespace

// The setup-script builds re-invoke this executable with "-c" and the shim,
// and setuptools probes it with other interpreter options: every run that
// is not given benchmark flags behaves as the installer's executable would.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && !args[1].starts_with("--benchmark"))
    return skarn::entry::install_package(args, skarn::entry::ExecutableHost());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
