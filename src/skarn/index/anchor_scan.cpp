#include "skarn/index/anchor_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "skarn/index/named_references.h"
#include "skarn/utils/byte_search.h"
#include "skarn/utils/encoding.h"
#include "standards/text.h"

namespace skarn::index {

const NamedReference* longest_named_reference(std::string_view text) {
  std::size_t alnum = 0;
  while (alnum < text.size() && alnum < 40 &&
         ((text[alnum] >= 'a' && text[alnum] <= 'z') ||
          (text[alnum] >= 'A' && text[alnum] <= 'Z') || (text[alnum] >= '0' && text[alnum] <= '9')))
    ++alnum;
  const NamedReference* begin = NAMED_REFERENCES;
  const NamedReference* end = NAMED_REFERENCES + NAMED_REFERENCE_COUNT;
  std::size_t longest = alnum < text.size() && text[alnum] == ';' ? alnum + 1 : alnum;
  for (std::size_t length = longest; length > 0; --length) {
    std::string_view name = text.substr(0, length);
    auto it = std::lower_bound(begin, end, name, [](const NamedReference& ref, std::string_view n) {
      return ref.name < n;
    });
    if (it != end && it->name == name) return it;
  }
  return nullptr;
}

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Character classes of the tokenizer, by byte. A carriage return counts as
// the line feed it becomes before tokenization.
enum : std::uint8_t {
  SPACE = 1,      // tab, line feed, form feed, carriage return, blank
  TAG_END = 2,    // ends a tag name: space, "/", ">"
  NAME_END = 4,   // ends an attribute name: space, "/", ">", "="
  VALUE_END = 8,  // ends an unquoted value: space, ">"
  ALPHA = 16,
  DIGIT = 32,
  NUL = 64,
  DECODED = 128,  // makes an attribute value differ from its text: "&", CR, NUL
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '})
    table[c] = SPACE | TAG_END | NAME_END | VALUE_END;
  table['/'] = TAG_END | NAME_END;
  table['>'] = TAG_END | NAME_END | VALUE_END;
  table['='] = NAME_END;
  table[0] = NUL | DECODED;
  table['&'] = DECODED;
  table['\r'] |= DECODED;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = ALPHA;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = ALPHA;
  for (int c = '0'; c <= '9'; ++c) table[c] = DIGIT;
  return table;
}

constexpr std::array<std::uint8_t, 256> CLASSES = make_classes();

bool has(char c, std::uint8_t cls) {
  return CLASSES[static_cast<unsigned char>(c)] & cls;
}

using standards::text::to_lower;

bool equals_ignoring_case(std::string_view text, std::string_view lower_name) {
  if (text.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (to_lower(text[i]) != lower_name[i]) return false;
  return true;
}

// What numeric references to the C1 range stand for: the windows-1252
// characters; 0 where the number stays itself.
constexpr std::uint16_t C1_REPLACEMENTS[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric reference at `raw[i]` ("&#..."): appends what it stands for and
// returns the position after it, or returns `i` when it is none (no digit).
std::size_t numeric_reference(std::string_view raw, std::size_t i, std::string& out) {
  std::size_t k = i + 2;
  const bool hex = k < raw.size() && (raw[k] == 'x' || raw[k] == 'X');
  if (hex) ++k;
  const int base = hex ? 16 : 10;
  auto digit = [&](char c) { return hex ? hex_digit(c) : (has(c, DIGIT) ? c - '0' : -1); };
  if (k >= raw.size() || digit(raw[k]) < 0) return i;
  std::uint32_t code = 0;
  for (; k < raw.size() && digit(raw[k]) >= 0; ++k)
    code =
        std::min<std::uint32_t>(code * base + static_cast<std::uint32_t>(digit(raw[k])), 0x110000);
  if (k < raw.size() && raw[k] == ';') ++k;
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    out += REPLACEMENT;
  else if (code >= 0x80 && code <= 0x9F && C1_REPLACEMENTS[code - 0x80])
    utils::append_utf8(out, C1_REPLACEMENTS[code - 0x80]);
  else
    utils::append_utf8(out, code);
  return k;
}

}  // namespace

std::string decode_attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '\r') {
      out += '\n';
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\0') {
      out += REPLACEMENT;
      ++i;
    } else if (c == '&' && i + 1 < raw.size() && raw[i + 1] == '#') {
      std::size_t next = numeric_reference(raw, i, out);
      if (next == i) {
        out += "&#";
        next = i + 2;
      }
      i = next;
    } else if (c == '&') {
      const NamedReference* ref = longest_named_reference(raw.substr(i + 1));
      std::size_t after = ref ? i + 1 + ref->name.size() : i + 1;
      // A legacy name without ";" followed by "=" or a letter or digit is
      // left as written: it is most likely part of a URL's query.
      bool literal = !ref || (!ref->name.ends_with(';') && after < raw.size() &&
                              (raw[after] == '=' || has(raw[after], ALPHA | DIGIT)));
      if (literal) {
        out += '&';
        ++i;
      } else {
        out += ref->value;
        i = after;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// Whether `text` (UTF-8) holds a character that the tree builder reads as
// U+FFFD: a control other than the blanks (NUL is watched apart), or a
// noncharacter.
bool has_replaced_character(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0) return true;
    } else if (c == 0x7F) {
      return true;
    } else if (c == 0xC2 && i + 1 < text.size() && byte(i + 1) <= 0x9F) {
      return true;  // U+0080 to U+009F
    } else if (c == 0xEF && i + 2 < text.size()) {
      const unsigned char b1 = byte(i + 1), b2 = byte(i + 2);
      if ((b1 == 0xB7 && b2 >= 0x90 && b2 <= 0xAF) || (b1 == 0xBF && b2 >= 0xBE))
        return true;  // U+FDD0 to U+FDEF, U+FFFE, U+FFFF
    } else if (c >= 0xF0 && i + 3 < text.size()) {
      const std::uint32_t code =
          (std::uint32_t{c} & 0x07) << 18 | (std::uint32_t{byte(i + 1)} & 0x3F) << 12 |
          (std::uint32_t{byte(i + 2)} & 0x3F) << 6 | (std::uint32_t{byte(i + 3)} & 0x3F);
      if ((code & 0xFFFE) == 0xFFFE) return true;  // the last two of every plane
    }
  }
  return false;
}

