/*
 * Builds the ordered list of wheel tags an install may use. Facts about the embedded interpreter
 * and the C library are gathered once and cached; get_supported then overlays the caller's
 * version, implementation, ABIs and platforms on them and hands the result to the tag generators
 * of the standards library. Platforms given by the user first pass through an expansion that adds
 * the aliases and older releases they accept. Order carries the preference throughout, so lists
 * are appended to and never sorted.
 */
#include "skarn/utils/compatibility_tags.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/repr.h"

namespace skarn::utils {
namespace {

// The C library's own answer, as the interpreter's os.confstr gives it.
std::optional<std::pair<int, int>> glibc_version() {
  char buffer[64] = {};
  if (confstr(_CS_GNU_LIBC_VERSION, buffer, sizeof buffer) == 0) return std::nullopt;
  // For this text the parse gives {2, 36}; whatever follows the minor number, as in "2.36.1", is
  // ignored.
  std::string_view text(buffer);  // "glibc 2.36"
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  text.remove_prefix(space + 1);
  int major = 0, minor = 0;
  auto [dot, ec] = std::from_chars(text.data(), text.data() + text.size(), major);
  // The end test has to come before the dereference: with "glibc 2" the parse stops at the end of
  // the text and there is no character to compare.
  if (ec != std::errc() || dot == text.data() + text.size() || *dot != '.') return std::nullopt;
  auto [end, ec2] = std::from_chars(dot + 1, text.data() + text.size(), minor);
  if (ec2 != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

standards::TagFacts read_tag_facts() {
  const interpreter::InterpreterFacts& facts = interpreter::facts();
  standards::TagFacts tags;
  tags.implementation_name = facts.implementation_name;
  tags.python_major = facts.version_info.major;
  tags.python_minor = facts.version_info.minor;
  tags.soabi = facts.soabi;
  tags.platform_system = facts.platform_system;
  tags.sysconfig_platform = facts.sysconfig_platform;
  tags.is_32bit = facts.maxsize_bits <= 32;
  tags.glibc_version = glibc_version();
  // The few configuration values only the tag rules read.
  nlohmann::json extra = nlohmann::json::parse(interpreter::eval_json(
      "_j.dumps({'nodot': __import__('sysconfig').get_config_var('py_version_nodot') or '', "
      "'debug': __import__('sysconfig').get_config_var('Py_DEBUG'), "
      "'refcount': hasattr(__import__('sys'), 'gettotalrefcount'), "
      "'debug_ext': '_d.pyd' in __import__('importlib.machinery').machinery.EXTENSION_SUFFIXES, "
      "'pymalloc': __import__('sysconfig').get_config_var('WITH_PYMALLOC'), "
      "'maxunicode': __import__('sys').maxunicode})"));
  tags.py_version_nodot = extra.at("nodot").get<std::string>();
  // A configuration value the interpreter does not define arrives as null, so the field is set
  // only for a number and otherwise keeps its initial state.
  if (extra.at("debug").is_number()) tags.py_debug = extra.at("debug").get<int>() != 0;
  tags.has_gettotalrefcount = extra.at("refcount").get<bool>();
  tags.has_debug_extension = extra.at("debug_ext").get<bool>();
  if (extra.at("pymalloc").is_number()) tags.with_pymalloc = extra.at("pymalloc").get<int>() != 0;
  tags.wide_unicode = extra.at("maxunicode").get<long>() == 0x10FFFF;
  return tags;
}

// Converts the whole of `text`; a leftover character, an empty text or a value too large for int
// throws. `whole` is only quoted in the message, so the user sees the full input and not the slice
// that failed.
int parse_digits(std::string_view text, std::string_view whole) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw ValueError("invalid Python version " + repr(whole));
  return value;
}

// "39" is 3.9, "310" is 3.10, "3" is major 3 alone.
std::vector<int> python_version_from_nodot(std::string_view version) {
  // Tested here because the one-character slice below would be empty too. After it, the first
  // character alone is the major version and all the rest is the minor one, so "310" splits into 3
  // and 10, not 31 and 0.
  if (version.empty()) throw ValueError("invalid Python version ''");
  std::vector<int> parts{parse_digits(version.substr(0, 1), version)};
  if (version.size() > 1) parts.push_back(parse_digits(version.substr(1), version));
  return parts;
}

// The empty test is needed because all_of is true for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// name "_" major "_" minor "_" arch, the name as long as the rest allows.
std::vector<std::string> mac_platforms_for(const std::string& platform) {
  // Tries each underscore from the right until the rest reads as major, minor and arch. For
  // "macosx_10_9_x86_64" the rests "64" and "x86_64" have too few parts and "9_x86_64" fails
  // because "x86" is no number; "10_9_x86_64" fits, leaving "macosx" as the name.
  for (std::size_t name_end = platform.rfind('_'); name_end != std::string::npos && name_end > 0;
       name_end = platform.rfind('_', name_end - 1)) {
    std::string_view rest = std::string_view(platform).substr(name_end + 1);
    std::size_t first = rest.find('_');
    if (first == std::string_view::npos) continue;
    std::size_t second = rest.find('_', first + 1);
    if (second == std::string_view::npos || second + 1 >= rest.size()) continue;
    std::string_view major = rest.substr(0, first);
    std::string_view minor = rest.substr(first + 1, second - first - 1);
    if (!all_digits(major) || !all_digits(minor)) continue;
    std::string_view arch = rest.substr(second + 1);
    if (arch.find('\n') != std::string_view::npos) continue;
    std::string name = platform.substr(0, name_end);
    std::vector<std::string> out;
    // The generated platforms start with "macosx_"; that prefix is cut off and the name the user
    // gave is put in its place.
    for (const auto& mac : standards::mac_platforms(
             {parse_digits(major, platform), parse_digits(minor, platform)}, arch))
      out.push_back(name + "_" + mac.substr(std::string_view("macosx_").size()));
    return out;
  }
  // A text that does not fit the pattern is kept as one literal platform.
  return {platform};
}

std::vector<std::string> custom_manylinux_platforms(const std::string& platform) {
  std::vector<std::string> out{platform};
  std::size_t sep = platform.find('_');
  std::string prefix = platform.substr(0, sep);
  std::string suffix = sep == std::string::npos ? "" : platform.substr(sep + 1);
  std::string joiner = sep == std::string::npos ? "" : "_";
  // "manylinux2014_x86_64" is followed by "manylinux2010_x86_64" and "manylinux1_x86_64"; with
  // another architecture, such as aarch64, it stands alone.
  if (prefix == "manylinux2014") {
    if (suffix == "i686" || suffix == "x86_64") {
      out.push_back("manylinux2010" + joiner + suffix);
      out.push_back("manylinux1" + joiner + suffix);
    }
  } else if (prefix == "manylinux2010") {
    out.push_back("manylinux1" + joiner + suffix);
  }
  return out;
}

std::vector<std::string> custom_platforms(const std::string& platform) {
  if (platform.starts_with("macosx")) return mac_platforms_for(platform);
  std::string prefix = platform.substr(0, platform.find('_'));
  if (prefix == "manylinux2014" || prefix == "manylinux2010")
    return custom_manylinux_platforms(platform);
  return {platform};
}

}  // namespace

std::string version_info_to_nodot(const std::vector<int>& version_info) {
  std::string out;
  for (std::size_t i = 0; i < version_info.size() && i < 2; ++i)
    out += std::to_string(version_info[i]);
  return out;
}

const standards::TagFacts& interpreter_tag_facts() {
  // Initialised on the first call, even with several threads. If the reading throws, nothing is
  // stored and the next call tries again.
  static const standards::TagFacts facts = read_tag_facts();
  return facts;
}

std::optional<std::vector<std::string>> expand_allowed_platforms(
    const std::optional<std::vector<std::string>>& platforms) {
  // An empty list counts as no list, so get_supported falls back to the interpreter's own
  // platforms instead of producing no platform tags.
  if (!platforms || platforms->empty()) return std::nullopt;
  std::set<std::string> seen;
  std::vector<std::string> result;
  for (const auto& platform : *platforms) {
    // An earlier platform may already have brought this one in as an alias: after
    // "manylinux2014_x86_64", a given "manylinux2010_x86_64" adds nothing and keeps its earlier
    // place.
    if (seen.contains(platform)) continue;
    for (auto& candidate : custom_platforms(platform)) {
      // The set takes a copy, so this must come before the move below empties the candidate.
      if (!seen.insert(candidate).second) continue;
      result.push_back(std::move(candidate));
    }
  }
  return result;
}

std::vector<standards::Tag> get_supported(const std::optional<std::string>& version,
                                          const std::optional<std::vector<std::string>>& platforms,
                                          const std::optional<std::string>& impl,
                                          const std::optional<std::vector<std::string>>& abis) {
  const standards::TagFacts& facts = interpreter_tag_facts();
  std::vector<int> python_version = version
                                        ? python_version_from_nodot(*version)
                                        : std::vector<int>{facts.python_major, facts.python_minor};
  std::string implementation =
      impl.value_or(standards::interpreter_short_name(facts.implementation_name));
  // Version "310" with implementation "cp" gives "cp310".
  std::string interpreter =
      implementation + version.value_or(standards::interpreter_version(facts));
  std::vector<std::string> platform_list =
      expand_allowed_platforms(platforms).value_or(standards::platform_tags(facts));

  std::vector<standards::Tag> supported =
      implementation == "cp" ? standards::cpython_tags(python_version, abis, platform_list, facts)
                             : standards::generic_tags(interpreter, abis, platform_list, facts);
  // Appended last, so these tags rank below the ones specific to the implementation.
  for (auto& tag : standards::compatible_tags(python_version, interpreter, platform_list))
    supported.push_back(std::move(tag));
  return supported;
}

}  // namespace skarn::utils
