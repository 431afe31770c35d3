// Metadata of a source tree for an editable install, through the backend's
// editable (PEP 660) hooks.
#pragma once

#include <string>

namespace skarn::req {
class BuildEnvironmentBase;
}

namespace skarn::operations::build {

class BuildBackendHookCaller;

std::string generate_editable_metadata(req::BuildEnvironmentBase& build_env,
                                       BuildBackendHookCaller& backend);

}  // namespace skarn::operations::build
