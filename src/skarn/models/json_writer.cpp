/*
 * Writes a JSON value as text with fixed bytes. json_dumps hands one output string to write_value,
 * which appends to it and calls itself for array items and object values; strings and keys go
 * through write_string, which decodes UTF-8 and escapes what is not printable ASCII. An
 * unsupported value throws, and the partial text is lost with it.
 */
#include "skarn/models/json_writer.h"

#include <cmath>

#include <fmt/format.h>

#include "skarn/utils/exceptions.h"

namespace skarn::models {
namespace {

void append_u_escape(std::string& out, unsigned code) {
  out += fmt::format("\\u{:04x}", code);
}

// Length of the valid UTF-8 sequence at `text[i]` and its code point; 0 when
// the byte there does not begin one.
std::size_t decode_utf8(std::string_view text, std::size_t i, unsigned& code) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  // The smallest code point that needs this length; anything below it is an overlong form.
  unsigned minimum;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below must not read past
  // it.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The bytes C0 80 decode to 0, below the minimum 0x80, and are refused; so are surrogates and
  // values past the end of Unicode.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    unsigned code = 0;
    std::size_t length = decode_utf8(text, i, code);
    if (length == 0) {
      append_u_escape(out, 0xDC00 + static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    i += length;
    // Each `continue` belongs to the outer loop and moves on to the next character.
    switch (code) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (code >= 0x20 && code < 0x7F) {
      out.push_back(static_cast<char>(code));
    } else if (code >= 0x10000) {
      unsigned v = code - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, code);
    }
  }
  out.push_back('"');
}

// The interpreter's float text: shortest round trip, ".0" on whole numbers.
std::string float_text(double value) {
  // NaN and infinities are handled first, since the ".0" rule below would turn "inf" into "inf.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  std::string text = fmt::format("{}", value);
  // 1.0 formats as "1" and needs the suffix; a text with an exponent, such as "1e+20", stays as it
  // is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Recurses once per nesting level, so the depth of the value decides how much stack is used.
void write_value(std::string& out, const nlohmann::json& value, const JsonSeparators& sep) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format("{}", value.get<std::int64_t>());
      return;
    // Kept apart from the signed case, as values above the int64 maximum do not fit there.
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format("{}", value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += float_text(value.get<double>());
      return;
    case nlohmann::json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += sep.item;
        first = false;
        write_value(out, item, sep);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann keeps object keys in a std::map: byte order of UTF-8 is code-point order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += sep.item;
        first = false;
        write_string(out, key);
        out += sep.key;
        write_value(out, item, sep);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  throw ValueError("binary values cannot be written as JSON");
}

}  // namespace

std::string json_dumps(const nlohmann::json& value, JsonSeparators separators) {
  std::string out;
  write_value(out, value, separators);
  return out;
}

}  // namespace skarn::models
