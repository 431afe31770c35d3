// The resolution run: depth-first search with backtracking over a stack of states, and
// the errors it ends with.
//
// The stack is kept as one current state plus a trail of undo records: pushing a state
// marks the trail, and popping one undoes back to its mark. That is exact because only
// the top state ever changes and states leave the stack last-in first-out; it makes a
// round cost what it changes rather than the size of the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessary/position_set.h"
#include "tessary/providers.h"
#include "tessary/reporters.h"
#include "tessary/state.h"
#include "tessary/structs.h"

namespace tessary {

class ResolverException : public std::exception {
 public:
  explicit ResolverException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace detail {

template <TypesBundle Types>
std::string join_requirements(const Criterion<Types>& criterion) {
  std::string text;
  for (const auto& info : criterion.information) {
    if (!text.empty()) text += ", ";
    text += Types::repr_requirement(info.requirement);
  }
  return text;
}

}  // namespace detail

// A criterion whose candidates came out empty. Never leaves the engine.
template <TypesBundle Types>
class RequirementsConflicted : public ResolverException {
 public:
  explicit RequirementsConflicted(CriterionPtr<Types> conflicting)
      : ResolverException("Requirements conflict: " + detail::join_requirements(*conflicting)),
        criterion(std::move(conflicting)) {}
  CriterionPtr<Types> criterion;
};

// The provider offered a candidate that fails its own criterion: it broke its contract.
template <TypesBundle Types>
class InconsistentCandidate : public ResolverException {
 public:
  InconsistentCandidate(typename Types::Candidate offending, CriterionPtr<Types> failed)
      : ResolverException("Provided candidate " + std::string(Types::repr_candidate(offending)) +
                          " does not satisfy " + detail::join_requirements(*failed)),
        candidate(std::move(offending)),
        criterion(std::move(failed)) {}
  typename Types::Candidate candidate;
  CriterionPtr<Types> criterion;
};

class ResolutionError : public ResolverException {
 public:
  using ResolverException::ResolverException;
};

template <TypesBundle Types>
class ResolutionImpossible : public ResolutionError {
 public:
  explicit ResolutionImpossible(std::vector<RequirementInformation<Types>> failed)
      : ResolutionError(repr_list<Types>(failed)), causes(std::move(failed)) {}
  std::vector<RequirementInformation<Types>> causes;
};

class ResolutionTooDeep : public ResolutionError {
 public:
  explicit ResolutionTooDeep(int limit)
      : ResolutionError(std::to_string(limit)), round_count(limit) {}
  int round_count;
};

// One run of the search; single use.
template <TypesBundle Types>
class Resolution {
 public:
  using Identifier = typename Types::Identifier;
  using Requirement = typename Types::Requirement;
  using Candidate = typename Types::Candidate;
  using Preference = typename Types::Preference;
  using Info = RequirementInformation<Types>;
  using CritPtr = CriterionPtr<Types>;

  Resolution(AbstractProvider<Types>& provider, BaseReporter<Types>& reporter)
      : provider_(provider), reporter_(reporter) {}

  State<Types> state() const { return State<Types>(store_); }

  State<Types> resolve(const std::vector<Requirement>& requirements, int max_rounds) {
    if (resolved_) throw std::logic_error("already resolved");
    resolved_ = true;
    reporter_.starting();
    for (const Requirement& requirement : requirements) {
      if (CritPtr conflict = add_to_criteria(requirement, Candidate{})) {
        overlay_clear();
        throw ResolutionImpossible<Types>(conflict->information);
      }
      merge_overlay();
    }
    push_state();  // the roots-only state stays at the bottom for the whole run
    for (int round = 0; round < max_rounds; ++round) {
      reporter_.starting_round(round);
      const std::uint32_t chosen = choose();
      if (chosen == detail::NONE) {
        reporter_.ending(state());
        return state();
      }
      std::vector<CritPtr> failures;
      if (attempt_to_pin(chosen, failures)) {
        push_state();
      } else {
        std::vector<Info> causes;
        for (const CritPtr& failure : failures)
          causes.insert(causes.end(), failure->information.begin(), failure->information.end());
        const bool backtracked = backtrack();
        set_causes(std::move(causes));
        if (!backtracked) throw ResolutionImpossible<Types>(store_.backtrack_causes);
      }
      reporter_.ending_round(round, state());
    }
    throw ResolutionTooDeep(max_rounds);
  }

