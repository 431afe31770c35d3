/*
 * Answers questions about the running installation by combining interpreter facts, install
 * locations and what a distribution's metadata reports. The locality tests share one path:
 * `dist_location` picks a normalised path, preferring an egg-link file over the distribution's own
 * location, and `is_local` or `location_in_site` compares it with a prefix or site folder. Two
 * results outlive a call: a mutex-guarded cache of parsed requirements, and the marker
 * environment, built on first use and then fixed for the life of the process.
 */
#include "skarn/utils/misc_env.h"

#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/interpreter/sysconfig.h"
#include "skarn/locations/base.h"
#include "skarn/metadata/metadata.h"
#include "skarn/metadata/reader.h"
#include "skarn/metadata/reader_backend.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/unpacking.h"
#include "standards/names.h"
#include "standards/text.h"

#include <fmt/format.h>

namespace skarn::utils {
namespace {

auto& logger() {
  static auto& instance = logging::getLogger("skarn.utils.misc_env");
  return instance;
}

// The most recently used parsed requirements, newest first.
class RequirementCache {
 public:
  static constexpr std::size_t kCapacity = 512;

  // The lock is held for the whole call, parsing included, so two threads asking for the same new
  // text cannot both insert it. The shared pointer keeps a result usable by its callers even after
  // the entry has been evicted.
  std::shared_ptr<const standards::Requirement> get(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(text); it != index_.end()) {
      // Splicing relinks the node at the front without copying it, and the iterator stored in the
      // index stays valid.
      entries_.splice(entries_.begin(), entries_, it->second);
      return it->second->second;
    }
    // Parsed before anything changes: a refused text leaves the cache as it was.
    auto parsed = std::make_shared<const standards::Requirement>(text);
    entries_.emplace_front(std::string(text), parsed);
    // The key has to view the string inside the new list node, not `text`, whose characters belong
    // to the caller and may be gone after the call. That is why the list entry is made first.
    index_.emplace(entries_.front().first, entries_.begin());
    if (entries_.size() > kCapacity) {
      // Dropped from the index before the list, because the key views the text that `pop_back`
      // destroys. With 512 entries held, a 513th distinct text evicts the one unused for longest.
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return parsed;
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const standards::Requirement>>;
  std::mutex mutex_;
  std::list<Entry> entries_;
  // Keys view the texts held by `entries_`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace

std::string egg_link_name(std::string_view raw_name) {
  return standards::safe_name(raw_name) + ".egg-link";
}

std::optional<std::string> egg_link_path_in(const std::vector<std::string>& folders,
                                            std::string_view raw_name) {
  const std::string name = egg_link_name(raw_name);
  for (const auto& folder : folders) {
    std::string candidate = join_path(folder, name);
    std::error_code ec;
    // With the error code overload, a missing or unreadable folder counts as holding no link and
    // the search moves on instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> egg_link_path_from_sys_path(std::string_view raw_name) {
  return egg_link_path_in(interpreter::sysconfig::current_sys_path(), raw_name);
}

// Order decides which link wins when several folders hold one. Inside a virtual environment
// site-packages comes first, and the user site follows only if global packages are visible;
// outside one, the user site comes first. An absent user site is left out, so the result has one
// or two entries.
std::vector<std::string> egg_link_locations(bool in_virtualenv, bool no_global,
                                            const std::string& site_packages,
                                            const std::optional<std::string>& user_site) {
  std::vector<std::string> sites;
  if (in_virtualenv) {
    sites.push_back(site_packages);
    if (!no_global && user_site) sites.push_back(*user_site);
  } else {
    if (user_site) sites.push_back(*user_site);
    sites.push_back(site_packages);
  }
  return sites;
}

std::optional<std::string> egg_link_path_from_location(std::string_view raw_name) {
  bool in_venv = running_under_virtualenv();
  // The pyvenv.cfg probe only matters, and only warns, inside an environment.
  bool no_global = in_venv && virtualenv_no_global();
  return egg_link_path_in(
      egg_link_locations(in_venv, no_global, locations::site_packages(), locations::user_site()),
      raw_name);
}

// Only the prefix is normalised here. A path passed in unnormalised, say through a symbolic link,
// could be judged to lie outside a prefix that contains it.
bool is_local(std::string_view path, const VirtualenvFacts& facts) {
  if (!running_under_virtualenv(facts)) return true;
  return is_within_directory(normalize_path(facts.prefix), path);
}

bool is_local(std::string_view path) {
  return is_local(path, VirtualenvFacts::current());
}

// `metadata_name` follows the branch taken, so that the error names the file that was listed but
// gave no text.
rfc822::Message get_metadata(const MetadataSource& dist) {
  std::string metadata_name = "METADATA";
  std::optional<std::string> metadata;
  if (dist.is_dist_info() && dist.has_metadata(metadata_name)) {
    metadata = dist.get_metadata(metadata_name);
  } else if (dist.has_metadata("PKG-INFO")) {
    metadata_name = "PKG-INFO";
    metadata = dist.get_metadata(metadata_name);
  } else {
    logger().warning("No metadata found in {}", display_path(dist.location()));
    // An empty text, unlike an absent one, passes the check below and is parsed as a message
    // without fields.
    metadata = "";
  }
  if (!metadata) throw NoneMetadataError(describe_text(dist.str()), metadata_name);
  return rfc822::parse(*metadata);
}

bool check_requires_python(const std::optional<std::string>& requires_python,
                           std::span<const int> version_info) {
  if (!requires_python) return true;
  const standards::SpecifierSet specifier(*requires_python);
  // The parts {3, 11, 2} become "3.11.2", which ">=3.8" accepts and "<3.10" refuses, since
  // versions are compared by number and not as text.
  return specifier.contains(fmt::format("{}", fmt::join(version_info, ".")));
}

std::shared_ptr<const standards::Requirement> get_requirement(std::string_view req_string) {
  // One cache serves the whole process; it is created on the first call.
  static RequirementCache cache;
  return cache.get(req_string);
}

const standards::MarkerEnvironment& marker_environment() {
  static const standards::MarkerEnvironment environment = [] {
    const auto& f = interpreter::facts();
    standards::MarkerFacts m;
    m.implementation_name = f.implementation_name;
    m.implementation_major = f.implementation_version.major;
    m.implementation_minor = f.implementation_version.minor;
    m.implementation_micro = f.implementation_version.micro;
    m.implementation_releaselevel = f.implementation_version.releaselevel;
    m.implementation_serial = f.implementation_version.serial;
    m.os_name = f.os_name;
    m.platform_machine = f.platform_machine;
    m.platform_release = f.platform_release;
    m.platform_system = f.platform_system;
    m.platform_version = f.platform_version;
    const auto& v = f.version_info;
    // The interpreter's own short version text (3.11.2, 3.12.0rc1).
    m.python_full_version = fmt::format("{}.{}.{}", v.major, v.minor, v.micro);
    // A final or unnamed release level adds nothing. Otherwise 3.13.0 at level "beta" with serial
    // 2 gives "3.13.0b2", and a level that is neither alpha nor beta is written as "rc".
    if (!v.releaselevel.empty() && v.releaselevel != "final")
      m.python_full_version += (v.releaselevel == "alpha"  ? std::string("a")
                                : v.releaselevel == "beta" ? std::string("b")
                                                           : std::string("rc")) +
                               std::to_string(v.serial);
    m.platform_python_implementation = f.platform_python_implementation;
    m.sys_platform = f.platform;
    return standards::default_environment(m);
  }();
  return environment;
}

// When a link exists, the result is the path of the link file itself, not of the sources it refers
// to. A development install therefore counts as local or in a site folder by where its link lies,
// even if its sources are elsewhere.
std::string dist_location(const metadata::reader::Distribution& dist) {
  if (auto egg_link = egg_link_path_from_location(dist.project_name()))
    return normalize_path(*egg_link);
  return normalize_path(dist.location());
}

bool dist_is_local(const metadata::reader::Distribution& dist) {
  return is_local(dist_location(dist));
}

// `location` is compared as given, so callers pass a normalised path, as `dist_location` returns.
bool location_in_site(std::string_view location, const std::optional<std::string>& site) {
  if (!site) return false;
  return is_within_directory(normalize_path(*site), location);
}

bool dist_in_usersite(const metadata::reader::Distribution& dist) {
  return location_in_site(dist_location(dist), locations::user_site());
}

bool dist_in_site_packages(const metadata::reader::Distribution& dist) {
  return location_in_site(dist_location(dist), locations::site_packages());
}

std::shared_ptr<metadata::reader::Distribution> get_distribution(std::string_view req_name) {
  auto found = metadata::get_default_environment()->get_distribution(req_name);
  if (!found) return nullptr;
  // The cast is unchecked: it relies on the default environment handing out `reader_backend`
  // distributions. Another backend there would need this line changed.
  return static_cast<const metadata::reader_backend::Distribution&>(*found).reader_distribution();
}

// A missing file, one without text and one with nothing but blank lines all give the same empty
// result.
std::string get_installer(const MetadataSource& dist) {
  if (!dist.has_metadata("INSTALLER")) return "";
  std::optional<std::string> text = dist.get_metadata("INSTALLER");
  if (!text) return "";
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line end leaves `end` at npos; emptying `rest` then ends the loop
    // after that line has been looked at. For "\n  tool \n" the first pass finds a blank line and
    // the second returns "tool".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view trimmed = standards::text::strip(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace skarn::utils
