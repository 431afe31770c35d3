#include "skarn/operations/build/metadata.h"

#include "skarn/operations/build/hook_caller.h"
#include "skarn/operations/build/metadata_common.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/temp_dir.h"

namespace skarn::operations::build {

namespace detail {

std::string generate_hook_metadata(req::BuildEnvironmentBase& build_env,
                                   BuildBackendHookCaller& backend, MetadataHook hook) {
  // The returned path points into this folder after the local object is gone, so its lifetime is
  // managed globally and not by this function.
  utils::TempDirectory metadata_tmpdir(
      utils::TempDirectoryOptions{.kind = "modern-metadata", .globally_managed = true});
  const std::string& metadata_dir = metadata_tmpdir.path();
  std::string distinfo_dir;
  {
    // Entered before the runner is replaced and left after it is restored, so the hook's child
    // starts with the environment active. Both are undone if the hook throws.
    req::BuildEnvScope entered(build_env);
    if (hook == MetadataHook::wheel) {
      auto scope = backend.subprocess_runner(
          utils::runner_with_spinner_message("Preparing metadata (pyproject.toml)"));
      distinfo_dir = backend.prepare_metadata_for_build_wheel(metadata_dir);
    } else {
      auto scope = backend.subprocess_runner(
          utils::runner_with_spinner_message("Preparing editable metadata (pyproject.toml)"));
      distinfo_dir = backend.prepare_metadata_for_build_editable(metadata_dir);
    }
  }
  // The hook returns only the folder's name, which is joined to the parent here.
  return utils::join_path(metadata_dir, distinfo_dir);
}

}  // namespace detail

std::string generate_metadata(req::BuildEnvironmentBase& build_env,
                              BuildBackendHookCaller& backend) {
  return detail::generate_hook_metadata(build_env, backend, detail::MetadataHook::wheel);
}

}  // namespace skarn::operations::build
