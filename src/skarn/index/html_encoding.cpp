#include "skarn/index/html_encoding.h"

#include <iconv.h>
#include <uchardet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "skarn/utils/encoding.h"
#include "skarn/utils/exceptions.h"
#include "standards/text.h"

namespace skarn::index {
namespace {

// HTML's own whitespace set, independent of the locale; vertical tab (0x0B) is not in it.
bool is_space(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

using standards::text::is_alpha;
using standards::text::lower;
using standards::text::to_lower;

// Labels by encoding, as browsers accept them.
const std::unordered_map<std::string, std::string>& label_table() {
  // Built on the first call and only read afterwards; the language makes the initialisation of a
  // function-local static thread-safe.
  static const auto table = [] {
    static const std::pair<std::string_view, std::string_view> groups[] = {
        {"utf-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
        {"ibm866", "866 cp866 csibm866 ibm866"},
        {"iso-8859-2",
         "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 "
         "iso_8859-2:1987 l2 latin2"},
        {"iso-8859-3",
         "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 "
         "iso_8859-3:1988 l3 latin3"},
        {"iso-8859-4",
         "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 "
         "iso_8859-4:1988 l4 latin4"},
        {"iso-8859-5",
         "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 "
         "iso_8859-5 iso_8859-5:1988"},
        {"iso-8859-6",
         "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 "
         "iso-8859-6 iso-8859-6-e iso-8859-6-i iso-ir-127 iso8859-6 iso88596 "
         "iso_8859-6 iso_8859-6:1987"},
        {"iso-8859-7",
         "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 "
         "iso8859-7 iso88597 iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
        {"iso-8859-8",
         "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 "
         "iso8859-8 iso88598 iso_8859-8 iso_8859-8:1988 visual"},
        {"iso-8859-8-i", "csiso88598i iso-8859-8-i logical"},
        {"iso-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
        {"iso-8859-13", "iso-8859-13 iso8859-13 iso885913"},
        {"iso-8859-14", "iso-8859-14 iso8859-14 iso885914"},
        {"iso-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
        {"iso-8859-16", "iso-8859-16"},
        {"koi8-r", "cskoi8r koi koi8 koi8-r koi8_r"},
        {"koi8-u", "koi8-ru koi8-u"},
        {"macintosh", "csmacintosh mac macintosh x-mac-roman"},
        {"windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
        {"windows-1250", "cp1250 windows-1250 x-cp1250"},
        {"windows-1251", "cp1251 windows-1251 x-cp1251"},
        {"windows-1252",
         "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 "
         "iso-ir-100 iso8859-1 iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 "
         "us-ascii windows-1252 x-cp1252"},
        {"windows-1253", "cp1253 windows-1253 x-cp1253"},
        {"windows-1254",
         "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 "
         "iso_8859-9 iso_8859-9:1989 l5 latin5 windows-1254 x-cp1254"},
        {"windows-1255", "cp1255 windows-1255 x-cp1255"},
        {"windows-1256", "cp1256 windows-1256 x-cp1256"},
        {"windows-1257", "cp1257 windows-1257 x-cp1257"},
        {"windows-1258", "cp1258 windows-1258 x-cp1258"},
        {"x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
        {"gbk",
         "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 "
         "x-gbk"},
        {"gb18030", "gb18030"},
        {"big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
        {"euc-jp", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
        {"iso-2022-jp", "csiso2022jp iso-2022-jp"},
        {"shift_jis", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
        {"euc-kr",
         "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 "
         "ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
        {"utf-16be", "unicodefffe utf-16be"},
        {"utf-16le", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
        {"x-user-defined", "x-user-defined"},
    };
    std::unordered_map<std::string, std::string> out;
    for (auto [name, labels] : groups) {
      std::size_t pos = 0;
      while (pos < labels.size()) {
        auto end = labels.find(' ', pos);
        if (end == std::string_view::npos) end = labels.size();
        // emplace keeps the first entry, so a label listed in two groups would belong to the
        // earlier one.
        out.emplace(std::string(labels.substr(pos, end - pos)), std::string(name));
        // After the last label end equals the size, so pos moves past it and the loop stops.
        pos = end + 1;
      }
    }
    return out;
  }();
  return table;
}

// glibc's converter names for the encodings that are not simple byte tables
// of our own.
std::string_view iconv_name(std::string_view name) {
  // Expects a canonical table name. The result views either a literal here or the argument itself,
  // so it lives no longer than the argument does.
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"shift_jis", "CP932"},
      {"euc-kr", "CP949"},
      {"big5", "BIG5-HKSCS"},
      {"gbk", "GBK"},
      {"gb18030", "GB18030"},
      {"euc-jp", "EUC-JP"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"iso-8859-8-i", "ISO-8859-8"},
      {"x-mac-cyrillic", "MAC-CYRILLIC"},
      {"macintosh", "MACINTOSH"},
      {"windows-874", "CP874"},
      {"utf-16le", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
  };
  for (auto [from, to] : names)
    if (from == name) return to;
  return name;  // iso-8859-N, koi8-*, ibm866 and windows-125N are known by their own names
}

// Code points of windows-1252 bytes 0x80..0x9F; the rest are ISO-8859-1.
constexpr std::array<std::uint16_t, 32> WINDOWS_1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Cannot fail: every byte gives exactly one character. For example 0xE9 becomes U+00E9, two bytes
// in UTF-8, while 0x80 goes through the table to U+20AC, three bytes.
std::string decode_windows_1252(std::string_view content) {
  std::string out;
  // An eighth extra is only an estimate for mostly ASCII text; the string still grows if more is
  // needed.
  out.reserve(content.size() + content.size() / 8);
  for (unsigned char c : content) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0xA0)
      utils::append_utf8(out, WINDOWS_1252_HIGH[c - 0x80]);
    else
      utils::append_utf8(out, c);
  }
  return out;
}

// The upper half maps into the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF, so
// the original byte can be recovered from the character.
std::string decode_x_user_defined(std::string_view content) {
  std::string out;
  for (unsigned char c : content) utils::append_utf8(out, c < 0x80 ? c : 0xF780 + c - 0x80);
  return out;
}

// Length of the valid UTF-8 sequence at `p`, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  // Needs at least one readable byte, so callers must not pass left as 0.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t min;
  // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII;
  // likewise nothing above 0xF4 can start a code point within Unicode's range.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  // The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For E2 82 AC the value runs 0x2, 0x82, 0x20AC.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. E0 80 80, for instance, has the
  // right shape but yields 0, below the three-byte minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Valid sequences are copied untouched and the rest replaced, so the result is always well-formed
// UTF-8.
std::string decode_utf8(std::string_view content) {
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  std::size_t size = content.size();
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII runs are copied whole: most index pages are nothing else.
    std::size_t start = i;
    while (i < size && p[i] < 0x80) ++i;
    out.append(content.data() + start, i - start);
    if (i >= size) break;
    if (std::size_t n = utf8_sequence(p + i, size - i)) {
      out.append(content.data() + i, n);
      i += n;
    } else {
      out += REPLACEMENT;
      // Skips one byte only, so a good character right after the bad one is kept: C3 41 gives a
      // replacement character followed by "A".
      ++i;
    }
  }
  return out;
}

std::string decode_iconv(std::string_view content, std::string_view encoding) {
  // The copy supplies the terminating NUL that iconv_open needs and a string_view does not
  // promise.
  std::string from(iconv_name(encoding));
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw ValueError("no converter for the encoding '" + std::string(encoding) + "'");
  // Closes the converter on every way out, including an exception from a growing string.
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  std::string out;
  char buffer[8192];
  // iconv's signature wants a non-const pointer, though it only reads the input.
  char* in = const_cast<char*>(content.data());
  std::size_t in_left = content.size();
  bool flushing = false;
  while (true) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    // Once the input is used up, a call with null input makes the converter write out anything it
    // still holds, such as a character kept back until its successor was known. Without this step
    // the end of the text could be lost.
    std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                              : iconv(cd, &in, &in_left, &dst, &dst_left);
    // Appended before the result is checked, because a call that stops with an error may already
    // have converted good text into the buffer.
    out.append(buffer, dst - buffer);
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    // The buffer is merely full. iconv has advanced the input pointer itself, so the next round
    // resumes there with an empty buffer.
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character, then go on
    // after the offending byte.
    out += REPLACEMENT;
    // With no byte left to skip, going on would wrap the unsigned count below zero.
    if (in_left == 0) break;
    ++in;
    --in_left;
    // Puts the converter back in its initial shift state, so decoding after the skipped byte does
    // not depend on what came before it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

// The prescan's attribute reader: returns false at the end of the input or
// at ">" with no attribute.
struct Attribute {
  // Name and value are both stored in lower case, so callers can compare them with lower-case
  // literals.
  std::string name;
  std::string value;
};

bool get_attribute(std::string_view s, std::size_t& i, Attribute& attr) {
  attr = {};
  while (i < s.size() && (is_space(s[i]) || s[i] == '/')) ++i;
  if (i >= s.size() || s[i] == '>') return false;
  // Name.
  while (true) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '=' && !attr.name.empty()) {
      ++i;
      goto value;
    }
    if (is_space(c)) break;
    if (c == '/' || c == '>') return true;
    attr.name += to_lower(c);
    ++i;
  }
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size()) return false;
  if (s[i] != '=') return true;
  ++i;
value:
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size()) return false;
  if (s[i] == '"' || s[i] == '\'') {
    char quote = s[i++];
    while (true) {
      if (i >= s.size()) return false;
      if (s[i] == quote) {
        ++i;
        return true;
      }
      attr.value += to_lower(s[i++]);
    }
  }
  if (s[i] == '>') return true;
  attr.value += to_lower(s[i++]);
  while (true) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (is_space(c) || c == '>') return true;
    attr.value += to_lower(c);
    ++i;
  }
}

// The charset named in a "content" attribute ("text/html; charset=...").
std::optional<std::string> charset_from_content(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    auto pos = lower(s.substr(i)).find("charset");
    if (pos == std::string::npos) return std::nullopt;
    i += pos + 7;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i < s.size() && s[i] == '=') break;
  }
  ++i;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '"' || s[i] == '\'') {
    char quote = s[i];
    auto end = s.find(quote, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(s.substr(i + 1, end - i - 1));
  }
  std::size_t end = i;
  while (end < s.size() && !is_space(s[end]) && s[end] != ';') ++end;
  return std::string(s.substr(i, end - i));
}

// Expects i inside the tag, past its name, and reads the attributes to the end of the tag even
// when they yield nothing, so the prescan can carry on from i.
std::optional<std::string> meta_element(std::string_view s, std::size_t& i) {
  std::vector<std::string> names;
  bool got_pragma = false;
  // Three states: unset while no charset is found, true if it came from "content" and so counts
  // only beside http-equiv="content-type", false if it came from the "charset" attribute, which
  // stands alone.
  std::optional<bool> need_pragma;
  std::optional<std::string> charset;
  Attribute attr;
  while (get_attribute(s, i, attr)) {
    // The first of several attributes with the same name wins.
    if (std::find(names.begin(), names.end(), attr.name) != names.end()) continue;
    names.push_back(attr.name);
    if (attr.name == "http-equiv") {
      if (attr.value == "content-type") got_pragma = true;
    } else if (attr.name == "content") {
      // A charset already found is kept here, whereas the "charset" branch overwrites, so that
      // attribute wins in either order.
      if (!charset) {
        if (auto found = charset_from_content(attr.value)) {
          charset = *found;
          need_pragma = true;
        }
      }
    } else if (attr.name == "charset") {
      charset = attr.value;
      need_pragma = false;
    }
  }
  if (!need_pragma || (*need_pragma && !got_pragma) || !charset) return std::nullopt;
  auto encoding = encoding_from_label(*charset);
  if (!encoding) return std::nullopt;
  // The tag was found by reading single ASCII bytes, which a UTF-16 page would not allow, so the
  // declaration cannot be literally true.
  if (*encoding == "utf-16le" || *encoding == "utf-16be") return "utf-8";
  if (*encoding == "x-user-defined") return "windows-1252";
  return encoding;
}

}  // namespace

bool is_ascii(std::string_view content) {
  // Eight bytes at a time: pages are megabytes long.
  const char* p = content.data();
  std::size_t n = content.size();
  // Collects the bits of all bytes and tests them once at the end, so byte order is irrelevant.
  // Empty content counts as ASCII.
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    // memcpy allows a read from any address without alignment or aliasing trouble.
    std::memcpy(&word, p, 8);
    high |= word;
  }
  // The remaining bytes land in the lowest byte of the word, whose top bit the final mask also
  // covers.
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

std::optional<std::string> encoding_from_label(std::string_view label) {
  while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  const auto& table = label_table();
  if (auto it = table.find(lower(label)); it != table.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> prescan_meta_charset(std::string_view content) {
  std::string_view s = content.substr(0, 1024);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 4, "<!--") == 0) {
      auto end = s.find("-->", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 3;
    } else if (standards::text::starts_with_nocase(s, i, "<meta") && i + 5 < s.size() &&
               (is_space(s[i + 5]) || s[i + 5] == '/')) {
      i += 6;
      if (auto found = meta_element(s, i)) return found;
    } else if (s[i] == '<' && ((i + 1 < s.size() && is_alpha(s[i + 1])) ||
                               (i + 2 < s.size() && s[i + 1] == '/' && is_alpha(s[i + 2])))) {
      i += s[i + 1] == '/' ? 2 : 1;
      while (i < s.size() && !is_space(s[i]) && s[i] != '>') ++i;
      Attribute attr;
      while (get_attribute(s, i, attr)) {
      }
    } else if (s[i] == '<' && i + 1 < s.size() &&
               (s[i + 1] == '!' || s[i + 1] == '/' || s[i + 1] == '?')) {
      auto end = s.find('>', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 1;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

SniffedEncoding sniff_encoding(std::string_view content,
                               const std::optional<std::string>& transport_encoding) {
  // A byte order mark outranks even the transport's charset; its length is returned so that
  // callers can cut it off before decoding.
  if (content.starts_with("\xEF\xBB\xBF")) return {"utf-8", EncodingSource::bom, 3};
  if (content.starts_with("\xFE\xFF")) return {"utf-16be", EncodingSource::bom, 2};
  if (content.starts_with("\xFF\xFE")) return {"utf-16le", EncodingSource::bom, 2};
  // A charset that the table does not know is ignored, and the search continues with the page
  // itself.
  if (transport_encoding)
    if (auto name = encoding_from_label(*transport_encoding))
      return {*name, EncodingSource::transport};
  if (auto name = prescan_meta_charset(content)) return {*name, EncodingSource::meta};
  // The detector's answer for plain ASCII is ASCII, read as windows-1252:
  // no need to run it over a page of megabytes. NULs (which suggest UTF-16)
  // and escapes (which begin ISO-2022 shifts) are left to it.
  if (!content.empty() && is_ascii(content) && content.find('\0') == std::string_view::npos &&
      content.find('\x1B') == std::string_view::npos)
    return {"windows-1252", EncodingSource::guess, 0, true};
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(
      uchardet_new(), uchardet_delete);
  if (detector && uchardet_handle_data(detector.get(), content.data(), content.size()) == 0) {
    // Tells the detector that the input is complete, which it needs before it settles on an
    // answer.
    uchardet_data_end(detector.get());
    const char* guess = uchardet_get_charset(detector.get());
    // An empty string means that the detector reached no conclusion.
    if (guess && *guess)
      if (auto name = encoding_from_label(guess)) return {*name, EncodingSource::guess};
  }
  return {"windows-1252", EncodingSource::fallback};
}

// Expects a canonical name as sniff_encoding gives it. An alias such as "latin1" would miss the
// comparisons below and go to iconv.
std::string decode_to_utf8(std::string_view content, std::string_view encoding) {
  if (encoding == "utf-8") return decode_utf8(content);
  if (encoding == "windows-1252") return decode_windows_1252(content);
  if (encoding == "x-user-defined") return decode_x_user_defined(content);
  return decode_iconv(content, encoding);
}

// The result views either content or storage, so both must outlive it; storage is written only if
// decoding was needed.
std::string_view html_text(std::string_view content,
                           const std::optional<std::string>& transport_encoding,
                           std::string& storage) {
  auto sniffed = sniff_encoding(content, transport_encoding);
  // Cut before the ASCII test, since the mark's own bytes are not ASCII.
  std::string_view body = content.substr(sniffed.bom_length);
  // Both read ASCII as itself: the page is its own text.
  if (sniffed.ascii ||
      ((sniffed.name == "utf-8" || sniffed.name == "windows-1252") && is_ascii(body)))
    return body;
  // Encodings outside the shortcut are decoded even if all their bytes are ASCII, because those
  // bytes can mean something else: ISO-2022-JP shifts character sets with plain escape sequences.
  storage = decode_to_utf8(body, sniffed.name);
  return storage;
}

// Unlike html_text this always builds a new string, so the result does not depend on the lifetime
// of content.
std::string html_to_utf8(std::string_view content,
                         const std::optional<std::string>& transport_encoding) {
  auto sniffed = sniff_encoding(content, transport_encoding);
  return decode_to_utf8(content.substr(sniffed.bom_length), sniffed.name);
}

}  // namespace skarn::index
