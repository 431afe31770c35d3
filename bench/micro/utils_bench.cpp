// Costs of the shared helpers on hot paths: a logging call at a disabled
// level, and hashing a large archive with one or several digests.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "skarn/utils/hashes.h"
#include "skarn/utils/logging.h"

namespace {

using namespace skarn::utils;

void BM_LogDisabledLevel(benchmark::State& state) {
  auto& logger = logging::getLogger("skarn.bench.disabled.child");
  logging::getLogger("skarn.bench").set_level(logging::INFO);
  const std::string name = "some-project";
  for (auto _ : state) logger.debug("Skipping link: {} for {}", name, 42);
}
BENCHMARK(BM_LogDisabledLevel);

// A handler that formats and drops: the cost of an enabled record.
class NullHandler : public logging::Handler {
 protected:
  void emit(const logging::LogRecord& record) override { benchmark::DoNotOptimize(format(record)); }
};

void BM_LogEnabledIndented(benchmark::State& state) {
  auto& logger = logging::getLogger("skarn.bench.enabled");
  logger.set_level(logging::DEBUG);
  logger.propagate = false;
  auto h = std::make_shared<NullHandler>();
  h->set_formatter(std::make_shared<logging::IndentingFormatter>());
  logger.add_handler(h);
  auto indent = logging::indent_log();
  for (auto _ : state) logger.info("Collecting {} (from {})", "some-project>=1.0", "-r req.txt");
  logger.remove_handler(h);
}
BENCHMARK(BM_LogEnabledIndented);

void BM_HashChunks(benchmark::State& state) {
  const std::string block(1 << 16, 'x');
  const std::size_t blocks = 256;  // 16 MiB
  Hashes::Allowed allowed = {{"sha256", {std::string(64, 'a')}}};
  if (state.range(0) > 1) allowed.push_back({"sha384", {std::string(96, 'a')}});
  if (state.range(0) > 2) allowed.push_back({"sha512", {std::string(128, 'a')}});
  const Hashes hashes(allowed);
  for (auto _ : state) {
    auto checker = hashes.checker();
    for (std::size_t i = 0; i < blocks; ++i) checker.update(block);
    try {
      checker.finish();
    } catch (const skarn::HashMismatch&) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks * block.size()));
}
BENCHMARK(BM_HashChunks)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
