// Character-encoding sniffing and decoding of fetched HTML, in the order a
// browser uses: byte-order mark, transport charset, the <meta> prescan of the
// first 1024 bytes, a statistical guess, then windows-1252. The HTML tree
// builder only reads UTF-8, so every page is turned into UTF-8 first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skarn::index {

// Which step chose the encoding; tests and debug output use it.
enum class EncodingSource { bom, transport, meta, guess, fallback };

struct SniffedEncoding {
  std::string name;  // the canonical encoding name ("utf-8", "windows-1252", ...)
  EncodingSource source;
  std::size_t bom_length = 0;  // bytes of byte-order mark to drop
  bool ascii = false;          // the body was found to be ASCII on the way
};

// The canonical name of an encoding label (case and surrounding blanks
// ignored), or absent for a label no browser knows.
std::optional<std::string> encoding_from_label(std::string_view label);

// The encoding a <meta> element in the first 1024 bytes declares.
std::optional<std::string> prescan_meta_charset(std::string_view content);

SniffedEncoding sniff_encoding(std::string_view content,
                               const std::optional<std::string>& transport_encoding);

// `content` in UTF-8; bytes that are invalid in the encoding become U+FFFD.
// Throws ValueError naming the encoding when the converter cannot be opened.
std::string decode_to_utf8(std::string_view content, std::string_view encoding);

// Whether every byte is ASCII.
bool is_ascii(std::string_view content);

// The page as UTF-8: `content` itself when it needs no decoding (ASCII read
// as UTF-8 or windows-1252), otherwise the decoded text kept in `storage`.
std::string_view html_text(std::string_view content,
                           const std::optional<std::string>& transport_encoding,
                           std::string& storage);

// Sniffs, then decodes.
std::string html_to_utf8(std::string_view content,
                         const std::optional<std::string>& transport_encoding);

}  // namespace skarn::index
