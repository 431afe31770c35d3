#include "standards/specifiers.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "standards/names.h"
#include "standards/text.h"

namespace skarn::standards {

namespace {

struct OperatorName {
  std::string_view text;
  Operator op;
};

// In the order the texts must be tried: longer operators first where one is
// the start of another.
constexpr OperatorName STANDARD_OPERATORS[] = {
    {"===", Operator::arbitrary}, {"~=", Operator::compatible}, {"==", Operator::equal},
    {"!=", Operator::not_equal},  {"<=", Operator::less_equal}, {">=", Operator::greater_equal},
    {"<", Operator::less},        {">", Operator::greater},
};
// There is no "~=" here, so a "~=" clause that fails the standard grammar, such as "~=1", has no
// legacy reading and is refused.
constexpr OperatorName LEGACY_OPERATORS[] = {
    {"==", Operator::equal},         {"!=", Operator::not_equal}, {"<=", Operator::less_equal},
    {">=", Operator::greater_equal}, {"<", Operator::less},       {">", Operator::greater},
};

// Returns the first match, so the order of the table decides: with "<" ahead of "<=", "<=1" would
// be read as "<" and "=1".
const OperatorName* find_operator(std::string_view s, std::span<const OperatorName> table) {
  for (const auto& o : table)
    if (s.starts_with(o.text)) return &o;
  return nullptr;
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (text::space_at(s, i)) return true;
  return false;
}

[[noreturn]] void invalid(std::string_view text) {
  throw InvalidSpecifier("Invalid specifier: '" + std::string(text) + "'");
}

// Empty text is not a number; this keeps split_version_text from splitting "1a", which has no
// digits after its label.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), text::is_digit);
}

// "1!2.0rc1.post3" -> ["1!2", "0", "rc1", "post3"]: the dot-separated parts
// with a glued pre-release split off. The epoch stays glued to the first part,
// so a version with an epoch never pads against one without.
std::vector<std::string> split_version_text(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view item = s.substr(0, dot);
    std::size_t digits = 0;
    while (digits < item.size() && text::is_digit(item[digits])) ++digits;
    std::string_view label = item.substr(digits);
    std::size_t label_len =
        label.starts_with("rc")                                                       ? 2
        : (!label.empty() && (label[0] == 'a' || label[0] == 'b' || label[0] == 'c')) ? 1
                                                                                      : 0;
    // Splits only when digits stand on both sides of the label: "0rc1" becomes "0" and "rc1",
    // while "post3" has no leading digits and stays whole.
    if (digits > 0 && label_len > 0 && all_digits(label.substr(label_len))) {
      out.emplace_back(item.substr(0, digits));
      out.emplace_back(label);
    } else {
      out.emplace_back(item);
    }
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool is_not_suffix(std::string_view part) {
  for (std::string_view p : {"dev", "a", "b", "rc", "post"})
    if (part.starts_with(p)) return false;
  return true;
}

// Prefix equality of split version texts, the shorter numeric run padded with zeros.
bool split_prefix_equal(const std::vector<std::string>& prospective,
                        const std::vector<std::string>& spec) {
  auto numeric_run = [](const std::vector<std::string>& parts) {
    std::size_t n = 0;
    while (n < parts.size() && all_digits(parts[n])) ++n;
    return n;
  };
  std::size_t pn = numeric_run(prospective), sn = numeric_run(spec);
  // The zeros go between the numeric run and the suffix: "1rc1" against "1.0" becomes 1, 0, rc1,
  // and is then cut to the two parts of the spec, so it matches. A candidate still shorter than
  // the spec stays unequal.
  std::vector<std::string> padded(prospective.begin(), prospective.begin() + pn);
  for (std::size_t i = pn; i < sn; ++i) padded.emplace_back("0");
  padded.insert(padded.end(), prospective.begin() + pn, prospective.end());
  if (padded.size() > spec.size()) padded.resize(spec.size());
  return padded == spec;
}

}  // namespace

std::string_view operator_text(Operator op) {
  switch (op) {
    case Operator::compatible:
      return "~=";
    case Operator::equal:
      return "==";
    case Operator::not_equal:
      return "!=";
    case Operator::less_equal:
      return "<=";
    case Operator::greater_equal:
      return ">=";
    case Operator::less:
      return "<";
    case Operator::greater:
      return ">";
    case Operator::arbitrary:
      return "===";
  }
  return "";
}

// ---- parsing ----

bool Specifier::parse_standard(std::string_view input) {
  std::string_view s = text::strip(input);
  const OperatorName* found = find_operator(s, STANDARD_OPERATORS);
  if (!found) return false;
  std::string_view v = text::strip(s.substr(found->text.size()));
  op_ = found->op;
  if (op_ == Operator::arbitrary) {
    // "===" compares text, so its operand need not be a valid version.
    if (has_space(v) || v.find_first_of(";)") != std::string_view::npos) return false;
    version_ = std::string(v);
    return true;
  }
  if (v.empty() || has_space(v)) return false;
  if ((op_ == Operator::equal || op_ == Operator::not_equal) && v.ends_with(".*")) {
    auto base = Version::try_parse(v.substr(0, v.size() - 2));
    // Only an epoch and release numbers may precede ".*"; "==1.0rc1.*" is refused.
    if (!base || base->pre() || base->post() || base->dev() || base->local()) return false;
    wildcard_ = true;
    version_ = std::string(v);
    return true;
  }
  auto parsed = Version::try_parse(v);
  if (!parsed) return false;
  if (parsed->local() && op_ != Operator::equal && op_ != Operator::not_equal) return false;
  // "~=" drops the last release number to form its prefix, so "~=1" would have nothing left to
  // match on.
  if (op_ == Operator::compatible && parsed->release_size() < 2) return false;
  version_ = std::string(v);
  return true;
}

// Takes nearly any text as the version but refuses the characters that separate or close clauses.
// Members are assigned only after the checks have passed.
bool Specifier::parse_legacy(std::string_view input) {
  std::string_view s = text::strip(input);
  const OperatorName* found = find_operator(s, LEGACY_OPERATORS);
  if (!found) return false;
  std::string_view v = text::strip(s.substr(found->text.size()));
  if (has_space(v) || v.find_first_of(",;)") != std::string_view::npos) return false;
  op_ = found->op;
  version_ = std::string(v);
  legacy_ = true;
  return true;
}

void Specifier::prepare() {
  identity_ = std::string(legacy_ ? "legacy" : "") + std::string(operator_str()) + '\0' +
              (legacy_ ? version_ : canonicalize_version(version_, op_ != Operator::compatible));
  hash_ = std::hash<std::string>{}(identity_);
  if (legacy_) {
    legacy_version_.emplace(version_);
    return;
  }
  if (op_ == Operator::arbitrary) {
    arbitrary_lower_ = text::lower(version_);
    names_prerelease_ = parse(version_).is_prerelease();
    return;
  }
  std::vector<std::string> prefix;
  if (wildcard_) {
    std::string_view base = std::string_view(version_).substr(0, version_.size() - 2);
    prefix = split_version_text(canonicalize_version(base, false));
    names_prerelease_ = false;
  } else {
    spec_version_ = Version(version_);
    names_prerelease_ = spec_version_->is_prerelease() &&
                        (op_ == Operator::equal || op_ == Operator::less_equal ||
                         op_ == Operator::greater_equal || op_ == Operator::compatible);
  }
  if (op_ == Operator::compatible) {
    // The prefix is the written version up to its suffixes, without its last part.
    std::vector<std::string> parts = split_version_text(version_);
    std::size_t keep = 0;
    while (keep < parts.size() && is_not_suffix(parts[keep])) ++keep;
    if (keep > 0) --keep;
    std::string joined;
    for (std::size_t i = 0; i < keep; ++i) {
      if (i > 0) joined += '.';
      joined += parts[i];
    }
    prefix = split_version_text(canonicalize_version(joined, false));
  }
  if (prefix.empty()) return;
  prefix_numeric_ = std::all_of(prefix.begin(), prefix.end(), [](const std::string& p) {
    return all_digits(p) && p.size() < 20;
  });
  if (prefix_numeric_)
    for (const auto& p : prefix) prefix_numbers_.push_back(std::stoull(p));
  prefix_parts_ = std::move(prefix);
}

Specifier::Specifier(std::string_view text, std::optional<bool> prereleases)
    : prereleases_(prereleases) {
  if (!parse_standard(text)) invalid(text);
  prepare();
}

Specifier Specifier::legacy(std::string_view text, std::optional<bool> prereleases) {
  Specifier s;
  s.prereleases_ = prereleases;
  if (!s.parse_legacy(text)) invalid(text);
  s.prepare();
  return s;
}

// The standard reading wins whenever it is possible: "==1.0" follows the version rules, and
// "==1.0[x]" falls back to legacy. The override plays no part in parsing, so it can be set
// afterwards.
Specifier Specifier::parse_any(std::string_view text, std::optional<bool> prereleases) {
  if (auto s = try_parse(text)) {
    s->prereleases_ = prereleases;
    return *s;
  }
  return legacy(text, prereleases);
}

std::optional<Specifier> Specifier::try_parse(std::string_view text) noexcept {
  Specifier s;
  if (!s.parse_standard(text)) return std::nullopt;
  s.prepare();
  return s;
}

// ---- matching ----

bool Specifier::wildcard_matches(const Version& v) const {
  // Compares numbers without building strings. Only the positions in the prefix are looked at, so
  // 1.4.2 and 1.4rc1 both match "==1.4.*".
  if (prefix_numeric_ && v.epoch() == 0) {
    for (std::size_t i = 0; i < prefix_numbers_.size(); ++i)
      if (v.release_at(i) != prefix_numbers_[i]) return false;
    return true;
  }
  return split_prefix_equal(split_version_text(v.public_version()), prefix_parts_);
}

bool Specifier::standard_contains(const Version& v) const {
  // Null for wildcard and "===" clauses; the branches that dereference it are not reached by
  // those.
  const Version* spec = spec_version_ ? &*spec_version_ : nullptr;
  switch (op_) {
    case Operator::compatible:
      // The lower bound uses the full written version and the prefix caps it: "~=1.4.5" takes
      // 1.4.9 but refuses 1.4.4 by the bound and 1.5 by the prefix.
      return v.compare_public(*spec) >= 0 && wildcard_matches(v);
    case Operator::equal:
    case Operator::not_equal: {
      // A clause that names a local label needs the full comparison; otherwise the public
      // comparison decides.
      bool eq;
      if (wildcard_)
        eq = wildcard_matches(v);
      else
        eq = spec->local() ? v.compare(*spec) == 0 : v.compare_public(*spec) == 0;
      return op_ == Operator::equal ? eq : !eq;
    }
    case Operator::less_equal:
      return v.compare_public(*spec) <= 0;
    case Operator::greater_equal:
      return v.compare_public(*spec) >= 0;
    // The exclusion below applies only when the bound is a final or post release: "<3.0rc2" still
    // admits 3.0rc1.
    case Operator::less:
      if (v.compare(*spec) >= 0) return false;
      // <3.0 must not admit 3.0rc1: a pre-release of the bound itself is not "less".
      return !(!spec->is_prerelease() && v.is_prerelease() && v.same_base(*spec));
    // A post-release bound lifts the first exclusion, so ">3.0.post1" admits 3.0.post2. The check
    // on local labels applies whatever the bound is.
    case Operator::greater:
      if (v.compare(*spec) <= 0) return false;
      // >3.0 must not admit 3.0.post1 nor 3.0+local.
      if (!spec->is_postrelease() && v.is_postrelease() && v.same_base(*spec)) return false;
      return !(v.local() && v.same_base(*spec));
    case Operator::arbitrary:
      // A text comparison, so "===1.0" does not match 1.0.0.
      return text::lower(v.str()) == arbitrary_lower_;
  }
  return false;
}

namespace {

bool legacy_compare(Operator op, const LegacyVersion& a, const LegacyVersion& b) {
  int c = a.compare(b);
  switch (op) {
    case Operator::equal:
      return c == 0;
    case Operator::not_equal:
      return c != 0;
    case Operator::less_equal:
      return c <= 0;
    case Operator::greater_equal:
      return c >= 0;
    case Operator::less:
      return c < 0;
    case Operator::greater:
      return c > 0;
    // Not reached by legacy clauses, whose operator table has neither "~=" nor "===".
    default:
      return false;
  }
}

}  // namespace

bool Specifier::contains(const Version& v, std::optional<bool> prereleases) const {
  // Returns before the pre-release check, so the prereleases argument has no effect on a legacy
  // clause.
  if (legacy_) return legacy_compare(op_, LegacyVersion(v.str()), *legacy_version_);
  // The caller's argument takes precedence over the clause's own default.
  if (v.is_prerelease() && !prereleases.value_or(this->prereleases())) return false;
  return standard_contains(v);
}

bool Specifier::contains(const AnyVersion& v, std::optional<bool> prereleases) const {
  if (const Version* sv = v.standard()) return contains(*sv, prereleases);
  const LegacyVersion& lv = *v.legacy();
  if (legacy_) return legacy_compare(op_, lv, *legacy_version_);
  // Only the arbitrary-equality clause can match a text that is not a standard version.
  return op_ == Operator::arbitrary && text::lower(lv.str()) == arbitrary_lower_;
}

bool Specifier::contains(std::string_view v, std::optional<bool> prereleases) const {
  return contains(parse(v), prereleases);
}

std::vector<std::size_t> Specifier::filter(std::span<const AnyVersion> versions,
                                           std::optional<bool> prereleases) const {
  std::vector<std::size_t> passed, held_prereleases;
  bool admit = prereleases.value_or(false) || this->prereleases();
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // With no argument, pre-releases are let through so that they can be held back rather than
    // lost. For ">=1.0", the list 1.0, 1.1rc1 yields only position 0, while 1.1rc1 alone is
    // returned as the fallback.
    if (!contains(versions[i], prereleases.value_or(true))) continue;
    if (versions[i].is_prerelease() && !admit)
      held_prereleases.push_back(i);
    else
      passed.push_back(i);
  }
  return passed.empty() ? held_prereleases : passed;
}

