#include "skarn/index/package_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "skarn/metadata/reader.h"
#include "skarn/models/wheel.h"
#include "skarn/network/session.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/byte_search.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/unpacking.h"
#include "skarn/utils/urls.h"
#include "standards/errors.h"
#include "standards/names.h"
#include "standards/text.h"

namespace skarn::index {
namespace {

// The static reference is bound on the first call, so later calls skip the lookup by name.
auto& logger() {
  static auto& log = utils::logging::getLogger("skarn.index.package_finder");
  return log;
}

// Every separator is tried, not just the first: in "a=1&egg=foo&b=2" the first "&" already
// matches, in "a&b&egg=foo" only the second does. A separator at the very end needs no bounds
// check, since compare may start at text.size() and then sees an empty text.
bool has_egg_after(std::string_view text, char separator) {
  for (std::size_t i = text.find(separator); i != std::string_view::npos;
       i = text.find(separator, i + 1))
    if (text.compare(i + 1, 4, "egg=") == 0) return true;
  return false;
}

// Whether the URL may have "egg=" after a "#" or an "&", where
// `egg_fragment` looks. Such a text lies within one part of the split URL
// (or begins the fragment), so the parts are searched rather than the whole
// URL once more; a rare false answer of yes is settled by `egg_fragment`.
bool has_egg_fragment(const models::Link& link) {
  const auto parts = link.parsed_url();
  // Without an "&" anywhere in the URL only the fragment can qualify, either from its first
  // character or after a further "#" inside it, so the other parts are not searched.
  if (link.url().find('&') == std::string::npos)
    return parts.fragment.starts_with("egg=") || has_egg_after(parts.fragment, '#');
  if (parts.fragment.starts_with("egg=") || has_egg_after(parts.fragment, '#')) return true;
  for (std::string_view part : {parts.netloc, parts.path, parts.query, parts.fragment})
    if (part.find('&') != std::string_view::npos && has_egg_after(part, '&')) return true;
  return false;
}

using standards::text::is_digit;
using standards::text::to_lower;

bool is_name_separator(char c) {
  return c == '-' || c == '_' || c == '.';
}

// The last segment of a path, trailing slashes ignored.
std::string_view last_segment(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  // A path that is empty or made only of slashes has no last segment and yields an empty view,
  // which splitext_view then receives as the file name.
  if (path.empty()) return path;
  const void* slash = ::memrchr(path.data(), '/', path.size());
  return slash ? path.substr(
                     static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) + 1)
               : path;
}

// Calls `each` with every member of a compressed tag set ("py2.py3").
template <typename F>
void for_each_member(std::string_view set, F&& each) {
  std::size_t start = 0;
  while (true) {
    // At the last member dot is npos, and npos - start is still larger than what remains, so
    // substr cuts it to the rest. "py2.py3" gives "py2" from 0 to 3 and then "py3" from 4. An
    // empty set still yields one empty member.
    std::size_t dot = set.find('.', start);
    each(set.substr(start, dot - start));
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

// Calls `each` with the text of every tag a wheel's compressed tag sets
// stand for, lower-cased as tags are.
template <typename F>
void for_each_tag_text(const models::WheelNameParts& wheel, F&& each) {
  std::string text;
  for_each_member(wheel.pyversions, [&](std::string_view py) {
    for_each_member(wheel.abis, [&](std::string_view abi) {
      for_each_member(wheel.plats, [&](std::string_view plat) {
        text.assign(py);
        text += '-';
        text += abi;
        text += '-';
        text += plat;
        for (char& c : text) c = to_lower(c);
        each(std::string_view(text));
      });
    });
  });
}

// The sorted texts of a wheel's tags, joined with ", ".
std::string formatted_file_tags(std::string_view filename, const models::WheelNameParts& wheel) {
  bool dashes = false;
  for (auto set : {wheel.pyversions, wheel.abis, wheel.plats})
    dashes = dashes || set.find('-') != std::string_view::npos;
  std::vector<std::string> texts;
  if (dashes) {
    // Tags whose parts hold "-" can share a text: only the whole tag tells
    // them apart.
    texts = models::Wheel(std::string(filename)).get_formatted_file_tags();
  } else {
    for_each_tag_text(wheel, [&](std::string_view text) { texts.emplace_back(text); });
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  }
  return fmt::to_string(fmt::join(texts, ", "));
}

}  // namespace

// Whether `name` has the canonical form `canonical`, without building it:
// ASCII lower case, each run of "-", "_" and "." one "-".
bool canonical_name_equals(std::string_view name, std::string_view canonical) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < name.size();) {
    if (j >= canonical.size()) return false;
    if (is_name_separator(name[i])) {
      while (i < name.size() && is_name_separator(name[i])) ++i;
      if (canonical[j++] != '-') return false;
      continue;
    }
    if (canonical[j++] != to_lower(name[i++])) return false;
  }
  return j == canonical.size();
}

