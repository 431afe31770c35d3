// Versions of distributions: the standard (PEP 440) form with its total order,
// and the legacy form that every other text parses to.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "standards/errors.h"

namespace skarn::standards {

// A standard version, parsed once. Comparing never allocates: the release
// numbers of the common case live inline and the local label is kept as one
// normalised text that is compared segment by segment.
class Version {
 public:
  struct Pre {
    std::string_view label;  // "a", "b" or "rc"
    std::uint64_t number = 0;
  };

  // Throws InvalidVersion ("Invalid version: '<text>'").
  explicit Version(std::string_view text);
  Version(const Version& other);
  Version& operator=(const Version& other);
  Version(Version&&) noexcept = default;
  Version& operator=(Version&&) noexcept = default;
  ~Version() = default;
  // The version of `text`, or nothing when it is not a standard version.
  [[nodiscard]] static std::optional<Version> try_parse(std::string_view text) noexcept;

  std::uint64_t epoch() const { return key_[0]; }
  std::span<const std::uint64_t> release() const;
  std::optional<Pre> pre() const;
  std::optional<std::uint64_t> post() const;
  std::optional<std::uint64_t> dev() const;
  // The normalised local label ("ubuntu.1"), absent when there is none.
  std::optional<std::string> local() const;

  std::uint64_t major() const { return release_at(0); }
  std::uint64_t minor() const { return release_at(1); }
  std::uint64_t micro() const { return release_at(2); }

  bool is_prerelease() const { return pre_phase() != PHASE_NONE || is_devrelease(); }
  bool is_postrelease() const { return key_[7] != 0; }
  bool is_devrelease() const { return key_[9] == 0; }

  // The normalised text form, without the local label.
  std::string public_version() const;
  // Epoch and release only ("1!2.0").
  std::string base_version() const;
  // The normalised text form.
  std::string str() const;

  // Three-way comparison in the standard order.
  int compare(const Version& other) const {
    if (int c = compare_public(other)) return c;
    if (!local_ && !other.local_) return 0;
    return compare_locals(other);
  }
  // The same comparison with both local labels left out.
  int compare_public(const Version& other) const {
    if (prefix_ != other.prefix_) return prefix_ < other.prefix_ ? -1 : 1;
    // Unused release slots hold zeros, which is exactly the padding the order wants.
    if (release_size_ <= INLINE_RELEASE && other.release_size_ <= INLINE_RELEASE) {
      for (std::size_t i = 0; i < KEY_SIZE; ++i)
        if (key_[i] != other.key_[i]) return key_[i] < other.key_[i] ? -1 : 1;
      return 0;
    }
    return compare_long(other);
  }
  // True when epoch and release are equal (trailing zeros ignored).
  bool same_base(const Version& other) const;
  std::size_t hash() const;

  friend bool operator==(const Version& a, const Version& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
    return a.compare(b) <=> 0;
  }

  std::uint64_t release_at(std::size_t i) const {
    if (i >= release_size_) return 0;
    return i < INLINE_RELEASE ? key_[1 + i] : release_heap_[i];
  }
  std::size_t release_size() const { return release_size_; }

 private:
  Version() = default;
  friend struct VersionParser;
  void push_release(std::uint64_t n);
  int compare_long(const Version& other) const;
  int compare_locals(const Version& other) const;
  std::uint64_t pre_phase() const { return key_[5]; }

  // The whole order of the common case in one array, compared element by
  // element: epoch, four release parts, then the suffixes coded so that plain
  // integer order is their order:
  //   [5] pre-release phase (0 a dev release of nothing else, 1 a, 2 b, 3 rc,
  //       4 none); [6] its number;
  //   [7] 1 with a post-release, 0 without; [8] its number;
  //   [9] 0 with a dev release, 1 without; [10] its number.
  // Each number has a word of its own, so that all of them up to 2^64-1
  // are valid, as release numbers are.
  static constexpr std::size_t INLINE_RELEASE = 4;
  static constexpr std::size_t KEY_SIZE = 11;
  static constexpr std::uint64_t PHASE_NONE = 4;
  std::array<std::uint64_t, KEY_SIZE> key_{};
  // Epoch and the first three release parts in one word (8, 20, 18 and 18
  // bits), so that most comparisons are one integer comparison. A part too
  // large for its bits takes the largest value and zeros the parts after it:
  // the words then still order correctly when they differ, and equal words
  // fall back to the full key.
  std::uint64_t prefix_ = 0;
  // Kept cheap to move: sorting moves versions around a lot.
  std::unique_ptr<std::uint64_t[]> release_heap_;  // all parts, when there are more than four
  std::uint32_t release_size_ = 0;
  std::uint32_t release_capacity_ = 0;
  std::unique_ptr<std::string> local_;  // normalised; null when absent
};

// A version text that is not a standard version. It sorts before every
// standard version and compares by the old tool chain's key (numbers padded,
// words marked, "final" appended).
class LegacyVersion {
 public:
  explicit LegacyVersion(std::string_view text);

  const std::string& str() const { return text_; }
  const std::string& public_version() const { return text_; }
  const std::string& base_version() const { return text_; }
  static constexpr int epoch() { return -1; }
  static constexpr bool is_prerelease() { return false; }
  static constexpr bool is_postrelease() { return false; }
  static constexpr bool is_devrelease() { return false; }

  int compare(const LegacyVersion& other) const;
  std::size_t hash() const;
  friend bool operator==(const LegacyVersion& a, const LegacyVersion& b) {
    return a.key_ == b.key_;
  }
  friend std::strong_ordering operator<=>(const LegacyVersion& a, const LegacyVersion& b) {
    return a.compare(b) <=> 0;
  }
  const std::vector<std::string>& key() const { return key_; }

 private:
  std::string text_;
  std::vector<std::string> key_;
};

// What a lenient parse gives: a standard version, or a legacy one.
class AnyVersion {
 public:
  AnyVersion(Version v) : value_(std::move(v)) {}        // NOLINT: implicit on purpose
  AnyVersion(LegacyVersion v) : value_(std::move(v)) {}  // NOLINT

  bool is_legacy() const { return std::holds_alternative<LegacyVersion>(value_); }
  // The standard version, or null for a legacy one.
  const Version* standard() const { return std::get_if<Version>(&value_); }
  const LegacyVersion* legacy() const { return std::get_if<LegacyVersion>(&value_); }

  std::string str() const;
  std::string public_version() const;
  std::string base_version() const;
  bool is_prerelease() const;
  bool is_postrelease() const;
  bool is_devrelease() const;

  int compare(const AnyVersion& other) const;
  std::size_t hash() const;
  friend bool operator==(const AnyVersion& a, const AnyVersion& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const AnyVersion& a, const AnyVersion& b) {
    return a.compare(b) <=> 0;
  }

 private:
  std::variant<Version, LegacyVersion> value_;
};

// A standard version when the text is one, otherwise a legacy version.
AnyVersion parse(std::string_view text);

}  // namespace skarn::standards

template <>
struct std::hash<skarn::standards::Version> {
  std::size_t operator()(const skarn::standards::Version& v) const { return v.hash(); }
};
template <>
struct std::hash<skarn::standards::AnyVersion> {
  std::size_t operator()(const skarn::standards::AnyVersion& v) const { return v.hash(); }
};