// ---- identity ----

std::string Specifier::str() const {
  return std::string(operator_str()) + version_;
}

std::size_t Specifier::hash() const {
  return hash_;
}

bool operator==(const Specifier& a, const Specifier& b) {
  return a.hash_ == b.hash_ && a.identity_ == b.identity_;
}

// ---- sets ----

SpecifierSet::SpecifierSet(std::string_view text, std::optional<bool> prereleases, Legacy legacy)
    : prereleases_(prereleases) {
  std::size_t start = 0;
  // When no comma is left, start moves one past the end and stops the loop. Blank clauses are
  // skipped, so "" gives an empty set and ">=1," gives one clause.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view clause = text::strip(text.substr(start, comma - start));
    if (!clause.empty())
      add(legacy == Legacy::allow ? Specifier::parse_any(clause) : Specifier(clause));
    start = comma + 1;
  }
}

namespace {

// Below this many clauses a scan beats keeping an index.
constexpr std::size_t INDEXED_FROM = 16;

}  // namespace

std::size_t SpecifierSet::Storage::position_of(const Specifier& spec) const {
  if (index.empty())
    return static_cast<std::size_t>(std::find(clauses.begin(), clauses.end(), spec) -
                                    clauses.begin());
  const std::size_t mask = index.size() - 1;
  for (std::size_t slot = spec.hash() & mask; index[slot] != 0; slot = (slot + 1) & mask)
    if (clauses[index[slot] - 1] == spec) return index[slot] - 1;
  return clauses.size();
}

