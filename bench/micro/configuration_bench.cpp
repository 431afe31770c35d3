// Reading a configuration file of many keys and merging it, at two sizes, to
// show that the time grows about linearly with the keys.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "skarn/configuration.h"

namespace {

namespace fs = std::filesystem;

void BM_ConfigurationManyKeys(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  const fs::path folder =
      fs::temp_directory_path() / ("skarn-bench-config-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "skarn.conf";
  {
    std::ofstream out(file);
    out << "[global]\n";
    for (int i = 0; i < keys; ++i) out << "key" << i << " = value" << i << '\n';
    out << "[install]\n";
    for (int i = 0; i < keys; i += 2) out << "key" << i << " = other" << i << '\n';
  }
  // Only the file above: no user or global file of the machine is read.
  ::setenv("HOME", folder.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", folder.c_str(), 1);
  ::setenv("SKARN_CONFIG_FILE", file.c_str(), 1);
  std::size_t merged = 0;
  for (auto _ : state) {
    skarn::Configuration configuration(true);
    configuration.site_folder = folder.string();
    configuration.load();
    merged = configuration.items().size();
  }
  fs::remove_all(folder);
  state.counters["keys"] = static_cast<double>(merged);
}
BENCHMARK(BM_ConfigurationManyKeys)->Arg(5000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
