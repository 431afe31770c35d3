#include "skarn/req/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <ranges>

#include "skarn/interpreter/bytecompile.h"
#include "skarn/locations/locations.h"
#include "skarn/operations/install/wheel.h"
#include "skarn/req/req_uninstall.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/unpacking.h"

namespace skarn::req {
namespace {

using utils::is_real_dir;

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.req.installation");
  return instance;
}

// The replacement of what is installed (an older version, or nothing) by a
// new install: the old version's stash, if any, and what the new install
// wrote. It ends one of three ways: committed (the new version is in place;
// the stash is deleted), kept (the new files went in and a later step failed:
// neither version is whole, so nothing is deleted and a warning says where
// the old one waits), or rolled back (what the install wrote is removed, then
// the old version comes home). Unless committed or kept, it rolls back, also
// when an interruption unwinds it.
class Replacement {
 public:
  Replacement(std::string name, std::optional<UninstallPathSet> uninstalled,
              const models::Scheme& scheme)
      : name_(std::move(name)), uninstalled_(std::move(uninstalled)) {
    for (std::string_view key : models::SCHEME_KEYS)
      scheme_folders_.push_back(utils::normpath(utils::abspath(scheme[key])));
    for (const std::string* folder : {&scheme.purelib, &scheme.platlib}) {
      const std::string library = utils::normpath(utils::abspath(*folder));
      if (std::none_of(libraries_before_.begin(), libraries_before_.end(),
                       [&](const auto& seen) { return seen.first == library; }))
        libraries_before_.emplace_back(library, list_names(library));
    }
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    if (!settled_) rollback();
  }

  // Filled by the installer as it writes.
  operations::install::WrittenPaths* written() { return &written_; }

  void commit() {
    settled_ = true;
    if (uninstalled_) uninstalled_->commit();
  }

  void keep() {
    settled_ = true;
    if (!uninstalled_ || !uninstalled_->can_rollback()) return;
    const std::string folders = fmt::to_string(fmt::join(uninstalled_->stash_folders(), ", "));
    logger().warning(
        "The new version of {} failed after its files were put in place, so the old version "
        "was neither restored nor deleted: it is kept in {}",
        name_, folders);
  }

  void rollback() noexcept {
    settled_ = true;
    try {
      remove_written();
      if (uninstalled_) uninstalled_->rollback();
    } catch (const std::exception& e) {
      logger().error("Rolling back the install of {} failed: {}", name_, e.what());
    }
  }

 private:
  // Only inside the scheme's folders, never one of them, never the stash:
  // a path that a setup script's record names is not trusted further.
  [[nodiscard]] bool removable(const std::string& path,
                               const std::vector<std::string>& stash) const {
    const auto in_scheme = [&](const std::string& folder) {
      return path != folder && utils::is_within_directory(folder, path);
    };
    const auto holds = [&](const std::string& folder) {
      return utils::is_within_directory(path, folder);
    };
    return std::any_of(scheme_folders_.begin(), scheme_folders_.end(), in_scheme) &&
           std::none_of(scheme_folders_.begin(), scheme_folders_.end(), holds) &&
           !in_stash(path, stash);
  }

  static bool in_stash(const std::string& path, const std::vector<std::string>& stash) {
    return std::any_of(stash.begin(), stash.end(), [&](const std::string& folder) {
      return utils::is_within_directory(folder, path);
    });
  }

  // Files first, the latest first; then the folders, innermost first, each
  // only when nothing is left in it: what it still holds this install did
  // not write.
  void remove_written() const {
    const std::vector<std::string> stash =
        uninstalled_ ? uninstalled_->stash_folders() : std::vector<std::string>{};
    if (written_.files.empty() && written_.folders.empty()) remove_new_library_entries(stash);
    std::vector<std::string> folders;
    for (auto it = written_.files.rbegin(); it != written_.files.rend(); ++it) {
      const std::string path = utils::normpath(*it);
      if (!removable(path, stash)) continue;
      if (is_real_dir(path)) {
        folders.push_back(path);  // a record may list a folder among its files
        continue;
      }
      if (::unlink(path.c_str()) == 0)
        logger().debug("Removing {}, written by the failed install", path);
      else if (errno != ENOENT)
        logger().warning("Could not remove {}: {}", path, std::strerror(errno));
    }
    // A folder the installer made did not stand there before, so it goes
    // even when it is a scheme folder or holds one (a scripts folder the old
    // version had no use for): leaving it would leave the tree changed.
    const std::set<std::string> made = [&] {
      std::set<std::string> out;
      for (const auto& folder : written_.folders) out.insert(utils::normpath(folder));
      return out;
    }();
    folders.insert(folders.end(), made.begin(), made.end());
    std::stable_sort(
        folders.begin(), folders.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& folder : folders) {
      const bool ours = made.contains(folder) ? !in_stash(folder, stash) : removable(folder, stash);
      if (ours && is_real_dir(folder) && ::rmdir(folder.c_str()) == 0)
        logger().debug("Removing {}, made by the failed install", folder);
    }
  }