void SpecifierSet::Storage::index_position(std::size_t position) {
  const std::size_t mask = index.size() - 1;
  std::size_t slot = clauses[position].hash() & mask;
  while (index[slot] != 0) slot = (slot + 1) & mask;
  index[slot] = static_cast<std::uint32_t>(position + 1);
}

void SpecifierSet::Storage::append(Specifier spec) {
  clauses.push_back(std::move(spec));
  if (clauses.size() < INDEXED_FROM) return;
  if (clauses.size() * 2 <= index.size()) return index_position(clauses.size() - 1);
  index.assign(std::bit_ceil(clauses.size() * 4), 0);
  for (std::size_t i = 0; i < clauses.size(); ++i) index_position(i);
}

bool SpecifierSet::holds(const Specifier& spec) const {
  return storage_ && storage_->position_of(spec) < size_;
}

void SpecifierSet::add(const Specifier& spec) {
  if (!storage_) storage_ = std::make_shared<Storage>();
  const std::size_t position = storage_->position_of(spec);
  if (position < size_) return;
  if (position > size_) {
    // Other sets see clauses past this one's, and the next is not the one to add.
    auto own = std::make_shared<Storage>();
    for (const Specifier& s : specifiers()) own->append(s);
    storage_ = std::move(own);
  }
  if (size_ == storage_->clauses.size()) storage_->append(spec);
  ++size_;
  hash_ ^= spec.hash();
}

