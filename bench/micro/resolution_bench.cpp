// The default resolver's own time (provider, factory, engine) with the
// finder's answers memoised and metadata prepared beforehand: the real-project
// corpus, and a generated universe of 500 projects of 30 versions whose
// conflict shows only at depth 20. Each has a floor measured beside it.
// Beside them, many requirement lines for one project, at two sizes, to show
// that the time grows about linearly with the lines.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/metadata/metadata.h"
#include "skarn/models/search_scope.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/models/wheel.h"
#include "skarn/network/session.h"
#include "skarn/req/constructors.h"
#include "skarn/resolution/backtracking/resolver.h"
#include "skarn/utils/rfc822.h"
#include "standards/names.h"

namespace {

namespace fs = std::filesystem;
using namespace skarn;
using resolution::backtracking::InstallReqPtr;
using resolution::backtracking::Resolver;

// A distribution known only by name, version and dependency texts.
class FakeDist final : public metadata::BaseDistribution {
 public:
  // Version and dependency texts are parsed here, once, so that a resolution asking for them gets
  // copies of ready objects and no parsing is timed.
  FakeDist(std::string name, std::string version, const std::vector<std::string>& requires_dist)
      : name_(std::move(name)), version_(standards::parse(version)) {
    for (const auto& text : requires_dist) dependencies_.emplace_back(text);
  }
  std::optional<std::string> location() const override { return std::nullopt; }
  std::optional<std::string> info_directory() const override { return std::nullopt; }
  std::string canonical_name() const override { return name_; }
  standards::AnyVersion version() const override { return version_; }
  std::string installer() const override { return ""; }
  bool local() const override { return true; }
  bool in_usersite() const override { return false; }
  bool in_site_packages() const override { return false; }
  std::string read_text(std::string_view) const override { return ""; }
  std::vector<std::unique_ptr<metadata::BaseEntryPoint>> iter_entry_points() const override {
    return {};
  }
  utils::rfc822::Message metadata() const override { return {}; }
  // The extras asked for are ignored: the whole list comes back whatever they are.
  std::vector<standards::Requirement> iter_dependencies(
      const std::vector<std::string>&) const override {
    return dependencies_;
  }
  std::vector<std::string> iter_provided_extras() const override { return {}; }

 private:
  std::string name_;
  standards::AnyVersion version_;
  std::vector<standards::Requirement> dependencies_;
};

// Hands out distributions prepared once, by file name; counts what it is asked.
class PreparedAhead final : public resolution::backtracking::Preparer {
 public:
  // Must be set before the first resolution, since calling an empty std::function throws. It runs
  // once for a file name unless it gives null, which leaves the slot empty and has it tried again.
  std::function<metadata::DistributionRef(const models::Link&)> load;
  std::map<std::string, metadata::DistributionRef> ready;
  // Counts requests answered from ready as well as those that call load, so it measures the
  // resolver's demand and not the loading.
  long asked = 0;

  metadata::DistributionRef prepare_linked_requirement(req::InstallRequirement& req,
                                                       bool) override {
    ++asked;
    // The lookup inserts an empty slot for a new file name. The reference stays good while load
    // runs, because inserting into a std::map moves no other entry.
    auto& slot = ready[req.link->filename()];
    if (!slot) slot = load(*req.link);
    return slot;
  }
  // Nothing to do in bulk, as prepare_linked_requirement already returns the finished
  // distribution.
  void prepare_linked_requirements_more(const std::vector<InstallReqPtr>&, bool) override {}
  metadata::DistributionRef prepare_editable_requirement(req::InstallRequirement& req) override {
    return prepare_linked_requirement(req, false);
  }
  metadata::DistributionRef prepare_installed_requirement(req::InstallRequirement&,
                                                          std::string_view) override {
    return nullptr;
  }
  bool require_hashes() const override { return false; }
};

// Handed to the Resolver in resolve() as its way of turning a dependency's text into a requirement
// under the given parent.
InstallReqPtr dependency(const std::string& text,
                         std::shared_ptr<const req::InstallRequirement> parent) {
  return req::install_req_from_req_string(text, std::move(parent));
}

// Everything one benchmark world keeps between resolutions. Members are destroyed in reverse
// order, so the session, declared first, outlives the finder built on it. Call make_finder and set
// the preparer's load before resolve() or floor(), which dereference the finder unchecked.
struct Setup {
  network::SkarnSession session;
  std::unique_ptr<index::PackageFinder> finder;
  std::shared_ptr<PreparedAhead> preparer = std::make_shared<PreparedAhead>();
  std::vector<std::string> roots;

