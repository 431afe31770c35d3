/*
 * Checks the containers the resolver is built on, using plain integers and strings in place of
 * candidates and requirements. The mapping view lays appended entries over a base map, the ordered
 * map keeps insertion order, and the graph keeps its edges consistent when vertices go. The
 * iterable view tests count factories, draws and built elements through captured counters, because
 * when an element is produced matters as much as its value.
 */
#include "tessary/structs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessary {
namespace {

// Values are lists of numbers; the accessor yields them.
struct Numbers {
  using element_type = int;
  static constexpr std::string_view name = "numbers";
  // The result says whether the walk reached the end: false means the visitor asked to stop, true
  // that all the numbers were delivered.
  template <class F>
  static bool visit(const std::vector<int>& value, F& visitor) {
    for (int n : value)
      if (!detail::keep_going(visitor, n)) return false;
    return true;
  }
};

using Map = OrderedMap<std::string, std::vector<int>>;
using View = IteratorMapping<Map, Numbers, Map>;

Map map_of(std::initializer_list<std::pair<std::string, std::vector<int>>> entries) {
  Map map;
  for (const auto& [key, value] : entries) map.insert_or_assign(key, value);
  return map;
}

std::vector<std::string> keys_of(const View& view) {
  std::vector<std::string> keys;
  view.for_each_key([&](const std::string& key) { keys.push_back(key); });
  return keys;
}

TEST(IteratorMapping, LooksUpTheAccessorsElementsThenTheAppendedOnes) {
  // The key b is on both sides, so its elements join in the order base, then appended: 3, 4, 5. It
  // still counts as one key, which makes the size 3 and not 4.
  const View view(map_of({{"a", {1, 2}}, {"b", {3}}}), map_of({{"b", {4, 5}}, {"c", {6}}}));
  EXPECT_EQ(view["a"], (std::vector<int>{1, 2}));
  EXPECT_EQ(view["b"], (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(view["c"], (std::vector<int>{6}));
  EXPECT_THROW(view["d"], std::out_of_range);
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(view.size(), 3u);
  EXPECT_TRUE(view.contains("c"));
  EXPECT_FALSE(view.contains("d"));
  EXPECT_TRUE(static_cast<bool>(view));

  std::vector<int> first_two;
  // Returning false ends the walk. The 3 comes from the base side and the 4 from the appended
  // side, so the stop works across the seam and 5 is never delivered.
  view.visit("b", [&](int n) {
    first_two.push_back(n);
    return first_two.size() < 2;
  });
  EXPECT_EQ(first_two, (std::vector<int>{3, 4}));
}

// Truth depends on the keys, not on their elements: a key with an empty list is enough on either
// side. Looking up such a key gives an empty vector, whereas an absent key throws.
TEST(IteratorMapping, TruthComesFromEitherSide) {
  EXPECT_FALSE(static_cast<bool>(View(Map{}, Map{})));
  EXPECT_TRUE(static_cast<bool>(View(Map{}, map_of({{"a", {}}}))));
  EXPECT_TRUE(static_cast<bool>(View(map_of({{"a", {}}}), Map{})));
  EXPECT_EQ(View(Map{}, map_of({{"a", {}}}))["a"], std::vector<int>{});
}

TEST(OrderedMap, ReplacingKeepsThePosition) {
  Map map = map_of({{"a", {1}}, {"b", {2}}});
  map.insert_or_assign("a", {3});
  map.insert_or_assign("c", {4});
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(map.at("a"), std::vector<int>{3});
  EXPECT_THROW(map.at("z"), std::out_of_range);
}

using Graph = DirectedGraph<std::optional<std::string>>;

// Collecting into a set makes the comparison independent of the order in which edges are iterated.
// The root, nullopt, is written as "-", so no vertex in these tests may have that name.
std::set<std::pair<std::string, std::string>> edges_of(const Graph& graph) {
  std::set<std::pair<std::string, std::string>> edges;
  for (const auto& [from, to] : graph.iter_edges())
    edges.emplace(from.value_or("-"), to.value_or("-"));
  return edges;
}

TEST(DirectedGraph, AddsConnectsAndRemoves) {
  Graph graph;
  graph.add(std::nullopt);
  graph.add("a");
  graph.add("b");
  EXPECT_THROW(graph.add("a"), std::invalid_argument);
  try {
    graph.connect("a", "z");
    FAIL() << "connected to a missing vertex";
  } catch (const MissingVertex<std::optional<std::string>>& e) {
    EXPECT_EQ(e.vertex, "z");
  }
  graph.connect(std::nullopt, "a");
  graph.connect("a", "b");
  // Connecting twice is allowed and leaves one edge. The set from edges_of would hide a duplicate,
  // so the child count of 1 for a is what shows it.
  graph.connect("a", "b");
  graph.connect("b", "a");
  graph.connect("b", "b");
  EXPECT_TRUE(graph.connected("a", "b"));
  EXPECT_FALSE(graph.connected("b", std::nullopt));
  EXPECT_EQ(edges_of(graph), (std::set<std::pair<std::string, std::string>>{
                                 {"-", "a"}, {"a", "b"}, {"b", "a"}, {"b", "b"}}));
  EXPECT_EQ(graph.iter_children("a").size(), 1u);
  EXPECT_EQ(graph.iter_parents("a").size(), 2u);

  // Taken before the removal, so that the checks at the end can tell a real copy from one that
  // shares edges with the graph.
  const Graph before = graph.copy();
  graph.remove("b");
  EXPECT_EQ(graph.size(), 2u);
  EXPECT_FALSE(graph.contains("b"));
  // Removing b takes its incoming edge, its outgoing edge and its loop with it, so one of the four
  // edges is left.
  EXPECT_EQ(edges_of(graph), (std::set<std::pair<std::string, std::string>>{{"-", "a"}}));
  EXPECT_TRUE(graph.iter_parents("a").count(std::nullopt));
  EXPECT_EQ(graph.iter_parents("a").size(), 1u);
  EXPECT_THROW(graph.remove("b"), std::out_of_range);
  EXPECT_THROW(graph.iter_children("b"), std::out_of_range);
  // The copy has edge sets of its own.
  EXPECT_EQ(before.size(), 3u);
  EXPECT_TRUE(before.connected("b", "a"));
}

std::string repr_int(int n) {
  return std::to_string(n);
}

TEST(IterableViews, FactoryViewIsWalkedAgainAndTestedWithOneDraw) {
  int factories = 0, draws = 0;
  auto view = build_iter_view(Matches<int>::factory([&]() -> Generator<int> {
    ++factories;
    // Each generator has its own next and starts again at 1, while the counters are shared by
    // reference. A draw is counted after the end check, so the final call that returns false does
    // not count.
    return [&draws, next = 1](int& out) mutable {
      if (next > 3) return false;
      ++draws;
      out = next++;
      return true;
    };
  }));
  EXPECT_EQ(view->class_name(), "FactoryIterableView");
  EXPECT_TRUE(static_cast<bool>(*view));
  EXPECT_EQ(factories, 1);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(view->repr(repr_int), "FactoryIterableView([1, 2, 3])");
  EXPECT_EQ(view->repr(repr_int), "FactoryIterableView([1, 2, 3])");
  // One factory call for the truth test and one for each of the two repr calls: the view stores no
  // elements and starts over on every walk.
  EXPECT_EQ(factories, 3);

  auto empty = build_iter_view(
      Matches<int>::factory([] { return Generator<int>([](int&) { return false; }); }));
  EXPECT_FALSE(static_cast<bool>(*empty));
}

TEST(IterableViews, SequenceViewIsOverThatVerySequence) {
  auto numbers = std::make_shared<const std::vector<int>>(std::vector<int>{4, 5});
  auto view = build_iter_view(Matches<int>::sequence(numbers));
  EXPECT_EQ(view->class_name(), "SequenceIterableView");
  // Compares the pointers, so an equal copy of the vector would fail.
  EXPECT_EQ(dynamic_cast<const SequenceIterableView<int>&>(*view).list(), numbers);
  EXPECT_EQ(view->repr(repr_int), "SequenceIterableView([4, 5])");
  EXPECT_FALSE(static_cast<bool>(*build_iter_view<int>(std::vector<int>{})));
}

// A lazy sequence of the provider's own answers the truth test itself and is walked anew
// each time, building elements only as far as the walk goes.
class Lazy : public Sequence<int> {
 public:
  // The counters are mutable because iterate and non_empty are const.
  mutable int built = 0;
  mutable int truth_tests = 0;
  Generator<int> iterate() const override {
    // The generator captures this, so the Lazy object has to outlive it. The position lives in the
    // generator, which lets several walks run independently.
    return [this, next = 0](int& out) mutable {
      if (next == 5) return false;
      ++built;
      out = next++;
      return true;
    };
  }
  bool non_empty() const override {
    ++truth_tests;
    return true;
  }
};

TEST(IterableViews, SequenceViewOverTheProvidersOwnSequence) {
  auto lazy = std::make_shared<const Lazy>();
  auto view = build_iter_view(Matches<int>::sequence(lazy));
  EXPECT_EQ(dynamic_cast<const SequenceIterableView<int>&>(*view).sequence(), lazy);
  EXPECT_TRUE(static_cast<bool>(*view));
  EXPECT_EQ(lazy->truth_tests, 1);
  // The view asks the sequence's non_empty instead of drawing an element, so nothing has been
  // built yet.
  EXPECT_EQ(lazy->built, 0);
  int first = -1;
  view->for_each([&](int n) {
    first = n;
    return false;
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(lazy->built, 1);
  EXPECT_EQ(view->repr(repr_int), "SequenceIterableView([0, 1, 2, 3, 4])");
}

// The draws are complete before the view is used at all. The generator can't be restarted, so the
// second repr succeeds only because the elements were stored.
TEST(IterableViews, OnePassIterableIsDrainedAtOnce) {
  int draws = 0;
  auto view = build_iter_view(Matches<int>::iterable([&, next = 0](int& out) mutable {
    if (next == 3) return false;
    ++draws;
    out = next++;
    return true;
  }));
  EXPECT_EQ(draws, 3);
  EXPECT_EQ(view->class_name(), "SequenceIterableView");
  EXPECT_EQ(view->repr(repr_int), "SequenceIterableView([0, 1, 2])");
  EXPECT_EQ(view->repr(repr_int), "SequenceIterableView([0, 1, 2])");
}

TEST(IterableViews, RefusesAbsentAnswers) {
  EXPECT_THROW(Matches<int>::factory(nullptr), std::invalid_argument);
  // Absent answers are refused when the Matches is made, before any view exists. The null pointers
  // are typed because sequence takes either a vector or a Sequence, and a bare nullptr would not
  // select one.
  EXPECT_THROW(Matches<int>::sequence(std::shared_ptr<const std::vector<int>>()),
               std::invalid_argument);
  EXPECT_THROW(Matches<int>::sequence(std::shared_ptr<const Sequence<int>>()),
               std::invalid_argument);
  EXPECT_THROW(Matches<int>::iterable(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace tessary