namespace {

// The "-py<version>" ending of a version text ("-py([123]\.?[0-9]?)$"):
// the position of its "-" and the captured version, leftmost match first.
std::optional<std::pair<std::size_t, std::string>> py_version_suffix(std::string_view version) {
  // The longest capture is tried first because it puts the "-" furthest left, which is the match a
  // regular expression search would find. For "1.0-py3.8", group 3 gives start = 9 - 3 - 3 = 3 and
  // captures "3.8".
  for (std::size_t group = 3; group >= 1; --group) {
    // Also keeps the subtraction for start from wrapping below zero.
    if (version.size() < group + 3) continue;
    std::size_t start = version.size() - group - 3;
    if (version.substr(start, 3) != "-py") continue;
    std::string_view g = version.substr(start + 3);
    if (g[0] < '1' || g[0] > '3') continue;
    // One character needs only the leading 1 to 3; two allow a digit or a bare dot after it ("27",
    // "3."); three need a dot and then a digit ("3.8"). "-py311" therefore matches in no round and
    // stays part of the version.
    bool ok = group == 1 || (group == 2 && (g[1] == '.' || is_digit(g[1]))) ||
              (group == 3 && g[1] == '.' && is_digit(g[2]));
    if (ok) return std::make_pair(start, std::string(g));
  }
  return std::nullopt;
}

std::string join_versions(std::vector<standards::AnyVersion> versions) {
  // Stable: equal versions written differently (0, 0.0) keep their order.
  std::stable_sort(versions.begin(), versions.end());
  std::vector<std::string> texts;
  for (const auto& v : versions) {
    std::string text = v.str();
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
  if (texts.empty()) return "none";
  return fmt::to_string(fmt::join(texts, ", "));
}

template <typename Candidates>
std::string format_versions(const Candidates& candidates) {
  // Distinct texts, sorted by version.
  std::vector<standards::AnyVersion> versions;
  std::set<std::string> seen;
  for (const auto& c : candidates)
    if (seen.insert(c.version.str()).second) versions.push_back(c.version);
  return join_versions(std::move(versions));
}

}  // namespace

// ---------------------------------------------------------------------------
// LinkEvaluator

LinkEvaluator::LinkEvaluator(std::string project_name, std::string canonical_name,
                             std::set<std::string> formats,
                             const models::TargetPython& target_python, bool allow_yanked,
                             std::optional<bool> ignore_requires_python)
    : project_name(std::move(project_name)),
      canonical_name_(std::move(canonical_name)),
      allow_binary_(formats.contains("binary")),
      allow_source_(formats.contains("source")),
      target_python_(&target_python),
      allow_yanked_(allow_yanked),
      ignore_requires_python_(ignore_requires_python.value_or(false)) {
  // The target's tags are stored in three forms: whole tags, their texts for the lookup in
  // tags_supported, and their platforms for the quick rejection that comes before it.
  const auto& tags = target_python.get_tags();
  supported_tags_.insert(tags.begin(), tags.end());
  for (const auto& tag : tags) {
    supported_tag_texts_.insert(tag.str());
    supported_platforms_.insert(tag.platform);
  }
  const auto& info = target_python.py_version_info();
  // This full three-part version is what Requires-Python is tested against. The "-py3.8" ending of
  // a version is compared with the target's own py_version() text instead.
  py_version_ = fmt::format("{}.{}.{}", info[0], info[1], info[2]);
}

// Remembers the answer per tag text, since the files of one project tend to repeat the same few
// tag sets. The key is the stretch from the first python tag to the last platform tag, for example
// "cp311-cp311-win_amd64", taken by pointer difference. That works only while the parts of `wheel`
// are views into one and the same file name.
bool LinkEvaluator::wheel_supported(const models::WheelNameParts& wheel) const {
  // The three tag sets lie one after the other in the file name.
  const std::string_view tags(
      wheel.pyversions.data(),
      static_cast<std::size_t>(wheel.plats.data() + wheel.plats.size() - wheel.pyversions.data()));
  if (auto known = tags_supported_.find(tags); known != tags_supported_.end()) return known->second;
  const bool supported = tags_supported(wheel);
  tags_supported_.emplace(tags, supported);
  return supported;
}

bool LinkEvaluator::tags_supported(const models::WheelNameParts& wheel) const {
  // Most wheels of a page are for other platforms: that is told from the
  // platform alone, before any tag is put together.
  bool platform = false;
  char lowered[64];
  for_each_member(wheel.plats, [&](std::string_view plat) {
    if (platform || plat.size() > sizeof lowered) {
      platform = true;  // too long to look up here: the whole test decides
      return;
    }
    for (std::size_t i = 0; i < plat.size(); ++i) lowered[i] = to_lower(plat[i]);
    platform = supported_platforms_.contains(std::string_view(lowered, plat.size()));
  });
  if (!platform) return false;
  // A tag's parts never hold "-", so its text stands for it alone.
  bool found = false;
  for_each_tag_text(wheel, [&](std::string_view text) {
    found = found || supported_tag_texts_.find(text) != supported_tag_texts_.end();
  });
  return found;
}

// Splits "name-version" where the name itself may contain dashes, by trying each "-" in turn until
// the text before it is the wanted project. For "foo-bar-1.0" and "foo-bar", the dash at 3 gives
// "foo" and is passed over; the dash at 7 matches and the version is "1.0".
std::optional<std::string> _extract_version_from_fragment(std::string_view fragment,
                                                          std::string_view canonical_name) {
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] != '-') continue;
    if (standards::canonicalize_name(fragment.substr(0, i)) != canonical_name) continue;
    // The name matched but nothing follows the dash, as in "foo-bar-", so there is no version.
    // Later dashes are not tried.
    if (i + 1 >= fragment.size()) return std::nullopt;
    return std::string(fragment.substr(i + 1));
  }
  return std::nullopt;
}

// For a caller with a single link: works out the egg hint itself and asks for full skip reasons.
// evaluate_some_links passes both to the other overload, having already found them.
LinkEvaluation LinkEvaluator::evaluate_link(const models::Link& link) const {
  return evaluate_link(link, has_egg_fragment(link), true);
}

