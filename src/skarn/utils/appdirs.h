// Per-user and system folders after the XDG Base Directory rules. The
// answers are computed from the environment on every call; nothing on disk
// is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarn::utils {

// XDG_CACHE_HOME (when set and not blank, else "~/.cache") with `appname`
// as last component.
std::string user_cache_dir(std::string_view appname);

// XDG_CONFIG_HOME (when set and not blank, else "~/.config") with `appname`
// as last component.
std::string user_config_dir(std::string_view appname);

// Every folder of XDG_CONFIG_DIRS (split at ":", a leading "~" expanded,
// entries that are not absolute left out; "/etc/xdg" when unset or blank)
// with `appname` appended, then "/etc".
std::vector<std::string> site_config_dirs(std::string_view appname);

// `path` with a leading "~" or "~user" replaced by that home folder; left
// as it is when the home folder is unknown.
std::string expanduser(std::string_view path);

}  // namespace skarn::utils