  // The pins reachable from the roots, the graph over them and every criterion.
  Result<Types> build_result() const {
    const auto& slots = store_.slots;
    std::unordered_map<const void*, std::uint32_t> pinned;  // by candidate identity
    for (std::uint32_t id = store_.head; id != detail::NONE; id = slots[id].next)
      pinned[identity_of(slots[id].pin)] = id;
    const auto root = static_cast<std::uint32_t>(slots.size());
    // A parent's key: the root for an absent parent, NONE for a candidate not pinned.
    auto key_of = [&](const Candidate& parent) -> std::uint32_t {
      if (!parent) return root;
      auto it = pinned.find(identity_of(parent));
      return it == pinned.end() ? detail::NONE : it->second;
    };
    const std::vector<bool> connected = connected_keys(key_of, root);

    Result<Types> result;
    auto vertex = [&](std::uint32_t id) -> std::optional<Identifier> {
      if (id == root) return std::nullopt;
      return store_.names[id];
    };
    result.graph.add(std::nullopt);
    for (std::uint32_t id : store_.order) {
      if (!connected[id]) continue;
      const std::optional<Identifier> key = vertex(id);
      if (!result.graph.contains(key)) result.graph.add(key);
      for (const Info& info : slots[id].criterion->information) {
        const std::uint32_t from = key_of(info.parent);
        if (from == detail::NONE) continue;
        const std::optional<Identifier> parent_key = vertex(from);
        if (!result.graph.contains(parent_key)) result.graph.add(parent_key);
        result.graph.connect(parent_key, key);
      }
    }
    for (std::uint32_t id = store_.head; id != detail::NONE; id = slots[id].next)
      if (connected[id]) result.mapping.insert_or_assign(store_.names[id], slots[id].pin);
    for (std::uint32_t id : store_.order)
      result.criteria.insert_or_assign(store_.names[id], slots[id].criterion);
    return result;
  }

 private:
  // One walk from the root along parent-to-child edges marks every key with a route to
  // the root; cycles that lost their route are never reached.
  template <class KeyOf>
  std::vector<bool> connected_keys(const KeyOf& key_of, std::uint32_t root) const {
    std::vector<std::vector<std::uint32_t>> children(root + 1);
    for (std::uint32_t id : store_.order)
      for (const Info& info : store_.slots[id].criterion->information)
        if (const std::uint32_t from = key_of(info.parent); from != detail::NONE)
          children[from].push_back(id);
    std::vector<bool> connected(root + 1, false);
    std::vector<std::uint32_t> pending{root};
    connected[root] = true;
    while (!pending.empty()) {
      const std::uint32_t from = pending.back();
      pending.pop_back();
      for (std::uint32_t to : children[from])
        if (!connected[to]) {
          connected[to] = true;
          pending.push_back(to);
        }
    }
    return connected;
  }

  enum class Undo : std::uint8_t { criterion, satisfied, pin, causes };
  struct UndoRecord {
    Undo kind;
    bool flag = false;
    std::uint32_t id = detail::NONE;
    std::uint32_t prev = detail::NONE;
    std::uint32_t next = detail::NONE;
    CritPtr criterion;
    Candidate pin{};
  };

  // --- The current state and its undo trail ---

  std::uint32_t intern(Identifier identifier) {
    if (const std::uint32_t id = store_.find(identifier); id != detail::NONE) return id;
    const auto id = static_cast<std::uint32_t>(store_.slots.size());
    store_.names.push_back(identifier);
    store_.index.emplace(std::move(identifier), id);
    store_.slots.emplace_back();
    return id;
  }

  void push_state() { marks_.push_back(trail_.size()); }

  // Changes made before the bottom state is pushed are never undone: keeping
  // their records would keep every criterion the roots replaced alive.
  void record(UndoRecord entry) {
    if (!marks_.empty()) trail_.push_back(std::move(entry));
  }

  void discard_top() {
    undo_to(marks_.back());
    marks_.pop_back();
  }

