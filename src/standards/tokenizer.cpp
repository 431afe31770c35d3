/*
 * Matches the tokens of dependency specifiers and markers at a cursor in a source text, with
 * hand-written scanners that follow regular-expression rules. The caller names the kind it wants,
 * since one text can fit several: "or" is both a boolop and an identifier. check stores the
 * matched length in pending_, and read then returns that text and moves position_ past it. expect
 * does both, or throws through fail.
 */
#include "standards/tokenizer.h"

#include <initializer_list>

#include "standards/text.h"

namespace skarn::standards::detail {

namespace {

// Word characters for the "\b" of the token rules; bytes of non-ASCII
// characters count as word characters (letters in practice).
bool is_word(char c) {
  return text::is_alnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The ends of the text count as non-word, so a word that touches either end is still bounded
// there.
bool boundary(std::string_view s, std::size_t pos) {
  bool before = pos > 0 && is_word(s[pos - 1]);
  bool after = pos < s.size() && is_word(s[pos]);
  return before != after;
}

// A keyword with word boundaries on both sides.
std::size_t word_at(std::string_view s, std::size_t pos, std::string_view word) {
  if (!s.substr(pos).starts_with(word)) return Tokenizer::npos;
  // The boundary tests keep "or" from matching in "order" and "in" from matching in "in_x".
  if (!boundary(s, pos) || !boundary(s, pos + word.size())) return Tokenizer::npos;
  return word.size();
}

// This helper, digits, alt and version_end return positions in `s`, while word_at and the clause
// functions return lengths; mixing them up breaks the arithmetic.
std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (std::size_t n = text::space_at(s, pos)) pos += n;
  return pos;
}

bool is_sep(std::string_view s, std::size_t p) {
  return p < s.size() && (s[p] == '-' || s[p] == '_' || s[p] == '.');
}

// Returns `p` itself when there is no digit, which callers use to detect an empty run.
std::size_t digits(std::string_view s, std::size_t p) {
  while (p < s.size() && text::is_digit(s[p])) ++p;
  return p;
}

// First alternative of `words` at `p` (letter case ignored), or npos.
std::size_t alt(std::string_view s, std::size_t p, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text::starts_with_nocase(s, p, w)) return p + w.size();
  return Tokenizer::npos;
}

// The end of the text a standard clause's version matches at `p` (the first
// match, as a regular expression finds it), or npos. `wildcard_or_local` for
// "==" and "!=", `min_release` 2 for "~=", `local` except for "~=".
std::size_t version_end(std::string_view s, std::size_t p, bool wildcard_or_local,
                        int min_release) {
  p = skip_space(s, p);
  if (p < s.size() && (s[p] == 'v' || s[p] == 'V')) ++p;
  std::size_t e = digits(s, p);
  if (e == p) return Tokenizer::npos;
  // "!" belongs to the version only when digits follow it; otherwise the match ends before it.
  if (e < s.size() && s[e] == '!') {
    std::size_t r = digits(s, e + 1);
    if (r > e + 1) e = r;
  }
  int parts = 1;
  // A dot is taken only with a digit behind it, so "1.0.dev1" stops after "1.0" and leaves ".dev1"
  // to the suffix steps.
  while (e + 1 < s.size() && s[e] == '.' && text::is_digit(s[e + 1])) {
    e = digits(s, e + 1);
    ++parts;
  }
  // "~=" needs at least two release parts, so "~=2" does not match while "~=2.0" does.
  if (parts < min_release) return Tokenizer::npos;
  // A wildcard ends the version at once; no suffix may follow it.
  if (wildcard_or_local && s.substr(e).starts_with(".*")) return e + 2;
  // Takes what may follow a label, an optional separator and optional digits, so "rc", "rc1" and
  // "rc.1" all fit.
  auto label_tail = [&](std::size_t q) {
    if (is_sep(s, q)) ++q;
    return digits(s, q);
  };
  std::size_t q = is_sep(s, e) ? e + 1 : e;
  // Longer spellings must come before their prefixes: with "a" first, "alpha" would match one
  // letter and leave "lpha" behind. The separator before a label is consumed only if the label
  // matches.
  std::size_t k = alt(s, q, {"alpha", "beta", "preview", "pre", "a", "b", "c", "rc"});
  if (k != Tokenizer::npos) e = label_tail(k);
  // A bare "-1" after the version is a post release without its label, as in "1.0-1"; it excludes
  // a spelled one.
  if (e + 1 < s.size() && s[e] == '-' && text::is_digit(s[e + 1])) {
    e = digits(s, e + 1);
  } else {
    q = is_sep(s, e) ? e + 1 : e;
    k = alt(s, q, {"post", "rev", "r"});
    if (k != Tokenizer::npos) e = label_tail(k);
  }
  // The suffixes are tried in a fixed order, pre, post, dev: "1.0rc1.post2.dev3" moves `e` from 3
  // to 6, 12 and 17.
  q = is_sep(s, e) ? e + 1 : e;
  k = alt(s, q, {"dev"});
  if (k != Tokenizer::npos) e = label_tail(k);
  // A local part needs a letter or digit after "+" and after each separator, so "+abc." leaves the
  // final dot unread.
  if (wildcard_or_local && e + 1 < s.size() && s[e] == '+' && text::is_alnum(s[e + 1])) {
    e += 2;
    while (e < s.size()) {
      if (text::is_alnum(s[e])) {
        ++e;
      } else if (is_sep(s, e) && e + 1 < s.size() && text::is_alnum(s[e + 1])) {
        e += 2;
      } else {
        break;
      }
    }
  }
  return e;
}

// The length of a standard clause at `p`, or npos.
std::size_t standard_clause(std::string_view s, std::size_t p) {
  std::string_view rest = s.substr(p);
  // The text after "===" is arbitrary and may contain commas, unlike that of a legacy clause.
  if (rest.starts_with("===")) {
    // "==" cannot take a version that begins with "=", so this is "===".
    std::size_t e = skip_space(s, p + 3);
    while (e < s.size() && !text::space_at(s, e) && s[e] != ';' && s[e] != ')') ++e;
    return e - p;
  }
  struct Rule {
    std::string_view op;
    bool wildcard_or_local;
    int min_release;
  };
  // When a rule's version fails, the loop goes on, but a shorter operator cannot rescue it: after
  // "<" the version would have to begin with "=".
  static constexpr Rule RULES[] = {{"~=", false, 2}, {"==", true, 1},  {"!=", true, 1},
                                   {"<=", false, 1}, {">=", false, 1}, {"<", false, 1},
                                   {">", false, 1}};
  for (const auto& r : RULES) {
    if (!rest.starts_with(r.op)) continue;
    std::size_t e = version_end(s, p + r.op.size(), r.wildcard_or_local, r.min_release);
    if (e != Tokenizer::npos) return e - p;
  }
  return Tokenizer::npos;
}

// The length of a legacy clause at `p` (any text after the operator up to a
// blank, ",", ";" or ")"), or npos.
std::size_t legacy_clause(std::string_view s, std::size_t p) {
  std::string_view rest = s.substr(p);
  // The first operator that fits decides, so "<=" must stand before "<". The text after it may be
  // empty.
  for (std::string_view o : {"==", "!=", "<=", ">=", "<", ">"}) {
    if (!rest.starts_with(o)) continue;
    std::size_t e = skip_space(s, p + o.size());
    while (e < s.size() && !text::space_at(s, e) && s[e] != ',' && s[e] != ';' && s[e] != ')') ++e;
    return e - p;
  }
  return Tokenizer::npos;
}

// The order has no effect, since match compares all the names and keeps the longest hit.
constexpr std::string_view VARIABLES[] = {
    "python_version",
    "python_full_version",
    "os_name",
    "os.name",
    "sys_platform",
    "sys.platform",
    "platform_release",
    "platform_system",
    "platform_version",
    "platform.version",
    "platform_machine",
    "platform.machine",
    "platform_python_implementation",
    "platform.python_implementation",
    "python_implementation",
    "implementation_name",
    "implementation_version",
    "extra",
};

}  // namespace