std::optional<bool> SpecifierSet::prereleases() const {
  if (prereleases_) return prereleases_;
  if (empty()) return std::nullopt;
  auto specs = specifiers();
  return std::any_of(specs.begin(), specs.end(),
                     [](const Specifier& s) { return s.prereleases(); });
}

bool SpecifierSet::contains(const Version& v, std::optional<bool> prereleases) const {
  std::optional<bool> admit = prereleases ? prereleases : this->prereleases();
  if (!admit.value_or(false) && v.is_prerelease()) return false;
  for (const auto& s : specifiers())
    if (!s.contains(v, admit)) return false;
  return true;
}

bool SpecifierSet::contains(const AnyVersion& v, std::optional<bool> prereleases) const {
  if (const Version* sv = v.standard()) return contains(*sv, prereleases);
  std::optional<bool> admit = prereleases ? prereleases : this->prereleases();
  for (const auto& s : specifiers())
    if (!s.contains(v, admit)) return false;
  return true;
}

bool SpecifierSet::contains(std::string_view v, std::optional<bool> prereleases) const {
  return contains(parse(v), prereleases);
}

std::vector<std::size_t> SpecifierSet::filter(std::span<const AnyVersion> versions,
                                              std::optional<bool> prereleases) const {
  std::vector<const AnyVersion*> pointers;
  pointers.reserve(versions.size());
  for (const auto& v : versions) pointers.push_back(&v);
  return filter(std::span<const AnyVersion* const>(pointers), prereleases);
}