  void set_criterion(std::uint32_t id, CritPtr criterion) {
    auto& slot = store_.slots[id];
    record({Undo::criterion, false, id, detail::NONE, detail::NONE, slot.criterion, Candidate{}});
    if (slot.criterion == nullptr) {
      slot.position = static_cast<std::uint32_t>(store_.order.size());
      store_.order.push_back(id);
      if (!slot.satisfied) unsatisfied_.insert(slot.position);
    }
    slot.criterion = std::move(criterion);
    mark_incompatibilities(slot);
  }

  void set_satisfied(std::uint32_t id, bool satisfied) {
    auto& slot = store_.slots[id];
    if (slot.satisfied == satisfied) return;
    record({Undo::satisfied, slot.satisfied, id, detail::NONE, detail::NONE, nullptr, Candidate{}});
    apply_satisfied(slot, satisfied);
  }

  // Removes the identifier's pin (if any) and appends the new one at the end.
  void set_pin(std::uint32_t id, const Candidate& candidate) {
    auto& slot = store_.slots[id];
    record({Undo::pin, false, id, slot.prev, slot.next, nullptr, slot.pin});
    if (slot.pin) unlink(id);
    link(id, store_.tail, detail::NONE);
    store_.slots[id].pin = candidate;
  }

  void set_causes(std::vector<Info> causes) {
    if (!marks_.empty()) {
      record({Undo::causes, false, detail::NONE, detail::NONE, detail::NONE, nullptr, Candidate{}});
      old_causes_.push_back(std::move(store_.backtrack_causes));
    }
    store_.backtrack_causes = std::move(causes);
  }

  void undo_to(std::size_t mark) {
    while (trail_.size() > mark) {
      UndoRecord& record = trail_.back();
      switch (record.kind) {
        case Undo::criterion: {
          auto& slot = store_.slots[record.id];
          if (record.criterion == nullptr) {
            unsatisfied_.erase(slot.position);
            incompatible_.erase(slot.position);
            store_.order.pop_back();
            slot.position = detail::NONE;
            slot.criterion = nullptr;
          } else {
            slot.criterion = std::move(record.criterion);
            mark_incompatibilities(slot);
          }
          break;
        }
        case Undo::satisfied:
          apply_satisfied(store_.slots[record.id], record.flag);
          break;
        case Undo::pin:
          // The trail is undone in reverse, so the identifier is the last pin and its old
          // neighbours are adjacent again.
          unlink(record.id);
          if (record.pin) link(record.id, record.prev, record.next);
          store_.slots[record.id].pin = std::move(record.pin);
          break;
        case Undo::causes:
          store_.backtrack_causes = std::move(old_causes_.back());
          old_causes_.pop_back();
          break;
      }
      trail_.pop_back();
    }
  }

  void apply_satisfied(detail::Slot<Types>& slot, bool satisfied) {
    slot.satisfied = satisfied;
    if (slot.position == detail::NONE) return;
    if (satisfied)
      unsatisfied_.erase(slot.position);
    else
      unsatisfied_.insert(slot.position);
  }

  void mark_incompatibilities(const detail::Slot<Types>& slot) {
    if (slot.criterion->incompatibilities.empty())
      incompatible_.erase(slot.position);
    else
      incompatible_.insert(slot.position);
  }

  void unlink(std::uint32_t id) {
    auto& slots = store_.slots;
    const std::uint32_t prev = slots[id].prev;
    const std::uint32_t next = slots[id].next;
    (prev == detail::NONE ? store_.head : slots[prev].next) = next;
    (next == detail::NONE ? store_.tail : slots[next].prev) = prev;
    slots[id].prev = slots[id].next = detail::NONE;
    --store_.pin_count;
  }

  void link(std::uint32_t id, std::uint32_t prev, std::uint32_t next) {
    auto& slots = store_.slots;
    slots[id].prev = prev;
    slots[id].next = next;
    (prev == detail::NONE ? store_.head : slots[prev].next) = id;
    (next == detail::NONE ? store_.tail : slots[next].prev) = id;
    ++store_.pin_count;
  }

  // --- The pin attempt's copy of the criteria ---

  void overlay_put(std::uint32_t id, CritPtr criterion) {
    auto& slot = store_.slots[id];
    if (slot.overlay != detail::NONE) {
      store_.overlay[slot.overlay].second = std::move(criterion);
      return;
    }
    slot.overlay = static_cast<std::uint32_t>(store_.overlay.size());
    store_.overlay.emplace_back(id, std::move(criterion));
    if (slot.criterion == nullptr) ++store_.overlay_added;
  }

