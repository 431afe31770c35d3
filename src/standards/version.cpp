#include "standards/version.h"

#include <algorithm>
#include <functional>

#include "standards/text.h"

namespace skarn::standards {

namespace {

using text::is_alnum;
using text::is_digit;
using text::starts_with_nocase;

// A position at or past the end is no separator, so callers can probe without their own bounds
// check.
bool is_sep(std::string_view s, std::size_t pos) {
  return pos < s.size() && (s[pos] == '-' || s[pos] == '_' || s[pos] == '.');
}

bool digit_at(std::string_view s, std::size_t pos) {
  return pos < s.size() && is_digit(s[pos]);
}

// Reads a run of digits; false when there is none or it does not fit.
bool read_number(std::string_view s, std::size_t& pos, std::uint64_t& out) {
  if (!digit_at(s, pos)) return false;
  std::uint64_t n = 0;
  for (; digit_at(s, pos); ++pos) {
    auto d = static_cast<std::uint64_t>(s[pos] - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. 18446744073709551615 passes, because
    // its last step has n equal to the bound 1844674407370955161; ending in 6 instead lowers the
    // bound by one and is refused. On failure `out` keeps its old value, but `pos` has already
    // moved.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

// Matches the first of `words` (longest alternatives listed first) at `pos`.
int match_word(std::string_view s, std::size_t pos, std::span<const std::string_view> words) {
  int i = 0;
  for (std::string_view w : words) {
    if (starts_with_nocase(s, pos, w)) return i;
    ++i;
  }
  return -1;
}

// `index` must be a successful result of match_word over the same list; -1 would index out of
// range.
std::size_t word_length(int index, std::span<const std::string_view> words) {
  return words[static_cast<std::size_t>(index)].size();
}

// After a label: an optional separator, then an optional number (0 when absent).
bool read_label_number(std::string_view s, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  // The separator is taken even when no number follows. "1.0a.dev1" still parses, since the dot is
  // optional for parse_dev, which then finds "dev" directly.
  if (is_sep(s, pos)) ++pos;
  if (digit_at(s, pos)) return read_number(s, pos, out);
  return true;
}

void append_number(std::string& out, std::uint64_t n) {
  out += std::to_string(n);
}

// Compares two runs of digits without leading zeros as numbers.
int compare_digits(std::string_view a, std::string_view b) {
  // Without leading zeros the longer run is the larger number, and runs of equal length order as
  // text. No conversion is needed, so segments too long for 64 bits compare correctly.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Local labels: numeric segments sort above words; a longer label whose start
// equals a shorter one sorts above it.
int compare_local(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t ie = a.find('.', i), je = b.find('.', j);
    if (ie == std::string_view::npos) ie = a.size();
    if (je == std::string_view::npos) je = b.size();
    std::string_view sa = a.substr(i, ie - i), sb = b.substr(j, je - j);
    bool na = all_digits(sa), nb = all_digits(sb);
    int c;
    if (na && nb) {
      c = compare_digits(sa, sb);
    } else if (na != nb) {
      // A numeric segment beats a word: "1.2" sorts above "1.a" at the second segment.
      c = na ? 1 : -1;
    } else {
      int r = sa.compare(sb);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
    // Steps over the dot. After the last segment this lands one past the end, which both the loop
    // condition and the check below treat as finished.
    i = ie + 1;
    j = je + 1;
  }
  bool a_more = i < a.size(), b_more = j < b.size();
  if (a_more == b_more) return 0;
  return a_more ? 1 : -1;
}

template <typename T>
int cmp(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Indexed by the phase stored in key_[5]. Phase 0 has an empty entry only to keep the indexes
// aligned; pre() returns before using it.
constexpr std::string_view PRE_LABELS[] = {"", "a", "b", "rc"};

}  // namespace

// The suffix numbers as read, before they are packed into the key.
struct Suffixes {
  std::uint64_t pre_kind = 0;  // 0 none, 1 a, 2 b, 3 rc
  std::uint64_t pre = 0;
  bool has_post = false;
  std::uint64_t post = 0;
  bool has_dev = false;
  std::uint64_t dev = 0;
};

struct VersionParser {
  static bool parse(std::string_view input, Version& v) {
    std::string_view s = text::strip(input);
    std::size_t pos = 0;
    if (pos < s.size() && (s[pos] == 'v' || s[pos] == 'V')) ++pos;
    std::uint64_t n = 0;
    if (!read_number(s, pos, n)) return false;
    if (pos < s.size() && s[pos] == '!') {
      v.key_[0] = n;
      ++pos;
      if (!read_number(s, pos, n)) return false;
    }
    v.push_release(n);
    while (pos + 1 < s.size() && s[pos] == '.' && is_digit(s[pos + 1])) {
      ++pos;
      if (!read_number(s, pos, n)) return false;
      v.push_release(n);
    }
    Suffixes x;
    if (!parse_pre(s, pos, x) || !parse_post(s, pos, x) || !parse_dev(s, pos, x)) return false;
    if (!parse_local(s, pos, v)) return false;
    if (pos != s.size()) return false;
    pack(x, v);
    return true;
  }

  static void pack(const Suffixes& x, Version& v) {
    std::uint64_t phase = x.pre_kind;
    if (phase == 0) phase = (!x.has_post && x.has_dev) ? 0 : Version::PHASE_NONE;
    v.key_[5] = phase;
    v.key_[6] = x.pre;
    v.key_[7] = x.has_post ? 1 : 0;
    v.key_[8] = x.post;
    v.key_[9] = x.has_dev ? 0 : 1;
    v.key_[10] = x.dev;
    static constexpr unsigned BITS[] = {8, 20, 18, 18};
    std::uint64_t prefix = 0;
    bool saturated = false;
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint64_t limit = (std::uint64_t{1} << BITS[i]) - 1;
      std::uint64_t part = saturated ? 0 : std::min(v.key_[i], limit);
      saturated = saturated || v.key_[i] >= limit;
      prefix = (prefix << BITS[i]) | part;
    }
    v.prefix_ = prefix;
  }

  static bool parse_pre(std::string_view s, std::size_t& pos, Suffixes& x) {
    static constexpr std::string_view WORDS[] = {"alpha",   "a",   "beta", "b",
                                                 "preview", "pre", "rc",   "c"};
    // Runs parallel to WORDS: the entry at the same index gives the phase, so both lists must
    // change together.
    static constexpr std::uint8_t KINDS[] = {1, 1, 2, 2, 3, 3, 3, 3};
    // The separator is only skipped tentatively. `pos` moves once a word matches, so in
    // "1.0.post1" the dot is still there for parse_post.
    std::size_t p = is_sep(s, pos) ? pos + 1 : pos;
    int w = match_word(s, p, WORDS);
    if (w < 0) return true;
    pos = p + word_length(w, WORDS);
    x.pre_kind = KINDS[w];
    return read_label_number(s, pos, x.pre);
  }

  static bool parse_post(std::string_view s, std::size_t& pos, Suffixes& x) {
    // A bare number after a hyphen is a post-release: "1.0-1" reads as "1.0.post1". Only the
    // hyphen has this meaning, and it is tested before the spelled-out words.
    if (pos + 1 < s.size() && s[pos] == '-' && is_digit(s[pos + 1])) {
      ++pos;
      x.has_post = true;
      return read_number(s, pos, x.post);
    }
    static constexpr std::string_view WORDS[] = {"post", "rev", "r"};
    std::size_t p = is_sep(s, pos) ? pos + 1 : pos;
    int w = match_word(s, p, WORDS);
    if (w < 0) return true;
    pos = p + word_length(w, WORDS);
    x.has_post = true;
    return read_label_number(s, pos, x.post);
  }

  static bool parse_dev(std::string_view s, std::size_t& pos, Suffixes& x) {
    std::size_t p = is_sep(s, pos) ? pos + 1 : pos;
    if (!starts_with_nocase(s, p, "dev")) return true;
    pos = p + 3;
    x.has_dev = true;
    return read_label_number(s, pos, x.dev);
  }

  // Builds the normalised label: lower case, dots between segments and no leading zeros, so
  // "+Ubuntu-01" is stored as "ubuntu.1". Comparing and hashing both rely on this form.
  static bool parse_local(std::string_view s, std::size_t& pos, Version& v) {
    if (pos >= s.size() || s[pos] != '+') return true;
    ++pos;
    std::string local;
    while (true) {
      std::size_t start = pos;
      while (pos < s.size() && is_alnum(s[pos])) ++pos;
      if (pos == start) return false;
      std::string_view seg = s.substr(start, pos - start);
      if (all_digits(seg)) {
        std::size_t nz = seg.find_first_not_of('0');
        // A segment of zeros alone has no other digit to start from, so it is reduced to a single
        // "0".
        local += nz == std::string_view::npos ? std::string_view("0") : seg.substr(nz);
      } else {
        for (char c : seg) local += text::to_lower(c);
      }
      // A separator with no letter or digit behind it is left unread, and the end check in parse
      // then refuses text such as "1.0+a-".
      if (!(is_sep(s, pos) && pos + 1 < s.size() && is_alnum(s[pos + 1]))) break;
      local += '.';
      ++pos;
    }
    v.local_ = std::make_unique<std::string>(std::move(local));
    return true;
  }
};

// Keeps the first four numbers in key_ and, from the fifth on, all of them on the heap as well.
// The inline copies must stay, because the prefix and release_at read them.
void Version::push_release(std::uint64_t n) {
  if (release_size_ < INLINE_RELEASE) key_[1 + release_size_] = n;
  if (release_size_ >= INLINE_RELEASE) {
    if (!release_heap_ || release_size_ == release_capacity_) {
      // The fifth number allocates 8 slots and copies the four inline ones first; the ninth
      // doubles that to 16.
      std::uint32_t capacity = std::max<std::uint32_t>(8, release_capacity_ * 2);
      auto grown = std::make_unique<std::uint64_t[]>(capacity);
      if (release_heap_)
        std::copy(release_heap_.get(), release_heap_.get() + release_size_, grown.get());
      else
        std::copy(key_.begin() + 1, key_.begin() + 1 + INLINE_RELEASE, grown.get());
      release_heap_ = std::move(grown);
      release_capacity_ = capacity;
    }
    release_heap_[release_size_] = n;
  }
  ++release_size_;
}

// The copied heap array is exactly as long as the release, so the capacity is set to the size
// rather than taken from the source.
Version::Version(const Version& o)
    : key_(o.key_),
      prefix_(o.prefix_),
      release_size_(o.release_size_),
      release_capacity_(o.release_heap_ ? o.release_size_ : 0) {
  if (o.release_heap_) {
    release_heap_ = std::make_unique<std::uint64_t[]>(o.release_size_);
    std::copy(o.release_heap_.get(), o.release_heap_.get() + o.release_size_, release_heap_.get());
  }
  if (o.local_) local_ = std::make_unique<std::string>(*o.local_);
}

Version& Version::operator=(const Version& o) {
  // The copy is complete before it is moved in, so an allocation that throws leaves this version
  // unchanged.
  if (this != &o) *this = Version(o);
  return *this;
}

Version::Version(std::string_view text) {
  if (!VersionParser::parse(text, *this))
    throw InvalidVersion("Invalid version: '" + std::string(text) + "'");
}

std::optional<Version> Version::try_parse(std::string_view text) noexcept {
  // Parsing fills a local object, so a half-written version is dropped on failure and does not
  // reach the caller.
  Version v;
  if (!VersionParser::parse(text, v)) return std::nullopt;
  return v;
}

// The span points into this version's own storage, inline or heap, and must not outlive it.
std::span<const std::uint64_t> Version::release() const {
  if (release_size_ <= INLINE_RELEASE) return {key_.data() + 1, release_size_};
  return {release_heap_.get(), release_size_};
}

std::optional<Version::Pre> Version::pre() const {
  std::uint64_t phase = pre_phase();
  if (phase == 0 || phase == PHASE_NONE) return std::nullopt;
  return Pre{PRE_LABELS[phase], key_[6]};
}

std::optional<std::uint64_t> Version::post() const {
  if (key_[7] == 0) return std::nullopt;
  return key_[8];
}

std::optional<std::uint64_t> Version::dev() const {
  if (key_[9] != 0) return std::nullopt;
  return key_[10];
}

std::optional<std::string> Version::local() const {
  if (!local_) return std::nullopt;
  return *local_;
}

// Writes the release numbers as given, trailing zeros included: "1.0" and "1.0.0" give different
// text although they compare equal.
std::string Version::base_version() const {
  std::string out;
  if (epoch() != 0) {
    append_number(out, epoch());
    out += '!';
  }
  bool first = true;
  for (std::uint64_t n : release()) {
    if (!first) out += '.';
    first = false;
    append_number(out, n);
  }
  return out;
}

// Spells each suffix in one form whatever the input used, so "1.0-ALPHA" becomes "1.0a0", with the
// missing number written as 0.
std::string Version::public_version() const {
  std::string out = base_version();
  if (auto p = pre()) {
    out += p->label;
    append_number(out, p->number);
  }
  if (auto p = post()) {
    out += ".post";
    append_number(out, *p);
  }
  if (auto d = dev()) {
    out += ".dev";
    append_number(out, *d);
  }
  return out;
}

std::string Version::str() const {
  std::string out = public_version();
  if (local_) {
    out += '+';
    out += *local_;
  }
  return out;
}

bool Version::same_base(const Version& other) const {
  if (epoch() != other.epoch()) return false;
  std::size_t n = std::max(release_size_, other.release_size_);
  for (std::size_t i = 0; i < n; ++i)
    if (release_at(i) != other.release_at(i)) return false;
  return true;
}

// Used when either release has more than four numbers. release_at gives 0 past the end, so the
// shorter release is padded with zeros.
int Version::compare_long(const Version& o) const {
  if (int c = cmp(epoch(), o.epoch())) return c;
  std::size_t n = std::max(release_size_, o.release_size_);
  for (std::size_t i = 0; i < n; ++i)
    if (int c = cmp(release_at(i), o.release_at(i))) return c;
  // The suffix words come after the whole release; comparing key_ straight through would reach
  // them before the fifth release number.
  for (std::size_t i = 1 + INLINE_RELEASE; i < KEY_SIZE; ++i)
    if (int c = cmp(key_[i], o.key_[i])) return c;
  return 0;
}

int Version::compare_locals(const Version& o) const {
  // With at most one label present, the version that has it is the greater: "1.0+a" sorts above
  // "1.0".
  if (!local_ || !o.local_) return cmp(local_ != nullptr, o.local_ != nullptr);
  return compare_local(*local_, *o.local_);
}

std::size_t Version::hash() const {
  std::size_t h = std::hash<std::uint64_t>{}(epoch());
  auto mix = [&h](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  // Trailing zeros are left out because they don't affect equality: "1.0" and "1.0.0" must hash
  // alike.
  std::size_t n = release_size_;
  while (n > 0 && release_at(n - 1) == 0) --n;
  for (std::size_t i = 0; i < n; ++i) mix(release_at(i));
  for (std::size_t i = 1 + INLINE_RELEASE; i < KEY_SIZE; ++i) mix(key_[i]);
  mix(local_ ? std::hash<std::string>{}(*local_) : 0);
  return h;
}

// ---- legacy versions ----

namespace {

// The replacements are chosen for their string order: "@" sorts before the letters, "c" before
// "final", and "final-" after "final".
std::string_view legacy_replacement(std::string_view part) {
  if (part == "pre" || part == "preview" || part == "rc") return "c";
  if (part == "-") return "final-";
  if (part == "dev") return "@";
  return part;
}

void add_legacy_part(std::vector<std::string>& parts, std::string_view raw) {
  std::string_view part = legacy_replacement(raw);
  if (part.empty() || part == ".") return;
  std::string item;
  if (is_digit(part[0])) {
    // Padding to eight digits makes string order match number order for runs up to that length:
    // "00000009" sorts below "00000010", while "9" would sort above "10".
    if (part.size() < 8) item.assign(8 - part.size(), '0');
    item += part;
  } else {
    // "*" sorts below the digits, so a word at some place in the key sorts before a number there.
    item = "*";
    item += part;
  }
  if (item[0] == '*') {
    // Drop a "-" before a pre-release word, and the trailing zeros of each numeric run.
    if (item < "*final")
      while (!parts.empty() && parts.back() == "*final-") parts.pop_back();
    while (!parts.empty() && parts.back() == "00000000") parts.pop_back();
  }
  parts.push_back(std::move(item));
}

// Splits the lower-cased text into digit runs, letter runs, single dots or hyphens, and stretches
// of other characters. "1.0-rc1" gives 00000001, *c, 00000001, *final: the hyphen part removes the
// zeros before it, and "*c" then removes the hyphen part.
std::vector<std::string> legacy_key(std::string_view original) {
  std::string s = text::lower(original);
  std::vector<std::string> parts;
  std::size_t pos = 0, other_start = 0;
  auto flush_other = [&](std::size_t end) {
    if (end > other_start)
      add_legacy_part(parts, std::string_view(s).substr(other_start, end - other_start));
  };
  while (pos < s.size()) {
    char c = s[pos];
    std::size_t end = pos;
    if (is_digit(c)) {
      while (end < s.size() && is_digit(s[end])) ++end;
    } else if (c >= 'a' && c <= 'z') {
      while (end < s.size() && s[end] >= 'a' && s[end] <= 'z') ++end;
    } else if (c == '.' || c == '-') {
      end = pos + 1;
    } else {
      // Other characters gather from other_start until the next recognised piece, and are added
      // before it so that the parts keep the order of the text.
      ++pos;
      continue;
    }
    flush_other(pos);
    add_legacy_part(parts, std::string_view(s).substr(pos, end - pos));
    pos = end;
    other_start = end;
  }
  flush_other(s.size());
  // The closing "*final" is what places "1rc" below "1": their keys differ at "*c" against
  // "*final". It also strips trailing zeros, so "1.0" and "1" get equal keys.
  add_legacy_part(parts, "final");
  return parts;
}

}  // namespace

// The text keeps its original spelling for output; only the key is lower-cased.
LegacyVersion::LegacyVersion(std::string_view text) : text_(text), key_(legacy_key(text)) {}

int LegacyVersion::compare(const LegacyVersion& other) const {
  auto r = std::lexicographical_compare_three_way(key_.begin(), key_.end(), other.key_.begin(),
                                                  other.key_.end());
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Hashes the key rather than the text, because equality compares keys and different spellings can
// share one.
std::size_t LegacyVersion::hash() const {
  std::size_t h = 0x1234;
  for (const auto& p : key_) h = h * 31 + std::hash<std::string>{}(p);
  return h;
}

// ---- either ----

std::string AnyVersion::str() const {
  // Version returns its text by value and LegacyVersion by reference; the explicit std::string
  // gives both branches the single return type that std::visit requires.
  return std::visit([](const auto& v) { return std::string(v.str()); }, value_);
}
std::string AnyVersion::public_version() const {
  return std::visit([](const auto& v) { return std::string(v.public_version()); }, value_);
}
std::string AnyVersion::base_version() const {
  return std::visit([](const auto& v) { return std::string(v.base_version()); }, value_);
}
bool AnyVersion::is_prerelease() const {
  return std::visit([](const auto& v) { return v.is_prerelease(); }, value_);
}
bool AnyVersion::is_postrelease() const {
  return std::visit([](const auto& v) { return v.is_postrelease(); }, value_);
}
bool AnyVersion::is_devrelease() const {
  return std::visit([](const auto& v) { return v.is_devrelease(); }, value_);
}

int AnyVersion::compare(const AnyVersion& other) const {
  const Version* a = standard();
  const Version* b = other.standard();
  if (a && b) return a->compare(*b);
  // The kind decides before any content, so a legacy version sorts below a standard one whatever
  // its numbers are.
  if (a) return 1;
  if (b) return -1;
  return legacy()->compare(*other.legacy());
}

std::size_t AnyVersion::hash() const {
  return std::visit([](const auto& v) { return v.hash(); }, value_);
}

AnyVersion parse(std::string_view text) {
  // A refusal here is not an error. Even a plain number above 2^64-1 fails as a standard version
  // and comes back as a legacy one.
  if (auto v = Version::try_parse(text)) return std::move(*v);
  return LegacyVersion(text);
}

}  // namespace skarn::standards
