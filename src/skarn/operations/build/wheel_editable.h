// One editable wheel built through the backend's editable (PEP 660) hook.
#pragma once

#include <optional>
#include <string>

namespace skarn::operations::build {

class BuildBackendHookCaller;

// Builds into `tempd`; a backend without the hook, or any other failure, is
// logged and gives nothing.
std::optional<std::string> build_wheel_editable(const std::string& name,
                                                BuildBackendHookCaller& backend,
                                                const std::string& metadata_directory,
                                                const std::string& tempd);

}  // namespace skarn::operations::build