// Returns the length matched at position_ and changes nothing. Length 0 is a valid match for the
// end token, so failure is npos and must not be tested as zero.
std::size_t Tokenizer::match(Token kind) const {
  std::string_view s = source_;
  std::size_t p = position_;
  std::string_view rest = s.substr(p);
  auto single = [&](char c) -> std::size_t { return !rest.empty() && rest[0] == c ? 1 : npos; };
  switch (kind) {
    case Token::left_paren:
      return single('(');
    case Token::right_paren:
      return single(')');
    case Token::left_bracket:
      return single('[');
    case Token::right_bracket:
      return single(']');
    case Token::semicolon:
      return single(';');
    case Token::comma:
      return single(',');
    case Token::at:
      return single('@');
    case Token::quoted_string: {
      if (rest.empty() || (rest[0] != '\'' && rest[0] != '"')) return npos;
      // The string closes at the next quote of the same kind; backslashes do not escape it, and
      // the other kind may appear inside. The length includes both quotes.
      std::size_t close = rest.find(rest[0], 1);
      return close == std::string_view::npos ? npos : close + 1;
    }
    case Token::op:
      // Longer operators come first, or "===" would be read as "==".
      for (std::string_view o : {"===", "==", "~=", "!=", "<=", ">=", "<", ">"})
        if (rest.starts_with(o)) return o.size();
      return npos;
    case Token::boolop: {
      std::size_t n = word_at(s, p, "or");
      return n != npos ? n : word_at(s, p, "and");
    }
    case Token::in:
      return word_at(s, p, "in");
    case Token::not_:
      return word_at(s, p, "not");
    case Token::variable: {
      // The longest name wins, as "platform_version" must not stop at a shorter one.
      std::size_t best = npos;
      for (std::string_view v : VARIABLES) {
        std::size_t n = word_at(s, p, v);
        if (n != npos && (best == npos || n > best)) best = n;
      }
      return best;
    }
    case Token::specifier: {
      // With legacy clauses the longer of the two readings wins, the standard one on a tie.
      std::size_t standard = standard_clause(s, p);
      if (!legacy_) return standard;
      std::size_t legacy = legacy_clause(s, p);
      // For ">=1.0-foo" the standard reading stops after 5 characters and the legacy one takes all
      // 9, so the legacy one wins.
      if (legacy == npos || (standard != npos && standard >= legacy)) return standard;
      return legacy;
    }
    case Token::url: {
      // Only a space or tab ends the URL, so a ";" right behind it becomes part of it.
      std::size_t e = p;
      while (e < s.size() && s[e] != ' ' && s[e] != '\t') ++e;
      return e > p ? e - p : npos;
    }
    case Token::identifier: {
      if (rest.empty() || !text::is_alnum(rest[0]) || !boundary(s, p)) return npos;
      // Takes the longest run and then backs up to a word boundary: "foo-" gives "foo", while
      // "foo_" stays whole because "_" is a word character.
      std::size_t e = p + 1;
      while (e < s.size() && (text::is_alnum(s[e]) || s[e] == '.' || s[e] == '_' || s[e] == '-'))
        ++e;
      while (e > p && !boundary(s, e)) --e;
      return e > p ? e - p : npos;
    }
    case Token::ws: {
      std::size_t e = p;
      while (e < s.size() && (s[e] == ' ' || s[e] == '\t')) ++e;
      return e > p ? e - p : npos;
    }
    case Token::end:
      return p == s.size() ? 0 : npos;
  }
  return npos;
}

