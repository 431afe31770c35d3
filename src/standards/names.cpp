#include "standards/names.h"

#include "standards/text.h"
#include "standards/unicode_lower.h"

namespace skarn::standards {

namespace {

// Replaces every run of characters for which `keep` is false by `with`.
template <typename Keep>
std::string replace_runs(std::string_view s, Keep keep, char with) {
  std::string out;
  out.reserve(s.size());
  // True while inside a refused run, so the whole run yields one replacement: "a-_b" gives "a-b"
  // in canonicalize_name.
  bool in_run = false;
  for (char c : s) {
    if (keep(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += with;
      in_run = true;
    }
  }
  return out;
}

}  // namespace

std::string canonicalize_name(std::string_view name) {
  return text::unicode_lower(replace_runs(
      name, [](char c) { return c != '-' && c != '_' && c != '.'; }, '-'));
}

std::string canonicalize_version(const Version& v, bool strip_trailing_zero) {
  std::string out;
  if (v.epoch() != 0) out += std::to_string(v.epoch()) + "!";
  auto release = v.release();
  std::size_t n = release.size();
  // The first number always stays, so "0.0" becomes "0" rather than empty text, and "1.0.0rc1"
  // becomes "1rc1".
  if (strip_trailing_zero)
    while (n > 1 && release[n - 1] == 0) --n;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += std::to_string(release[i]);
  }
  if (auto pre = v.pre()) out += std::string(pre->label) + std::to_string(pre->number);
  if (auto post = v.post()) out += ".post" + std::to_string(*post);
  if (auto dev = v.dev()) out += ".dev" + std::to_string(*dev);
  if (auto local = v.local()) out += "+" + *local;
  return out;
}

std::string canonicalize_version(std::string_view version, bool strip_trailing_zero) {
  auto v = Version::try_parse(version);
  // Specifier::canonical relies on this fallback for wildcard texts such as "1.0.*", which are not
  // versions.
  if (!v) return std::string(version);
  return canonicalize_version(*v, strip_trailing_zero);
}

std::string safe_name(std::string_view name) {
  return replace_runs(
      name, [](char c) { return text::is_alnum(c) || c == '.'; }, '-');
}

std::string safe_extra(std::string_view extra) {
  std::string out = replace_runs(
      extra, [](char c) { return text::is_alnum(c) || c == '.' || c == '-'; }, '_');
  for (char& c : out) c = text::to_lower(c);
  return out;
}

}  // namespace skarn::standards
