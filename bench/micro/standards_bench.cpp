// Parsing and comparing versions and testing specifier sets: the finder and the
// resolver do this for every file name of every index page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "standards/specifiers.h"
#include "standards/version.h"

namespace {

using skarn::standards::SpecifierSet;
using skarn::standards::Version;

// Typical texts: plain releases dominate, with pre-releases and the odd full form.
std::vector<std::string> typical_versions(std::size_t n) {
  // The fixed seed gives the same texts on every run, which keeps timings comparable.
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> small(0, 30), kind(0, 9);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string v = std::to_string(small(gen)) + "." + std::to_string(small(gen)) + "." +
                    std::to_string(small(gen));
    // Values 3 to 9 leave the plain release, about seven texts in ten. Case 1 puts the release
    // inside the full form: 4.17.2 may become 1!4.17.2.post8.dev4+local.7.
    switch (kind(gen)) {
      case 0:
        v += "rc" + std::to_string(small(gen) % 4);
        break;
      case 1:
        v = "1!" + v + ".post" + std::to_string(small(gen)) + ".dev4+local.7";
        break;
      case 2:
        v += "a1";
        break;
      default:
        break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

void BM_VersionParse(benchmark::State& state) {
  auto texts = typical_versions(4096);
  // Pins the first three texts, so a plain release, a pre-release and a full form are present
  // whatever the generator gives.
  texts[0] = "1.2.3";
  texts[1] = "2.0.0rc1";
  texts[2] = "1!2.0.post3.dev4+local.7";
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index after 4096 texts. It works because 4096 is a power of two, so the
    // two numbers must change together.
    auto v = Version::try_parse(texts[i++ & 4095]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VersionParse);

void BM_VersionCompare(benchmark::State& state) {
  std::vector<Version> versions;
  for (const auto& t : typical_versions(4096)) versions.emplace_back(t);
  std::size_t i = 0;
  int sum = 0;
  for (auto _ : state) {
    // Pairs entry 0 with 1, 1 with 8, 2 with 15 and so on. The indices differ by 6i+1, which is
    // odd and so never a multiple of 4096: no entry is compared with itself.
    sum += versions[i & 4095].compare(versions[(i * 7 + 1) & 4095]);
    ++i;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VersionCompare);

void BM_SpecifierSetContains3(benchmark::State& state) {
  SpecifierSet set(">=1.2,<20.0,!=5.0.1");
  std::vector<Version> versions;
  for (const auto& t : typical_versions(4096)) versions.emplace_back(t);
  std::size_t i = 0, hits = 0;
  // Summing the answers gives the loop a result that must be computed.
  for (auto _ : state) hits += set.contains(versions[i++ & 4095]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SpecifierSetContains3);

void BM_Sort100k(benchmark::State& state) {
  std::vector<Version> parsed;
  for (const auto& t : typical_versions(100000)) parsed.emplace_back(t);
  for (auto _ : state) {
    state.PauseTiming();
    // Sorting works in place, so each iteration needs a fresh unsorted copy; without it, later
    // rounds would time sorted input. The copy is made while the clock is paused.
    std::vector<Version> copy = parsed;
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Sort100k)->Unit(benchmark::kMillisecond);

}  // namespace
