// The engine over synthetic universes answered from memory: a large conflict-free
// resolution, a long backtracking one, and the engine's own cost of a round as the state
// stack grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessary/tessary.h"

namespace {

// A requirement on a project: versions from `low` to `high`.
struct BenchReq {
  std::uint32_t project;
  int low;
  int high;
};

struct BenchCand {
  std::uint32_t project;
  int version;
  std::vector<BenchReq> dependencies;
};

struct BenchTypes {
  using Identifier = std::uint32_t;
  using Requirement = const BenchReq*;
  using Candidate = const BenchCand*;
  using Preference = std::uint32_t;

  static std::string repr_identifier(Identifier id) { return std::to_string(id); }
  static std::string repr_requirement(Requirement r) { return std::to_string(r->project); }
  static std::string repr_candidate(Candidate c) {
    return std::to_string(c->project) + " " + std::to_string(c->version);
  }
};

using Clock = std::chrono::steady_clock;

// Releases by project, newest first.
struct Universe {
  std::vector<std::vector<std::unique_ptr<BenchCand>>> projects;
  std::vector<std::unique_ptr<BenchReq>> roots;

  BenchCand& add(std::uint32_t project, int version) {
    if (projects.size() <= project) projects.resize(project + 1);
    projects[project].push_back(std::make_unique<BenchCand>(BenchCand{project, version, {}}));
    return *projects[project].back();
  }
  std::vector<const BenchReq*> root_requirements() const {
    std::vector<const BenchReq*> out;
    for (const auto& root : roots) out.push_back(root.get());
    return out;
  }
};

// Answers from memory. Optionally measures its own time, so that the engine's share of a
// round can be told apart.
class MemoryProvider : public tessary::AbstractProvider<BenchTypes> {
 public:
  explicit MemoryProvider(const Universe& universe, bool timed = false)
      : universe_(universe), timed_(timed) {}

  Clock::duration spent{};

  std::uint32_t identify(const BenchReq* const& requirement) override {
    return requirement->project;
  }
  std::uint32_t identify(const BenchCand* const& candidate) override { return candidate->project; }

  std::uint32_t get_preference(
      const std::uint32_t& identifier, const tessary::PinMapping<BenchTypes>&,
      const tessary::CandidatesMapping<BenchTypes>&, const tessary::InformationMapping<BenchTypes>&,
      const std::vector<tessary::RequirementInformation<BenchTypes>>&) override {
    Timer timer(*this);
    return identifier;
  }

  tessary::Matches<const BenchCand*> find_matches(
      const std::uint32_t& identifier, const tessary::RequirementsMapping<BenchTypes>& requirements,
      const tessary::IncompatibilitiesMapping<BenchTypes>& incompatibilities) override {
    Timer timer(*this);
    int low = 0, high = 1 << 30;
    requirements.visit(identifier, [&](const BenchReq* r) {
      low = std::max(low, r->low);
      high = std::min(high, r->high);
    });
    const auto& releases = universe_.projects[identifier];
    // Incompatible releases by position in the release list.
    auto excluded = std::make_shared<std::vector<bool>>();
    incompatibilities.visit(identifier, [&](const BenchCand* c) {
      const std::size_t index = static_cast<std::size_t>(releases.front()->version - c->version);
      if (excluded->size() <= index) excluded->resize(index + 1, false);
      (*excluded)[index] = true;
    });
    const auto* list = &releases;
    return tessary::Matches<const BenchCand*>::factory([list, low, high, excluded]() {
      return tessary::Generator<const BenchCand*>(
          [list, low, high, excluded, i = std::size_t{0}](const BenchCand*& out) mutable {
            for (; i < list->size(); ++i) {
              const BenchCand* c = (*list)[i].get();
              if (c->version < low || c->version > high) continue;
              if (i < excluded->size() && (*excluded)[i]) continue;
              out = c;
              ++i;
              return true;
            }
            return false;
          });
    });
  }

  bool is_satisfied_by(const BenchReq* const& requirement,
                       const BenchCand* const& candidate) override {
    Timer timer(*this);
    return candidate->version >= requirement->low && candidate->version <= requirement->high;
  }

  std::vector<const BenchReq*> get_dependencies(const BenchCand* const& candidate) override {
    Timer timer(*this);
    std::vector<const BenchReq*> out;
    out.reserve(candidate->dependencies.size());
    for (const auto& dependency : candidate->dependencies) out.push_back(&dependency);
    return out;
  }

 private:
  struct Timer {
    explicit Timer(MemoryProvider& p)
        : provider(p), start(p.timed_ ? Clock::now() : Clock::time_point{}) {}
    ~Timer() {
      if (provider.timed_) provider.spent += Clock::now() - start;
    }
    MemoryProvider& provider;
    Clock::time_point start;
  };

