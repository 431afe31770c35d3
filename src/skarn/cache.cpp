/*
 * Maps a link to a folder named by a digest and picks the best usable wheel found in it. The base
 * class builds the key, splits the digest and lists the folder, while subclasses supply the root
 * through the virtual get_path_for_link. A lookup runs from get to find, which filters and ranks
 * what _get_candidates lists. WheelCache holds two such caches and asks the persistent one before
 * the temporary one. The code here only reads: it neither creates folders nor stores wheels.
 */
#include "skarn/cache.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "skarn/models/json_writer.h"
#include "skarn/models/wheel.h"
#include "skarn/utils/compatibility_tags.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/hashes.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urls.h"
#include "standards/names.h"

namespace skarn {

namespace fs = std::filesystem;

namespace {

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.cache");
  return l;
}

const std::set<std::string> BINARY_ONLY = {"binary"};

}  // namespace

// Separators, key order and digest all feed the folder names, so changing any of them makes wheels
// that are already stored unreachable.
std::string _hash_dict(const std::map<std::string, std::string>& d) {
  // Compact and key-sorted, so the same link always gives the same folder.
  const std::string text = models::json_dumps(nlohmann::json(d), {.item = ",", .key = ":"});
  utils::Digest digest("sha224");
  digest.update(text);
  return digest.hexdigest();
}

Cache::Cache(std::optional<std::string> cache_dir,
             std::shared_ptr<const models::FormatControl> format_control,
             std::set<std::string> allowed_formats)
    : format_control_(std::move(format_control)), allowed_formats_(std::move(allowed_formats)) {
  // An empty string leaves cache_dir_ absent, so later code has a single "caching off" state to
  // test.
  if (cache_dir && !cache_dir->empty()) {
    if (!fs::path(*cache_dir).is_absolute())
      throw std::invalid_argument("cache folder must be an absolute path: " + *cache_dir);
    cache_dir_ = std::move(cache_dir);
  }
  for (const auto& format : allowed_formats_)
    if (format != "binary" && format != "source")
      throw std::invalid_argument("unknown cache format: " + format);
  // With the null replaced here, _get_candidates can dereference the pointer unchecked.
  if (!format_control_) format_control_ = std::make_shared<const models::FormatControl>();
}

std::string Cache::get_path_for_link(const models::Link&) const {
  throw std::logic_error("get_path_for_link is not implemented for this cache");
}

models::Link Cache::get(const models::Link&, const std::optional<std::string>&,
                        const std::vector<standards::Tag>&) const {
  throw std::logic_error("get is not implemented for this cache");
}

std::map<std::string, std::string> Cache::_get_cache_path_parts_key(
    const models::Link& link) const {
  // The URL goes in without its fragment, and the hash and subdirectory are then added as keys of
  // their own. Two links that differ only in subdirectory thus get different folders, while other
  // fragment text has no influence.
  std::map<std::string, std::string> key{{"url", link.url_without_fragment()}};
  if (auto name = link.hash_name(); name) {
    if (auto value = link.hash(); value) key[*name] = *value;
  }
  if (auto subdirectory = link.subdirectory_fragment(); subdirectory)
    key["subdirectory"] = *subdirectory;
  // Wheels built by another interpreter may not fit this one, even when
  // their tags would claim so: keep each interpreter's builds apart.
  const auto& facts = utils::interpreter_tag_facts();
  key["interpreter_name"] = standards::interpreter_short_name(facts.implementation_name);
  key["interpreter_version"] = standards::interpreter_version(facts);
  return key;
}

// A 56-character digest starting "abcdef01" gives "ab", "cd", "ef" and a last part of 50
// characters starting "01".
std::vector<std::string> Cache::_get_cache_path_parts(const models::Link& link) const {
  const std::string hashed = _hash_dict(_get_cache_path_parts_key(link));
  // Nested so that no single folder holds too many entries.
  return {hashed.substr(0, 2), hashed.substr(2, 2), hashed.substr(4, 2), hashed.substr(6)};
}

std::vector<std::pair<std::string, std::string>> Cache::_get_candidates(
    const models::Link& link, const std::string& canonical_package_name) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!cache_dir_ || canonical_package_name.empty()) return out;
  // One format shared by the project's allowed set and this cache's own set is enough. For a
  // binary-only cache, a project barred from binaries gets no candidates even if its folder has
  // wheels.
  const auto formats = format_control_->get_allowed_formats(canonical_package_name);
  const bool served = std::any_of(allowed_formats_.begin(), allowed_formats_.end(),
                                  [&](const std::string& f) { return formats.count(f) != 0; });
  if (!served) return out;
  // This is a virtual call, so a subclass that does not override get_path_for_link ends in the
  // base class's std::logic_error.
  const std::string path = get_path_for_link(link);
  std::error_code ec;
  // The error_code overload makes a folder that does not exist an ordinary miss instead of an
  // exception.
  if (!fs::is_directory(path, ec)) return out;
  for (const auto& entry : fs::directory_iterator(path)) {
    out.emplace_back(entry.path().filename().string(), path);
  }
  return out;
}

