#include "skarn/models/wheel.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "skarn/models/text_split.h"
#include "skarn/utils/exceptions.h"

namespace skarn::models {
namespace {

// The lazy groups and the backtracking of this pattern decide where the
// version ends and whether there is a build tag, so the pattern itself is
// kept rather than a hand-written split. "." stops at a line end and "$"
// also matches before a final one, as in the interpreter's engine.
constexpr std::string_view WHEEL_FILE_PATTERN =
    R"(^(?P<namever>(?P<name>.+?)-(?P<ver>.*?))((-(?P<build>\d[^-]*?))?-(?P<pyver>.+?)-(?P<abi>.+?)-(?P<plat>.+?)\.whl|\.dist-info)$)";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

const pcre2_code* wheel_file_re() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(WHEEL_FILE_PATTERN.data()), WHEEL_FILE_PATTERN.size(),
        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (compiled) pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return code.get();
}

std::optional<std::string> group(const pcre2_code* code, pcre2_match_data* data,
                                 std::string_view subject, const char* name) {
  int number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  if (number < 0 || static_cast<std::uint32_t>(number) >= pcre2_get_ovector_count(data))
    return std::nullopt;
  PCRE2_SIZE start = ovector[2 * number], end = ovector[2 * number + 1];
  if (start == PCRE2_UNSET) return std::nullopt;
  return std::string(subject.substr(start, end - start));
}

std::string dashes_for_underscores(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

}  // namespace

Wheel::Wheel(std::string filename_) : filename(std::move(filename_)) {
  const pcre2_code* code = wheel_file_re();
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(filename.data()), filename.size(), 0, 0,
                       data.get(), nullptr);
  std::optional<std::string> pyver;
  if (rc > 0) pyver = group(code, data.get(), filename, "pyver");
  // The ".dist-info" form matches but names no tags: not a wheel either.
  if (!pyver) throw InvalidWheelFilename(filename + " is not a valid wheel filename.");
  name = dashes_for_underscores(*group(code, data.get(), filename, "name"));
  version = dashes_for_underscores(*group(code, data.get(), filename, "ver"));
  build_tag = group(code, data.get(), filename, "build");
  pyversions = split_at(*pyver, '.');
  abis = split_at(*group(code, data.get(), filename, "abi"), '.');
  plats = split_at(*group(code, data.get(), filename, "plat"), '.');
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
