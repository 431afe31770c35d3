/*
 * Asks a build backend for a wheel and turns the outcome into a path or an empty optional.
 * Exceptions derived from std::exception stop here, so a caller tests the result instead of
 * catching.
 */
#include "skarn/operations/build/wheel.h"

#include <fmt/format.h>

#include "skarn/operations/build/hook_caller.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/subprocess.h"

namespace skarn::operations::build {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.build.wheel");
  return instance;
}

}  // namespace

std::optional<std::string> build_wheel_pep517(const std::string& name,
                                              BuildBackendHookCaller& backend,
                                              const std::string& metadata_directory,
                                              const std::string& tempd) {
  try {
    logger().debug("Destination directory: {}", tempd);
    // Not used again, but held by name so that it lives until the hook has returned; a temporary
    // would be gone before build_wheel starts.
    auto scope = backend.subprocess_runner(utils::runner_with_spinner_message(
        fmt::format("Building wheel for {} (pyproject.toml)", name)));
    std::string wheel_name = backend.build_wheel(tempd, metadata_directory);
    // The hook gives a file name relative to the destination folder, so it is joined to that
    // folder.
    return utils::join_path(tempd, wheel_name);
  } catch (const std::exception&) {
    logger().error("Failed building wheel for {}", name);
    return std::nullopt;
  }
}

}  // namespace skarn::operations::build