std::vector<std::size_t> SpecifierSet::filter(std::span<const AnyVersion* const> versions,
                                              std::optional<bool> prereleases) const {
  std::optional<bool> admit = prereleases ? prereleases : this->prereleases();
  const auto specs = specifiers();
  std::vector<std::size_t> finals, held_prereleases;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const AnyVersion& v = *versions[i];
    if (specs.empty() && v.is_legacy()) continue;
    bool passes = std::all_of(specs.begin(), specs.end(),
                              [&](const Specifier& s) { return s.contains(v, true); });
    if (!passes) continue;
    if (v.is_prerelease() && !admit.value_or(false))
      held_prereleases.push_back(i);
    else
      finals.push_back(i);
  }
  // An explicit "no" (argument or override) keeps pre-releases out even when
  // nothing else passes; otherwise they stand in when no final release passes.
  bool strict_no =
      (prereleases && !*prereleases) || (!prereleases && prereleases_ && !*prereleases_);
  if (finals.empty() && !strict_no) return held_prereleases;
  return finals;
}

std::vector<std::string> SpecifierSet::filter(const std::vector<std::string>& versions,
                                              std::optional<bool> prereleases) const {
  std::vector<AnyVersion> parsed;
  parsed.reserve(versions.size());
  for (const auto& v : versions) parsed.push_back(parse(v));
  std::vector<std::string> out;
  // Returns the caller's original spelling in the original order, not the parsed form.
  for (std::size_t i : filter(parsed, prereleases)) out.push_back(versions[i]);
  return out;
}

SpecifierSet SpecifierSet::operator&(const SpecifierSet& other) const {
  SpecifierSet out = *this;
  out &= other;
  return out;
}

SpecifierSet& SpecifierSet::operator&=(const SpecifierSet& other) {
  if (prereleases_ && other.prereleases_ && *prereleases_ != *other.prereleases_)
    throw StandardsError("Cannot combine SpecifierSets with True and False prerelease overrides.");
  if (size_ == 0) {
    // Nothing to merge with: share the other set's clauses as they are.
    storage_ = other.storage_;
    size_ = other.size_;
    hash_ = other.hash_;
  } else {
    // By position: adding may grow this set's storage, and when the other set
    // shares it, each of its clauses is copied before it is added.
    const bool shared = other.storage_ == storage_;
    for (std::size_t i = 0; i < other.size_; ++i) {
      const Specifier& spec = other.storage_->clauses[i];
      if (shared)
        add(Specifier(spec));
      else
        add(spec);
    }
  }
  if (!prereleases_) prereleases_ = other.prereleases_;
  return *this;
}

std::string SpecifierSet::str() const {
  std::vector<std::string> texts;
  texts.reserve(size_);
  for (const auto& s : specifiers()) texts.push_back(s.str());
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

std::size_t SpecifierSet::hash() const {
  return hash_;
}

bool operator==(const SpecifierSet& a, const SpecifierSet& b) {
  if (a.size_ != b.size_ || a.hash_ != b.hash_) return false;
  if (a.storage_ == b.storage_) return true;
  auto specs = a.specifiers();
  return std::all_of(specs.begin(), specs.end(), [&](const Specifier& s) { return b.holds(s); });
}

}  // namespace skarn::standards
