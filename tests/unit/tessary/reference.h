// The search written the plain way: every pushed state is a full copy, criteria live in
// lists, routes to the root are searched recursively. The engine keeps one state with an
// undo trail and finds routes in one walk; the tests run both over the same universes and
// require the same calls, events and results.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "unit/tessary/universe.h"

namespace tessary_test {

// What a run did and how it ended, in one comparable text.
struct Transcript {
  std::vector<std::string> events;  // reporter hooks
  std::vector<std::string> calls;   // provider calls
  // Either the text from describe, or a reason that starts with "impossible", "too deep" or
  // "inconsistent". Both engines must word it the same way.
  std::string outcome;

  // Compares all three fields, with order counting in both lists, so the same calls made in
  // another order are a difference.
  bool operator==(const Transcript&) const = default;
};

// Pins keep the order given, because the order of pinning must agree. Vertices and edges are sets
// and so come out sorted, which lets the two engines walk the graph differently. An edge from a to
// b prints as "a>b".
inline std::string describe(const std::vector<std::string>& pins, std::set<std::string> vertices,
                            std::set<std::pair<std::string, std::string>> edges) {
  std::string text = "pins:";
  for (const auto& pin : pins) text += " " + pin;
  text += " vertices:";
  for (const auto& vertex : vertices) text += " " + vertex;
  text += " edges:";
  for (const auto& [from, to] : edges) text += " " + from + ">" + to;
  return text;
}

// An empty optional stands for the root. ReferenceEngine::result writes the same name as a
// literal, so the two must change together.
inline std::string vertex_name(const std::optional<std::string>& vertex) {
  return vertex ? *vertex : "<root>";
}

inline std::string describe(const Result& result) {
  std::vector<std::string> pins;
  for (const auto& [name, candidate] : result.mapping) pins.push_back(candidate->str());
  std::set<std::string> vertices;
  for (const auto& vertex : result.graph) vertices.insert(vertex_name(vertex));
  std::set<std::pair<std::string, std::string>> edges;
  for (const auto& [from, to] : result.graph.iter_edges())
    edges.emplace(vertex_name(from), vertex_name(to));
  return describe(pins, vertices, edges);
}

// Runs the engine over the provider's universe and records everything.
inline Transcript run_engine(TestProvider& provider, const std::vector<Requirement>& roots,
                             int max_rounds) {
  RecordingReporter reporter;
  Resolver resolver(provider, reporter);
  Transcript transcript;
  // Failures are turned into outcome text, so that failed runs can be compared like successful
  // ones. Other exceptions pass through to the test.
  try {
    transcript.outcome = describe(resolver.resolve(roots, max_rounds));
  } catch (const Impossible& e) {
    transcript.outcome = std::string("impossible ") + e.what();
  } catch (const tessary::ResolutionTooDeep& e) {
    transcript.outcome = std::string("too deep ") + e.what();
  } catch (const Inconsistent& e) {
    transcript.outcome = std::string("inconsistent ") + e.what();
  }
  // Copied after the try block, so a failed run still shows what it did up to that point. The log
  // is taken whole: use a provider with an empty log for each run.
  transcript.events = reporter.events;
  transcript.calls = provider.oracle.log;
  return transcript;
}

// A backtracking search over a stack of full states. Each round, resolve picks a name and pin
// chooses a candidate for it; success pushes a copy of the state, failure calls backtrack, which
// drops states and uses patch to exclude the undone candidate. Once nothing is unsatisfied, result
// keeps what route can link to the root. run does not clear the states or events, so an engine
// serves one run.
class ReferenceEngine {
 public:
  explicit ReferenceEngine(Oracle& oracle) : oracle_(oracle) {}

  Transcript run(const std::vector<Requirement>& roots, int max_rounds) {
    Transcript transcript;
    // The message is the whole outcome, because pin already puts "inconsistent" in front of it.
    try {
      transcript.outcome = resolve(roots, max_rounds);
    } catch (const std::runtime_error& e) {
      transcript.outcome = e.what();
    }
    transcript.events = events_;
    transcript.calls = oracle_.log;
    return transcript;
  }

