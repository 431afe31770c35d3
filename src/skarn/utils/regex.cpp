/*
 * Wraps PCRE2 so that one pattern can be matched in three anchorings, each with its own compiled
 * form. The constructor compiles the unanchored form, and the others follow on first use under a
 * once flag. The matching methods all pass through `run`, which picks the form, matches with JIT
 * code or the library's interpreter, and copies the group offsets into a `Match`. Copies of a
 * `Regex` and its matches share the compiled code, while match state is created per call.
 */
#include "skarn/utils/regex.h"

// Must come before the include: it makes the unsuffixed PCRE2 names mean the 8-bit library, so
// lengths and offsets are counted in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <stdexcept>

namespace skarn::utils {

// One compiled form per anchoring. Anchoring given at match time sends
// PCRE2 to its interpreter, ten times slower than the JIT-compiled code, so
// `match` and `full_match` use forms compiled anchored instead. The forms
// other than the unanchored one are compiled on first use: most patterns
// are only ever used one way.
struct Regex::Code {
  // `once` guards the other two fields, which are read only after `call_once` has returned and do
  // not change afterwards.
  struct Form {
    std::once_flag once;
    pcre2_code* code = nullptr;
    bool jit = false;
  };

  std::string pattern;
  std::uint32_t options = 0;
  // Mutable because the code is shared as const while forms are still being filled in on demand.
  mutable Form forms[3];  // by Anchoring

  ~Code() {
    // A form that was never used still holds null, which `pcre2_code_free` accepts.
    for (auto& form : forms) pcre2_code_free(form.code);
  }
  // The compiled form, compiled now if it is not yet.
  const Form& form(Anchoring anchoring) const;
  // Needs no once check, since the constructor compiles this form before the object can be used.
  const pcre2_code* unanchored() const { return forms[0].code; }
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// UTF-8 bytes after the first of a character have the form 10xxxxxx. In "é", bytes C3 A9, the mask
// gives C0 for the first and 80 for the second, so only the second is a continuation.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Indexed by `Anchoring`, so the order must stay none, start, both.
constexpr std::uint32_t ANCHORING_OPTIONS[] = {0, PCRE2_ANCHORED,
                                               PCRE2_ANCHORED | PCRE2_ENDANCHORED};

pcre2_code* compile(const std::string& pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("cannot compile regular expression '" + pattern + "' at offset " +
                                std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  return code;
}

void compile_form(Regex::Code::Form& form, const std::string& pattern, std::uint32_t options) {
  form.code = compile(pattern, options);
  // Without JIT support the interpreter of the library matches instead.
  form.jit = pcre2_jit_compile(form.code, PCRE2_JIT_COMPLETE) == 0;
}

}  // namespace

// If compiling throws, the once flag stays unset, and the next call for this anchoring tries again
// instead of finding a null form.
const Regex::Code::Form& Regex::Code::form(Anchoring anchoring) const {
  auto& chosen = forms[static_cast<int>(anchoring)];
  std::call_once(chosen.once, [&] {
    compile_form(chosen, pattern, options | ANCHORING_OPTIONS[static_cast<int>(anchoring)]);
  });
  return chosen;
}

namespace {

int run_form(const Regex::Code::Form& form, std::string_view subject, std::size_t pos,
             pcre2_match_data* data) {
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  if (form.jit) {
    const int rc = pcre2_jit_match(form.code, text, subject.size(), pos, 0, data, nullptr);
    // Deep backtracking can outgrow the JIT's stack; the interpreter keeps its
    // frames on the heap and finishes the match.
    if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
  }
  // Without PCRE2_NO_JIT, `pcre2_match` would pick the JIT code again and run into the same stack
  // limit.
  return pcre2_match(form.code, text, subject.size(), pos, PCRE2_NO_JIT, data, nullptr);
}

}  // namespace

Regex::Regex(std::string_view pattern, Classes classes) : classes_(classes) {
  auto compiled = std::make_shared<Code>();
  compiled->pattern = pattern;
  // Invalid UTF-8 in a subject does not fail the call with this option; the bad bytes simply
  // cannot be part of a match. The options must be complete before the first form is compiled, as
  // each form is built from them.
  if (classes != Classes::bytes) compiled->options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (classes == Classes::unicode) compiled->options |= PCRE2_UCP;
  // The unanchored form now, so a bad pattern fails here, not at first use.
  compiled->form(Anchoring::none);
  code_ = std::move(compiled);
}

bool Regex::jit_available() {
  std::uint32_t available = 0;
  return pcre2_config(PCRE2_CONFIG_JIT, &available) >= 0 && available == 1;
}

// Asking compiles the form if it has not been used yet, so this can take time on the first call.
bool Regex::jit_compiled(Anchoring anchoring) const {
  return code_->form(anchoring).jit;
}

std::optional<Regex::Match> Regex::run(std::string_view subject, std::size_t pos,
                                       Anchoring anchoring) const {
  // A position equal to the size is allowed, because an empty match can still be found at the end.
  if (pos > subject.size()) return std::nullopt;
  const auto& form = code_->form(anchoring);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(form.code, nullptr));
  if (!data) throw std::bad_alloc();
  // The whole subject is passed along with `pos`, not a shortened view. Offsets therefore count
  // from the subject's beginning, lookbehind can see the text before `pos`, and `^` does not match
  // merely because the search starts there.
  const int rc = run_form(form, subject, pos, data.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error("matching regular expression '" + code_->pattern +
                             "' failed: " + reinterpret_cast<const char*>(message));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // `rc` is one more than the highest group that was set. For `(a)|(b)` on "a" it is 2 while the
  // vector has three pairs, so the offsets become 0, 1, 0, 1, npos, npos. The block is sized from
  // the pattern, so `rc` is never 0 for lack of room.
  std::vector<std::size_t> offsets(2 * pcre2_get_ovector_count(data.get()), std::string_view::npos);
  // Groups past the highest one that took part stay unset.
  for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(rc); ++i)
    offsets[i] = ovector[i] == PCRE2_UNSET ? std::string_view::npos : ovector[i];
  // The match keeps the compiled code alive but only views the subject, whose characters must
  // outlive it.
  return Match(code_, subject, std::move(offsets));
}

const std::string& Regex::pattern() const {
  return code_->pattern;
}

std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, Anchoring::start);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, Anchoring::none);
}

