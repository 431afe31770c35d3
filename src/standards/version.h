// Versions of distributions: the standard (PEP 440) form with its total order,
// and the legacy form that every other text parses to.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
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
  // The version of `text`, or nothing when it is not a standard version.
  [[nodiscard]] static std::optional<Version> try_parse(std::string_view text) noexcept;

  std::uint64_t epoch() const { return epoch_; }
  std::span<const std::uint64_t> release() const;
  std::optional<Pre> pre() const;
  std::optional<std::uint64_t> post() const;
  std::optional<std::uint64_t> dev() const;
  // The normalised local label ("ubuntu.1"), absent when there is none.
  std::optional<std::string> local() const;

  std::uint64_t major() const { return release_at(0); }
  std::uint64_t minor() const { return release_at(1); }
  std::uint64_t micro() const { return release_at(2); }

  bool is_prerelease() const { return pre_kind_ != 0 || has_dev_; }
  bool is_postrelease() const { return has_post_; }
  bool is_devrelease() const { return has_dev_; }

  // The normalised text form, without the local label.
  std::string public_version() const;
  // Epoch and release only ("1!2.0").
  std::string base_version() const;
  // The normalised text form.
  std::string str() const;

  // Three-way comparison in the standard order.
  int compare(const Version& other) const;
  // The same comparison with both local labels left out.
  int compare_public(const Version& other) const;
  // True when epoch and release are equal (trailing zeros ignored).
  bool same_base(const Version& other) const;
  std::size_t hash() const;

  friend bool operator==(const Version& a, const Version& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
    return a.compare(b) <=> 0;
  }

  std::uint64_t release_at(std::size_t i) const {
    return i < release_size_ ? release().data()[i] : 0;
  }
  std::size_t release_size() const { return release_size_; }

 private:
  Version() = default;
  friend struct VersionParser;
  void push_release(std::uint64_t n);
  int compare_suffix(const Version& other) const;

  static constexpr std::size_t INLINE_RELEASE = 4;
  std::uint64_t epoch_ = 0;
  std::array<std::uint64_t, INLINE_RELEASE> release_inline_{};
  std::vector<std::uint64_t> release_heap_;  // used when the release has more parts
  std::uint32_t release_size_ = 0;
  std::uint8_t pre_kind_ = 0;  // 0 none, 1 a, 2 b, 3 rc
  bool has_post_ = false;
  bool has_dev_ = false;
  std::uint64_t pre_number_ = 0;
  std::uint64_t post_number_ = 0;
  std::uint64_t dev_number_ = 0;
  std::string local_;  // normalised, empty when absent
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