  void overlay_clear() {
    for (const auto& entry : store_.overlay) store_.slots[entry.first].overlay = detail::NONE;
    store_.overlay.clear();
    store_.overlay_added = 0;
  }

  // Every key of the copy replaces its criterion or is appended, in the copy's order.
  void merge_overlay() {
    for (auto& [id, criterion] : store_.overlay) set_criterion(id, criterion);
    overlay_clear();
  }

  // --- The algorithm ---

  // Adds the requirement to the pin attempt's copy; returns the criterion whose candidates
  // came out empty instead, leaving the copy unchanged.
  CritPtr add_to_criteria(const Requirement& requirement, const Candidate& parent) {
    reporter_.adding_requirement(requirement, parent);
    const std::uint32_t id = intern(provider_.identify(requirement));
    const Identifier& identifier = store_.names[id];
    const CritPtr known = store_.overlaid(id);
    std::vector<Candidate> incompatibilities;
    if (known != nullptr) incompatibilities = known->incompatibilities;
    const CriteriaView<Types> criteria(store_, true);
    Matches<Candidate> matches = provider_.find_matches(
        identifier, RequirementsMapping<Types>(criteria, {&identifier, std::span(&requirement, 1)}),
        IncompatibilitiesMapping<Types>(criteria, {&identifier, {}}));
    std::vector<Info> information;
    if (known != nullptr) {
      information.reserve(known->information.size() + 1);
      information = known->information;
    }
    information.push_back(Info{requirement, parent});
    auto criterion = std::make_shared<const Criterion<Types>>(Criterion<Types>{
        build_iter_view(std::move(matches)), std::move(information), std::move(incompatibilities)});
    if (!*criterion->candidates) return criterion;
    overlay_put(id, std::move(criterion));
    return nullptr;
  }

  // Every unsatisfied identifier is asked for its preference, in criteria order; the first
  // smallest key wins.
  std::uint32_t choose() {
    const CriteriaView<Types> criteria(store_, false);
    const PinMapping<Types> resolutions(store_);
    const CandidatesMapping<Types> candidates(criteria);
    const InformationMapping<Types> information(criteria);
    std::uint32_t best = detail::NONE;
    std::optional<Preference> best_key;
    for (std::size_t position = unsatisfied_.next(0); position != detail::PositionSet::NONE;
         position = unsatisfied_.next(position + 1)) {
      const std::uint32_t id = store_.order[position];
      Preference key = provider_.get_preference(store_.names[id], resolutions, candidates,
                                                information, store_.backtrack_causes);
      if (!best_key || key < *best_key) {
        best_key = std::move(key);
        best = id;
      }
    }
    return best;
  }

  // Pins the first candidate whose dependencies all add cleanly. On failure, `failures`
  // holds one conflicting criterion per candidate tried; a walk that yields nothing fails.
  bool attempt_to_pin(std::uint32_t id, std::vector<CritPtr>& failures) {
    const CritPtr criterion = store_.slots[id].criterion;
    Walk<Candidate> walk = criterion->candidates->walk();
    Candidate candidate{};
    while (walk.next(candidate)) {
      if (!candidate) throw std::invalid_argument("a candidate view yielded an absent candidate");
      overlay_clear();
      CritPtr conflict;
      for (const Requirement& dependency : provider_.get_dependencies(candidate))
        if ((conflict = add_to_criteria(dependency, candidate)) != nullptr) break;
      if (conflict != nullptr) {
        failures.push_back(std::move(conflict));
        continue;
      }
      // Checked against the criterion as it stood before this candidate's dependencies.
      for (const Info& info : criterion->information)
        if (!provider_.is_satisfied_by(info.requirement, candidate)) {
          overlay_clear();
          throw InconsistentCandidate<Types>(candidate, criterion);
        }
      reporter_.pinning(candidate);
      commit_pin(id, candidate);
      return true;
    }
    overlay_clear();
    return false;
  }