// Runs cheap checks before costly ones and returns at the first that fails. A wheel gets its
// version from the split file name, other links from the egg text or the base name. `maybe_egg`
// may be true without an egg fragment but must not be false when there is one, because the
// fragment is then never looked at. Without `want_reasons` an incompatible wheel gets an empty
// reason, which saves listing its tags.
LinkEvaluation LinkEvaluator::evaluate_link(const models::Link& link, bool maybe_egg,
                                            bool want_reasons) const {
  auto skip = [](std::string reason) { return LinkEvaluation{false, std::move(reason)}; };
  std::optional<std::string> version;
  // A yanked link always carries a reason text, though it may be empty; the empty one is replaced
  // so the log line does not end in a bare colon.
  if (link.is_yanked() && !allow_yanked_) {
    const std::string& reason = *link.yanked_reason();
    return skip("yanked for reason: " + (reason.empty() ? std::string("<none given>") : reason));
  }
  // The decoded path, its last segment and the extension, each found once;
  // a path without escapes (nearly every index link) is used as it stands.
  const std::string_view raw_path = link.parsed_url().path;
  // Or holding a NUL, which the file name stops at.
  const bool escaped =
      utils::find_first_of4(raw_path, 0, '%', '\0', '%', '\0') != std::string_view::npos;
  std::string decoded_path;
  // path, base and ext are views, for an escaped link into decoded_path, so that string has to
  // live as long as they are used.
  if (escaped) decoded_path = link.path();
  std::string_view path = escaped ? std::string_view(decoded_path) : std::string_view(raw_path);
  auto [base, ext] = utils::splitext_view(last_segment(path));
  std::optional<std::string> egg;
  if (maybe_egg) egg = link.egg_fragment();
  // The text to search for "name-version": the egg fragment when there is one, otherwise the file
  // name without its extension.
  std::string_view egg_info = egg ? std::string_view(*egg) : base;
  // An egg fragment names the project itself, so the checks on the file name and extension are
  // passed over, and so is the wheel branch that would read a version from the name.
  if (!egg) {
    if (ext.empty()) return skip("not a file");
    const auto& supported = utils::SUPPORTED_EXTENSIONS();
    if (ext != ".whl" && std::find(supported.begin(), supported.end(), ext) == supported.end())
      return skip("unsupported archive format: " + std::string(ext));
    if (!allow_binary_ && ext == ".whl") return skip("No binaries permitted for " + project_name);
    if (ext == ".zip" && path.find("macosx10") != std::string_view::npos)
      return skip("macosx10 one");
    if (ext == ".whl") {
      // Unescaped, the file name is the path's last segment itself.
      std::string filename_storage;
      std::string_view filename = last_segment(raw_path);
      if (escaped) {
        try {
          filename_storage = link.filename();
        } catch (const InstallationError&) {  // no file name at all
          return skip("invalid wheel filename");
        }
        filename = filename_storage;
      }
      auto wheel = models::split_wheel_filename(filename);
      if (!wheel) return skip("invalid wheel filename");
      // The name is compared before the tags because it is the cheaper test, and because a page or
      // directory may also list files of other projects.
      if (!canonical_name_equals(wheel->name, canonical_name_))
        return skip("wrong project name (not " + project_name + ")");
      if (!wheel_supported(*wheel))
        return skip(want_reasons
                        ? "none of the wheel's tags (" + formatted_file_tags(filename, *wheel) +
                              ") are compatible (run skarn debug --verbose to show "
                              "compatible tags)"
                        : std::string());
      version.emplace(wheel->version);
      // A wheel file name separates its parts with "-", so a "-" inside the version is written "_"
      // there. Putting it back turns "1.0_1" into "1.0-1", and lets the "-py" ending below be
      // recognised in wheel versions too.
      std::replace(version->begin(), version->end(), '_', '-');
    }
  }
  // Placed after the wheel branch and outside it, so that links with an egg fragment are held to
  // the source rule as well: whatever does not end in ".whl" counts as source.
  if (!allow_source_ && ext != ".whl") return skip("No sources permitted for " + project_name);
  if (!version) {
    version = _extract_version_from_fragment(egg_info, canonical_name_);
    if (!version) return skip("Missing project version for " + project_name);
  }
  // A version such as "1.0-py3.8" marks a file built for one Python. It is cut to "1.0", and the
  // link is kept only if "3.8" is exactly the target's py_version() text.
  if (auto suffix = py_version_suffix(*version)) {
    version->resize(suffix->first);
    if (suffix->second != target_python_->py_version()) return skip("Python version is incorrect");
  }
  if (const auto& requires_python = link.requires_python()) {
    const std::string& py_version = py_version_;
    // Links of a project mostly repeat a few Requires-Python texts, so each text is parsed and
    // tested once per evaluator. The stored value has three states: absent for a text that is no
    // valid specifier, otherwise whether the target version passes.
    auto found = requires_python_passes_.find(*requires_python);
    if (found == requires_python_passes_.end()) {
      std::optional<standards::SpecifierSet> spec;
      try {
        spec.emplace(*requires_python);
      } catch (const standards::StandardsError&) {
      }
      std::optional<bool> passes;
      if (spec) passes = spec->contains(py_version, true);
      found = requires_python_passes_.emplace(*requires_python, passes).first;
    }
    // An unreadable Requires-Python does not exclude the link; it goes on as though it had
    // declared nothing.
    if (!found->second) {
      logger().debug("Ignoring invalid Requires-Python ({}) for link: {}",
                     skarn::repr(*requires_python), link.str());
    } else if (!*found->second) {
      if (!ignore_requires_python_) {
        logger().verbose("Link requires a different Python ({} not in: {}): {}", py_version,
                         skarn::repr(*requires_python), link.str());
        // The detail is left absent because the reason has just been logged; evaluate_some_links
        // writes a skip line only when there is one.
        return LinkEvaluation{false, std::nullopt};
      }
      logger().debug("Ignoring failed Requires-Python check ({} not in: {}) for link: {}",
                     py_version, skarn::repr(*requires_python), link.str());
    }
  }
  // The link's text form is costly: build it only when the line is shown.
  if (logger().is_enabled_for(utils::logging::DEBUG))
    logger().debug("Found link {}, version: {}", link.str(), *version);
  return LinkEvaluation{true, *version};
}

