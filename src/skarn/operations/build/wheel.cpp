#include "skarn/operations/build/wheel.h"

#include <fmt/format.h>

#include "skarn/operations/build/hook_caller.h"
#include "skarn/operations/build/wheel_common.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/subprocess.h"

namespace skarn::operations::build {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.build.wheel");
  return instance;
}

auto& editable_logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.build.wheel_editable");
  return instance;
}

}  // namespace

std::optional<std::string> detail::build_hook_wheel(const std::string& name,
                                                    BuildBackendHookCaller& backend,
                                                    const std::string& metadata_directory,
                                                    const std::string& tempd, WheelHook hook) {
  const bool editable = hook == WheelHook::editable;
  auto& log = editable ? editable_logger() : logger();
  const char* what = editable ? "editable" : "wheel";
  try {
    log.debug("Destination directory: {}", tempd);
    auto scope = backend.subprocess_runner(utils::runner_with_spinner_message(
        fmt::format("Building {} for {} (pyproject.toml)", what, name)));
    try {
      std::string wheel_name = editable ? backend.build_editable(tempd, metadata_directory)
                                        : backend.build_wheel(tempd, metadata_directory);
      return utils::join_path(tempd, wheel_name);
    } catch (const HookMissing& e) {
      // Every backend has the standard hook; only the editable one is optional.
      if (!editable) throw;
      log.error("Cannot build editable {} because the build backend does not have the {} hook",
                name, e.hook_name);
      return std::nullopt;
    }
  } catch (const std::exception&) {
    log.error("Failed building {} for {}", what, name);
    return std::nullopt;
  }
}

std::optional<std::string> build_wheel_pep517(const std::string& name,
                                              BuildBackendHookCaller& backend,
                                              const std::string& metadata_directory,
                                              const std::string& tempd) {
  return detail::build_hook_wheel(name, backend, metadata_directory, tempd,
                                  detail::WheelHook::wheel);
}

}  // namespace skarn::operations::build
