// A set of positions kept as a tree of 64-bit words, so that the next member after any
// position is found in a few word reads however wide the range is. The engine keeps the
// positions of unsatisfied criteria in one, so a round never scans every criterion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessary::detail {

class PositionSet {
 public:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  void insert(std::size_t position) {
    reserve(position);
    for (auto& level : levels_) {
      std::uint64_t& word = level[position >> 6];
      const bool was_empty = word == 0;
      word |= bit(position);
      if (!was_empty) return;
      position >>= 6;
    }
  }

  void erase(std::size_t position) {
    if (levels_.empty() || (position >> 6) >= levels_[0].size()) return;
    for (auto& level : levels_) {
      std::uint64_t& word = level[position >> 6];
      word &= ~bit(position);
      if (word != 0) return;
      position >>= 6;
    }
  }

  bool contains(std::size_t position) const {
    return !levels_.empty() && (position >> 6) < levels_[0].size() &&
           (levels_[0][position >> 6] & bit(position)) != 0;
  }

  // The smallest member not below the position, or NONE.
  std::size_t next(std::size_t position) const {
    std::size_t depth = 0;
    for (;; ++depth) {
      if (depth == levels_.size()) return NONE;
      const std::size_t word = position >> 6;
      if (word >= levels_[depth].size()) return NONE;
      const std::uint64_t bits = levels_[depth][word] & (~std::uint64_t{0} << (position & 63));
      if (bits != 0) {
        position = (word << 6) | static_cast<std::size_t>(__builtin_ctzll(bits));
        break;
      }
      position = word + 1;
    }
    while (depth > 0) {
      --depth;
      position =
          (position << 6) | static_cast<std::size_t>(__builtin_ctzll(levels_[depth][position]));
    }
    return position;
  }

 private:
  static std::uint64_t bit(std::size_t position) { return std::uint64_t{1} << (position & 63); }

  // Grows the tree to hold the position; a word above is set exactly when the word below
  // it has a member.
  void reserve(std::size_t position) {
    if (levels_.empty()) levels_.emplace_back(1, 0);
    if ((position >> 6) >= levels_[0].size()) levels_[0].resize((position >> 6) + 1, 0);
    for (std::size_t depth = 0; levels_[depth].size() > 1; ++depth) {
      const std::size_t words = (levels_[depth].size() + 63) / 64;
      if (depth + 1 == levels_.size()) {
        std::vector<std::uint64_t> above(words, 0);
        for (std::size_t i = 0; i < levels_[depth].size(); ++i)
          if (levels_[depth][i] != 0) above[i >> 6] |= bit(i);
        levels_.push_back(std::move(above));
      } else if (levels_[depth + 1].size() < words) {
        levels_[depth + 1].resize(words, 0);
      }
    }
  }

  std::vector<std::vector<std::uint64_t>> levels_;
};

}  // namespace tessary::detail
