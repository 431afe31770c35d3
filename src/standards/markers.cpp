#include "standards/markers.h"

#include <cstdint>

#include "standards/marker_parser.h"
#include "standards/names.h"
#include "standards/specifiers.h"
#include "standards/text.h"

namespace skarn::standards {

// Returns a pointer into this environment, so it is valid only while the environment lives. An
// unknown name gives null, which evaluate_item turns into UndefinedEnvironmentName. A variable
// added to the grammar needs a row in this table too, or every marker using it will throw.
const std::string* MarkerEnvironment::get(std::string_view name) const {
  struct Field {
    std::string_view name;
    std::string MarkerEnvironment::*member;
  };
  static constexpr Field FIELDS[] = {
      {"implementation_name", &MarkerEnvironment::implementation_name},
      {"implementation_version", &MarkerEnvironment::implementation_version},
      {"os_name", &MarkerEnvironment::os_name},
      {"platform_machine", &MarkerEnvironment::platform_machine},
      {"platform_release", &MarkerEnvironment::platform_release},
      {"platform_system", &MarkerEnvironment::platform_system},
      {"platform_version", &MarkerEnvironment::platform_version},
      {"python_full_version", &MarkerEnvironment::python_full_version},
      {"platform_python_implementation", &MarkerEnvironment::platform_python_implementation},
      {"python_version", &MarkerEnvironment::python_version},
      {"sys_platform", &MarkerEnvironment::sys_platform},
      {"extra", &MarkerEnvironment::extra},
  };
  for (const auto& f : FIELDS)
    if (f.name == name) return &(this->*f.member);
  return nullptr;
}

MarkerEnvironment default_environment(const MarkerFacts& f) {
  MarkerEnvironment env;
  env.implementation_name = f.implementation_name;
  env.implementation_version = std::to_string(f.implementation_major) + "." +
                               std::to_string(f.implementation_minor) + "." +
                               std::to_string(f.implementation_micro);
  // A pre-release gets the first letter of its level and its serial: 3.13.0 with level "beta" and
  // serial 2 becomes 3.13.0b2. An empty level counts as final.
  if (f.implementation_releaselevel != "final" && !f.implementation_releaselevel.empty())
    env.implementation_version +=
        f.implementation_releaselevel.substr(0, 1) + std::to_string(f.implementation_serial);
  env.os_name = f.os_name;
  env.platform_machine = f.platform_machine;
  env.platform_release = f.platform_release;
  env.platform_system = f.platform_system;
  env.platform_version = f.platform_version;
  env.python_full_version = f.python_full_version;
  env.platform_python_implementation = f.platform_python_implementation;
  // The first two dot-separated parts of the full version.
  std::string_view full = f.python_full_version;
  std::size_t first = full.find('.');
  // "3.11.4" has its second dot at index 4 and gives "3.11". With fewer than two dots the position
  // stays npos and substr keeps the whole text, so "3" remains "3".
  std::size_t second = first == std::string_view::npos ? first : full.find('.', first + 1);
  env.python_version = std::string(full.substr(0, second));
  env.sys_platform = f.sys_platform;
  return env;
}

namespace detail {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a quoted string token, backslash escapes read as the
// interpreter's string literals read them. The interpreter reads "\r\n" and a
// lone "\r" as line ends, as it reads "\n".
std::string string_value(Tokenizer& t, std::size_t start, std::string_view token) {
  std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\n' || c == '\r') t.fail("Unterminated string literal in marker", start);
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= body.size()) t.fail("Unterminated string literal in marker", start);
    char e = body[++i];
    switch (e) {
      case '\r':
        if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        break;
      case '\n':
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'N': {
        // A character named by its Unicode name: without the name table it
        // cannot be read, and keeping the text would compare something else
        // than was written.
        std::size_t close = body.find('}', i);
        std::string_view escape = body.substr(
            i - 1, close == std::string_view::npos ? body.size() - (i - 1) : close + 1 - (i - 1));
        t.fail(
            "Character name escape " + std::string(escape) + " in marker string is not supported",
            start);
      }
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          int h = i + 1 + k < body.size() ? hex_value(body[i + 1 + k]) : -1;
          if (h < 0) t.fail("Truncated escape in marker string", start);
          cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        if (cp > 0x10ffff) t.fail("Invalid escape in marker string", start);
        i += n;
        text::append_utf8(out, cp);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
               ++k)
            cp = cp * 8 + static_cast<std::uint32_t>(body[++i] - '0');
          text::append_utf8(out, cp);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

Marker::Value parse_marker_var(Tokenizer& t) {
  if (t.check(Token::variable)) {
    std::string name(t.read());
    // Dotted spellings and the short alias are folded here because the environment knows only the
    // underscore names: os.name is looked up as os_name.
    for (char& c : name)
      if (c == '.') c = '_';
    if (name == "python_implementation") name = "platform_python_implementation";
    return {true, std::move(name)};
  }
  std::size_t start = t.position();
  if (t.check(Token::quoted_string)) return {false, string_value(t, start, t.read())};
  t.fail("Expected a marker variable or quoted string");
}

std::string parse_marker_op(Tokenizer& t) {
  if (t.check(Token::in)) {
    t.read();
    return "in";
  }
  if (t.check(Token::not_)) {
    t.read();
    t.expect(Token::ws, "whitespace after 'not'");
    t.expect(Token::in, "'in' after 'not'");
    // Returned with a single space however much whitespace was written, because string_compare
    // matches this exact text.
    return "not in";
  }
  if (t.check(Token::op)) return std::string(t.read());
  t.fail("Expected marker operator, one of <=, <, !=, ==, >=, >, ~=, ===, in, not in");
}

// Parsing, printing, evaluating and freeing a group all recurse: without a
// bound, a text of a few kilobytes of "(" overflows the stack.
constexpr int MAX_MARKER_DEPTH = 200;

// Reads one comparison or one parenthesized group, with the whitespace around it. In the
// comparison branch the node's kind is left at its default, which therefore has to be item.
Marker::Node parse_marker_atom(Tokenizer& t, int depth) {
  t.consume(Token::ws);
  Marker::Node node;
  if (t.check(Token::left_paren)) {
    std::size_t open = t.position();
    // Depth is 0 outside parentheses, so 200 nested groups pass and the 201st is refused, before
    // recursing.
    if (depth >= MAX_MARKER_DEPTH) t.fail("Too many nested parentheses", open);
    t.read();
    t.consume(Token::ws);
    node.kind = Marker::Node::Kind::group;
    node.group = parse_marker_nodes(t, depth + 1);
    t.consume(Token::ws);
    // Reported at the opening parenthesis, the one left without a partner, rather than where the
    // scan stopped.
    if (!t.check(Token::right_paren)) t.fail("Expected closing RIGHT_PARENTHESIS", open);
    t.read();
  } else {
    t.consume(Token::ws);
    node.item.lhs = parse_marker_var(t);
    t.consume(Token::ws);
    node.item.op = parse_marker_op(t);
    t.consume(Token::ws);
    node.item.rhs = parse_marker_var(t);
    t.consume(Token::ws);
  }
  t.consume(Token::ws);
  return node;
}

}  // namespace

// The result alternates operand, operator, operand, so it is never empty and its length is odd. A
// trailing "and" or "or" fails in parse_marker_atom. The end of the text is not checked here,
// since a requirement's marker is read through this function as well.
std::vector<Marker::Node> parse_marker_nodes(Tokenizer& t, int depth) {
  std::vector<Marker::Node> nodes;
  nodes.push_back(parse_marker_atom(t, depth));
  while (t.check(Token::boolop)) {
    Marker::Node op;
    op.kind = t.read() == "or" ? Marker::Node::Kind::op_or : Marker::Node::Kind::op_and;
    nodes.push_back(std::move(op));
    nodes.push_back(parse_marker_atom(t, depth));
  }
  return nodes;
}

// Only a comparison in first place is rewritten, which affects what str() prints. Evaluation
// canonicalizes both sides of any extra comparison again, so later or grouped ones still match.
void normalize_extra_values(std::vector<Marker::Node>& nodes) {
  if (nodes.empty() || nodes[0].kind != Marker::Node::Kind::item) return;
  Marker::Item& item = nodes[0].item;
  if (item.lhs.is_variable && item.lhs.text == "extra")
    item.rhs = {false, canonicalize_name(item.rhs.text)};
  else if (item.rhs.is_variable && item.rhs.text == "extra")
    item.lhs = {false, canonicalize_name(item.lhs.text)};
}

}  // namespace detail

