#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::utils {

// A pattern compiled once (JIT where the platform has it) and matched many
// times from any thread: each call brings its own match state. Every kind
// of match runs JIT-compiled code when PCRE2 has a JIT.
class Regex {
 public:
  struct Code;

  // Where a match must begin and end: anywhere, at the start position, or
  // at the start position and the end of the subject.
  enum class Anchoring { none, start, both };

  // What `\w`, `\d`, `\s` and `.` stand for. `unicode` is the interpreter's
  // `re` on text; `ascii` keeps code points but ASCII classes, as tool output
  // is parsed; `bytes` treats the subject as bytes, which need not be UTF-8.
  enum class Classes { unicode, ascii, bytes };

  class Match {
   public:
    // Group `n` (0 is the whole match), or none when it took no part.
    std::optional<std::string_view> group(std::size_t n = 0) const;
    std::optional<std::string_view> group(std::string_view name) const;
    // Byte offsets of group `n` in the subject; npos when it took no part.
    std::size_t start(std::size_t n = 0) const;
    std::size_t end(std::size_t n = 0) const;
    // The groups there are, the whole match included.
    std::size_t size() const { return offsets_.size() / 2; }

   private:
    friend class Regex;
    Match(std::shared_ptr<const Code> code, std::string_view subject,
          std::vector<std::size_t> offsets)
        : code_(std::move(code)), subject_(subject), offsets_(std::move(offsets)) {}
    std::shared_ptr<const Code> code_;
    std::string_view subject_;
    std::vector<std::size_t> offsets_;
  };

  // Throws std::invalid_argument naming the pattern when it does not compile.
  explicit Regex(std::string_view pattern, Classes classes = Classes::unicode);

  // A match that begins at `pos`.
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // The first match at or after `pos`.
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // A match of the whole subject.
  std::optional<Match> full_match(std::string_view subject) const;
  // Every match that does not overlap the one before, left to right; after
  // an empty match the search goes on one character further.
  std::vector<Match> find_all(std::string_view subject) const;

  const std::string& pattern() const;
  // The number of a named group, to look it up once rather than per match.
  // Throws std::invalid_argument when the pattern has no such group.
  std::size_t group_number(std::string_view name) const;

  // Whether this PCRE2 build has a JIT compiler, and whether the form that
  // serves `anchoring` was compiled by it (`search` and `find_all` use
  // none, `match` start, `full_match` both).
  static bool jit_available();
  bool jit_compiled(Anchoring anchoring) const;

 private:
  static std::size_t group_number(const Code& code, std::string_view name);
  std::optional<Match> run(std::string_view subject, std::size_t pos, Anchoring anchoring) const;

  Classes classes_;
  std::shared_ptr<const Code> code_;
};

}  // namespace skarn::utils
