/*
 * Forwards to the shared hook routine with the editable hook selected; the result and any failure
 * come straight from detail::generate_hook_metadata.
 */
#include "skarn/operations/build/metadata_editable.h"

#include "skarn/operations/build/metadata_common.h"

namespace skarn::operations::build {

std::string generate_editable_metadata(req::BuildEnvironmentBase& build_env,
                                       BuildBackendHookCaller& backend) {
  return detail::generate_hook_metadata(build_env, backend, detail::MetadataHook::editable);
}

}  // namespace skarn::operations::build