bool Tokenizer::check(Token kind) {
  // A failed check also overwrites pending_, so an earlier successful one can no longer be read.
  pending_ = match(kind);
  return pending_ != npos;
}

// Needs a successful check just before it; with pending_ at npos the addition would wrap and spoil
// position_. The reset makes each check good for one read.
std::string_view Tokenizer::read() {
  std::string_view t = source_.substr(position_, pending_);
  position_ += pending_;
  pending_ = npos;
  return t;
}

std::string_view Tokenizer::expect(Token kind, std::string_view expected) {
  if (!check(kind)) fail("Expected " + std::string(expected));
  return read();
}

// npos for `start` or `end` stands for the current position. The source is repeated under the
// message, with a marker line below it: start 2 and end 5 give two spaces, three "~" and a "^".
// Offsets count bytes, so the marker lines up only for single-byte text.
void Tokenizer::fail(std::string_view message, std::size_t start, std::size_t end) const {
  if (start == npos) start = position_;
  if (end == npos) end = position_;
  std::string out(message);
  out += "\n    ";
  out += source_;
  out += "\n    ";
  out += std::string(start, ' ');
  if (end > start) out += std::string(end - start, '~');
  out += '^';
  throw SyntaxError{std::move(out)};
}

}  // namespace skarn::standards::detail
