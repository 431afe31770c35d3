#include "skarn/utils/appdirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "skarn/utils/filesystem.h"

namespace skarn::utils {
namespace {

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == s.npos;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::optional<std::string> home_of(std::string_view user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME")) return std::string(home);
    if (passwd* pw = getpwuid(getuid())) return std::string(pw->pw_dir);
    return std::nullopt;
  }
  if (passwd* pw = getpwnam(std::string(user).c_str())) return std::string(pw->pw_dir);
  return std::nullopt;
}

// The folder named by `variable` when it is an absolute path, else
// `fallback`. The base-directory rules make relative values invalid: kept,
// "skarn/skarn.conf" or the cache would be looked up below whatever folder
// the installer runs in, and that folder's files would configure the run.
std::string xdg_home(const char* variable, std::string_view fallback) {
  std::string path = env_or_empty(variable);
  return is_blank(path) || !path.starts_with('/') ? expanduser(fallback) : path;
}

}  // namespace

std::string expanduser(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) slash = path.size();
  auto home = home_of(path.substr(1, slash - 1));
  if (!home) return std::string(path);
  std::string base = *home;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string expanded = base + std::string(path.substr(slash));
  return expanded.empty() ? "/" : expanded;
}

std::string user_cache_dir(std::string_view appname) {
  return join_path(xdg_home("XDG_CACHE_HOME", "~/.cache"), appname);
}

std::string user_config_dir(std::string_view appname) {
  return join_path(xdg_home("XDG_CONFIG_HOME", "~/.config"), appname);
}

std::vector<std::string> site_config_dirs(std::string_view appname) {
  std::string value = env_or_empty("XDG_CONFIG_DIRS");
  if (is_blank(value)) value = "/etc/xdg";
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = value.find(':', start);
    std::string_view part = std::string_view(value).substr(
        start, colon == std::string::npos ? std::string::npos : colon - start);
    // The base-directory rules make relative entries invalid. Kept, an empty
    // entry (a stray ":") would read "skarn/skarn.conf" from whatever folder
    // the installer runs in, letting that folder's files configure the run.
    std::string folder = expanduser(part);
    if (folder.starts_with('/')) dirs.push_back(join_path(folder, appname));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  dirs.push_back("/etc");
  return dirs;
}

}  // namespace skarn::utils
