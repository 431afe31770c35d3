// The development install of an editable requirement that is no wheel: its
// `setup.py develop`, which links the source folder into the library folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::req {
class BuildEnvironmentBase;
}

namespace skarn::operations::install {

// Throws the child-process runner's error when the command fails.
void install_editable(const std::vector<std::string>& install_options,
                      const std::vector<std::string>& global_options,
                      const std::optional<std::string>& prefix,
                      const std::optional<std::string>& home, bool use_user_site,
                      std::string_view name, const std::string& setup_py_path, bool isolated,
                      req::BuildEnvironmentBase& build_env,
                      const std::string& unpacked_source_directory);

}  // namespace skarn::operations::install
