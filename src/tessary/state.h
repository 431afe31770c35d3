// What a resolution knows: the types bundle it runs over, requirement information,
// criteria, the current state with its views for providers and reporters, and the result.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessary/structs.h"

namespace tessary {

// The types a resolution runs over. Identifiers are hashable values; requirements and
// candidates are the provider's handles, copied freely. A candidate handle is pointer-like
// (a raw or shared pointer): a default-made one is null and stands for "no parent", and
// candidates are told apart by the object they point to, never by its value.
template <class T>
concept TypesBundle =
    std::copyable<typename T::Identifier> && std::copyable<typename T::Requirement> &&
    std::copyable<typename T::Candidate> && std::movable<typename T::Preference> &&
    !std::same_as<typename T::Requirement, typename T::Candidate> &&
    requires(const typename T::Identifier& identifier, const typename T::Requirement& requirement,
             const typename T::Candidate& candidate, const typename T::Preference& preference) {
  { std::hash<typename T::Identifier>{}(identifier) } -> std::convertible_to<std::size_t>;
  { identifier == identifier } -> std::convertible_to<bool>;
  { preference < preference } -> std::convertible_to<bool>;
  {static_cast<bool>(candidate)};
  {std::to_address(candidate)};
  {typename T::Candidate{}};
  { T::repr_identifier(identifier) } -> std::convertible_to<std::string>;
  { T::repr_requirement(requirement) } -> std::convertible_to<std::string>;
  { T::repr_candidate(candidate) } -> std::convertible_to<std::string>;
};

// The object a candidate handle points to: the engine's notion of candidate identity.
template <class Candidate>
const void* identity_of(const Candidate& candidate) {
  return static_cast<const void*>(std::to_address(candidate));
}

template <TypesBundle Types>
std::string repr_parent(const typename Types::Candidate& parent) {
  return parent ? std::string(Types::repr_candidate(parent)) : std::string("None");
}

// A requirement and the candidate whose dependency it is (null for a root requirement).
template <TypesBundle Types>
struct RequirementInformation {
  typename Types::Requirement requirement;
  typename Types::Candidate parent{};

  std::string repr() const {
    return "RequirementInformation(requirement=" +
           std::string(Types::repr_requirement(requirement)) +
           ", parent=" + repr_parent<Types>(parent) + ")";
  }
};

template <TypesBundle Types>
std::string repr_list(const std::vector<RequirementInformation<Types>>& information) {
  std::string text = "[";
  for (std::size_t i = 0; i < information.size(); ++i) {
    if (i != 0) text += ", ";
    text += information[i].repr();
  }
  return text + "]";
}

// Everything known about one identifier. Never changed once made, so states share them.
template <TypesBundle Types>
struct Criterion {
  using Requirement = typename Types::Requirement;
  using Candidate = typename Types::Candidate;

  CandidateView<Candidate> candidates;
  std::vector<RequirementInformation<Types>> information;
  std::vector<Candidate> incompatibilities;

  auto iter_requirement() const {
    return information | std::views::transform(
                             [](const RequirementInformation<Types>& info) -> const Requirement& {
                               return info.requirement;
                             });
  }
  auto iter_parent() const {
    return information |
           std::views::transform([](const RequirementInformation<Types>& info) -> const Candidate& {
             return info.parent;
           });
  }

  std::string repr() const {
    std::string text = "Criterion(";
    for (std::size_t i = 0; i < information.size(); ++i) {
      if (i != 0) text += ", ";
      text += "(" + std::string(Types::repr_requirement(information[i].requirement)) +
              ", via=" + repr_parent<Types>(information[i].parent) + ")";
    }
    return text + ")";
  }
};

template <TypesBundle Types>
using CriterionPtr = std::shared_ptr<const Criterion<Types>>;

namespace detail {

inline constexpr std::uint32_t NONE = static_cast<std::uint32_t>(-1);

// One interned identifier's part of the current state.
template <TypesBundle Types>
struct Slot {
  CriterionPtr<Types> criterion;  // null while the identifier has no criterion
  typename Types::Candidate pin{};
  std::uint32_t position = NONE;  // in criteria order
  std::uint32_t prev = NONE;      // neighbours in pin order
  std::uint32_t next = NONE;
  std::uint32_t overlay = NONE;  // entry in the pin attempt's copy of the criteria
  bool satisfied = false;        // pinned, and the pin satisfies every requirement
};

// The current state of a resolution, by interned identifier, with the copy of the
// criteria that a pin attempt adds dependencies to (an overlay of changed entries).
template <TypesBundle Types>
struct Store {
  using Identifier = typename Types::Identifier;