 private:
  // What is known about one name: who required it, which candidates are ruled out, and a factory
  // that starts a new walk over those left. It is shared as const, so copies of a state can point
  // to the same one; a change replaces the pointer.
  struct Crit {
    tessary::IteratorFactory<Candidate> factory;
    std::vector<Info> information;
    std::vector<Candidate> incompatibilities;
  };
  using CritP = std::shared_ptr<const Crit>;
  using Criteria = std::vector<std::pair<std::string, CritP>>;
  // The mapping is in order of pinning, and its last entry is the decision that backtrack undoes.
  struct RState {
    std::vector<std::pair<std::string, Candidate>> mapping;
    Criteria criteria;
    std::vector<Info> causes;
  };

  // Searches a list rather than a map, because names must keep the order in which they first
  // appeared. The pointer is valid until the list next grows.
  static CritP* find(Criteria& criteria, const std::string& key) {
    for (auto& [name, criterion] : criteria)
      if (name == key) return &criterion;
    return nullptr;
  }
  // A known name keeps its place and a new one goes to the end. This order decides the order of
  // oracle calls, and so of the transcript.
  static void put(Criteria& criteria, const std::string& key, CritP criterion) {
    if (CritP* present = find(criteria, key))
      *present = std::move(criterion);
    else
      criteria.emplace_back(key, std::move(criterion));
  }
  static std::vector<Requirement> requirements_of(const Crit* criterion) {
    std::vector<Requirement> out;
    if (criterion)
      for (const auto& info : criterion->information) out.push_back(info.requirement);
    return out;
  }
  // Takes one candidate from a walk of its own, so later walks from the factory still start at the
  // beginning.
  static bool non_empty(const tessary::IteratorFactory<Candidate>& factory) {
    auto walk = factory();
    Candidate first;
    return walk(first);
  }
  static std::string repr_pins(const std::vector<std::pair<std::string, Candidate>>& mapping) {
    std::string text = "{";
    for (std::size_t i = 0; i < mapping.size(); ++i)
      text += (i ? ", '" : "'") + mapping[i].first + "': " + mapping[i].second->str();
    return text + "}";
  }

  // Adds one requirement to the criteria. Returns null on success; if no candidate is left,
  // returns the conflicting criterion and leaves the criteria as they were. A null parent means
  // that the root asked.
  CritP add(Criteria& criteria, const Requirement& requirement, const Candidate& parent) {
    events_.push_back("add " + requirement->text + " from " + (parent ? parent->str() : "root"));
    const std::string name = requirement->name;
    CritP* existing = find(criteria, name);
    const Crit* known = existing ? existing->get() : nullptr;
    std::vector<Candidate> incompatibilities =
        known ? known->incompatibilities : std::vector<Candidate>{};
    std::vector<Requirement> requirements = requirements_of(known);
    requirements.push_back(requirement);
    // Asks for matches against all requirements on the name, old and new, minus the candidates
    // already ruled out.
    auto factory = oracle_.matches(name, requirements, incompatibilities);
    std::vector<Info> information = known ? known->information : std::vector<Info>{};
    information.push_back({requirement, parent});
    auto criterion = std::make_shared<const Crit>(Crit{factory, information, incompatibilities});
    if (!non_empty(factory)) return criterion;
    put(criteria, name, criterion);
    return nullptr;
  }