// ---------------------------------------------------------------------------
// Hash filtering

std::vector<const models::InstallationCandidate*> filter_unallowed_hashes(
    std::vector<const models::InstallationCandidate*> candidates, const utils::Hashes* hashes,
    std::string_view project_name) {
  if (!hashes || !*hashes) {
    logger().debug("Given no hashes to check {} links for project {}: discarding no candidates",
                   candidates.size(), skarn::repr(project_name));
    return candidates;
  }
  std::vector<const models::InstallationCandidate*> kept;
  std::vector<const models::InstallationCandidate*> non_matches;
  std::size_t match_count = 0;
  std::size_t no_digest = 0;
  for (const auto* c : candidates) {
    if (!c->link.has_hash()) {
      kept.push_back(c);
      ++no_digest;
    } else if (c->link.is_hash_allowed(hashes)) {
      kept.push_back(c);
      ++match_count;
    } else {
      non_matches.push_back(c);
    }
  }
  const std::size_t checked = candidates.size();
  if (match_count) candidates = std::move(kept);
  std::string discard_message;
  if (candidates.size() == checked) {
    discard_message = "discarding no candidates";
  } else {
    discard_message = fmt::format("discarding {} non-matches:", non_matches.size());
    for (const auto* c : non_matches) discard_message += "\n  " + c->link.str();
  }
  logger().debug("Checked {} links for project {} against {} hashes ({} matches, {} no digest): {}",
                 checked, skarn::repr(project_name), hashes->digest_count(), match_count, no_digest,
                 discard_message);
  return candidates;
}

std::vector<models::InstallationCandidate> filter_unallowed_hashes(
    const std::vector<models::InstallationCandidate>& candidates, const utils::Hashes* hashes,
    std::string_view project_name) {
  std::vector<const models::InstallationCandidate*> pointers;
  pointers.reserve(candidates.size());
  for (const auto& c : candidates) pointers.push_back(&c);
  std::vector<models::InstallationCandidate> kept;
  for (const auto* c : filter_unallowed_hashes(std::move(pointers), hashes, project_name))
    kept.push_back(*c);
  return kept;
}

// ---------------------------------------------------------------------------
// CandidateEvaluator

namespace {

using BuildTagKey = std::pair<std::string, std::string>;

std::strong_ordering compare_build_tags(const BuildTagKey* a, const BuildTagKey* b) {
  if ((a != nullptr) != (b != nullptr))
    return a ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a) return std::strong_ordering::equal;
  const auto& [an, arest] = *a;
  const auto& [bn, brest] = *b;
  if (auto c = an.size() <=> bn.size(); c != 0) return c;
  if (auto c = an <=> bn; c != 0) return c;
  return arest <=> brest;
}

}  // namespace

std::strong_ordering operator<=>(const CandidateSortingKey& a, const CandidateSortingKey& b) {
  if (auto c = a.has_allowed_hash <=> b.has_allowed_hash; c != 0) return c;
  if (auto c = a.yank_value <=> b.yank_value; c != 0) return c;
  if (auto c = a.binary_preference <=> b.binary_preference; c != 0) return c;
  if (auto c = *a.version <=> *b.version; c != 0) return c;
  if (auto c = a.tag_priority <=> b.tag_priority; c != 0) return c;
  return compare_build_tags(a.build_tag.get(), b.build_tag.get());
}

CandidateEvaluator CandidateEvaluator::create(std::string project_name,
                                              const models::TargetPython* target_python,
                                              bool prefer_binary, bool allow_all_prereleases,
                                              std::optional<standards::SpecifierSet> specifier,
                                              std::optional<utils::Hashes> hashes) {
  // Holds the default target when none was given. It lives to the end of this function, which is
  // long enough because the evaluator takes its own copy of the tags.
  std::optional<models::TargetPython> running;
  if (!target_python) target_python = &running.emplace();
  return CandidateEvaluator(std::move(project_name), target_python->get_tags(),
                            specifier.value_or(standards::SpecifierSet()), prefer_binary,
                            allow_all_prereleases, std::move(hashes));
}

CandidateEvaluator::CandidateEvaluator(std::string project_name,
                                       std::vector<standards::Tag> supported_tags,
                                       standards::SpecifierSet specifier, bool prefer_binary,
                                       bool allow_all_prereleases,
                                       std::optional<utils::Hashes> hashes)
    : project_name_(std::move(project_name)),
      supported_tags_(std::move(supported_tags)),
      specifier_(std::move(specifier)),
      prefer_binary_(prefer_binary),
      allow_all_prereleases_(allow_all_prereleases),
      hashes_(std::move(hashes)) {
  // A tag's position is its rank, with the most preferred first. emplace leaves an existing entry
  // alone, so a tag listed twice keeps its better, lower position.
  for (std::size_t i = 0; i < supported_tags_.size(); ++i)
    tag_to_priority_.emplace(supported_tags_[i], static_cast<int>(i));
}

