// The anchors of an index page read straight from its text: a tokenizer
// after the HTML tokenization rules for what such pages hold (tags and
// attributes in every quoting form, character references in attribute
// values, comments, doctypes, bogus comments, the raw-text and escapable
// raw-text elements), with a model of the tree builder just strong enough to
// know when the anchors it yields are exactly the tree's. Any page it cannot
// vouch for (tables, foreign content, templates, forms, formatting elements,
// an anchor left open where the tree builder would close, move or clone it,
// any element it does not know) is refused, and the caller builds the tree.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::index {

// The attributes of one `a` element that the finder reads; absent when the
// element has no such attribute. Values are views into the page, or into
// the scan's own storage for the few that needed decoding.
struct Anchor {
  std::optional<std::string_view> href;
  std::optional<std::string_view> requires_python;  // data-requires-python
  std::optional<std::string_view> yanked;           // data-yanked
};

struct PageAnchors {
  // The `href` of the first `base` element that has one.
  std::optional<std::string_view> base_href;
  std::vector<Anchor> anchors;  // in document order
  // Attribute values with character references, NULs or carriage returns,
  // decoded. A deque: its strings never move, so the views stay valid.
  std::deque<std::string> decoded;

  PageAnchors() = default;
  PageAnchors(PageAnchors&&) = default;
  PageAnchors& operator=(PageAnchors&&) = default;
};

// The anchors of `text` (the page as UTF-8), or absent when the page needs
// the tree builder.
std::optional<PageAnchors> scan_anchors(std::string_view text);

// The attributes of the text of one `a` or `base` start tag ("<a ...>") by
// the rules of the scan, with the characters that the tree builder reads as
// U+FFFD read so; values that needed decoding are kept in `decoded`.
Anchor read_start_tag(std::string_view tag, std::deque<std::string>& decoded);

// The value of an attribute as the tokenizer gives it: character references
// decoded by the rules for attribute values, NUL read as U+FFFD, carriage
// returns as line feeds.
std::string decode_attribute_value(std::string_view raw);

}  // namespace skarn::index
