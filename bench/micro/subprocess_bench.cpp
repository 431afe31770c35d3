// Child output throughput: the splitter alone, and a whole run of a child
// that writes many lines (read in 64 KiB blocks, each line decoded and logged).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "skarn/utils/logging.h"
#include "skarn/utils/subprocess.h"

namespace {

using namespace skarn::utils;

void BM_LineSplitter(benchmark::State& state) {
  std::string block;
  while (block.size() < SUBPROCESS_READ_SIZE) block += "copying build/lib/pkg/module.py\r\n";
  std::vector<std::string> lines;
  for (auto _ : state) {
    LineSplitter splitter;
    splitter.feed(block, lines);
    splitter.finish(lines);
    benchmark::DoNotOptimize(lines.data());
    lines.clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_LineSplitter);

void BM_CallSubprocessManyLines(benchmark::State& state) {
  logging::getLogger(logging::SUBPROCESS_LOGGER_NAME).set_level(logging::INFO);
  const auto cmd = make_command("seq", "1", std::to_string(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(call_subprocess(cmd));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CallSubprocessManyLines)->Arg(1)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