CandidateSortingKey CandidateEvaluator::sort_key(
    const models::InstallationCandidate& candidate) const {
  const auto& link = candidate.link;
  int binary_preference = 0;
  int priority = -static_cast<int>(supported_tags_.size());
  std::unique_ptr<const std::pair<std::string, std::string>> build_tag;
  if (link.is_wheel()) {
    models::Wheel wheel(link.filename());
    try {
      priority = -wheel.find_most_preferred_tag(supported_tags_, tag_to_priority_);
    } catch (const ValueError&) {
      throw UnsupportedWheel(wheel.filename +
                             " is not a supported wheel for this platform. It can't be sorted.");
    }
    if (prefer_binary_) binary_preference = 1;
    if (wheel.build_tag) {
      const std::string& tag = *wheel.build_tag;
      std::size_t digits = 0;
      while (digits < tag.size() && is_digit(tag[digits])) ++digits;
      std::size_t zeros = 0;
      while (zeros + 1 < digits && tag[zeros] == '0') ++zeros;
      build_tag = std::make_unique<const std::pair<std::string, std::string>>(
          tag.substr(zeros, digits - zeros), tag.substr(digits));
    }
  }
  return CandidateSortingKey{link.is_hash_allowed(hashes_ ? &*hashes_ : nullptr) ? 1 : 0,
                             link.is_yanked() ? -1 : 0,
                             binary_preference,
                             priority,
                             &candidate.version,
                             std::move(build_tag)};
}

std::vector<const models::InstallationCandidate*> CandidateEvaluator::applicable(
    const std::vector<models::InstallationCandidate>& candidates) const {
  // Pointers, not copies, all the way: a page can name millions of files.
  std::vector<const standards::AnyVersion*> versions;
  versions.reserve(candidates.size());
  for (const auto& c : candidates) versions.push_back(&c.version);
  auto passing =
      specifier_.filter(std::span<const standards::AnyVersion* const>(versions),
                        allow_all_prereleases_ ? std::optional<bool>(true) : std::nullopt);
  std::vector<const standards::AnyVersion*>().swap(versions);
  std::vector<const models::InstallationCandidate*> applicable;
  applicable.reserve(passing.size());
  for (auto i : passing) applicable.push_back(&candidates[i]);
  std::vector<std::size_t>().swap(passing);
  auto filtered =
      filter_unallowed_hashes(std::move(applicable), hashes_ ? &*hashes_ : nullptr, project_name_);

  // The keys in the order of `CandidateSortingKey`, packed: the three flags
  // in one number beside the tag priority, the version read from the
  // candidate, the build tags that few wheels have kept apart. A key is made
  // for every candidate of a page, and they go before the ranked list is
  // built: with the candidates, they are the most this ranking holds.
  std::vector<std::uint32_t> order(filtered.size());
  {
    struct PackedKey {
      std::int32_t flags;
      std::int32_t tag_priority;
    };
    std::vector<PackedKey> keys;
    keys.reserve(filtered.size());
    std::unordered_map<std::uint32_t, std::unique_ptr<const BuildTagKey>> build_tags;
    for (const auto* c : filtered) {
      auto key = sort_key(*c);
      // Each flag is 0 or 1 once the yank value (-1 or 0) is raised by one.
      keys.push_back({key.has_allowed_hash * 4 + (key.yank_value + 1) * 2 + key.binary_preference,
                      key.tag_priority});
      if (key.build_tag)
        build_tags.emplace(static_cast<std::uint32_t>(keys.size() - 1), std::move(key.build_tag));
    }
    auto build_tag = [&](std::uint32_t i) -> const BuildTagKey* {
      auto it = build_tags.find(i);
      return it == build_tags.end() ? nullptr : it->second.get();
    };
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (keys[a].flags != keys[b].flags) return keys[a].flags < keys[b].flags;
      if (auto c = filtered[a]->version <=> filtered[b]->version; c != 0) return c < 0;
      if (keys[a].tag_priority != keys[b].tag_priority)
        return keys[a].tag_priority < keys[b].tag_priority;
      return !build_tags.empty() && compare_build_tags(build_tag(a), build_tag(b)) < 0;
    });
  }
  std::vector<const models::InstallationCandidate*> sorted;
  sorted.reserve(filtered.size());
  for (auto i : order) sorted.push_back(filtered[i]);
  return sorted;
}

std::vector<models::InstallationCandidate> CandidateEvaluator::get_applicable_candidates(
    const std::vector<models::InstallationCandidate>& candidates) const {
  std::vector<models::InstallationCandidate> out;
  for (const auto* c : applicable(candidates)) out.push_back(*c);
  return out;
}

const models::InstallationCandidate* CandidateEvaluator::best_of(
    const std::vector<const models::InstallationCandidate*>& candidates) const {
  if (candidates.empty()) return nullptr;
  std::size_t best = 0;
  CandidateSortingKey best_key = sort_key(*candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    auto key = sort_key(*candidates[i]);
    if (key > best_key) {
      best = i;
      best_key = std::move(key);
    }
  }
  return candidates[best];
}

std::optional<models::InstallationCandidate> CandidateEvaluator::sort_best_candidate(
    const std::vector<models::InstallationCandidate>& candidates) const {
  std::vector<const models::InstallationCandidate*> pointers;
  pointers.reserve(candidates.size());
  for (const auto& c : candidates) pointers.push_back(&c);
  if (const auto* best = best_of(pointers)) return *best;
  return std::nullopt;
}

BestCandidateResult CandidateEvaluator::compute_best_candidate(
    const std::vector<models::InstallationCandidate>& candidates) const {
  return compute_best_candidate(
      std::make_shared<const std::vector<models::InstallationCandidate>>(candidates));
}