  // The one find-links entry is the only source put into the scope: the corpus passes an HTML
  // page, the universe a folder.
  void make_finder(const std::string& find_links) {
    models::SearchScope scope;
    scope.find_links = {find_links};
    finder = index::PackageFinder::create(index::LinkCollector(session, scope),
                                          models::SelectionPreferences(false));
  }
  // Makes new requirement objects on each call, so no resolution starts from objects that an
  // earlier one has worked on.
  std::vector<InstallReqPtr> root_reqs() const {
    std::vector<InstallReqPtr> out;
    for (const auto& text : roots)
      out.push_back(req::install_req_from_line(text, {}, std::nullopt, false, nullptr, false,
                                               std::nullopt, true));
    return out;
  }
  // One resolution; gives the pin count.
  std::size_t resolve() {
    // The resolver is new each time while the finder and preparer stay, so only their stored
    // answers carry over from one resolution to the next.
    Resolver resolver(preparer, *finder, nullptr, dependency, false, false, true, false, false,
                      "to-satisfy-only");
    resolver.resolve(root_reqs(), true);
    return resolver.result()->mapping.size();
  }
  // What any resolver must do at least: one finder answer per pinned project
  // and one read of its dependencies.
  void floor(const std::vector<std::pair<std::string, metadata::DistributionRef>>& chosen) {
    // Results go to DoNotOptimize because nothing else uses them and the compiler could otherwise
    // drop the work being timed.
    for (const auto& [project, dist] : chosen) {
      benchmark::DoNotOptimize(finder->find_best_candidate(project, standards::SpecifierSet()));
      for (const auto& dependency : dist->iter_dependencies())
        benchmark::DoNotOptimize(req::install_req_from_req_string(dependency.str()));
    }
  }
};

// The corpus lies beside the repository: found upwards from the executable.
fs::path corpus_dir() {
  // Looks in the executable's folder and then in each one above it. From
  // /work/repo/build/bin/bench it tries /work/repo/build/bin, /work/repo/build, /work/repo and
  // then /work, where shared/ lies beside the repository.
  for (fs::path at = fs::read_symlink("/proc/self/exe").parent_path(); !at.empty();
       at = at.parent_path()) {
    if (fs::exists(at / "shared" / "corpus" / "real-dev" / "MANIFEST.json"))
      return at / "shared" / "corpus" / "real-dev";
    // The parent of the root is the root itself, so without this stop the loop would never reach
    // an empty path.
    if (at == at.root_path()) break;
  }
  return {};
}

// Built on the first call and shared by both corpus benchmarks, so the warming is paid once and
// outside their timed loops. A missing manifest gives null, which is remembered too, and the
// callers must check for it.
Setup* corpus_setup() {
  static std::unique_ptr<Setup> setup = []() -> std::unique_ptr<Setup> {
    const fs::path corpus = corpus_dir();
    if (!fs::exists(corpus / "MANIFEST.json")) return nullptr;
    auto s = std::make_unique<Setup>();
    s->make_finder((corpus / "find-links" / "index.html").string());
    s->preparer->load = [](const models::Link& link) -> metadata::DistributionRef {
      // The project name comes from the wheel's file name and is canonicalised before the metadata
      // is opened under it.
      const models::Wheel wheel(link.filename());
      return metadata::get_wheel_distribution(metadata::FilesystemWheel(link.file_path()),
                                              standards::canonicalize_name(wheel.name));
    };
    std::ifstream in(corpus / "MANIFEST.json");
    const nlohmann::json manifest = nlohmann::json::parse(in);
    for (const auto& project : manifest["projects"]) s->roots.push_back(project["name"]);
    s->resolve();  // warms the finder's memo and the prepared metadata
    return s;
  }();
  return setup.get();
}

// Takes every distribution the preparer holds, in file name order, so a project prepared in
// several versions appears once for each. Null slots are passed over, since floor() dereferences
// what it gets.
std::vector<std::pair<std::string, metadata::DistributionRef>> chosen_of(Setup& s) {
  std::vector<std::pair<std::string, metadata::DistributionRef>> out;
  for (const auto& [file, dist] : s.preparer->ready)
    if (dist) out.emplace_back(dist->canonical_name(), dist);
  return out;
}

// The resolution whole on every iteration, with how many pins it made and
// how many candidates it had prepared.
void resolve_each_iteration(benchmark::State& state, Setup& s) {
  std::size_t pins = 0;
  long asked = 0;
  for (auto _ : state) {
    // Reset before each resolution so that the count covers one and not the sum; the counters
    // below therefore report the last iteration.
    s.preparer->asked = 0;
    pins = s.resolve();
    asked = s.preparer->asked;
  }
  state.counters["pins"] = static_cast<double>(pins);
  state.counters["prepared"] = static_cast<double>(asked);
}

void BM_ResolveCorpus(benchmark::State& state) {
  Setup* s = corpus_setup();
  if (s == nullptr) return state.SkipWithError("needs ../shared/corpus/real-dev");
  resolve_each_iteration(state, *s);
}
BENCHMARK(BM_ResolveCorpus)->Unit(benchmark::kMillisecond);

void BM_ResolveCorpusFloor(benchmark::State& state) {
  Setup* s = corpus_setup();
  if (s == nullptr) return state.SkipWithError("needs ../shared/corpus/real-dev");
  // Collected before the loop so that walking the prepared map is not part of the floor.
  const auto chosen = chosen_of(*s);
  for (auto _ : state) s->floor(chosen);
}
BENCHMARK(BM_ResolveCorpusFloor)->Unit(benchmark::kMillisecond);

// 500 projects p0..p499 of 30 versions, each needing the next project and
// one a few further on. Every p19 release but the oldest needs c at its own
// version or newer, and every p20 needs c<2: the conflict shows only once
// p20 is tried, so p19 is undone 29 times.
constexpr int PROJECTS = 500;
constexpr int VERSIONS = 30;

// Writes the universe as wheel file names in a temporary folder and keeps the dependencies in a
// map beside it. The process id in the folder's name keeps two benchmark processes running at once
// apart. As with the corpus, the static is built once for both universe benchmarks.
Setup* universe_setup() {
  static std::unique_ptr<Setup> setup = [] {
    auto s = std::make_unique<Setup>();
    const fs::path folder =
        fs::temp_directory_path() / ("skarn-bench-universe-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::map<std::string, std::vector<std::string>> requires_dist;
    auto add = [&](const std::string& name, int version, std::vector<std::string> deps) {
      const std::string file = name + "-" + std::to_string(version) + ".0-py3-none-any.whl";
      // One byte is enough: the finder is given the file name, and load below answers from the map
      // without opening the file.
      std::ofstream(folder / file).put('\n');
      requires_dist[file] = std::move(deps);
    };
    for (int p = 0; p < PROJECTS; ++p)
      for (int v = 1; v <= VERSIONS; ++v) {
        std::vector<std::string> deps;
        if (p + 1 < PROJECTS) deps.push_back("p" + std::to_string(p + 1) + ">=1");
        // The upper projects run out of neighbours: p492 is the last to need two (p493 and p499),
        // p493 to p498 need only the next one, and p499 needs none.
        if (p + 7 < PROJECTS) deps.push_back("p" + std::to_string(p + 7));
        // Version 30 asks for c>=30 and version 2 for c>=2, and all of these clash with the c<2 of
        // p20. Version 1 adds no such need, so it is the only p19 release that fits, together with
        // c 1.0.
        if (p == 19 && v > 1) deps.push_back("c>=" + std::to_string(v));
        if (p == 20) deps.push_back("c<2");
        add("p" + std::to_string(p), v, std::move(deps));
      }
    for (int v = 1; v <= VERSIONS; ++v) add("c", v, {});
    s->make_finder(folder.string());
    // The map is captured by copy because load lives on in the static setup after this function's
    // locals are gone. at() throws for a file name that add() never recorded.
    s->preparer->load = [requires_dist](const models::Link& link) -> metadata::DistributionRef {
      const models::Wheel wheel(link.filename());
      return std::make_shared<FakeDist>(wheel.name, wheel.version,
                                        requires_dist.at(link.filename()));
    };
    // One root suffices: each project needs the next, so p0 leads to all 500, and p20 brings in c.
    s->roots = {"p0"};
    // Must run before the folder is removed: it fills the finder's memo and the prepared
    // distributions while the files still exist, and the timed resolutions live on those.
    s->resolve();
    fs::remove_all(folder);
    return s;
  }();
  return setup.get();
}

void BM_ResolveUniverse500x30(benchmark::State& state) {
  Setup* s = universe_setup();
  resolve_each_iteration(state, *s);
}
BENCHMARK(BM_ResolveUniverse500x30)->Unit(benchmark::kMillisecond);

void BM_ResolveUniverse500x30Floor(benchmark::State& state) {
  Setup* s = universe_setup();
  const auto chosen = chosen_of(*s);
  for (auto _ : state) s->floor(chosen);
}
BENCHMARK(BM_ResolveUniverse500x30Floor)->Unit(benchmark::kMillisecond);

// "six!=0.0" to "six!=0.<lines-1>" as root requirements, one release of six:
// every line adds one clause to the one project's merged specifier.
void BM_ResolveManyLinesForOneProject(benchmark::State& state) {
  const auto lines = static_cast<int>(state.range(0));
  Setup s;
  const fs::path folder =
      fs::temp_directory_path() / ("skarn-bench-lines-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "six-1.16.0-py3-none-any.whl").put('\n');
  s.make_finder(folder.string());
  s.preparer->load = [](const models::Link& link) -> metadata::DistributionRef {
    const models::Wheel wheel(link.filename());
    return std::make_shared<FakeDist>(wheel.name, wheel.version, std::vector<std::string>{});
  };
  for (int i = 0; i < lines; ++i) s.roots.push_back("six!=0." + std::to_string(i));
  s.resolve();
  fs::remove_all(folder);
  resolve_each_iteration(state, s);
  state.counters["lines"] = lines;
}
BENCHMARK(BM_ResolveManyLinesForOneProject)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
