// Location values shared by both scheme back-ends and the rest of the
// installer: the per-user cache folder, the interpreter's site-packages
// folders, its version text and the folder for editable checkouts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skarn::locations {

// What a caller asks of one installation's scheme.
struct SchemeArgs {
  bool user = false;                               // the per-user scheme
  std::optional<std::string> home = std::nullopt;  // replaces the installation base (also --target)
  std::optional<std::string> root = std::nullopt;  // every folder re-rooted under it
  bool isolated = false;  // skip per-user configuration (legacy back-end only)
  std::optional<std::string> prefix = std::nullopt;  // replaces the installation base
};

// The installer's per-user cache folder. Computed once.
const std::string& USER_CACHE_DIR();

// The purelib folder of the interpreter's default scheme. Computed once.
const std::string& site_packages();

// The interpreter's per-user site-packages folder, when it has one. Computed once.
const std::optional<std::string>& user_site();

// The running interpreter's version as "major.minor".
std::string get_major_minor_version();

// The default folder for checkouts of editable version-control requirements.
// Ends the process with status 1 when the working folder no longer exists.
std::string get_src_prefix();

// Whether the interpreter is a macOS framework build. Remembered.
bool is_osx_framework();

// `pathname` placed under `new_root`: an absolute path loses its leading
// separators and is joined under the root.
std::string change_root(std::string_view new_root, std::string_view pathname);

}  // namespace skarn::locations
