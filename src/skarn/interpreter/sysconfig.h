// Install-scheme and site data of the embedded interpreter.
//
// The folder templates of every install scheme are the interpreter's own (a
// distribution may patch them, as Debian does); the installer only chooses a
// scheme and the variables it is expanded with. Answers that cannot change
// during a run are read once and remembered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::interpreter::sysconfig {

// Scheme keys ("purelib", "platlib", "include", "scripts", "data", ...) to folders.
using Paths = std::map<std::string, std::string, std::less<>>;
// Variables that replace the scheme's own values ("base", "userbase", ...).
using Vars = std::map<std::string, std::string, std::less<>>;

// The names of the interpreter's sysconfig schemes, sorted.
const std::vector<std::string>& scheme_names();

// Whether the interpreter offers the preferred-scheme query (3.10 and newer).
bool has_preferred_scheme();

// The interpreter's preferred scheme for "prefix", "user" or "home"; absent
// when the interpreter has no such query.
std::optional<std::string> preferred_scheme(std::string_view key);

// The name of the interpreter's default scheme.
const std::string& default_scheme();

// The expanded paths of `scheme` with `vars`. Throws std::runtime_error when
// the interpreter refuses (an unknown scheme name).
const Paths& get_paths(std::string_view scheme, const Vars& vars = {});

// The paths of `scheme` as templates, before any variable is expanded.
const Paths& get_paths_unexpanded(std::string_view scheme);

// The expanded paths of the default scheme.
const Paths& get_default_paths(const Vars& vars = {});

// A configuration variable in its text form; absent when unset or None.
std::optional<std::string> config_var(std::string_view name);

// The module search path as it stands now (it changes after start-up).
std::vector<std::string> current_sys_path();

// Whether the interpreter's TLS module can be imported.
bool ssl_module_loadable();

// --- The legacy distutils side, read only to cross-check the schemes above.

// One computation of the distutils install command for a distribution.
struct InstallCommandQuery {
  std::string dist_name = {};
  bool isolated = false;             // skip the per-user configuration file
  bool ignore_config_files = false;  // read no configuration file at all
  bool user = false;
  std::optional<std::string> home = std::nullopt;
  std::optional<std::string> root = std::nullopt;
  std::optional<std::string> prefix = std::nullopt;
  auto operator<=>(const InstallCommandQuery&) const = default;
};

// What the finalised install command reports.
struct InstallCommandAnswer {
  // "install_platlib", ..., "install_lib", "install_userbase", "prefix",
  // "exec_prefix"; an option the command left unset is missing.
  Paths folders;
  bool config_sets_install_lib = false;   // a configuration file set install_lib
  std::vector<std::string> config_files;  // base names of the files found
  bool decode_error = false;              // a configuration file did not decode
};

// Computes the install command: configuration files read unless asked not
// to, the request's options applied, finalised. Errors of the command pass as
// std::runtime_error.
InstallCommandAnswer distutils_install_command(const InstallCommandQuery& query);

// The distutils library folder, pure or platform, by default or under `prefix`.
std::string distutils_python_lib(bool plat_specific, const std::optional<std::string>& prefix);

// The unexpanded platlib and purelib templates of a distutils scheme table
// entry ("unix_prefix", "deb_system", ...); absent when the entry is missing.
struct LibTemplates {
  std::string platlib;
  std::string purelib;
};
std::optional<LibTemplates> distutils_scheme_entry(std::string_view entry);

// Whether the interpreter runs from its own build tree.
bool is_python_build();

// `sys.abiflags`, empty where the interpreter has none.
const std::string& abiflags();

}  // namespace skarn::interpreter::sysconfig
