// The engine's generic structures: an insertion-ordered map, the dependency graph, the
// read-only mapping views handed to providers, and the candidate views that let a
// provider's answer be walked more than once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessary {

namespace detail {

// Visitors may stop a walk by returning false; a visitor that returns nothing walks on.
template <class F, class E>
bool keep_going(F& visitor, const E& element) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, const E&>>) {
    visitor(element);
    return true;
  } else {
    return static_cast<bool>(visitor(element));
  }
}

// Visits every element of a range; false when the visitor stopped early.
template <class Range, class F>
bool visit_all(const Range& range, F& visitor) {
  for (const auto& element : range)
    if (!keep_going(visitor, element)) return false;
  return true;
}

}  // namespace detail

// A map that remembers insertion order; replacing a value keeps the key's position.
template <class Key, class Value, class Hash = std::hash<Key>>
class OrderedMap {
 public:
  using key_type = Key;
  using mapped_type = Value;

  const Value* find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const Value& at(const Key& key) const {
    const Value* value = find(key);
    if (value == nullptr) throw std::out_of_range("OrderedMap: missing key");
    return *value;
  }
  bool contains(const Key& key) const { return index_.count(key) != 0; }
  void insert_or_assign(Key key, Value value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  template <class F>
  void for_each(F&& visitor) const {
    for (const auto& [key, value] : entries_) visitor(key, value);
  }

 private:
  std::vector<std::pair<Key, Value>> entries_;
  std::unordered_map<Key, std::size_t, Hash> index_;
};

// Raised when an operation names a vertex the graph lacks; carries that vertex.
template <class Key>
class MissingVertex : public std::out_of_range {
 public:
  explicit MissingVertex(Key missing)
      : std::out_of_range("missing vertex"), vertex(std::move(missing)) {}
  Key vertex;
};

// Vertices with their forward (children) and backward (parents) edge sets.
template <class Key, class Hash = std::hash<Key>>
class DirectedGraph {
 public:
  using VertexSet = std::unordered_set<Key, Hash>;

  auto begin() const { return vertices_.begin(); }
  auto end() const { return vertices_.end(); }
  std::size_t size() const { return vertices_.size(); }
  bool contains(const Key& key) const { return vertices_.count(key) != 0; }

  DirectedGraph copy() const { return *this; }

  void add(const Key& key) {
    if (!vertices_.insert(key).second) throw std::invalid_argument("vertex exists");
    forwards_[key];
    backwards_[key];
  }

  void remove(const Key& key) {
    if (vertices_.erase(key) == 0) throw MissingVertex<Key>(key);
    for (const Key& child : forwards_.at(key))
      if (!(child == key)) backwards_.at(child).erase(key);
    for (const Key& parent : backwards_.at(key))
      if (!(parent == key)) forwards_.at(parent).erase(key);
    forwards_.erase(key);
    backwards_.erase(key);
  }

  bool connected(const Key& from, const Key& to) const {
    auto it = forwards_.find(from);
    return it != forwards_.end() && it->second.count(to) != 0;
  }

  void connect(const Key& from, const Key& to) {
    if (!contains(to)) throw MissingVertex<Key>(to);
    if (!contains(from)) throw MissingVertex<Key>(from);
    forwards_[from].insert(to);
    backwards_[to].insert(from);
  }

  std::vector<std::pair<Key, Key>> iter_edges() const {
    std::vector<std::pair<Key, Key>> edges;
    for (const auto& [from, children] : forwards_)
      for (const Key& to : children) edges.emplace_back(from, to);
    return edges;
  }
  const VertexSet& iter_children(const Key& key) const { return edges_of(forwards_, key); }
  const VertexSet& iter_parents(const Key& key) const { return edges_of(backwards_, key); }

 private:
  using Edges = std::unordered_map<Key, VertexSet, Hash>;
  static const VertexSet& edges_of(const Edges& edges, const Key& key) {
    auto it = edges.find(key);
    if (it == edges.end()) throw MissingVertex<Key>(key);
    return it->second;
  }

