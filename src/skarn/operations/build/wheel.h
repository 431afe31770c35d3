// One wheel built through the backend's standard build hook.
#pragma once

#include <optional>
#include <string>

namespace skarn::operations::build {

class BuildBackendHookCaller;

// Builds into `tempd` with the metadata folder made earlier. Any failure is
// logged as "Failed building wheel for {name}" and gives nothing.
std::optional<std::string> build_wheel_pep517(const std::string& name,
                                              BuildBackendHookCaller& backend,
                                              const std::string& metadata_directory,
                                              const std::string& tempd);

}  // namespace skarn::operations::build
