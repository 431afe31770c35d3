#include "skarn/utils/encoding.h"

#include <array>
#include <optional>
#include <utility>

#include "skarn/interpreter/codecs.h"
#include "skarn/interpreter/interpreter.h"
#include "standards/text.h"

namespace skarn::utils {
namespace {

using namespace std::string_view_literals;

// A longer mark comes before the shorter mark that begins it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> BOMS = {{
    {"\xEF\xBB\xBF"sv, "utf-8"sv},
    {"\x00\x00\xFE\xFF"sv, "utf-32-be"sv},
    {"\xFF\xFE\x00\x00"sv, "utf-32-le"sv},
    {"\xFE\xFF"sv, "utf-16-be"sv},
    {"\xFF\xFE"sv, "utf-16-le"sv},
}};

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The name of the leftmost match of coding[:=]\s*([-\w.]+) in the line.
std::optional<std::string> coding_name(std::string_view line) {
  for (auto at = line.find("coding"); at != std::string_view::npos;
       at = line.find("coding", at + 1)) {
    std::size_t i = at + 6;
    // Moves on to the next "coding" instead of giving up: in "# encoding coding: latin-1" the
    // first hit is followed by a space, the second gives "latin-1".
    if (i >= line.size() || (line[i] != ':' && line[i] != '=')) continue;
    ++i;
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && (is_word(line[i]) || line[i] == '-' || line[i] == '.')) ++i;
    if (i > start) return std::string(line.substr(start, i - start));
  }
  return std::nullopt;
}

bool names_utf8(std::string_view name) {
  std::string n;
  for (char c : name) n += c == '_' ? '-' : standards::text::to_lower(c);
  return n == "utf-8" || n == "utf8";
}

std::string decode_with(std::string_view data, std::string_view encoding) {
  // Plain UTF-8 is the common case and needs no interpreter; its errors do,
  // for the interpreter's exact report.
  if (names_utf8(encoding) && is_valid_utf8(data)) return std::string(data);
  return interpreter::decode(data, encoding);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Narrowing the second byte is what excludes the forbidden forms: E0 80 is overlong (below
    // A0), ED A0 starts a surrogate (above 9F), and F4 90 lies beyond 0x10FFFF (above 8F).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF)
      len = 2;
    else if (b0 == 0xE0)
      len = 3, lo = 0xA0;
    else if (b0 == 0xED)
      len = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF)
      len = 3;
    else if (b0 == 0xF0)
      len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
      len = 4;
    else if (b0 == 0xF4)
      len = 4, hi = 0x8F;
    else
      return false;
    // A sequence cut off by the end of the data is invalid; this check also keeps the reads below
    // in bounds.
    if (i + len > s.size()) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string decode_utf8(std::string_view data) {
  return decode_with(data, "utf-8");
}

std::string auto_decode(std::string_view data) {
  // A mark settles the matter: a coding comment after it is not consulted.
  for (const auto& [bom, encoding] : BOMS)
    if (data.starts_with(bom)) return decode_with(data.substr(bom.size()), encoding);
  std::string_view rest = data;
  for (int n = 0; n < 2; ++n) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The '#' must be the line's first character. The whole of `data` is decoded, comment line
    // included.
    if (line.starts_with('#'))
      if (auto name = coding_name(line)) return decode_with(data, *name);
    // The last line may lack a newline; it has been examined by now, and there is nothing left to
    // step over.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const std::string& preferred = interpreter::facts().preferred_encoding;
  return decode_with(data, preferred.empty() ? "utf-8" : preferred);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  standards::text::append_utf8(out, cp);
}

}  // namespace skarn::utils