SimpleWheelCache::SimpleWheelCache(std::optional<std::string> cache_dir,
                                   std::shared_ptr<const models::FormatControl> format_control)
    : Cache(std::move(cache_dir), std::move(format_control), BINARY_ONLY) {}

std::string SimpleWheelCache::get_path_for_link(const models::Link& link) const {
  // Lookups do not get this far with caching off, because _get_candidates returns first; only a
  // direct request for the path throws.
  if (!cache_dir_) throw std::logic_error("a cache folder is asked for with caching off");
  fs::path path = fs::path(*cache_dir_) / "wheels";
  for (const auto& part : _get_cache_path_parts(link)) path /= part;
  return path.string();
}

std::optional<models::Link> SimpleWheelCache::find(
    const models::Link& link, const std::optional<std::string>& package_name,
    const std::vector<standards::Tag>& supported_tags) const {
  // Without a project name there is nothing to check a wheel's own name against, so the lookup is
  // a miss.
  if (!package_name) return std::nullopt;
  const std::string canonical = standards::canonicalize_name(*package_name);
  std::optional<std::tuple<std::size_t, std::string, std::string>> best;
  for (const auto& [wheel_name, wheel_dir] : _get_candidates(link, canonical)) {
    std::optional<models::Wheel> wheel;
    // The listing is unfiltered, so a file whose name does not parse as a wheel is skipped and the
    // search goes on.
    try {
      wheel.emplace(wheel_name);
    } catch (const InvalidWheelFilename&) {
      continue;
    }
    // Both sides are canonicalized before comparing, so a wheel named "Foo_Bar" still matches a
    // request for "foo-bar".
    if (standards::canonicalize_name(wheel->name) != canonical) {
      logger().debug(
          "Ignoring cached wheel {} for {} as it does not match the expected distribution name "
          "{}.",
          wheel_name, link.str(), *package_name);
      continue;
    }
    if (!wheel->supported(supported_tags)) continue;
    // Tuples compare left to right: the lowest support index wins, and equal indexes fall back to
    // the file name. With indexes 3 and 7 the wheel with 3 is kept, whatever order the folder was
    // listed in.
    std::tuple<std::size_t, std::string, std::string> candidate{
        wheel->support_index_min(supported_tags), wheel_name, wheel_dir};
    if (!best || candidate < *best) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return models::Link(
      utils::path_to_url((fs::path(std::get<2>(*best)) / std::get<1>(*best)).string()));
}

models::Link SimpleWheelCache::get(const models::Link& link,
                                   const std::optional<std::string>& package_name,
                                   const std::vector<standards::Tag>& supported_tags) const {
  if (auto found = find(link, package_name, supported_tags)) return std::move(*found);
  return link;
}

EphemWheelCache::EphemWheelCache(std::shared_ptr<const models::FormatControl> format_control)
    : EphemWheelCache(
          utils::TempDirectory({.kind = std::string(utils::tempdir_kinds::EPHEM_WHEEL_CACHE),
                                .globally_managed = true}),
          std::move(format_control)) {}

// The base class is built before temp_dir_, yet it needs the folder's path. The folder therefore
// arrives as a parameter: its path is read first, and only then is it moved into the member.
EphemWheelCache::EphemWheelCache(utils::TempDirectory dir,
                                 std::shared_ptr<const models::FormatControl> format_control)
    : SimpleWheelCache(dir.path(), std::move(format_control)), temp_dir_(std::move(dir)) {}

// The base and wheel_cache_ take copies of format_control, because ephem_cache_, initialized last,
// still needs it and may move it.
WheelCache::WheelCache(std::optional<std::string> cache_dir,
                       std::shared_ptr<const models::FormatControl> format_control)
    : Cache(cache_dir, format_control, BINARY_ONLY),
      wheel_cache_(std::move(cache_dir), format_control),
      ephem_cache_(std::move(format_control)) {}

std::string WheelCache::get_path_for_link(const models::Link& link) const {
  return wheel_cache_.get_path_for_link(link);
}

std::string WheelCache::get_ephem_path_for_link(const models::Link& link) const {
  return ephem_cache_.get_path_for_link(link);
}

models::Link WheelCache::get(const models::Link& link,
                             const std::optional<std::string>& package_name,
                             const std::vector<standards::Tag>& supported_tags) const {
  if (auto entry = get_cache_entry(link, package_name, supported_tags))
    return std::move(entry->link);
  return link;
}

// The temporary cache is asked only after a persistent miss, so the two results are never ranked
// against each other. The flag records which cache answered, a detail that get drops.
std::optional<CacheEntry> WheelCache::get_cache_entry(
    const models::Link& link, const std::optional<std::string>& package_name,
    const std::vector<standards::Tag>& supported_tags) const {
  if (auto found = wheel_cache_.find(link, package_name, supported_tags))
    return CacheEntry{std::move(*found), true};
  if (auto found = ephem_cache_.find(link, package_name, supported_tags))
    return CacheEntry{std::move(*found), false};
  return std::nullopt;
}

}  // namespace skarn