BestCandidateResult CandidateEvaluator::compute_best_candidate(
    std::shared_ptr<const std::vector<models::InstallationCandidate>> candidates) const {
  auto ranked = applicable(*candidates);
  std::optional<models::InstallationCandidate> best;
  if (const auto* found = best_of(ranked)) best = *found;
  return BestCandidateResult{
      std::move(candidates),
      CandidateRefs(std::ranges::owning_view(std::move(ranked)), DerefCandidate{}),
      std::move(best)};
}

// ---------------------------------------------------------------------------
// PackageFinder

std::unique_ptr<PackageFinder> PackageFinder::create(
    LinkCollector link_collector, const models::SelectionPreferences& selection_prefs,
    std::optional<models::TargetPython> target_python) {
  CandidatePreferences prefs{selection_prefs.prefer_binary, selection_prefs.allow_all_prereleases};
  return std::make_unique<PackageFinder>(
      std::move(link_collector), target_python ? std::move(*target_python) : models::TargetPython(),
      selection_prefs.allow_yanked, selection_prefs.format_control, prefs,
      selection_prefs.ignore_requires_python);
}

PackageFinder::PackageFinder(LinkCollector link_collector, models::TargetPython target_python,
                             bool allow_yanked,
                             std::shared_ptr<models::FormatControl> format_control,
                             CandidatePreferences candidate_prefs,
                             std::optional<bool> ignore_requires_python)
    : format_control(format_control ? std::move(format_control)
                                    : std::make_shared<models::FormatControl>()),
      link_collector_(std::move(link_collector)),
      target_python_(std::move(target_python)),
      allow_yanked_(allow_yanked),
      prefs_(candidate_prefs),
      ignore_requires_python_(ignore_requires_python) {}

std::vector<std::string> PackageFinder::trusted_hosts() const {
  std::vector<std::string> out;
  for (const auto& [host, port] : link_collector_.session->skarn_trusted_origins)
    out.push_back(utils::build_netloc(host, port));
  return out;
}

// The allowed formats are looked up by canonical name, so any spelling of a project gets the same
// rule. The name as asked for is kept as well and appears in skip reasons and in the candidates.
LinkEvaluator PackageFinder::make_link_evaluator(std::string_view project_name) const {
  std::string canonical = standards::canonicalize_name(project_name);
  auto formats = format_control->get_allowed_formats(canonical);
  return LinkEvaluator(std::string(project_name), canonical, std::move(formats), target_python_,
                       allow_yanked_, ignore_requires_python_);
}

namespace {

// URLs of one page share long beginnings and differ at their ends (file
// name, digest): the last sixteen bytes are hashed.
std::size_t url_end_hash(std::string_view url) {
  // Shorter texts are hashed whole, since the two 8-byte reads below would start before the
  // beginning.
  if (url.size() < 16) return std::hash<std::string_view>{}(url);
  std::uint64_t a, b;
  std::memcpy(&a, url.data() + url.size() - 16, 8);
  std::memcpy(&b, url.data() + url.size() - 8, 8);
  // The length is mixed in so that URLs with the same ending but different lengths usually differ.
  // The final shift folds upper bits into the lower ones, which choose the slot.
  std::uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL) ^ url.size();
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// The URLs of links seen so far: an open-addressing table of indexes,
// without a node per link. Each slot keeps, in the bits its index leaves
// free, a part of its URL's hash, so a probe reads another link's URL only
// when those agree. `UrlOf` gives the URL of a link by its index.
template <typename UrlOf>
class SeenUrls {
 public:
  SeenUrls(std::size_t count, UrlOf url_of)
      : url_of_(std::move(url_of)), index_mask_(index_mask(count)) {
    while (capacity_ < 2 * count) capacity_ *= 2;
    slots_.assign(capacity_, EMPTY);
  }

  // False when an earlier link had the URL of link `i`.
  bool insert(std::size_t i) {
    std::string_view url = url_of_(i);
    const std::uint64_t h = url_end_hash(url);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) & ~index_mask_;
    for (std::size_t slot = h & (capacity_ - 1);; slot = (slot + 1) & (capacity_ - 1)) {
      const std::uint32_t entry = slots_[slot];
      if (entry == EMPTY) {
        slots_[slot] = tag | static_cast<std::uint32_t>(i);
        return true;
      }
      if ((entry & ~index_mask_) == tag && url_of_(entry & index_mask_) == url) return false;
    }
  }

 private:
  // A page's links are counted in 32 bits.
  static constexpr std::uint32_t EMPTY = ~std::uint32_t{0};
  // The bits that hold an index: one more than the largest index needs, so
  // that no index has them all set, as an empty slot has.
  static std::uint32_t index_mask(std::size_t count) {
    const auto bits = std::max<std::size_t>(std::bit_width(count), 1);
    return bits >= 32 ? EMPTY : (std::uint32_t{1} << bits) - 1;
  }
  UrlOf url_of_;
  std::uint32_t index_mask_;
  std::size_t capacity_ = 16;
  std::vector<std::uint32_t> slots_;
};

}  // namespace

