#include "skarn/utils/wheel.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "skarn/utils/dict_metadata.h"
#include "skarn/utils/encoding.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "standards/names.h"
#include "standards/text.h"

namespace skarn::utils {
namespace {

auto& logger() {
  static auto& instance = logging::getLogger("skarn.utils.wheel");
  return instance;
}

// The interpreter's representation of a bytes value: b'...'.
std::string bytes_repr(std::string_view data) {
  bool has_single = data.find('\'') != std::string_view::npos;
  bool has_double = data.find('"') != std::string_view::npos;
  // Double quotes are used only when the data holds a single quote and no double one: it's becomes
  // b"it's". If both occur, single quotes enclose the text and the inner ones are escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes from 0x7f up are written one by one as hexadecimal, since the data may not be valid
      // text: 0xFF gives \xff.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

// Spells the error out as a constructor call, so that a message shows the raw bytes and the
// position of the failure.
std::string decode_error_repr(const UnicodeDecodeError& e) {
  return fmt::format("UnicodeDecodeError({}, {}, {}, {}, {})", repr(e.encoding),
                     bytes_repr(e.object), e.start, e.end, repr(e.reason));
}

std::string joined(const std::vector<long long>& version) {
  std::string out;
  for (std::size_t i = 0; i < version.size(); ++i)
    out += (i ? "." : "") + std::to_string(version[i]);
  return out;
}

// A whole number as the interpreter's int() reads it: blanks around, a sign,
// single underscores between digits.
std::optional<long long> parse_int(std::string_view text) {
  text = standards::text::strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // "1_0" reads as 10. In "_1", "1_" and "1__0" an underscore lacks a digit on one side, falls
    // through to the digit test and makes the result absent.
    if (c == '_' && i > 0 && i + 1 < text.size() && standards::text::is_digit(text[i - 1]) &&
        standards::text::is_digit(text[i + 1]))
      continue;
    if (!standards::text::is_digit(c)) return std::nullopt;
    digits += c;
  }
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for long long is absent too. As value is never negative, changing its sign
  // below cannot overflow.
  if (ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::string wheel_dist_info_dir(const ZipArchive& source, std::string_view name) {
  std::vector<std::string> info_dirs;
  for (const auto& member : source.names()) {
    std::string top = member.substr(0, member.find('/'));
    if (!top.ends_with(".dist-info")) continue;
    if (std::find(info_dirs.begin(), info_dirs.end(), top) == info_dirs.end())
      info_dirs.push_back(std::move(top));
  }
  if (info_dirs.empty()) throw UnsupportedWheel(".dist-info directory not found");
  if (info_dirs.size() > 1) {
    throw UnsupportedWheel("multiple .dist-info directories found: " +
                           fmt::to_string(fmt::join(info_dirs, ", ")));
  }
  const std::string& info_dir = info_dirs.front();
  std::string canonical_name = standards::canonicalize_name(name);
  if (!standards::canonicalize_name(info_dir).starts_with(canonical_name))
    throw UnsupportedWheel(fmt::format(".dist-info directory {} does not start with {}",
                                       repr(info_dir), repr(canonical_name)));
  return info_dir;
}

std::string read_wheel_metadata_file(const ZipArchive& source, std::string_view path) {
  try {
    // The size bound is handed to the read itself, and an archive error is reported as an unusable
    // wheel, so callers have one exception type to handle.
    return source.read(path, MAX_METADATA_FILE_SIZE);
  } catch (const ZipError& e) {
    throw UnsupportedWheel(fmt::format("could not read {} file: {}", repr(path), e.repr()));
  }
}

rfc822::Message wheel_metadata(const ZipArchive& source, std::string_view dist_info_dir) {
  std::string path = std::string(dist_info_dir) + "/WHEEL";
  std::string bytes = read_wheel_metadata_file(source, path);
  std::string text;
  try {
    // Bytes that do not decode reject the wheel instead of being replaced, and the message carries
    // the details of the failure.
    text = decode_utf8(bytes);
  } catch (const UnicodeDecodeError& e) {
    throw UnsupportedWheel(fmt::format("error decoding {}: {}", repr(path), decode_error_repr(e)));
  }
  rfc822::Message message = rfc822::parse(text);
  message.body.clear();  // only the header block counts
  return message;
}

std::vector<long long> wheel_version(const rfc822::Message& wheel_data) {
  std::optional<std::string> value = wheel_data.get("Wheel-Version");
  if (!value) throw UnsupportedWheel("WHEEL is missing Wheel-Version");
  std::string version(standards::text::strip(*value));
  std::vector<long long> out;
  for (std::size_t start = 0;;) {
    std::size_t dot = version.find('.', start);
    // For the last part dot is npos, and substr cuts the huge count down to the end of the text.
    // "1.0" gives 1 and 0; "1." ends in an empty part, which parse_int refuses. The result thus
    // holds at least one number.
    auto number = parse_int(std::string_view(version).substr(start, dot - start));
    if (!number) throw UnsupportedWheel("invalid Wheel-Version: " + repr(version));
    out.push_back(*number);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

void check_compatibility(const std::vector<long long>& version, std::string_view name) {
  // A higher major number is refused. A version that is newer only in its later numbers passes
  // with a warning.
  if (!version.empty() && version[0] > VERSION_COMPATIBLE.first)
    throw UnsupportedWheel(
        fmt::format("{}'s Wheel-Version ({}) is not compatible with this version of skarn", name,
                    joined(version)));
  const std::vector<long long> compatible = {VERSION_COMPATIBLE.first, VERSION_COMPATIBLE.second};
  // Vectors compare element by element, and a longer one is greater when its start is equal.
  // Against 1.0, for example, both 1.1 and 1.0.0 would count as newer.
  if (version > compatible)
    logger().warning("Installing from a newer Wheel-Version ({})", joined(version));
}

std::pair<std::string, rfc822::Message> parse_wheel(const ZipArchive& wheel_zip,
                                                    std::string_view name) {
  std::string info_dir;
  rfc822::Message metadata;
  std::vector<long long> version;
  try {
    info_dir = wheel_dist_info_dir(wheel_zip, name);
    metadata = wheel_metadata(wheel_zip, info_dir);
    version = wheel_version(metadata);
  } catch (const UnsupportedWheel& e) {
    throw UnsupportedWheel(fmt::format("{} has an invalid wheel, {}", name, e.str()));
  }
  // Stands outside the try block because its message already names the wheel; inside, the name
  // would be added twice.
  check_compatibility(version, name);
  return {std::move(info_dir), std::move(metadata)};
}

std::shared_ptr<metadata::reader::Distribution> distribution_for_wheel(const ZipArchive& wheel_zip,
                                                                       std::string_view name,
                                                                       std::string location) {
  auto [info_dir, headers] = parse_wheel(wheel_zip, name);
  // The slash limits the match to members below the folder itself, not to names that merely begin
  // with the same text.
  const std::string prefix = info_dir + "/";
  MetadataFiles files;
  // All of them are held in memory: many members each under the bound of one
  // would otherwise add up without limit.
  std::uint64_t total = 0;
  for (const auto& member : wheel_zip.names()) {
    if (!member.starts_with(prefix)) continue;
    try {
      std::string bytes = read_wheel_metadata_file(wheel_zip, member);
      total += bytes.size();
      // Thrown inside the try block on purpose of the message: the handler below adds the wheel's
      // name to it as it does for a failed read.
      if (total > MAX_METADATA_FILE_SIZE)
        throw UnsupportedWheel(fmt::format("the files of {} are larger than {} bytes together",
                                           repr(info_dir), MAX_METADATA_FILE_SIZE));
      // Keys are relative to the folder, so "foo-1.0.dist-info/METADATA" is stored as "METADATA".
      // If a name is listed twice, the later entry replaces the earlier one, yet both count
      // towards the total.
      files.insert_or_assign(member.substr(prefix.size()), std::move(bytes));
    } catch (const UnsupportedWheel& e) {
      throw UnsupportedWheel(fmt::format("{} has an invalid wheel, {}", name, e.str()));
    }
  }
  // location is not moved here because the next statement still needs it; that is its last use, so
  // it is moved there.
  auto metadata = std::make_shared<WheelMetadata>(std::move(files), location);
  return std::make_shared<metadata::reader::Distribution>(std::move(location), std::move(metadata),
                                                          name, std::nullopt,
                                                          metadata::reader::DistKind::dist_info);
}

}  // namespace skarn::utils