  VertexSet vertices_;
  Edges forwards_;
  Edges backwards_;
};

// A read-only mapping over `Mapping` whose lookup yields the elements that `Accessor` draws
// from a value, followed by the elements `Appended` holds for the same key. `Mapping` and
// `Appended` offer find(key) (a pointer, null when absent), size(), for_each(key, value);
// `Accessor` offers element_type, name and visit(value, visitor).
template <class Mapping, class Accessor, class Appended>
class IteratorMapping {
 public:
  using key_type = typename Mapping::key_type;
  using element_type = typename Accessor::element_type;

  explicit IteratorMapping(Mapping mapping, Appended appended = {})
      : mapping_(std::move(mapping)), appended_(std::move(appended)) {}

  // Calls the visitor with each element of the key (it may return false to stop); a key
  // that neither the mapping nor the appended values hold is a missing-key error.
  template <class F>
  void visit(const key_type& key, F&& visitor) const {
    const auto* value = mapping_.find(key);
    const auto* extra = appended_.find(key);
    if (value == nullptr && extra == nullptr)
      throw std::out_of_range("IteratorMapping: missing key");
    if (value != nullptr && !Accessor::visit(*value, visitor)) return;
    if (extra != nullptr) detail::visit_all(*extra, visitor);
  }

  std::vector<element_type> operator[](const key_type& key) const {
    std::vector<element_type> elements;
    visit(key, [&](const element_type& element) { elements.push_back(element); });
    return elements;
  }

  bool contains(const key_type& key) const {
    return mapping_.find(key) != nullptr || appended_.find(key) != nullptr;
  }

  // The mapping's keys in order, then the appended keys that the mapping lacks.
  template <class F>
  void for_each_key(F&& visitor) const {
    mapping_.for_each([&](const key_type& key, const auto&) { visitor(key); });
    appended_.for_each([&](const key_type& key, const auto&) {
      if (mapping_.find(key) == nullptr) visitor(key);
    });
  }

  std::size_t size() const {
    std::size_t count = mapping_.size();
    appended_.for_each([&](const key_type& key, const auto&) {
      if (mapping_.find(key) == nullptr) ++count;
    });
    return count;
  }

  explicit operator bool() const { return mapping_.size() != 0 || appended_.size() != 0; }

  std::string repr() const {
    return "IteratorMapping(" + mapping_.repr() + ", " + std::string(Accessor::name) + ", " +
           appended_.repr() + ")";
  }

 private:
  Mapping mapping_;
  Appended appended_;
};

// A fresh iterator: each call stores the next element and returns true, or returns false
// at the end.
template <class T>
using Generator = std::function<bool(T&)>;

// A callable that makes a fresh iterator each time it is called.
template <class T>
using IteratorFactory = std::function<Generator<T>()>;

// One walk over a candidate view.
template <class T>
class Walk {
 public:
  explicit Walk(std::shared_ptr<const std::vector<T>> sequence) : sequence_(std::move(sequence)) {}
  explicit Walk(Generator<T> generator) : generator_(std::move(generator)) {}

  bool next(T& element) {
    if (sequence_ == nullptr) return generator_(element);
    if (index_ == sequence_->size()) return false;
    element = (*sequence_)[index_++];
    return true;
  }

 private:
  std::shared_ptr<const std::vector<T>> sequence_;
  std::size_t index_ = 0;
  Generator<T> generator_;
};

// What a provider's find_matches returned, held so that it can be walked more than once.
template <class T>
class IterableView {
 public:
  virtual ~IterableView() = default;
  virtual Walk<T> walk() const = 0;
  virtual std::string_view class_name() const = 0;

  explicit operator bool() const { return non_empty(); }

  template <class F>
  void for_each(F&& visitor) const {
    Walk<T> walk = this->walk();
    T element{};
    while (walk.next(element))
      if (!detail::keep_going(visitor, element)) return;
  }

  // The class name and the list of every element, e.g. "SequenceIterableView([a, b])".
  template <class Repr>
  std::string repr(Repr&& repr_element) const {
    std::string text = std::string(class_name()) + "([";
    bool first = true;
    for_each([&](const T& element) {
      if (!first) text += ", ";
      first = false;
      text += repr_element(element);
    });
    return text + "])";
  }

 protected:
  virtual bool non_empty() const = 0;
};

// Calls the factory again for every walk, so nothing is drawn before it is needed.
template <class T>
class FactoryIterableView final : public IterableView<T> {
 public:
  explicit FactoryIterableView(IteratorFactory<T> factory) : factory_(std::move(factory)) {}
  Walk<T> walk() const override { return Walk<T>(factory_()); }
  std::string_view class_name() const override { return "FactoryIterableView"; }