// `text` with each character that `has_replaced_character` looks for
// turned into U+FFFD.
std::string replace_odd_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string_view character = text.substr(i, length);
    if (has_replaced_character(character))
      out += REPLACEMENT;
    else
      out += character;
    i += character.size();
  }
  return out;
}

// What the tree builder does with an element, as far as anchors care.
enum class Kind {
  unknown,   // anything else: refuse the page
  plain,     // opened and closed without touching anchors
  phrasing,  // also harmless inside an open anchor
  anchor,
  base,
  rcdata,   // its text runs to its end tag (title, textarea)
  rawtext,  // the same, character references not even read
  script,
};

struct Element {
  std::string_view name;
  Kind kind;
};

// Sorted by name for the binary search.
constexpr Element ELEMENTS[] = {
    {"a", Kind::anchor},       {"address", Kind::plain},   {"article", Kind::plain},
    {"aside", Kind::plain},    {"base", Kind::base},       {"blockquote", Kind::plain},
    {"body", Kind::plain},     {"br", Kind::phrasing},     {"center", Kind::plain},
    {"dd", Kind::plain},       {"div", Kind::plain},       {"dl", Kind::plain},
    {"dt", Kind::plain},       {"footer", Kind::plain},    {"h1", Kind::plain},
    {"h2", Kind::plain},       {"h3", Kind::plain},        {"h4", Kind::plain},
    {"h5", Kind::plain},       {"h6", Kind::plain},        {"head", Kind::plain},
    {"header", Kind::plain},   {"hr", Kind::plain},        {"html", Kind::plain},
    {"iframe", Kind::rawtext}, {"img", Kind::phrasing},    {"li", Kind::plain},
    {"link", Kind::plain},     {"main", Kind::plain},      {"meta", Kind::plain},
    {"nav", Kind::plain},      {"noembed", Kind::rawtext}, {"noframes", Kind::rawtext},
    {"ol", Kind::plain},       {"p", Kind::plain},         {"pre", Kind::plain},
    {"script", Kind::script},  {"section", Kind::plain},   {"span", Kind::phrasing},
    {"style", Kind::rawtext},  {"textarea", Kind::rcdata}, {"title", Kind::rcdata},
    {"ul", Kind::plain},       {"wbr", Kind::phrasing},    {"xmp", Kind::rawtext},
};