Marker::Marker(std::string_view text) {
  detail::Tokenizer t(text);
  try {
    nodes_ = detail::parse_marker_nodes(t);
    // Refuses leftover text after a complete marker, such as a second comparison with no operator
    // between.
    t.expect(detail::Token::end, "end of marker expression");
  } catch (const detail::SyntaxError& e) {
    throw InvalidMarker(e.message);
  }
  detail::normalize_extra_values(nodes_);
}

namespace {

std::string value_text(const Marker::Value& v) {
  return v.is_variable ? v.text : "\"" + v.text + "\"";
}

std::string format_nodes(const std::vector<Marker::Node>& nodes, bool first) {
  using Kind = Marker::Node::Kind;
  // A lone operand shows without parentheses of its own.
  if (nodes.size() == 1) {
    const Marker::Node& n = nodes[0];
    // Passing first on lets redundant parentheses vanish: a marker that is one big group prints
    // bare, but the same group inside a longer list keeps one pair.
    if (n.kind == Kind::group) return format_nodes(n.group, first);
    return value_text(n.item.lhs) + " " + n.item.op + " " + value_text(n.item.rhs);
  }
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ' ';
    switch (n.kind) {
      case Kind::op_and:
        out += "and";
        break;
      case Kind::op_or:
        out += "or";
        break;
      case Kind::group:
        out += format_nodes(n.group, false);
        break;
      case Kind::item:
        // Wrapped as a one-element list to reach the branch above that prints a comparison.
        out += format_nodes({n}, false);
        break;
    }
  }
  return first ? out : "(" + out + ")";
}