 private:
  // Draws only the first element of a fresh iterator.
  bool non_empty() const override {
    Generator<T> fresh = factory_();
    T element{};
    return fresh(element);
  }

  IteratorFactory<T> factory_;
};

// A re-iterable collection of the provider's own, with its own truth test: lazy sequences
// that build their elements only when walked, and may answer the truth test without
// building any.
template <class T>
class Sequence {
 public:
  virtual ~Sequence() = default;
  virtual Generator<T> iterate() const = 0;
  virtual bool non_empty() const = 0;
};

// Walks and truth come from the sequence: a list, or a sequence of the provider's own.
template <class T>
class SequenceIterableView final : public IterableView<T> {
 public:
  explicit SequenceIterableView(std::shared_ptr<const std::vector<T>> list)
      : list_(std::move(list)) {}
  explicit SequenceIterableView(std::shared_ptr<const Sequence<T>> sequence)
      : sequence_(std::move(sequence)) {}
  Walk<T> walk() const override {
    return list_ != nullptr ? Walk<T>(list_) : Walk<T>(sequence_->iterate());
  }
  std::string_view class_name() const override { return "SequenceIterableView"; }
  // The list or the provider's sequence, whichever the view was made over.
  const std::shared_ptr<const std::vector<T>>& list() const { return list_; }
  const std::shared_ptr<const Sequence<T>>& sequence() const { return sequence_; }

 private:
  bool non_empty() const override {
    return list_ != nullptr ? !list_->empty() : sequence_->non_empty();
  }

  std::shared_ptr<const std::vector<T>> list_;
  std::shared_ptr<const Sequence<T>> sequence_;
};

template <class T>
using CandidateView = std::shared_ptr<const IterableView<T>>;

// The answer of find_matches: a factory of fresh iterators, a sequence (a list or the
// provider's own), or a one-pass iterable.
template <class T>
class Matches {
 public:
  static Matches factory(IteratorFactory<T> factory) {
    if (!factory) throw std::invalid_argument("Matches: empty iterator factory");
    Matches matches;
    matches.factory_ = std::move(factory);
    return matches;
  }
  static Matches sequence(std::shared_ptr<const std::vector<T>> sequence) {
    if (sequence == nullptr) throw std::invalid_argument("Matches: absent sequence");
    Matches matches;
    matches.sequence_ = std::move(sequence);
    return matches;
  }
  static Matches sequence(std::shared_ptr<const Sequence<T>> sequence) {
    if (sequence == nullptr) throw std::invalid_argument("Matches: absent sequence");
    Matches matches;
    matches.custom_ = std::move(sequence);
    return matches;
  }
  static Matches iterable(Generator<T> iterator) {
    if (!iterator) throw std::invalid_argument("Matches: empty iterator");
    Matches matches;
    matches.iterator_ = std::move(iterator);
    return matches;
  }
  // NOLINTNEXTLINE(google-explicit-constructor): a list is the common answer.
  Matches(std::vector<T> elements)
      : sequence_(std::make_shared<const std::vector<T>>(std::move(elements))) {}

  template <class U>
  friend CandidateView<U> build_iter_view(Matches<U> matches);

 private:
  Matches() = default;

  IteratorFactory<T> factory_;
  std::shared_ptr<const std::vector<T>> sequence_;
  std::shared_ptr<const Sequence<T>> custom_;
  Generator<T> iterator_;
};

// A factory becomes a factory view; a sequence a view over that very sequence; a one-pass
// iterable is drained into a list at once.
template <class T>
CandidateView<T> build_iter_view(Matches<T> matches) {
  if (matches.factory_)
    return std::make_shared<FactoryIterableView<T>>(std::move(matches.factory_));
  if (matches.sequence_ != nullptr)
    return std::make_shared<SequenceIterableView<T>>(std::move(matches.sequence_));
  if (matches.custom_ != nullptr)
    return std::make_shared<SequenceIterableView<T>>(std::move(matches.custom_));
  auto drained = std::make_shared<std::vector<T>>();
  T element{};
  while (matches.iterator_(element)) drained->push_back(element);
  return std::make_shared<SequenceIterableView<T>>(std::move(drained));
}

}  // namespace tessary
