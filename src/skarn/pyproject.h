// How a source tree is built: through the standard build-backend interface
// (the `build-system` table of pyproject.toml, or its defaults) or through the
// project's own setup script. The decision combines which project files exist,
// what the table says and the user's --use-pep517 / --no-use-pep517 choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarn {

// The backend and requirements used when nothing names them.
inline constexpr std::string_view DEFAULT_BUILD_BACKEND = "setuptools.build_meta:__legacy__";
inline const std::vector<std::string>& default_build_requires() {
  static const std::vector<std::string> requires_{"setuptools>=40.8.0", "wheel"};
  return requires_;
}

// The reading of a project's `build-system` table, defaults filled in.
struct BuildSystemDetails {
  std::vector<std::string> requires_;  // build requirements (PEP 508 texts)
  std::string backend;
  // Requirements that must be present once the build environment is set up:
  // only when the backend was defaulted inside an existing table.
  std::vector<std::string> check;
  std::vector<std::string> backend_path;

  bool operator==(const BuildSystemDetails&) const = default;
};

// "pyproject.toml" in that folder.
std::string make_pyproject_path(std::string_view unpacked_source_directory);

// The build system to use, or absent for the setup-script path.
// `use_pep517` is the user's choice (absent when none was made); `req_name`
// names the requirement in messages. Throws InstallationError for a project
// with neither file, a refused choice, a table that breaks the rules, and a
// pyproject.toml that is not valid TOML (naming the file and line).
std::optional<BuildSystemDetails> load_pyproject_toml(std::optional<bool> use_pep517,
                                                      const std::string& pyproject_toml,
                                                      const std::string& setup_py,
                                                      std::string_view req_name);

}  // namespace skarn