std::optional<Regex::Match> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, Anchoring::both);
}

// For `a*` on "baac" the matches are 0-0, 1-3, 3-3 and 4-4: each empty one moves the search on by
// a character, and the one at the end stops it.
std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto found = run(subject, pos, Anchoring::none);
    if (!found) break;
    // Both offsets are read before the match is moved into the result.
    const std::size_t start = found->start(), end = found->end();
    matches.push_back(std::move(*found));
    pos = end;
    if (end == start) {
      if (pos == subject.size()) break;
      ++pos;
      // Stepping one byte could land inside a multi-byte character, where a UTF search must not
      // start. In bytes mode each byte is a character of its own.
      if (classes_ != Classes::bytes)
        while (pos < subject.size() && is_continuation(subject[pos])) ++pos;
    }
  }
  return matches;
}

// A number beyond the pattern's groups gives none, just like a group that took no part.
std::optional<std::string_view> Regex::Match::group(std::size_t n) const {
  if (start(n) == std::string_view::npos) return std::nullopt;
  return subject_.substr(start(n), end(n) - start(n));
}

// Unlike an unknown number, an unknown name throws.
std::optional<std::string_view> Regex::Match::group(std::string_view name) const {
  return group(group_number(*code_, name));
}

std::size_t Regex::group_number(std::string_view name) const {
  return group_number(*code_, name);
}

std::size_t Regex::group_number(const Code& code, std::string_view name) {
  // PCRE2 expects a name ending in a null character, which a string view does not promise. The
  // forms come from the same pattern, so the number found in the unanchored one holds for all
  // three.
  const std::string key(name);
  const int number = pcre2_substring_number_from_name(code.unanchored(),
                                                      reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0)
    throw std::invalid_argument("regular expression '" + code.pattern + "' has no group '" + key +
                                "'");
  return static_cast<std::size_t>(number);
}

// Group `n` has its start at index 2n and its end at 2n + 1, so group 1 uses entries 2 and 3.
std::size_t Regex::Match::start(std::size_t n) const {
  return 2 * n < offsets_.size() ? offsets_[2 * n] : std::string_view::npos;
}

std::size_t Regex::Match::end(std::size_t n) const {
  return 2 * n + 1 < offsets_.size() ? offsets_[2 * n + 1] : std::string_view::npos;
}

}  // namespace skarn::utils