// One pass over the links, each looked at once while it is in the cache: a
// page's links are megabytes, and a pass per question read them all again.
// Links with an egg fragment are evaluated after the others. Links given
// away (blocks that are not const) move into their candidates, and each
// block is freed as soon as it has been read, so that a large page's links
// are never all held beside its candidates.
template <typename Block>
std::vector<models::InstallationCandidate> PackageFinder::evaluate_blocks(
    const LinkEvaluator& evaluator, std::span<Block> blocks) {
  constexpr bool given_away = !std::is_const_v<Block>;
  std::size_t count = 0;
  for (const auto& block : blocks) count += block.size();
  std::vector<models::InstallationCandidate> out;
  // Room for every link at once: a list grown by doubling holds the old and
  // the new array together, and room never written to is never resident.
  out.reserve(count);
  // Where a link given away went: into a candidate, or aside into `kept`
  // (a skipped link, whose URL still tells its repeats, or an egg link
  // waiting for its turn). Links still in their block are `IN_BLOCK`.
  constexpr std::uint32_t IN_BLOCK = ~std::uint32_t{0};
  constexpr std::uint32_t ASIDE = std::uint32_t{1} << 31;
  std::vector<std::uint32_t> moved_to(given_away ? count : 0, IN_BLOCK);
  std::vector<models::Link> kept;
  std::vector<std::size_t> starts;  // the index of each block's first link
  for (std::size_t i = 0, start = 0; i < blocks.size(); start += blocks[i++].size())
    starts.push_back(start);
  std::size_t current = 0;  // the block being read, where most look-ups land
  auto link_at = [&](std::size_t i) -> decltype(blocks[0][0])& {
    if (i >= starts[current] && i - starts[current] < blocks[current].size())
      return blocks[current][i - starts[current]];
    const std::size_t b = static_cast<std::size_t>(
                              std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) -
                          1;
    return blocks[b][i - starts[b]];
  };
  SeenUrls seen(count, [&](std::size_t i) -> std::string_view {
    if (given_away && moved_to[i] != IN_BLOCK)
      return moved_to[i] & ASIDE ? kept[moved_to[i] & ~ASIDE].url() : out[moved_to[i]].link.url();
    return link_at(i).url();
  });
  // Skip reasons are only read to be logged.
  const bool logging = logger().is_enabled_for(utils::logging::DEBUG);
  const auto name = std::make_shared<const std::string>(evaluator.project_name);
  auto set_aside = [&](std::size_t i, auto& link) {
    if constexpr (given_away) {
      moved_to[i] = ASIDE | static_cast<std::uint32_t>(kept.size());
      kept.push_back(std::move(link));
    }
  };
  auto evaluate = [&](std::size_t i, auto& link, bool maybe_egg) {
    auto result = evaluator.evaluate_link(link, maybe_egg, logging);
    if (!result.is_candidate) {
      // Only lines shown count as logged: remembering the URL of every
      // skipped link costs more than the evaluation itself.
      if (result.detail && logging && logged_links_.insert(link.url()).second)
        logger().debug("Skipping link: {}: {}", *result.detail, link.str());
      return false;
    }
    if constexpr (given_away) {
      moved_to[i] = static_cast<std::uint32_t>(out.size());
      out.emplace_back(name, *result.detail, std::move(link));
    } else {
      out.emplace_back(name, *result.detail, link);
    }
    return true;
  };
  std::vector<std::size_t> eggs;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    current = b;
    auto& block = blocks[b];
    for (std::size_t j = 0; j < block.size(); ++j) {
      // The URL texts lie apart from the links: ask for those a few links
      // ahead while this one is evaluated.
      if (j + 4 < block.size()) {
        const std::string& ahead = block[j + 4].url();
        __builtin_prefetch(ahead.data());
        __builtin_prefetch(ahead.data() + (ahead.empty() ? 0 : ahead.size() - 1));
      }
      const std::size_t i = starts[b] + j;
      if (!seen.insert(i)) continue;
      auto& link = block[j];
      const bool maybe_egg = has_egg_fragment(link);
      if (maybe_egg && link.egg_fragment()) {
        eggs.push_back(i);
        set_aside(i, link);
      } else if (!evaluate(i, link, maybe_egg)) {
        set_aside(i, link);
      }
    }
    if constexpr (given_away) std::vector<models::Link>().swap(block);
  }
  for (std::size_t i : eggs) {
    if constexpr (given_away)
      evaluate(i, kept[moved_to[i] & ~ASIDE], true);
    else
      evaluate(i, link_at(i), true);
  }
  return out;
}

std::vector<models::InstallationCandidate> PackageFinder::evaluate_links(
    const LinkEvaluator& evaluator, const std::vector<models::Link>& links) {
  return evaluate_blocks(evaluator, std::span(&links, 1));
}

std::vector<models::InstallationCandidate> PackageFinder::evaluate_links(
    const LinkEvaluator& evaluator, std::vector<models::Link>&& links) {
  return evaluate_blocks(evaluator, std::span(&links, 1));
}

std::vector<models::InstallationCandidate> PackageFinder::evaluate_links(
    const LinkEvaluator& evaluator, LinkBlocks&& blocks) {
  return evaluate_blocks(evaluator, std::span(blocks));
}

std::vector<models::InstallationCandidate> PackageFinder::process_project_url(
    const models::Link& project_url, const LinkEvaluator& evaluator) {
  logger().debug("Fetching project page and analyzing links: {}", project_url.str());
  auto page = link_collector_.fetch_page(project_url);
  if (!page) return {};
  LinkBlocks links;
  try {
    // A page read once per process keeps its links in the memo anyway; any
    // other is read in blocks that go as they are evaluated.
    if (page->cache_link_parsing)
      links.push_back(parse_links(*page));
    else
      links = read_link_blocks(*page);
    page.reset();  // its links are all that is needed of it now
  } catch (const ValueError& e) {
    // A body that cannot be decoded counts as a page that could not be read.
    logger().debug("Could not fetch URL {}: {} - skipping", project_url.str(), e.what());
    return {};
  }
  auto indent = utils::logging::indent_log();
  return evaluate_links(evaluator, std::move(links));
}

const std::vector<models::InstallationCandidate>& PackageFinder::find_all_candidates(
    std::string_view project_name) {
  return *all_candidates_of(project_name);
}