  std::deque<Identifier> names;  // a deque: references handed out stay valid
  std::unordered_map<Identifier, std::uint32_t> index;
  std::vector<Slot<Types>> slots;
  std::vector<std::uint32_t> order;  // identifiers with a criterion, in criteria order
  std::uint32_t head = NONE;         // pin order
  std::uint32_t tail = NONE;
  std::size_t pin_count = 0;
  std::vector<RequirementInformation<Types>> backtrack_causes;
  std::vector<std::pair<std::uint32_t, CriterionPtr<Types>>> overlay;
  std::size_t overlay_added = 0;  // overlay entries for identifiers without a criterion

  std::uint32_t find(const Identifier& identifier) const {
    auto it = index.find(identifier);
    return it == index.end() ? NONE : it->second;
  }

  const CriterionPtr<Types>& overlaid(std::uint32_t id) const {
    const Slot<Types>& slot = slots[id];
    return slot.overlay == NONE ? slot.criterion : overlay[slot.overlay].second;
  }
};

}  // namespace detail

// The criteria of the current state, optionally seen through a pin attempt's copy.
template <TypesBundle Types>
class CriteriaView {
 public:
  using key_type = typename Types::Identifier;
  using mapped_type = Criterion<Types>;

  CriteriaView(const detail::Store<Types>& store, bool overlaid)
      : store_(&store), overlaid_(overlaid) {}

  const Criterion<Types>* find(const key_type& identifier) const {
    const std::uint32_t id = store_->find(identifier);
    return id == detail::NONE ? nullptr : criterion(id);
  }
  bool contains(const key_type& identifier) const { return find(identifier) != nullptr; }
  std::size_t size() const {
    return store_->order.size() + (overlaid_ ? store_->overlay_added : 0);
  }
  bool empty() const { return size() == 0; }

  template <class F>
  void for_each(F&& visitor) const {
    for (std::uint32_t id : store_->order) visitor(store_->names[id], *criterion(id));
    if (!overlaid_) return;
    for (const auto& [id, added] : store_->overlay)
      if (store_->slots[id].criterion == nullptr) visitor(store_->names[id], *added);
  }

  std::string repr() const {
    std::string text = "{";
    bool first = true;
    for_each([&](const key_type& identifier, const Criterion<Types>& criterion) {
      if (!first) text += ", ";
      first = false;
      text += std::string(Types::repr_identifier(identifier)) + ": " + criterion.repr();
    });
    return text + "}";
  }

 private:
  const Criterion<Types>* criterion(std::uint32_t id) const {
    return (overlaid_ ? store_->overlaid(id) : store_->slots[id].criterion).get();
  }

  const detail::Store<Types>* store_;
  bool overlaid_;
};

// The current pins, oldest first: the last one is always the most recent pin.
template <TypesBundle Types>
class PinMapping {
 public:
  using key_type = typename Types::Identifier;
  using mapped_type = typename Types::Candidate;

  explicit PinMapping(const detail::Store<Types>& store) : store_(&store) {}

  const mapped_type* find(const key_type& identifier) const {
    const std::uint32_t id = store_->find(identifier);
    if (id == detail::NONE || !store_->slots[id].pin) return nullptr;
    return &store_->slots[id].pin;
  }
  bool contains(const key_type& identifier) const { return find(identifier) != nullptr; }
  std::size_t size() const { return store_->pin_count; }
  bool empty() const { return size() == 0; }

  template <class F>
  void for_each(F&& visitor) const {
    for (std::uint32_t id = store_->head; id != detail::NONE; id = store_->slots[id].next)
      visitor(store_->names[id], store_->slots[id].pin);
  }

  std::string repr() const {
    std::string text = "{";
    bool first = true;
    for_each([&](const key_type& identifier, const mapped_type& candidate) {
      if (!first) text += ", ";
      first = false;
      text += std::string(Types::repr_identifier(identifier)) + ": " +
              std::string(Types::repr_candidate(candidate));
    });
    return text + "}";
  }

 private:
  const detail::Store<Types>* store_;
};

// At most one identifier with elements appended to its lookup in an IteratorMapping.
template <TypesBundle Types, class Element>
struct Appended {
  const typename Types::Identifier* key = nullptr;
  std::span<const Element> elements;

