// The installed-distribution view on a large environment: one folder of 500
// ".dist-info" distributions scanned, listed whole, and every project looked
// up by name; and reading a real wheel's metadata.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skarn/metadata/metadata.h"

namespace {

namespace fs = std::filesystem;
constexpr int kDistributions = 500;

class SiteFolder {
 public:
  SiteFolder() {
    std::string pattern = (fs::temp_directory_path() / "skarn-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    for (int i = 0; i < kDistributions; ++i) {
      std::string name = "project_" + std::to_string(i);
      fs::path info = path_ / (name + "-1." + std::to_string(i) + ".dist-info");
      fs::create_directory(info);
      std::ofstream(info / "METADATA") << "Metadata-Version: 2.1\nName: " << name << "\nVersion: 1."
                                       << i << "\nRequires-Dist: dep-" << i << " (>=1.0)\n";
      std::ofstream(info / "RECORD") << "";
      names_.push_back("Project-" + std::to_string(i));
    }
  }
  ~SiteFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  fs::path path_;
  std::vector<std::string> names_;
};

void BM_ListAndLookUp500(benchmark::State& state) {
  SiteFolder site;
  for (auto _ : state) {
    auto env = skarn::metadata::get_environment(std::vector<std::string>{site.path()});
    auto all = env->iter_distributions();
    benchmark::DoNotOptimize(all.data());
    for (const auto& name : site.names()) {
      auto dist = env->get_distribution(name);
      if (!dist) std::abort();
      benchmark::DoNotOptimize(dist->version());
    }
  }
}
BENCHMARK(BM_ListAndLookUp500)->Unit(benchmark::kMillisecond);

// The corpus lies beside the repository, and only there: without it this
// benchmark is left out with a word, and the others still run.
// (SKARN_SOURCE_DIR, not __FILE__, which a compiler cache may make relative.)
fs::path corpus_wheel() {
  return fs::path(SKARN_SOURCE_DIR).parent_path() / "shared" / "corpus" / "real-dev" / "files" /
         "requests-2.28.1-py3-none-any.whl";
}

void BM_WheelDistribution(benchmark::State& state) {
  skarn::metadata::FilesystemWheel wheel(corpus_wheel().string());
  for (auto _ : state) {
    auto dist = skarn::metadata::get_wheel_distribution(wheel, "requests");
    benchmark::DoNotOptimize(dist->iter_dependencies({"socks"}));
  }
}

[[maybe_unused]] const bool wheel_distribution_registered = [] {
  if (!fs::is_regular_file(corpus_wheel())) {
    std::fprintf(stderr, "Skipping BM_WheelDistribution: %s is absent\n",
                 corpus_wheel().string().c_str());
    return false;
  }
  benchmark::RegisterBenchmark("BM_WheelDistribution", BM_WheelDistribution)
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