  // A setup script interrupted or failing before it wrote its record leaves
  // no list of what it wrote: the names that appeared at the top of the
  // library folders since the install began can only be its work (a partial
  // new .egg-info among them, which beside the restored version would make
  // two look installed). Entries that were there before are left to the
  // rollback.
  void remove_new_library_entries(const std::vector<std::string>& stash) const {
    for (const auto& [library, before] : libraries_before_) {
      for (const auto& name : list_names(library)) {
        if (before.contains(name)) continue;
        const std::string path = utils::join_path(library, name);
        if (!removable(path, stash)) continue;
        logger().debug("Removing {}, left by the failed install", path);
        try {
          if (is_real_dir(path))
            utils::rmtree(path);
          else if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            logger().warning("Could not remove {}: {}", path, std::strerror(errno));
        } catch (const std::exception& e) {
          logger().warning("Could not remove {}: {}", path, e.what());
        }
      }
    }
  }

  static std::set<std::string> list_names(const std::string& folder) {
    std::set<std::string> names;
    if (const auto entries = utils::try_list_dir(folder))
      for (const utils::DirEntry& e : *entries) names.insert(e.name);
    return names;
  }

  std::string name_;
  std::optional<UninstallPathSet> uninstalled_;
  std::vector<std::string> scheme_folders_;
  std::vector<std::pair<std::string, std::set<std::string>>> libraries_before_;
  operations::install::WrittenPaths written_;
  bool settled_ = false;
};

}  // namespace

std::string InstallationResult::repr() const {
  return fmt::format("InstallationResult(name={})", skarn::repr(name));
}

std::vector<InstallationResult> install_given_reqs(
    const std::vector<std::shared_ptr<InstallRequirement>>& requirements,
    const InstallSettings& settings, const InstalledProbe& probe) {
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
    logger().info("Installing collected packages: {}", fmt::join(by_name | std::views::keys, ", "));
  }

  std::vector<InstallationResult> installed;
  auto indent = utils::logging::indent_log();
  bool compiling_ahead = false;
  for (const auto& [name, requirement] : by_name) {
    // Computed before anything moves: a bad combination of locations then
    // fails while the old version is still in place.
    const models::Scheme scheme = locations::get_scheme(name, {.user = settings.use_user_site,
                                                               .home = settings.home,
                                                               .root = settings.root,
                                                               .isolated = requirement->isolated,
                                                               .prefix = settings.prefix});
    // The first scheme names the library folders of every install: the
    // wheels' sources are compiled from then on, beside the installs, which
    // take that work for each file they write.
    if (settings.pycompile && !std::exchange(compiling_ahead, true)) {
      std::vector<std::string> order;
      for (const auto& [ahead_name, ahead] : by_name) {
        if (!ahead->is_wheel() || !ahead->local_file_path) continue;
        operations::install::compile_ahead(ahead_name, *ahead->local_file_path, scheme);
        order.push_back(*ahead->local_file_path);
      }
      interpreter::compile_first(order);
    }
    std::optional<UninstallPathSet> uninstalled;
    if (requirement->should_reinstall) {
      logger().info("Attempting uninstall: {}", name);
      auto deeper = utils::logging::indent_log();
      uninstalled = requirement->uninstall(true, false, probe);
    }
    // Also without an old version: a failed first install takes its files
    // away again rather than leave a half-written project behind.
    Replacement replacement(name, std::move(uninstalled), scheme);
    try {
      requirement->install(settings, replacement.written());
    } catch (...) {
      // An interruption as much as an error: the old version comes back
      // unless the new one's files are already in place.
      if (requirement->install_succeeded.value_or(false))
        replacement.keep();
      else
        replacement.rollback();
      throw;
    }
    if (requirement->install_succeeded.value_or(false))
      replacement.commit();
    else
      replacement.keep();
    installed.push_back({name});
  }
  return installed;
}

}  // namespace skarn::req