std::string op_repr(const std::string& op) {
  return "<Op(" + text::quoted(op) + ")>";
}

// Here "in" is a substring test, and ordering is by characters, so "10" < "9" holds. Operators
// without a meaning for plain texts, such as ~=, end in the throw.
bool string_compare(const std::string& op, const std::string& lhs, const std::string& rhs) {
  if (op == "in") return rhs.find(lhs) != std::string::npos;
  if (op == "not in") return rhs.find(lhs) == std::string::npos;
  if (op == "==") return lhs == rhs;
  if (op == "!=") return lhs != rhs;
  if (op == "<") return lhs < rhs;
  if (op == "<=") return lhs <= rhs;
  if (op == ">") return lhs > rhs;
  if (op == ">=") return lhs >= rhs;
  throw UndefinedComparison("Undefined " + op_repr(op) + " on " + text::quoted(lhs) + " and " +
                            text::quoted(rhs) + ".");
}

bool evaluate_item(const Marker::Item& item, const MarkerEnvironment& env) {
  // The variable side is looked up; the other side is taken as written (a
  // variable on the right then reads as its own name).
  const std::string& key = item.lhs.is_variable ? item.lhs.text : item.rhs.text;
  const std::string* found = env.get(key);
  if (!found)
    throw UndefinedEnvironmentName(text::quoted(key) +
                                   " does not exist in evaluation environment.");
  // The sides keep their written order, so the operator needs no mirroring: "3.8" <=
  // python_version asks whether 3.8 satisfies <= the environment's version.
  std::string lhs = item.lhs.is_variable ? *found : item.lhs.text;
  std::string rhs = item.lhs.is_variable ? item.rhs.text : *found;
  if (key == "extra") {
    lhs = canonicalize_name(lhs);
    rhs = canonicalize_name(rhs);
  }
  // Version-like values compare as versions whenever the operator and the
  // right side make a valid clause; otherwise as texts.
  if (auto spec = Specifier::try_parse(item.op + rhs)) return spec->contains(parse(lhs), true);
  return string_compare(item.op, lhs, rhs);
}

// Computes an "or" of "and" runs: all holds the current run, any the finished ones. For false or
// true and true, the "or" stores false in any and resets all, the last two operands keep all true,
// and the result is true.
bool evaluate_nodes(const std::vector<Marker::Node>& nodes, const MarkerEnvironment& env) {
  using Kind = Marker::Node::Kind;
  // Each evaluated operand runs through; "or" closes a conjunction.
  bool any = false, all = true;
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Kind::op_or:
        any = any || all;
        all = true;
        break;
      case Kind::op_and:
        break;
      case Kind::group: {
        // Evaluated into v before the && so that it is not short-circuited: an undefined name or
        // comparison throws even when the outcome is already settled.
        bool v = evaluate_nodes(n.group, env);
        all = all && v;
        break;
      }
      case Kind::item: {
        bool v = evaluate_item(n.item, env);
        all = all && v;
        break;
      }
    }
  }
  return any || all;
}

}  // namespace

std::string Marker::str() const {
  return format_nodes(nodes_, true);
}

bool Marker::evaluate(const MarkerEnvironment& environment) const {
  return evaluate_nodes(nodes_, environment);
}

bool Marker::evaluate(const MarkerEnvironment& environment, std::string_view extra) const {
  // Works on a copy, so the caller's environment keeps its own extra and can be reused for the
  // next one.
  MarkerEnvironment with_extra = environment;
  with_extra.extra = std::string(extra);
  return evaluate_nodes(nodes_, with_extra);
}

}  // namespace skarn::standards