  const std::span<const Element>* find(const typename Types::Identifier& identifier) const {
    return key != nullptr && *key == identifier ? &elements : nullptr;
  }
  std::size_t size() const { return key == nullptr ? 0 : 1; }
  template <class F>
  void for_each(F&& visitor) const {
    if (key != nullptr) visitor(*key, elements);
  }

  std::string repr() const {
    if (key == nullptr) return "{}";
    std::string text = std::string(Types::repr_identifier(*key)) + ": [";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i != 0) text += ", ";
      if constexpr (std::is_same_v<Element, typename Types::Requirement>)
        text += Types::repr_requirement(elements[i]);
      else if constexpr (std::is_same_v<Element, typename Types::Candidate>)
        text += Types::repr_candidate(elements[i]);
      else
        text += elements[i].repr();
    }
    return "{" + text + "]}";
  }
};

// The accessors that IteratorMapping applies to criteria.
template <TypesBundle Types>
struct RequirementsOf {
  using element_type = typename Types::Requirement;
  static constexpr std::string_view name = "iter_requirement";
  template <class F>
  static bool visit(const Criterion<Types>& criterion, F& visitor) {
    return detail::visit_all(criterion.iter_requirement(), visitor);
  }
};

template <TypesBundle Types>
struct IncompatibilitiesOf {
  using element_type = typename Types::Candidate;
  static constexpr std::string_view name = "incompatibilities";
  template <class F>
  static bool visit(const Criterion<Types>& criterion, F& visitor) {
    return detail::visit_all(criterion.incompatibilities, visitor);
  }
};

// Walks the criterion's candidate view, drawing no more than the visitor takes.
template <TypesBundle Types>
struct CandidatesOf {
  using element_type = typename Types::Candidate;
  static constexpr std::string_view name = "candidates";
  template <class F>
  static bool visit(const Criterion<Types>& criterion, F& visitor) {
    bool finished = true;
    criterion.candidates->for_each([&](const element_type& candidate) {
      finished = detail::keep_going(visitor, candidate);
      return finished;
    });
    return finished;
  }
};

template <TypesBundle Types>
struct InformationOf {
  using element_type = RequirementInformation<Types>;
  static constexpr std::string_view name = "information";
  template <class F>
  static bool visit(const Criterion<Types>& criterion, F& visitor) {
    return detail::visit_all(criterion.information, visitor);
  }
};

// The views a provider receives.
template <TypesBundle Types>
using RequirementsMapping = IteratorMapping<CriteriaView<Types>, RequirementsOf<Types>,
                                            Appended<Types, typename Types::Requirement>>;
template <TypesBundle Types>
using IncompatibilitiesMapping = IteratorMapping<CriteriaView<Types>, IncompatibilitiesOf<Types>,
                                                 Appended<Types, typename Types::Candidate>>;
template <TypesBundle Types>
using CandidatesMapping = IteratorMapping<CriteriaView<Types>, CandidatesOf<Types>,
                                          Appended<Types, typename Types::Candidate>>;
template <TypesBundle Types>
using InformationMapping = IteratorMapping<CriteriaView<Types>, InformationOf<Types>,
                                           Appended<Types, RequirementInformation<Types>>>;

// The current state as reporters see it; valid only during the hook call.
template <TypesBundle Types>
class State {
 public:
  explicit State(const detail::Store<Types>& store) : store_(&store) {}

  PinMapping<Types> mapping() const { return PinMapping<Types>(*store_); }
  CriteriaView<Types> criteria() const { return CriteriaView<Types>(*store_, false); }
  const std::vector<RequirementInformation<Types>>& backtrack_causes() const {
    return store_->backtrack_causes;
  }

  std::string repr() const {
    return "State(mapping=" + mapping().repr() + ", criteria=" + criteria().repr() +
           ", backtrack_causes=" + repr_list<Types>(store_->backtrack_causes) + ")";
  }

 private:
  const detail::Store<Types>* store_;
};

// The pins reachable from the root requirements, the dependency graph (the root vertex is
// the absent identifier) and every criterion of the final state.
template <TypesBundle Types>
struct Result {
  using Identifier = typename Types::Identifier;

  OrderedMap<Identifier, typename Types::Candidate> mapping;
  DirectedGraph<std::optional<Identifier>> graph;
  OrderedMap<Identifier, CriterionPtr<Types>> criteria;
};

}  // namespace tessary
