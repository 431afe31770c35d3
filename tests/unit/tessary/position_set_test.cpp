/*
 * Drives a set of positions with random inserts and erases next to a std::set and requires the
 * same membership and the same next member after each step. A second test covers the empty set,
 * queries past the last member and growth.
 */
#include "tessary/position_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tessary::detail {
namespace {

// Checked against std::set over ranges that need one, two and three levels of words.
TEST(PositionSet, AgreesWithAnOrderedSet) {
  for (std::size_t range : {40u, 3000u, 300000u}) {
    // Seeded by the range, so a failing step number can be reproduced.
    std::mt19937 random(static_cast<unsigned>(range));
    std::uniform_int_distribution<std::size_t> position(0, range - 1);
    PositionSet set;
    std::set<std::size_t> expected;
    for (int step = 0; step < 20000; ++step) {
      const std::size_t p = position(random);
      // Erases about one time in three, so the set fills up while absent positions get erased too.
      if (random() % 3 == 0) {
        set.erase(p);
        expected.erase(p);
      } else {
        set.insert(p);
        expected.insert(p);
      }
      const std::size_t probe = position(random);
      auto it = expected.lower_bound(probe);
      ASSERT_EQ(set.next(probe), it == expected.end() ? PositionSet::NONE : *it)
          << range << " " << step;
      ASSERT_EQ(set.contains(p), expected.count(p) == 1);
    }
    std::size_t count = 0;
    // Walking by next(p + 1) must visit each member once and end at NONE.
    for (std::size_t p = set.next(0); p != PositionSet::NONE; p = set.next(p + 1)) ++count;
    EXPECT_EQ(count, expected.size());
  }
}

TEST(PositionSet, EmptyAndOutOfRange) {
  PositionSet set;
  EXPECT_EQ(set.next(0), PositionSet::NONE);
  // Erasing from a set that has never held anything must do nothing.
  set.erase(5);
  set.insert(70);
  EXPECT_EQ(set.next(0), 70u);
  EXPECT_EQ(set.next(71), PositionSet::NONE);
  EXPECT_EQ(set.next(100000), PositionSet::NONE);
  set.insert(5000);  // grows after members exist
  EXPECT_EQ(set.next(71), 5000u);
  EXPECT_EQ(set.next(0), 70u);
}

}  // namespace
}  // namespace tessary::detail