  // Merges the copy and records the pin. A pin stays satisfied until a requirement added
  // to its criterion fails it, so only the new requirements are checked.
  void commit_pin(std::uint32_t id, const Candidate& candidate) {
    auto& slots = store_.slots;
    old_sizes_.clear();
    for (const auto& entry : store_.overlay) {
      const CritPtr& present = slots[entry.first].criterion;
      old_sizes_.push_back(present == nullptr ? 0 : present->information.size());
    }
    for (const auto& [key, merged] : store_.overlay) set_criterion(key, merged);
    set_pin(id, candidate);
    set_satisfied(id, true);
    for (std::size_t i = 0; i < store_.overlay.size(); ++i) {
      const std::uint32_t key = store_.overlay[i].first;
      if (!slots[key].pin || !slots[key].satisfied) continue;
      const auto& information = slots[key].criterion->information;
      for (std::size_t j = old_sizes_[i]; j < information.size(); ++j)
        if (!provider_.is_satisfied_by(information[j].requirement, slots[key].pin)) {
          set_satisfied(key, false);
          break;
        }
    }
    overlay_clear();
  }

  // Undoes the most recent pin and marks it incompatible in the state before it; when that
  // leaves some identifier without candidates, goes one pin further back. The bottom state
  // is never given up.
  bool backtrack() {
    while (marks_.size() >= 2) {
      discard_top();
      const std::uint32_t broken = store_.tail;
      if (broken == detail::NONE)
        throw std::logic_error("backtracking found a state without a pin");
      const Candidate candidate = store_.slots[broken].pin;
      // Only identifiers with known incompatibilities have anything to carry over.
      std::vector<std::pair<std::uint32_t, CritPtr>> known;
      for (std::size_t position = incompatible_.next(0); position != detail::PositionSet::NONE;
           position = incompatible_.next(position + 1)) {
        const std::uint32_t id = store_.order[position];
        known.emplace_back(id, store_.slots[id].criterion);
      }
      discard_top();
      reporter_.backtracking(candidate);
      push_state();
      if (patch(known, broken, candidate)) return true;
    }
    return false;
  }

  bool patch(const std::vector<std::pair<std::uint32_t, CritPtr>>& known, std::uint32_t broken,
             const Candidate& candidate) {
    for (const auto& [id, criterion] : known)
      if (!patch_one(id, criterion->incompatibilities)) return false;
    return patch_one(broken, std::span(&candidate, 1));
  }

  bool patch_one(std::uint32_t id, std::span<const Candidate> collected) {
    if (collected.empty()) return true;
    const CritPtr present = store_.slots[id].criterion;
    if (present == nullptr) return true;
    const Identifier& identifier = store_.names[id];
    const CriteriaView<Types> criteria(store_, false);
    CandidateView<Candidate> candidates = build_iter_view(provider_.find_matches(
        identifier, RequirementsMapping<Types>(criteria),
        IncompatibilitiesMapping<Types>(criteria, {&identifier, collected})));
    if (!*candidates) return false;
    std::vector<Candidate> incompatibilities(collected.begin(), collected.end());
    incompatibilities.insert(incompatibilities.end(), present->incompatibilities.begin(),
                             present->incompatibilities.end());
    set_criterion(id,
                  std::make_shared<const Criterion<Types>>(Criterion<Types>{
                      std::move(candidates), present->information, std::move(incompatibilities)}));
    return true;
  }

  AbstractProvider<Types>& provider_;
  BaseReporter<Types>& reporter_;
  detail::Store<Types> store_;
  detail::PositionSet unsatisfied_;   // criteria positions without a satisfying pin
  detail::PositionSet incompatible_;  // criteria positions with known incompatibilities
  std::vector<UndoRecord> trail_;
  std::vector<std::vector<Info>> old_causes_;
  std::vector<std::size_t> marks_;  // trail length when each state above the bottom was pushed
  std::vector<std::size_t> old_sizes_;
  bool resolved_ = false;
};

template <TypesBundle Types>
class Resolver : public AbstractResolver<Types> {
 public:
  using base_exception = ResolverException;
  using Requirement = typename Types::Requirement;
  using AbstractResolver<Types>::AbstractResolver;

  // A fresh resolution per call, so a resolver may be called again.
  Result<Types> resolve(const std::vector<Requirement>& requirements, int max_rounds) override {
    Resolution<Types> resolution(this->provider, this->reporter);
    resolution.resolve(requirements, max_rounds);
    return resolution.build_result();
  }
  Result<Types> resolve(const std::vector<Requirement>& requirements) {
    return resolve(requirements, 100);
  }
};

}  // namespace tessary
