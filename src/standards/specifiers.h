// Version specifiers: one clause ("~=", "==", "!=", "<=", ">=", "<", ">",
// "===", with ".*" wildcards) and comma-separated sets of clauses, each parsed
// once so that testing a version allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standards/errors.h"
#include "standards/version.h"

namespace skarn::standards {

enum class Operator : std::uint8_t {
  compatible,     // ~=
  equal,          // ==
  not_equal,      // !=
  less_equal,     // <=
  greater_equal,  // >=
  less,           // <
  greater,        // >
  arbitrary,      // ===
};

std::string_view operator_text(Operator op);

// One specifier clause. A standard clause follows the version rules; a legacy
// clause (any text after ==, !=, <=, >=, <, >, without blanks, ";", ")" or ",")
// compares every version by the legacy key.
class Specifier {
 public:
  // A standard clause; throws InvalidSpecifier ("Invalid specifier: '<text>'").
  explicit Specifier(std::string_view text, std::optional<bool> prereleases = std::nullopt);
  // A legacy clause; throws InvalidSpecifier.
  [[nodiscard]] static Specifier legacy(std::string_view text,
                                        std::optional<bool> prereleases = std::nullopt);
  // A standard clause when the text is one, else a legacy clause; throws when neither.
  [[nodiscard]] static Specifier parse_any(std::string_view text,
                                           std::optional<bool> prereleases = std::nullopt);
  [[nodiscard]] static std::optional<Specifier> try_parse(std::string_view text) noexcept;

  Operator op() const { return op_; }
  std::string_view operator_str() const { return operator_text(op_); }
  // The version part as written (blanks stripped).
  const std::string& version() const { return version_; }
  bool is_legacy() const { return legacy_; }
  bool is_wildcard() const { return wildcard_; }

  // Whether this clause admits pre-releases by default: an explicit override,
  // else true when an inclusive operator names a pre-release.
  bool prereleases() const { return prereleases_.value_or(names_prerelease_); }
  void set_prereleases(std::optional<bool> value) { prereleases_ = value; }

  bool contains(const Version& v, std::optional<bool> prereleases = std::nullopt) const;
  bool contains(const AnyVersion& v, std::optional<bool> prereleases = std::nullopt) const;
  bool contains(std::string_view v, std::optional<bool> prereleases = std::nullopt) const;

  // The positions of the versions that pass, with the fallback to
  // pre-releases when only pre-releases pass.
  std::vector<std::size_t> filter(std::span<const AnyVersion> versions,
                                  std::optional<bool> prereleases = std::nullopt) const;

  std::string str() const;
  std::size_t hash() const;
  friend bool operator==(const Specifier& a, const Specifier& b);

 private:
  Specifier() = default;
  bool parse_standard(std::string_view text);
  bool parse_legacy(std::string_view text);
  void prepare();
  bool standard_contains(const Version& v) const;
  bool wildcard_matches(const Version& v) const;

  Operator op_ = Operator::equal;
  std::string version_;
  std::optional<bool> prereleases_;
  bool legacy_ = false;
  bool wildcard_ = false;
  bool names_prerelease_ = false;
  // What equality and hashing compare (operator and normalised version),
  // computed once: sets of many clauses compare clauses all the time.
  std::string identity_;
  std::size_t hash_ = 0;
  // Parsed forms, filled once.
  std::optional<Version> spec_version_;          // the clause's version (not for ===, wildcards)
  std::optional<LegacyVersion> legacy_version_;  // legacy clauses
  std::string arbitrary_lower_;                  // ===
  // Prefix matching (== X.*, != X.*, and the prefix part of ~=): the split
  // text parts, and their numbers when all of them are plain numbers.
  bool prefix_numeric_ = true;
  std::vector<std::uint64_t> prefix_numbers_;
  std::vector<std::string> prefix_parts_;
};

// A set of clauses, all of which must hold. The text form lists the clauses
// sorted as texts and joined by ",".
class SpecifierSet {
 public:
  enum class Legacy { allow, refuse };

