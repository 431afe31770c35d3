#include "standards/requirements.h"

#include "standards/marker_parser.h"
#include "standards/text.h"
#include "standards/tokenizer.h"
#include "standards/url_split.h"

namespace skarn::standards {

namespace {

using detail::Token;
using detail::Tokenizer;

// Raw pieces of one requirement. At most one of specifier and url is filled, because parse_details
// takes either the "@" branch or the specifier branch.
struct Parsed {
  std::string name;
  std::set<std::string> extras;
  std::string specifier;
  std::string url;
  std::optional<std::vector<Marker::Node>> marker;
};

// An empty list is accepted, so "pkg[]" parses, but a comma must be followed by another name.
// Repeated extras collapse in the set.
std::set<std::string> parse_extras_list(Tokenizer& t) {
  std::set<std::string> extras;
  if (!t.check(Token::identifier)) return extras;
  extras.emplace(t.read());
  while (true) {
    t.consume(Token::ws);
    // "[a b]" is caught here; otherwise the loop would end and the error would blame a missing
    // bracket.
    if (t.check(Token::identifier)) t.fail("Expected comma between extra names");
    if (!t.check(Token::comma)) break;
    t.read();
    t.consume(Token::ws);
    extras.emplace(t.expect(Token::identifier, "extra name after comma"));
  }
  return extras;
}

std::set<std::string> parse_extras(Tokenizer& t) {
  if (!t.check(Token::left_bracket)) return {};
  // Kept so that an unclosed bracket is reported from where it was opened.
  std::size_t open = t.position();
  t.read();
  t.consume(Token::ws);
  std::set<std::string> extras = parse_extras_list(t);
  t.consume(Token::ws);
  if (!t.check(Token::right_bracket)) t.fail("Expected closing RIGHT_BRACKET", open);
  t.read();
  return extras;
}

// Collects the clauses without the blanks between them, so ">=1 , <2" becomes ">=1,<2". A trailing
// comma is accepted, as SpecifierSet skips empty clauses.
std::string parse_version_many(Tokenizer& t) {
  std::string out;
  while (t.check(Token::specifier)) {
    out += t.read();
    t.consume(Token::ws);
    if (!t.check(Token::comma)) break;
    out += t.read();
    t.consume(Token::ws);
  }
  return out;
}

std::string parse_specifier(Tokenizer& t) {
  if (!t.check(Token::left_paren)) {
    t.consume(Token::ws);
    std::string spec = parse_version_many(t);
    t.consume(Token::ws);
    return spec;
  }
  std::size_t open = t.position();
  t.read();
  t.consume(Token::ws);
  std::string spec = parse_version_many(t);
  t.consume(Token::ws);
  if (!t.check(Token::right_paren)) t.fail("Expected closing RIGHT_PARENTHESIS", open);
  t.read();
  return spec;
}

// Parses "; marker". The caller supplies where the preceding part started and what it was, so the
// error can cover that part when something other than a semicolon follows.
std::vector<Marker::Node> parse_requirement_marker(Tokenizer& t, std::size_t span_start,
                                                   std::string_view after) {
  if (!t.check(Token::semicolon))
    t.fail("Expected end or semicolon (after " + std::string(after) + ")", span_start);
  t.read();
  std::vector<Marker::Node> marker = detail::parse_marker_nodes(t);
  t.consume(Token::ws);
  return marker;
}

void parse_details(Tokenizer& t, Parsed& p) {
  if (t.check(Token::at)) {
    t.read();
    t.consume(Token::ws);
    std::size_t url_start = t.position();
    p.url = std::string(t.expect(Token::url, "URL after @"));
    if (t.check(Token::end)) return;
    // A marker must be separated from the URL by whitespace, which is why Requirement::str writes
    // a blank before ";" in that case.
    t.expect(Token::ws, "whitespace after URL");
    if (t.check(Token::end)) return;
    p.marker = parse_requirement_marker(t, url_start, "URL and whitespace");
    return;
  }
  std::size_t spec_start = t.position();
  p.specifier = parse_specifier(t);
  t.consume(Token::ws);
  if (t.check(Token::end)) return;
  p.marker = parse_requirement_marker(
      t, spec_start,
      p.specifier.empty() ? "name and no valid version specifier" : "version specifier");
}

Parsed parse_requirement(std::string_view text, bool legacy) {
  Tokenizer t(text, legacy);
  Parsed p;
  t.consume(Token::ws);
  p.name =
      std::string(t.expect(Token::identifier, "package name at the start of dependency specifier"));
  t.consume(Token::ws);
  p.extras = parse_extras(t);
  t.consume(Token::ws);
  parse_details(t, p);
  // Refuses text left over after a marker; the branches without a marker have already seen the
  // end.
  t.expect(Token::end, "end of dependency specifier");
  return p;
}

// ---- URL check, after the interpreter's URL splitting ----

std::string unsplit_file_url(const SplitUrl& u) {
  std::string url = u.path;
  if (!u.netloc.empty() || !url.starts_with("//")) {
    if (!url.empty() && url[0] != '/') url = "/" + url;
    url = "//" + u.netloc + url;
  }
  url = u.scheme + ":" + url;
  if (!u.query.empty()) url += "?" + u.query;
  if (!u.fragment.empty()) url += "#" + u.fragment;
  return url;
}

void check_url(const std::string& url) {
  SplitUrl u = split_url(url);
  if (u.scheme == "file") {
    // A file URL must read back exactly as written.
    if (unsplit_file_url(u) != url) throw InvalidRequirement("Invalid URL given");
    return;
  }
  if (u.scheme.empty() || u.netloc.empty()) throw InvalidRequirement("Invalid URL: " + url);
}

}  // namespace

Requirement::Requirement(std::string_view text, SpecifierSet::Legacy legacy) {
  Parsed p;
  try {
    p = parse_requirement(text, legacy == SpecifierSet::Legacy::allow);
  } catch (const detail::SyntaxError& e) {
    throw InvalidRequirement(e.message);
  }
  name = std::move(p.name);
  if (!p.url.empty()) {
    check_url(p.url);
    url = std::move(p.url);
  }
  extras = std::move(p.extras);
  // Outside the try block, so InvalidSpecifier passes through unconverted. With a URL the text is
  // empty and gives an empty set.
  specifier = SpecifierSet(p.specifier, std::nullopt, legacy);
  if (p.marker) {
    detail::normalize_extra_values(*p.marker);
    // The nodes are already parsed, so they are placed directly into an empty Marker; its default
    // constructor and nodes_ are private and reachable here through friendship.
    Marker m;
    m.nodes_ = std::move(*p.marker);
    marker = std::move(m);
  }
}

std::string Requirement::str() const {
  std::string out = name;
  if (!extras.empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : extras) {
      if (!first) out += ',';
      first = false;
      out += e;
    }
    out += ']';
  }
  out += specifier.str();
  if (url) {
    out += "@ " + *url;
    if (marker) out += ' ';
  }
  if (marker) out += "; " + marker->str();
  return out;
}

// Names and extras are compared as written, so "Foo" and "foo" are different requirements.
// Specifiers compare without regard to clause order.
bool operator==(const Requirement& a, const Requirement& b) {
  return a.name == b.name && a.extras == b.extras && a.specifier == b.specifier && a.url == b.url &&
         a.marker == b.marker;
}

}  // namespace skarn::standards
