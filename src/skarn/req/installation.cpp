#include "skarn/req/installation.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "skarn/locations/locations.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"

namespace skarn::req {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.req.installation");
  return instance;
}

std::optional<std::set<std::string>> list_folder(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::set<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace(name);
  }
  ::closedir(d);
  return names;
}

// What an install adds to the folders of its scheme, seen from the top
// level of each: after a failed install its new entries are deleted, so that
// the old version comes back alone. Entries that existed before (shared
// folders such as namespace packages) are left to the rollback.
class PlacedEntries {
 public:
  explicit PlacedEntries(const models::Scheme& scheme) {
    std::set<std::string> seen;
    for (std::string_view key : models::SCHEME_KEYS) {
      const std::string folder = utils::abspath(scheme[key]);
      if (seen.insert(folder).second) before_.emplace_back(folder, list_folder(folder));
    }
  }

  void remove_new() const {
    // A scheme folder may lie inside another (data holds them all): those
    // are never taken for new entries.
    for (const auto& [folder, old_names] : before_) {
      const auto now = list_folder(folder);
      if (!now) continue;
      if (!old_names) {
        remove(folder);
        continue;
      }
      for (const auto& name : *now)
        if (!old_names->contains(name) && !is_scheme_folder(utils::join_path(folder, name)))
          remove(utils::join_path(folder, name));
    }
  }

 private:
  bool is_scheme_folder(const std::string& path) const {
    for (const auto& [folder, names] : before_)
      if (folder == path || folder.starts_with(path + "/")) return true;
    return false;
  }
  static void remove(const std::string& path) {
    logger().debug("Removing {}, left by the failed install", path);
    struct stat st {};
    try {
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        utils::rmtree(path);
      else
        std::remove(path.c_str());
    } catch (const std::exception& e) {
      logger().warning("Could not remove {}: {}", path, e.what());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::set<std::string>>>> before_;
};

}  // namespace

std::string InstallationResult::repr() const {
  return fmt::format("InstallationResult(name={})", skarn::repr(name));
}

std::vector<InstallationResult> install_given_reqs(
    const std::vector<std::shared_ptr<InstallRequirement>>& requirements,
    const std::vector<std::string>& install_options,
    const std::optional<std::vector<std::string>>& global_options,
    const std::optional<std::string>& root, const std::optional<std::string>& home,
    const std::optional<std::string>& prefix, bool warn_script_location, bool use_user_site,
    bool pycompile, const InstalledProbe& probe) {
  // One entry per name, at its first place, holding the last requirement of it.
  std::vector<std::pair<std::string, std::shared_ptr<InstallRequirement>>> by_name;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& requirement : requirements) {
    const std::string name = requirement->name().value_or("");
    if (auto it = index.find(name); it != index.end()) {
      by_name[it->second].second = requirement;
      continue;
    }
    index.emplace(name, by_name.size());
    by_name.emplace_back(name, requirement);
  }
  if (!by_name.empty()) {
    std::string names;
    for (const auto& [name, requirement] : by_name) names += (names.empty() ? "" : ", ") + name;
    logger().info("Installing collected packages: {}", names);
  }

  std::vector<InstallationResult> installed;
  auto indent = utils::logging::indent_log();
  for (const auto& [name, requirement] : by_name) {
    std::optional<UninstallPathSet> uninstalled;
    std::optional<PlacedEntries> placed;
    if (requirement->should_reinstall) {
      // Computed before anything moves: a bad combination of locations then
      // fails while the old version is still in place.
      const models::Scheme scheme = locations::get_scheme(name, {.user = use_user_site,
                                                                 .home = home,
                                                                 .root = root,
                                                                 .isolated = requirement->isolated,
                                                                 .prefix = prefix});
      logger().info("Attempting uninstall: {}", name);
      {
        auto deeper = utils::logging::indent_log();
        uninstalled = requirement->uninstall(true, false, probe);
      }
      // Listed after the stash folders were made, so they never look new.
      if (uninstalled) placed.emplace(scheme);
    }
    try {
      requirement->install(install_options, global_options, root, home, prefix,
                           warn_script_location, use_user_site, pycompile);
    } catch (const std::exception&) {
      if (uninstalled) {
        if (requirement->install_succeeded.value_or(false)) {
          // The new files are in place; only a later step failed.
          uninstalled->commit();
        } else {
          placed->remove_new();
          uninstalled->rollback();
        }
      }
      throw;
    }
    if (uninstalled && requirement->install_succeeded.value_or(false)) uninstalled->commit();
    installed.push_back({name});
  }
  return installed;
}

}  // namespace skarn::req