  SpecifierSet() = default;
  SpecifierSet(const SpecifierSet&) = default;
  SpecifierSet& operator=(const SpecifierSet&) = default;
  // A moved-from set is empty and usable, as a moved-from container is.
  SpecifierSet(SpecifierSet&& other) noexcept { *this = std::move(other); }
  SpecifierSet& operator=(SpecifierSet&& other) noexcept {
    if (this == &other) return *this;
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
    hash_ = std::exchange(other.hash_, 0);
    prereleases_ = std::exchange(other.prereleases_, std::nullopt);
    return *this;
  }
  ~SpecifierSet() = default;
  // Throws InvalidSpecifier naming the first clause that is neither standard
  // nor (when allowed) legacy.
  explicit SpecifierSet(std::string_view text, std::optional<bool> prereleases = std::nullopt,
                        Legacy legacy = Legacy::allow);

  std::span<const Specifier> specifiers() const {
    return storage_ ? std::span<const Specifier>(storage_->clauses.data(), size_)
                    : std::span<const Specifier>();
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Absent for an empty set without override; else the override, or whether
  // any clause admits pre-releases.
  std::optional<bool> prereleases() const;
  void set_prereleases(std::optional<bool> value) { prereleases_ = value; }

  bool contains(const Version& v, std::optional<bool> prereleases = std::nullopt) const;
  bool contains(const AnyVersion& v, std::optional<bool> prereleases = std::nullopt) const;
  bool contains(std::string_view v, std::optional<bool> prereleases = std::nullopt) const;

  // The positions of the versions that pass. Pre-releases pass when allowed
  // (argument or override), when a clause names one, or when no final release
  // passes at all. Legacy versions never pass an empty set or a standard clause.
  std::vector<std::size_t> filter(std::span<const AnyVersion> versions,
                                  std::optional<bool> prereleases = std::nullopt) const;
  // The same for versions kept elsewhere (in the records they belong to).
  std::vector<std::size_t> filter(std::span<const AnyVersion* const> versions,
                                  std::optional<bool> prereleases = std::nullopt) const;
  std::vector<std::string> filter(const std::vector<std::string>& versions,
                                  std::optional<bool> prereleases = std::nullopt) const;

  // Both sets' clauses; throws StandardsError when the overrides disagree.
  SpecifierSet operator&(const SpecifierSet& other) const;
  // The same in place, leaving this set unchanged when it throws. Merging
  // takes time linear in the clauses added, and sets merged from the same
  // clauses in the same order share their storage.
  SpecifierSet& operator&=(const SpecifierSet& other);

  std::string str() const;
  std::size_t hash() const;
  friend bool operator==(const SpecifierSet& a, const SpecifierSet& b);

 private:
  // Clauses, each at most once, shared by the sets copied or merged from one
  // another: a set sees the first size_ of them. Only a set that sees all of
  // them appends; any other set that needs a different next clause copies
  // what it sees first. So the sets that many requirement lines for one
  // project merge into, and the copies that memos keep of them, hold every
  // clause once instead of once per set.
  struct Storage {
    std::vector<Specifier> clauses;
    // Once there are enough clauses for a scan to cost more: an
    // open-addressing table by clause hash of positions plus one (0 for a
    // free slot), at most half full.
    std::vector<std::uint32_t> index;

    std::size_t position_of(const Specifier& spec) const;  // clauses.size() when absent
    void append(Specifier spec);
    void index_position(std::size_t position);
  };

  void add(const Specifier& spec);
  bool holds(const Specifier& spec) const;
  std::shared_ptr<Storage> storage_;
  std::size_t size_ = 0;
  std::size_t hash_ = 0;  // of the clauses seen, independent of their order
  std::optional<bool> prereleases_;
};

}  // namespace skarn::standards

template <>
struct std::hash<skarn::standards::Specifier> {
  std::size_t operator()(const skarn::standards::Specifier& s) const { return s.hash(); }
};
template <>
struct std::hash<skarn::standards::SpecifierSet> {
  std::size_t operator()(const skarn::standards::SpecifierSet& s) const { return s.hash(); }
};
