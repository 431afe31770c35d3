// What the two hook-driven metadata generators share.
#pragma once

#include <string>
#include <string_view>

namespace skarn::req {
class BuildEnvironmentBase;
}
namespace skarn::operations::build {
class BuildBackendHookCaller;
}

namespace skarn::operations::build::detail {

enum class MetadataHook { wheel, editable };

std::string generate_hook_metadata(req::BuildEnvironmentBase& build_env,
                                   BuildBackendHookCaller& backend, MetadataHook hook);

}  // namespace skarn::operations::build::detail
