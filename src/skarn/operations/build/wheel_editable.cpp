/*
 * Asks a build backend for an editable wheel and turns the outcome into a path or an empty
 * optional. Two nested handlers separate a backend that lacks the hook from a build that failed,
 * so that each gets its own error line.
 */
#include "skarn/operations/build/wheel_editable.h"

#include <fmt/format.h>

#include "skarn/operations/build/hook_caller.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/subprocess.h"

namespace skarn::operations::build {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.build.wheel_editable");
  return instance;
}

}  // namespace

std::optional<std::string> build_wheel_editable(const std::string& name,
                                                BuildBackendHookCaller& backend,
                                                const std::string& metadata_directory,
                                                const std::string& tempd) {
  try {
    logger().debug("Destination directory: {}", tempd);
    // Has to stay alive across the hook call, which is why it is a named local although nothing
    // reads it.
    auto scope = backend.subprocess_runner(utils::runner_with_spinner_message(
        fmt::format("Building editable for {} (pyproject.toml)", name)));
    // The inner handler takes HookMissing first and returns, so the general "Failed building" line
    // is not logged as well.
    try {
      std::string wheel_name = backend.build_editable(tempd, metadata_directory);
      return utils::join_path(tempd, wheel_name);
    } catch (const HookMissing& e) {
      logger().error("Cannot build editable {} because the build backend does not have the {} hook",
                     name, e.hook_name);
      return std::nullopt;
    }
  } catch (const std::exception&) {
    logger().error("Failed building editable for {}", name);
    return std::nullopt;
  }
}

}  // namespace skarn::operations::build
