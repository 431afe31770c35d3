// Metadata of a source tree by running its setup.py egg_info.
#pragma once

#include <string>

namespace skarn::req {
class BuildEnvironmentBase;
}

namespace skarn::operations::build {

// The one ".egg-info" folder in `directory`. Throws InstallationError when
// there is none or more than one.
std::string _find_egg_info(const std::string& directory);

// Runs egg_info (inside `build_env`, in `source_dir`) into a fresh globally
// managed temporary folder and returns the ".egg-info" folder made there.
// `isolated` ignores the user's setuptools configuration; `details` names
// the project in the debug line. A failed run raises the runner's error.
std::string generate_metadata_legacy(req::BuildEnvironmentBase& build_env,
                                     const std::string& setup_py_path,
                                     const std::string& source_dir, bool isolated,
                                     const std::string& details);

}  // namespace skarn::operations::build
