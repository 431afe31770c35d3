#include "skarn/models/wheel.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "skarn/models/text_split.h"
#include "skarn/utils/byte_search.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/regex.h"

namespace skarn::models {
namespace {

// The lazy groups of this pattern decide where the version ends and whether
// there is a build tag. It is the rule: the split by hand below gives its
// answer for the plain names nearly every page offers, and every other name
// goes through the pattern itself. "." stops at a line end and "$" also matches before a
// final one, as in the interpreter's engine. The name, the interpreter and
// ABI tags and the build tag are atomic: each takes the shortest text up to
// its "-" and never a longer one, because a longer one cannot make a match
// that the shorter one missed. Without that, a name of many dashes makes the
// engine try every way to share them out. Only a line feed ends a line, as
// for the interpreter, whatever the engine was built to take by default.
constexpr std::string_view WHEEL_FILE_PATTERN =
    R"((*LF)^(?P<namever>(?P<name>(?>[^\n][^\n-]*+))-(?P<ver>.*?))((-(?P<build>\d[^-]*+))?-(?P<pyver>(?>[^\n][^\n-]*+))-(?P<abi>(?>[^\n][^\n-]*+))-(?P<plat>[^\n]+?)\.whl|\.dist-info)$)";

const utils::Regex& wheel_file_re() {
  static const utils::Regex re(WHEEL_FILE_PATTERN);
  return re;
}

std::string dashes_for_underscores(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

}  // namespace

namespace {

// The tags and the ".whl" after the end of the version at `dash`, with or
// without a build tag, as the pattern reads them when the version ends
// there: each of the interpreter and ABI tags one character and then up to
// the next "-", the platform the rest.
std::optional<WheelNameParts> split_after_version(std::string_view s, std::size_t dash,
                                                  bool with_build) {
  const std::size_t end = s.size() - 4;  // where ".whl" begins
  auto to_dash = [&](std::size_t from) {
    std::size_t at = s.find('-', from);
    return at == std::string_view::npos ? s.size() : at;
  };
  WheelNameParts parts;
  std::size_t pos = dash;
  if (with_build) {
    const std::size_t start = pos + 1;
    if (start >= s.size() || s[start] < '0' || s[start] > '9') return std::nullopt;
    pos = to_dash(start + 1);
    parts.build_tag = s.substr(start, pos - start);
  }
  std::string_view* tags[] = {&parts.pyversions, &parts.abis};
  for (std::string_view* tag : tags) {
    if (pos >= s.size() || s[pos] != '-' || pos + 1 >= s.size()) return std::nullopt;
    const std::size_t start = pos + 1;
    pos = to_dash(start + 1);
    *tag = s.substr(start, pos - start);
  }
  if (pos >= s.size() || s[pos] != '-' || pos + 1 >= end) return std::nullopt;
  parts.plats = s.substr(pos + 1, end - pos - 1);
  return parts;
}

// The pattern's answer for a name of ASCII without line ends that ends in
// ".whl", nearly every name a page offers, without the engine: absent for
// other names. The inner answer is absent when the name does not match.
std::optional<std::optional<WheelNameParts>> split_plain_wheel_filename(std::string_view s) {
  if (s.size() < 5 || !s.ends_with(".whl")) return std::nullopt;
  if (utils::has_byte_or_non_ascii(s, '\n')) return std::nullopt;
  // The name: its first character, whatever it is, and then up to a "-".
  const std::size_t name_end = s.find('-', 1);
  if (name_end == std::string_view::npos) return std::optional<WheelNameParts>();
  // The shortest version after which the rest reads as tags; with a build
  // tag first where one can be read.
  for (std::size_t dash = s.find('-', name_end + 1); dash != std::string_view::npos;
       dash = s.find('-', dash + 1)) {
    for (bool with_build : {true, false}) {
      if (auto parts = split_after_version(s, dash, with_build)) {
        parts->name = s.substr(0, name_end);
        parts->version = s.substr(name_end + 1, dash - name_end - 1);
        return parts;
      }
    }
  }
  return std::optional<WheelNameParts>();
}

}  // namespace

std::optional<WheelNameParts> split_wheel_filename(std::string_view filename) {
  if (auto plain = split_plain_wheel_filename(filename)) return *plain;
  return split_wheel_filename_by_pattern(filename);
}

std::optional<WheelNameParts> split_wheel_filename_by_pattern(std::string_view filename) {
  const utils::Regex& re = wheel_file_re();
  static const std::size_t NAME = re.group_number("name"), VER = re.group_number("ver"),
                           BUILD = re.group_number("build"), PYVER = re.group_number("pyver"),
                           ABI = re.group_number("abi"), PLAT = re.group_number("plat");
  std::optional<utils::Regex::Match> m;
  try {
    m = re.match(filename);
  } catch (const std::runtime_error&) {  // a limit of the matcher: no wheel name either
    return std::nullopt;
  }
  if (!m || !m->group(PYVER)) return std::nullopt;
  return WheelNameParts{*m->group(NAME),  *m->group(VER), m->group(BUILD),
                        *m->group(PYVER), *m->group(ABI), *m->group(PLAT)};
}

Wheel::Wheel(std::string filename_) : filename(std::move(filename_)) {
  // The one split the finder uses too, so both agree on every name, also on
  // one so long that the pattern's engine gives up on it.
  const auto parts = split_wheel_filename(filename);
  if (!parts) throw InvalidWheelFilename(filename + " is not a valid wheel filename.");
  name = dashes_for_underscores(std::string(parts->name));
  version = dashes_for_underscores(std::string(parts->version));
  if (parts->build_tag) build_tag = std::string(*parts->build_tag);
  pyversions = split_at(parts->pyversions, '.');
  abis = split_at(parts->abis, '.');
  plats = split_at(parts->plats, '.');
  for (const auto& x : pyversions)
    for (const auto& y : abis)
      for (const auto& z : plats) file_tags.emplace(x, y, z);
}

std::vector<std::string> Wheel::get_formatted_file_tags() const {
  std::vector<std::string> texts;
  for (const auto& tag : file_tags) texts.push_back(tag.str());
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::size_t Wheel::support_index_min(const std::vector<standards::Tag>& tags) const {
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (file_tags.contains(tags[i])) return i;
  throw ValueError(filename + " has no tag among the supported ones");
}

int Wheel::find_most_preferred_tag(
    const std::vector<standards::Tag>& /*tags*/,
    const std::unordered_map<standards::Tag, int>& tag_to_priority) const {
  std::optional<int> best;
  for (const auto& tag : file_tags) {
    auto it = tag_to_priority.find(tag);
    if (it != tag_to_priority.end() && (!best || it->second < *best)) best = it->second;
  }
  if (!best) throw ValueError(filename + " has no tag among the supported ones");
  return *best;
}

bool Wheel::supported(const std::vector<standards::Tag>& tags) const {
  return std::any_of(tags.begin(), tags.end(),
                     [&](const standards::Tag& tag) { return file_tags.contains(tag); });
}

}  // namespace skarn::models