Kind kind_of(std::string_view raw_name) {
  // The names of nearly every tag of an index page.
  if (raw_name.size() == 1 && to_lower(raw_name[0]) == 'a') return Kind::anchor;
  if (raw_name.size() == 2 && to_lower(raw_name[0]) == 'b' && to_lower(raw_name[1]) == 'r')
    return Kind::phrasing;
  char buffer[16];
  if (raw_name.size() > sizeof buffer) return Kind::unknown;
  for (std::size_t i = 0; i < raw_name.size(); ++i) buffer[i] = to_lower(raw_name[i]);
  std::string_view name(buffer, raw_name.size());
  auto it = std::lower_bound(std::begin(ELEMENTS), std::end(ELEMENTS), name,
                             [](const Element& e, std::string_view n) { return e.name < n; });
  return it != std::end(ELEMENTS) && it->name == name ? it->kind : Kind::unknown;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text), decoded_(&out_.decoded) {
    // Index pages spend well over a hundred bytes on an anchor: room for
    // all of them at once, rather than copies of a growing list.
    out_.anchors.reserve(text.size() / 128);
  }

  // For the text of one start tag that the tree builder made an element of:
  // decoded values go to `decoded`, and the characters the tree builder's
  // input stream turns into U+FFFD are turned into it here too.
  Scanner(std::string_view tag, std::deque<std::string>& decoded)
      : s_(tag), decoded_(&decoded), in_tree_(true) {}

  // The attributes the finder reads of that one tag.
  Anchor tag_attributes() {
    std::size_t k = 1;  // past "<"
    tag_name(k);
    Anchor anchor;
    anchor_attributes(k, anchor);
    return anchor;
  }

  // False when the page needs the tree builder.
  bool run() {
    const std::size_t n = s_.size();
    while (i_ < n) {
      const char* lt = static_cast<const char*>(std::memchr(s_.data() + i_, '<', n - i_));
      if (!lt) return !tree_only_;
      i_ = static_cast<std::size_t>(lt - s_.data()) + 1;
      if (i_ >= n) return !tree_only_;
      const char c = s_[i_];
      Step step = Step::go_on;
      if (has(c, ALPHA))
        step = start_tag();
      else if (c == '/')
        step = end_tag();
      else if (c == '!')
        step = markup_declaration();
      else if (c == '?')
        step = skip_past('>', i_);  // a bogus comment
      // Anything else: the "<" was text.
      if (step == Step::refuse || tree_only_) return false;
      if (step == Step::end) return true;
    }
    return !tree_only_;
  }

  PageAnchors take() { return std::move(out_); }

 private:
  enum class Step { go_on, end, refuse };

  struct Attribute {
    std::string_view name;
    std::string_view value;
    bool decode = false;  // holds a character reference, a NUL or a carriage return
  };

  // Past the next `c` at or after `from`; the end of the page without one.
  Step skip_past(char c, std::size_t from) {
    std::size_t at = s_.find(c, from);
    if (at == std::string_view::npos) return Step::end;
    i_ = at + 1;
    return Step::go_on;
  }

  Step markup_declaration() {
    const std::size_t k = i_ + 1;
    if (s_.compare(k, 2, "--") == 0) return comment(k + 2);
    // A doctype, a CDATA section outside foreign content and anything else
    // after "<!" all end at the next ">".
    return skip_past('>', k);
  }

  Step comment(std::size_t k) {
    const std::size_t n = s_.size();
    if (k < n && s_[k] == '>') {  // "<!-->"
      i_ = k + 1;
      return Step::go_on;
    }
    if (k + 1 < n && s_[k] == '-' && s_[k + 1] == '>') {  // "<!--->"
      i_ = k + 2;
      return Step::go_on;
    }
    while (true) {
      std::size_t dashes = s_.find("--", k);
      if (dashes == std::string_view::npos) return Step::end;
      std::size_t q = dashes + 2;
      while (q < n && s_[q] == '-') ++q;
      if (q < n && s_[q] == '>') {
        i_ = q + 1;
        return Step::go_on;
      }
      if (q + 1 < n && s_[q] == '!' && s_[q + 1] == '>') {
        i_ = q + 2;
        return Step::go_on;
      }
      k = q;
    }
  }

  // Reads attributes from `k` to the end of the tag. False at the end of
  // the page, where the tag is dropped.
  template <typename OnAttribute>
  bool attributes(std::size_t& k, OnAttribute&& on_attribute) {
    const std::size_t n = s_.size();
    while (true) {
      while (k < n && has(s_[k], SPACE)) ++k;
      if (k >= n) return false;
      if (s_[k] == '>') {
        ++k;
        return true;
      }
      if (s_[k] == '/') {  // self-closing, or a stray "/" between attributes
        ++k;
        if (k >= n) return false;
        if (s_[k] == '>') {
          ++k;
          return true;
        }
        continue;
      }
      // The first character belongs to the name even when it is "=".
      const std::size_t name_start = k;
      // The tree builder's tokenizer reads NULs in names its own way.
      if (has(s_[k++], NUL)) tree_only_ = true;
      for (; k < n && !has(s_[k], NAME_END); ++k)
        if (has(s_[k], NUL)) tree_only_ = true;
      std::string_view name = s_.substr(name_start, k - name_start);
      // The tree builder drops a NUL that begins a name (and reads any other
      // as U+FFFD, which no name the finder reads holds).
      if (in_tree_ && name.starts_with('\0')) name.remove_prefix(1);
      while (k < n && has(s_[k], SPACE)) ++k;
      if (k >= n) return false;
      if (s_[k] != '=') {
        on_attribute(Attribute{name, {}});
        continue;
      }
      ++k;
      while (k < n && has(s_[k], SPACE)) ++k;
      if (k >= n) return false;
      const char quote = s_[k];
      if (quote == '"' || quote == '\'') {
        // One pass finds the end of nearly every value and tells that it
        // needs no decoding.
        std::size_t close = utils::find_first_of4(s_, k + 1, quote, '&', '\r', '\0');
        const bool decode = close != std::string_view::npos && s_[close] != quote;
        if (decode) close = s_.find(quote, close);
        if (close == std::string_view::npos) return false;
        on_attribute(Attribute{name, s_.substr(k + 1, close - k - 1), decode});
        k = close + 1;
        continue;
      }
      if (quote == '>') {  // a missing value
        on_attribute(Attribute{name, {}});
        ++k;
        return true;
      }
      const std::size_t value_start = k;
      bool decode = false;
      for (; k < n && !has(s_[k], VALUE_END); ++k) decode |= has(s_[k], DECODED);
      if (k >= n) return false;
      on_attribute(Attribute{name, s_.substr(value_start, k - value_start), decode});
    }
  }

  std::string_view tag_name(std::size_t& k) {
    const std::size_t start = k;
    while (k < s_.size() && !has(s_[k], TAG_END)) ++k;
    return s_.substr(start, k - start);
  }

  std::string_view value(const Attribute& attribute) {
    const std::string_view raw = attribute.value;
    if (utils::has_non_printable_ascii(raw) && has_replaced_character(raw)) {
      if (in_tree_) {
        const std::string replaced = replace_odd_characters(raw);
        return decoded_->emplace_back(decode_attribute_value(replaced));
      }
      tree_only_ = true;
    }
    if (!attribute.decode) return raw;
    if (raw.find('\0') != std::string_view::npos) tree_only_ = true;
    // The same value on anchor after anchor ("&gt;=3.8") is decoded once.
    if (raw != last_raw_) {
      last_raw_ = raw;
      last_decoded_ = decoded_->emplace_back(decode_attribute_value(raw));
    }
    return last_decoded_;
  }

  // The first of attributes with the same name counts.
  bool anchor_attributes(std::size_t& k, Anchor& anchor) {
    bool href = false, requires_python = false, yanked = false;
    return attributes(k, [&](const Attribute& a) {
      if (!href && equals_ignoring_case(a.name, "href")) {
        href = true;
        anchor.href = value(a);
      } else if (!requires_python && equals_ignoring_case(a.name, "data-requires-python")) {
        requires_python = true;
        anchor.requires_python = value(a);
      } else if (!yanked && equals_ignoring_case(a.name, "data-yanked")) {
        yanked = true;
        anchor.yanked = value(a);
      }
    });
  }

  Step start_tag() {
    std::size_t k = i_;
    std::string_view name = tag_name(k);
    const Kind kind = kind_of(name);
    if (kind == Kind::unknown) return Step::refuse;
    // Inside an anchor only phrasing content leaves it where it is; an
    // anchor in an anchor is closed, moved or cloned by the tree builder.
    if (anchor_open_ && kind != Kind::phrasing) return Step::refuse;
    if (anchor_open_ && is_span(name)) ++spans_in_anchor_;
    bool complete;
    if (kind == Kind::anchor) {
      Anchor anchor;
      if (!anchor_attributes(k, anchor)) return Step::end;
      out_.anchors.push_back(anchor);
      anchor_open_ = true;
      spans_in_anchor_ = 0;
    } else if (kind == Kind::base) {
      std::optional<std::string_view> href;
      complete = attributes(k, [&](const Attribute& a) {
        if (!href && equals_ignoring_case(a.name, "href")) href = value(a);
      });
      if (!complete) return Step::end;
      if (href && !out_.base_href) out_.base_href = href;
    } else {
      complete = attributes(k, [](const Attribute&) {});
      if (!complete) return Step::end;
    }
    i_ = k;
    switch (kind) {
      case Kind::rcdata:
      case Kind::rawtext:
        return skip_text_of(name, false);
      case Kind::script:
        return skip_text_of(name, true);
      default:
        return Step::go_on;
    }
  }

  // Past the end tag of a raw-text element: "</" and its name followed by a
  // space, "/" or ">". A script whose text holds "<!--" may hide its end
  // tag in the escaped states: the tree builder decides that.
  Step skip_text_of(std::string_view name, bool script) {
    const std::size_t n = s_.size();
    const std::string_view lower = lower_name(name);
    std::size_t k = i_;
    while (true) {
      std::size_t lt = s_.find("</", k);
      if (lt == std::string_view::npos) return Step::end;
      std::size_t after = lt + 2 + name.size();
      if (after < n && equals_ignoring_case(s_.substr(lt + 2, name.size()), lower) &&
          has(s_[after], TAG_END)) {
        if (script && s_.substr(i_, lt - i_).find("<!--") != std::string_view::npos)
          return Step::refuse;
        i_ = lt + 1;
        return end_tag();
      }
      k = lt + 2;
    }
  }

  static std::string_view lower_name(std::string_view name) {
    for (const Element& e : ELEMENTS)
      if (equals_ignoring_case(name, e.name)) return e.name;
    return name;
  }

  // At the "/" of "</".
  Step end_tag() {
    std::size_t k = i_ + 1;
    const std::size_t n = s_.size();
    if (k >= n) return Step::end;  // "</" at the end is text
    if (s_[k] == '>') {            // "</>" is nothing at all
      i_ = k + 1;
      return Step::go_on;
    }
    if (!has(s_[k], ALPHA)) return skip_past('>', k);  // a bogus comment
    std::string_view name = tag_name(k);
    const Kind kind = kind_of(name);
    if (!attributes(k, [](const Attribute&) {})) return Step::end;
    i_ = k;
    if (kind == Kind::anchor) {
      anchor_open_ = false;
      return Step::go_on;
    }
    if (kind == Kind::unknown || (anchor_open_ && kind != Kind::phrasing)) return Step::refuse;
    // An end tag for a span opened before the anchor would close the anchor
    // with it, and the tree builder would then clone the anchor.
    if (anchor_open_ && is_span(name) && spans_in_anchor_-- == 0) return Step::refuse;
    return Step::go_on;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  static bool is_span(std::string_view name) { return equals_ignoring_case(name, "span"); }

  bool anchor_open_ = false;
  int spans_in_anchor_ = 0;  // opened since the anchor, not closed yet
  // An attribute that counts holds what the tree builder reads its own way
  // (a NUL, a control, a noncharacter): the page is left to it.
  bool tree_only_ = false;
  std::string_view last_raw_;
  std::string_view last_decoded_;
  std::deque<std::string>* decoded_;
  bool in_tree_ = false;
  PageAnchors out_;
};

}  // namespace

Anchor read_start_tag(std::string_view tag, std::deque<std::string>& decoded) {
  // The tree builder's text of a tag also holds the "</>" before it, which
  // makes no token of its own.
  while (tag.starts_with("</>")) tag.remove_prefix(3);
  return Scanner(tag, decoded).tag_attributes();
}

std::optional<PageAnchors> scan_anchors(std::string_view text) {
  Scanner scanner(text);
  if (!scanner.run()) return std::nullopt;
  return scanner.take();
}

}  // namespace skarn::index
