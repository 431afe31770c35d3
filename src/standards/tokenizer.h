// The scanner shared by the requirement and marker parsers: it reads tokens at
// a position and reports syntax errors with the refused text and a caret line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skarn::standards::detail {

enum class Token {
  left_paren,
  right_paren,
  left_bracket,
  right_bracket,
  semicolon,
  comma,
  quoted_string,
  op,
  boolop,
  in,
  not_,
  variable,
  specifier,
  at,
  url,
  identifier,
  ws,
  end,
};

class Tokenizer {
 public:
  // `legacy_specifiers`: a specifier token may also be a legacy clause.
  explicit Tokenizer(std::string_view source, bool legacy_specifiers = false)
      : source_(source), legacy_(legacy_specifiers) {}

  // Whether `kind` is at the position; remembers its text for `read`.
  bool check(Token kind);
  // Reads the token found by the last successful `check`.
  std::string_view read();
  void consume(Token kind) {
    if (check(kind)) read();
  }
  // Reads `kind` or fails with "Expected <expected>".
  std::string_view expect(Token kind, std::string_view expected);

  std::size_t position() const { return position_; }
  std::string_view source() const { return source_; }

  // Throws the syntax error for the span [start, end) (both default to the position).
  [[noreturn]] void fail(std::string_view message, std::size_t start = npos,
                         std::size_t end = npos) const;
  static constexpr std::size_t npos = std::string_view::npos;

 private:
  std::size_t match(Token kind) const;  // length of the token at the position, or npos
  std::string_view source_;
  bool legacy_ = false;
  std::size_t position_ = 0;
  std::size_t pending_ = npos;
};

// Thrown by `Tokenizer::fail`; the parsers turn it into their own error kind.
struct SyntaxError {
  std::string message;
};

}  // namespace skarn::standards::detail