  std::string resolve(const std::vector<Requirement>& roots, int max_rounds) {
    events_.push_back("starting");
    states_.emplace_back();
    for (const auto& root : roots)
      if (CritP conflict = add(states_[0].criteria, root, nullptr))
        return "impossible " + tessary::repr_list<Types>(conflict->information);
    // There are now two states: the bare root requirements and a working copy. The lower one is
    // what backtracking can fall back to.
    states_.push_back(states_.back());
    for (int round = 0; round < max_rounds; ++round) {
      events_.push_back("round " + std::to_string(round));
      RState& state = states_.back();
      std::vector<std::string> unsatisfied;
      for (const auto& [name, criterion] : state.criteria) {
        const Candidate* pin = nullptr;
        for (const auto& [pinned, candidate] : state.mapping)
          if (pinned == name) pin = &candidate;
        bool satisfied = pin != nullptr;
        // The && skips the oracle when there is no pin, so a null pointer is not read, and after
        // the first refusal, so that no further calls are logged.
        for (const auto& info : criterion->information)
          satisfied = satisfied && oracle_.satisfied(info.requirement, *pin);
        if (!satisfied) unsatisfied.push_back(name);
      }
      if (unsatisfied.empty()) {
        events_.push_back("ending " + repr_pins(state.mapping));
        return result(state);
      }
      std::string chosen;
      std::optional<Types::Preference> best;
      // Each unsatisfied name is asked about, even if it is the only one, since the calls are
      // compared. On equal keys the earlier name stays, because just a strictly smaller key
      // replaces it.
      for (const auto& name : unsatisfied) {
        auto key = oracle_.prefer(name, (*find(state.criteria, name))->information, state.causes);
        if (!best || key < *best) {
          best = key;
          chosen = name;
        }
      }
      std::vector<CritP> failures;
      // pin changes the top state in place. The copy pushed afterwards becomes the new working
      // state and leaves the pinned one beneath it; the reference taken above is not used again
      // after that push.
      if (pin(chosen, failures)) {
        states_.push_back(states_.back());
      } else {
        std::vector<Info> causes;
        for (const auto& failure : failures)
          causes.insert(causes.end(), failure->information.begin(), failure->information.end());
        // The causes are collected first and stored on whichever state is left on top. At least
        // two states remain even when backtracking gives up, so back() is valid.
        const bool backtracked = backtrack();
        states_.back().causes = causes;
        if (!backtracked) return "impossible " + tessary::repr_list<Types>(causes);
      }
      // Reported after a pin and after a successful backtrack, but not for a round that ends the
      // search.
      events_.push_back("end " + std::to_string(round));
    }
    return "too deep " + std::to_string(max_rounds);
  }

  // Tries the candidates in order and keeps the first whose dependencies all fit. Each rejected
  // one adds its conflict to failures; if none fits, the state is unchanged and the caller
  // backtracks.
  bool pin(const std::string& name, std::vector<CritP>& failures) {
    RState& state = states_.back();
    const CritP criterion = *find(state.criteria, name);
    auto walk = criterion->factory();
    for (Candidate candidate; walk(candidate);) {
      // Dependencies go into a copy, since some may be added before a later one conflicts. The
      // next candidate then starts from clean criteria, though the "add" events already recorded
      // stay.
      Criteria copy = state.criteria;
      CritP conflict;
      for (const auto& dependency : oracle_.dependencies(candidate))
        if ((conflict = add(copy, dependency, candidate))) break;
      if (conflict) {
        failures.push_back(conflict);
        continue;
      }
      std::string requirements;
      bool satisfied = true;
      // The message names each requirement, but the oracle is not asked again after the first
      // refusal.
      for (const auto& info : criterion->information) {
        requirements += (requirements.empty() ? "" : ", ") + info.requirement->text;
        satisfied = satisfied && oracle_.satisfied(info.requirement, candidate);
      }
      if (!satisfied)
        throw std::runtime_error("inconsistent Provided candidate " + candidate->str() +
                                 " does not satisfy " + requirements);
      events_.push_back("pin " + candidate->str());
      for (const auto& [key, value] : copy) put(state.criteria, key, value);
      // Removes any older pin of this name before appending, so a name occurs once and the newest
      // decision is last.
      std::erase_if(state.mapping, [&](const auto& entry) { return entry.first == name; });
      state.mapping.emplace_back(name, candidate);
      return true;
    }
    return false;
  }

  // Undoes the latest pin and retries from the state before it, going further back while patch
  // fails. With four states, two are popped and one copy is pushed, leaving three; a second
  // failure leaves two, and the search gives up.
  bool backtrack() {
    while (states_.size() >= 3) {
      states_.pop_back();
      // The state under the working copy is one that pin completed, so its mapping is not empty.
      // It is copied because it is popped next.
      RState broken = states_.back();
      states_.pop_back();
      auto [name, candidate] = broken.mapping.back();
      broken.mapping.pop_back();
      std::vector<std::pair<std::string, std::vector<Candidate>>> collected;
      // Exclusions learned since the earlier state are carried back, or the search would try the
      // same candidates again.
      for (const auto& [key, criterion] : broken.criteria)
        collected.emplace_back(key, criterion->incompatibilities);
      collected.push_back({name, {candidate}});
      events_.push_back("backtrack " + candidate->str());
      states_.push_back(states_.back());
      if (patch(collected)) return true;
    }
    return false;
  }

