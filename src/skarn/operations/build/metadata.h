// Metadata of a source tree through its build backend's standard hooks.
#pragma once

#include <string>

namespace skarn::req {
class BuildEnvironmentBase;
}

namespace skarn::operations::build {

class BuildBackendHookCaller;

// Asks the backend (inside `build_env`) for a ".dist-info" folder in a fresh
// globally managed temporary folder and returns its path. Every error passes.
std::string generate_metadata(req::BuildEnvironmentBase& build_env,
                              BuildBackendHookCaller& backend);

}  // namespace skarn::operations::build