  const Universe& universe_;
  bool timed_;
};

class CountingReporter : public tessary::BaseReporter<BenchTypes> {
 public:
  long rounds = 0;
  long backtracks = 0;
  void starting_round(int) override { ++rounds; }
  void backtracking(const BenchCand* const&) override { ++backtracks; }
};

// 2,000 projects of 50 releases; each release needs the next project and two more a
// little further on, at a version their newest release meets, so the first choice always
// works and every project is reached.
const Universe& conflict_free() {
  static const Universe universe = [] {
    Universe u;
    const std::uint32_t projects = 2000;
    std::mt19937 random(7);
    for (std::uint32_t p = 0; p < projects; ++p)
      for (int v = 50; v >= 1; --v) {
        BenchCand& release = u.add(p, v);
        for (int d = 0; d < 3 && p + 1 < projects; ++d) {
          const std::uint32_t target = d == 0 ? p + 1
                                              : std::uniform_int_distribution<std::uint32_t>(
                                                    p + 1, std::min(projects - 1, p + 40))(random);
          release.dependencies.push_back(
              {target, std::uniform_int_distribution<int>(1, 50)(random), 50});
        }
      }
    for (std::uint32_t p = 0; p < 20; ++p)
      u.roots.push_back(std::make_unique<BenchReq>(BenchReq{p, 1, 50}));
    return u;
  }();
  return universe;
}

void BM_ConflictFree2000x50(benchmark::State& state) {
  const Universe& universe = conflict_free();
  long pinned = 0, rounds = 0;
  for (auto _ : state) {
    MemoryProvider provider(universe);
    CountingReporter reporter;
    tessary::Resolver<BenchTypes> resolver(provider, reporter);
    auto result = resolver.resolve(universe.root_requirements(), 2000000);
    pinned = static_cast<long>(result.mapping.size());
    rounds = reporter.rounds;
    benchmark::DoNotOptimize(result);
  }
  state.counters["pins"] = static_cast<double>(pinned);
  state.counters["rounds"] = static_cast<double>(rounds);
}
BENCHMARK(BM_ConflictFree2000x50)->Unit(benchmark::kMillisecond);

// Roots a (project 0) and z (project 2). Release k of a needs b == k; every b but the
// oldest needs a z that does not exist, which shows only once z is pinned: each release
// of a costs two undone pins (z, then a) before the oldest works.
const Universe& backtracking() {
  static const Universe universe = [] {
    Universe u;
    const int versions = 2600;
    for (int v = versions; v >= 1; --v) u.add(0, v).dependencies.push_back({1, v, v});
    for (int v = versions; v >= 1; --v) {
      BenchCand& b = u.add(1, v);
      if (v > 1) b.dependencies.push_back({2, 0, 0});
    }
    u.add(2, 1);
    u.roots.push_back(std::make_unique<BenchReq>(BenchReq{0, 0, 1 << 30}));
    u.roots.push_back(std::make_unique<BenchReq>(BenchReq{2, 0, 1 << 30}));
    return u;
  }();
  return universe;
}

// The backtracking universe wants z worked on before b: the preference is the identifier,
// and z (2) is larger than b (1), so b's conflict would come before z is pinned. A
// preference that puts b last keeps the conflict late.
class LateConflictProvider : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  std::uint32_t get_preference(
      const std::uint32_t& identifier, const tessary::PinMapping<BenchTypes>&,
      const tessary::CandidatesMapping<BenchTypes>&, const tessary::InformationMapping<BenchTypes>&,
      const std::vector<tessary::RequirementInformation<BenchTypes>>&) override {
    return identifier == 1 ? 3 : identifier;
  }
};

void BM_Backtracking(benchmark::State& state) {
  const Universe& universe = backtracking();
  long backtracks = 0, rounds = 0;
  for (auto _ : state) {
    LateConflictProvider provider(universe);
    CountingReporter reporter;
    tessary::Resolver<BenchTypes> resolver(provider, reporter);
    auto result = resolver.resolve(universe.root_requirements(), 2000000);
    if (result.mapping.size() != 3) state.SkipWithError("unexpected result");
    backtracks = reporter.backtracks;
    rounds = reporter.rounds;
  }
  state.counters["backtracks"] = static_cast<double>(backtracks);
  state.counters["rounds"] = static_cast<double>(rounds);
}
BENCHMARK(BM_Backtracking)->Unit(benchmark::kMillisecond);

// A chain: each project needs the next. Round i runs with i + 2 states on the stack.
Universe chain(int length) {
  Universe u;
  for (int p = 0; p < length; ++p) {
    BenchCand& release = u.add(static_cast<std::uint32_t>(p), 1);
    if (p + 1 < length) release.dependencies.push_back({static_cast<std::uint32_t>(p + 1), 1, 1});
  }
  u.roots.push_back(std::make_unique<BenchReq>(BenchReq{0, 1, 1}));
  return u;
}

// Marks the time at the start of the rounds of a window, with the provider's time then.
class WindowReporter : public tessary::BaseReporter<BenchTypes> {
 public:
  WindowReporter(const MemoryProvider& provider, int first, int last)
      : provider_(provider), first_(first), last_(last) {}
  Clock::duration total{};
  Clock::duration provider_time{};
  void starting_round(int index) override {
    if (index == first_) {
      start_ = Clock::now();
      provider_start_ = provider_.spent;
    } else if (index == last_) {
      total = Clock::now() - start_;
      provider_time = provider_.spent - provider_start_;
    }
  }

 private:
  const MemoryProvider& provider_;
  int first_;
  int last_;
  Clock::time_point start_;
  Clock::duration provider_start_{};
};

// The engine's time per round (provider time taken out) at the given stack depth.
void BM_RoundAtDepth(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const int window = 200;
  const Universe universe = chain(depth + window + 2);
  double engine_ns = 0, provider_ns = 0;
  long samples = 0;
  for (auto _ : state) {
    MemoryProvider provider(universe, true);
    WindowReporter reporter(provider, depth, depth + window);
    tessary::Resolver<BenchTypes> resolver(provider, reporter);
    benchmark::DoNotOptimize(resolver.resolve(universe.root_requirements(), 2000000));
    engine_ns +=
        std::chrono::duration<double, std::nano>(reporter.total - reporter.provider_time).count() /
        window;
    provider_ns +=
        std::chrono::duration<double, std::nano>(reporter.provider_time).count() / window;
    ++samples;
  }
  state.counters["engine_ns_per_round"] = engine_ns / static_cast<double>(samples);
  state.counters["provider_ns_per_round"] = provider_ns / static_cast<double>(samples);
}
BENCHMARK(BM_RoundAtDepth)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