  // Merges the collected exclusions into the top state. It stops with false once a name has no
  // candidate left; the state is then half changed, and backtrack pops it on its next turn or the
  // search ends.
  bool patch(std::vector<std::pair<std::string, std::vector<Candidate>>>& collected) {
    Criteria& criteria = states_.back().criteria;
    for (auto& [key, incompatibilities] : collected) {
      if (incompatibilities.empty()) continue;
      CritP* present = find(criteria, key);
      // The earlier state may not know the name yet, in which case there is no criterion to
      // narrow.
      if (!present) continue;
      // With x1 already excluded and x2 collected, the oracle is given x1, x2 while the new
      // criterion stores x2, x1. Repeats are not removed.
      std::vector<Candidate> seen = (*present)->incompatibilities;
      seen.insert(seen.end(), incompatibilities.begin(), incompatibilities.end());
      auto factory = oracle_.matches(key, requirements_of(present->get()), seen);
      if (!non_empty(factory)) return false;
      incompatibilities.insert(incompatibilities.end(), (*present)->incompatibilities.begin(),
                               (*present)->incompatibilities.end());
      *present =
          std::make_shared<const Crit>(Crit{factory, (*present)->information, incompatibilities});
    }
    return true;
  }

  using Key = std::optional<std::string>;

  // Tells whether a chain of parents leads from this name to the root. Successes are remembered in
  // connected; searching holds the names on the current path, so a cycle such as a to b to a ends
  // with false instead of recursing forever.
  bool route(Criteria& criteria, const std::string& key,
             const std::map<const void*, std::string>& keys, std::set<Key>& connected,
             std::set<std::string>& searching) {
    if (connected.count(key)) return true;
    CritP* criterion = find(criteria, key);
    if (!criterion || searching.count(key)) return false;
    searching.insert(key);
    bool found = false;
    for (const auto& info : (*criterion)->information) {
      Key parent;
      if (info.parent) {
        auto it = keys.find(info.parent.get());
        // The parent is no longer pinned, so its requirement proves nothing.
        if (it == keys.end()) continue;
        parent = it->second;
      }
      if (connected.count(parent) ||
          (parent && route(criteria, *parent, keys, connected, searching))) {
        connected.insert(key);
        found = true;
        break;
      }
    }
    // Removed on success and failure alike. A miss is not remembered, because it may be due to the
    // path taken, and another path may reach the root through this name.
    searching.erase(key);
    return found;
  }

  std::string result(RState& state) {
    std::map<const void*, std::string> keys;
    // Parents are matched by address, so a requirement counts if it came from the very candidate
    // object that is pinned.
    for (const auto& [name, candidate] : state.mapping) keys[candidate.get()] = name;
    // The empty key is the root, and each route ends there.
    std::set<Key> connected{std::nullopt};
    std::set<std::string> vertices{"<root>"};
    std::set<std::pair<std::string, std::string>> edges;
    for (const auto& [key, criterion] : state.criteria) {
      std::set<std::string> searching;
      if (!route(state.criteria, key, keys, connected, searching)) continue;
      vertices.insert(key);
      for (const auto& info : criterion->information) {
        std::string parent = "<root>";
        if (info.parent) {
          auto it = keys.find(info.parent.get());
          if (it == keys.end()) continue;
          parent = it->second;
        }
        // Edges are drawn from each pinned parent, not just the one on the route found. A parent
        // can thus appear as a vertex without a route of its own, while the pins below are limited
        // to connected names.
        vertices.insert(parent);
        edges.emplace(parent, key);
      }
    }
    std::vector<std::string> pins;
    for (const auto& [name, candidate] : state.mapping)
      if (connected.count(name)) pins.push_back(candidate->str());
    return describe(pins, vertices, edges);
  }

  // Borrowed, so it must outlive the engine. Its log is copied whole into the transcript,
  // including anything recorded before the run.
  Oracle& oracle_;
  std::vector<RState> states_;
  std::vector<std::string> events_;
};

}  // namespace tessary_test
