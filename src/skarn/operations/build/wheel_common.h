// What the two hook-driven wheel builders share.
#pragma once

#include <optional>
#include <string>

namespace skarn::operations::build {
class BuildBackendHookCaller;
}

namespace skarn::operations::build::detail {

enum class WheelHook { wheel, editable };

// Builds into `tempd` through `hook`; a failure is logged (on the builder's
// own logger) and gives nothing.
std::optional<std::string> build_hook_wheel(const std::string& name,
                                            BuildBackendHookCaller& backend,
                                            const std::string& metadata_directory,
                                            const std::string& tempd, WheelHook hook);

}  // namespace skarn::operations::build::detail
