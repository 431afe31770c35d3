#include "skarn/utils/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace skarn::utils {

struct Regex::Code {
  std::string pattern;
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

Regex::Regex(std::string_view pattern, Classes classes) : classes_(classes) {
  std::uint32_t options = 0;
  if (classes != Classes::bytes) options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (classes == Classes::unicode) options |= PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<Code>();
  compiled->pattern = pattern;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 options, &error, &offset, nullptr);
  if (!compiled->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("cannot compile regular expression '" + compiled->pattern +
                                "' at offset " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  // Without JIT support the interpreter of the library matches instead.
  pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  code_ = std::move(compiled);
}

std::optional<Regex::Match> Regex::run(std::string_view subject, std::size_t pos,
                                       unsigned options) const {
  if (pos > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) throw std::bad_alloc();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), pos, options, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error("matching regular expression '" + code_->pattern +
                             "' failed: " + reinterpret_cast<const char*>(message));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::vector<std::size_t> offsets(2 * pcre2_get_ovector_count(data.get()), std::string_view::npos);
  // Groups past the highest one that took part stay unset.
  for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(rc); ++i)
    offsets[i] = ovector[i] == PCRE2_UNSET ? std::string_view::npos : ovector[i];
  return Match(code_, subject, std::move(offsets));
}

const std::string& Regex::pattern() const {
  return code_->pattern;
}

std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, 0);
}

std::optional<Regex::Match> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto found = run(subject, pos, 0);
    if (!found) break;
    const std::size_t start = found->start(), end = found->end();
    matches.push_back(std::move(*found));
    pos = end;
    if (end == start) {
      if (pos == subject.size()) break;
      ++pos;
      if (classes_ != Classes::bytes)
        while (pos < subject.size() && is_continuation(subject[pos])) ++pos;
    }
  }
  return matches;
}

std::optional<std::string_view> Regex::Match::group(std::size_t n) const {
  if (start(n) == std::string_view::npos) return std::nullopt;
  return subject_.substr(start(n), end(n) - start(n));
}

std::optional<std::string_view> Regex::Match::group(std::string_view name) const {
  const std::string key(name);
  const int number =
      pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0)
    throw std::invalid_argument("regular expression '" + code_->pattern + "' has no group '" + key +
                                "'");
  return group(static_cast<std::size_t>(number));
}

std::size_t Regex::Match::start(std::size_t n) const {
  return 2 * n < offsets_.size() ? offsets_[2 * n] : std::string_view::npos;
}

std::size_t Regex::Match::end(std::size_t n) const {
  return 2 * n + 1 < offsets_.size() ? offsets_[2 * n + 1] : std::string_view::npos;
}

}  // namespace skarn::utils