std::shared_ptr<const std::vector<models::InstallationCandidate>> PackageFinder::all_candidates_of(
    std::string_view project_name) {
  std::string key(project_name);
  if (auto it = all_candidates_.find(key); it != all_candidates_.end()) return it->second;
  auto evaluator = make_link_evaluator(project_name);
  auto sources =
      link_collector_.collect_sources(project_name, [this, &evaluator](const models::Link& link) {
        return process_project_url(link, evaluator);
      });

  std::vector<models::InstallationCandidate> page_candidates;
  std::vector<models::Link> file_links;
  for (const auto* list : {&sources.find_links, &sources.index_urls}) {
    for (const auto& source : *list) {
      if (!source) continue;
      auto found = source->page_candidates();
      // Taken over whole where it can be: a second array of a large page's
      // candidates would double what it holds.
      if (page_candidates.empty())
        page_candidates = std::move(found);
      else
        page_candidates.insert(page_candidates.end(), std::make_move_iterator(found.begin()),
                               std::make_move_iterator(found.end()));
    }
  }
  for (const auto* list : {&sources.find_links, &sources.index_urls}) {
    for (const auto& source : *list) {
      if (!source) continue;
      auto links = source->file_links();
      file_links.insert(file_links.end(), links.begin(), links.end());
    }
  }
  std::stable_sort(file_links.begin(), file_links.end(),
                   [](const models::Link& a, const models::Link& b) { return a.url() > b.url(); });
  auto file_candidates = evaluate_links(evaluator, std::move(file_links));

  if (logger().is_enabled_for(utils::logging::DEBUG)) {
    std::string paths;
    for (const auto& c : file_candidates) {
      if (!c.link.is_file()) continue;
      if (!paths.empty()) paths += ", ";
      paths += utils::url_to_path(c.link.url());
    }
    if (!paths.empty()) logger().debug("Local files found: {}", paths);
  }
  if (file_candidates.empty())
    file_candidates = std::move(page_candidates);
  else
    file_candidates.insert(file_candidates.end(), std::make_move_iterator(page_candidates.begin()),
                           std::make_move_iterator(page_candidates.end()));
  auto all = std::make_shared<const std::vector<models::InstallationCandidate>>(
      std::move(file_candidates));
  all_candidates_.emplace(std::move(key), all);
  return all;
}

CandidateEvaluator PackageFinder::make_candidate_evaluator(
    std::string_view project_name, const std::optional<standards::SpecifierSet>& specifier,
    const std::optional<utils::Hashes>& hashes) const {
  return CandidateEvaluator::create(std::string(project_name), &target_python_,
                                    prefs_.prefer_binary, prefs_.allow_all_prereleases, specifier,
                                    hashes);
}

std::size_t PackageFinder::BestKeyHash::operator()(const BestKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.project_name);
  // The + 1 keeps a present part whose hash is 0 from looking like an absent one. Two keys may
  // still share a hash; the map then tells them apart by comparing them.
  if (key.specifier) h = h * 31 + key.specifier->hash() + 1;
  if (key.hashes) h = h * 31 + key.hashes->hash() + 1;
  return h;
}

const BestCandidateResult& PackageFinder::find_best_candidate(
    std::string_view project_name, const std::optional<standards::SpecifierSet>& specifier,
    const std::optional<utils::Hashes>& hashes) {
  BestKey key{std::string(project_name), specifier, hashes};
  if (auto it = best_candidates_.find(key); it != best_candidates_.end()) return *it->second;
  auto candidates = all_candidates_of(project_name);
  auto evaluator = make_candidate_evaluator(project_name, specifier, hashes);
  auto result = std::make_unique<BestCandidateResult>(
      evaluator.compute_best_candidate(std::move(candidates)));
  return *best_candidates_.emplace(std::move(key), std::move(result)).first->second;
}

std::optional<models::InstallationCandidate> PackageFinder::find_requirement(
    const RequirementQuery& req, bool upgrade) {
  const auto& result = find_best_candidate(req.name, req.specifier, req.hashes);
  const auto& best = result.best_candidate;
  const auto& installed = req.installed_version;
  if (!installed && !best) {
    logger().critical(
        "Could not find a version that satisfies the requirement {} (from versions: {})", req.text,
        format_versions(result.iter_all()));
    throw DistributionNotFound("No matching distribution found for " + req.text);
  }
  bool installed_is_best = installed && (!best || !(best->version > *installed));
  if (!upgrade && installed) {
    if (installed_is_best)
      logger().debug("Existing installed version ({}) is most up-to-date and satisfies requirement",
                     installed->str());
    else
      logger().debug(
          "Existing installed version ({}) satisfies requirement (most up-to-date version is {})",
          installed->str(), best->version.str());
    return std::nullopt;
  }
  if (installed_is_best) {
    logger().debug("Installed version ({}) is most up-to-date (past versions: {})",
                   installed->str(), format_versions(result.applicable_candidates));
    throw BestVersionAlreadyInstalled();
  }
  logger().debug("Using version {} (newest of versions: {})", best->version.str(),
                 format_versions(result.applicable_candidates));
  return best;
}

}  // namespace skarn::index

namespace skarn::index {

std::optional<models::InstallationCandidate> PackageFinder::find_requirement(
    const req::InstallRequirement& req, bool upgrade) {
  // Copies what the search needs out of the requirement. A requirement without a name is looked up
  // under the empty name, and the installed version stays absent unless satisfied_by is set.
  RequirementQuery query{req.name().value_or(""), req.specifier(), req.hashes(false), std::nullopt,
                         req.str()};
  if (req.satisfied_by) query.installed_version = standards::parse(req.satisfied_by->version());
  return find_requirement(query, upgrade);
}

}  // namespace skarn::index
