#include "skarn/operations/build/wheel_editable.h"

#include "skarn/operations/build/wheel_common.h"

namespace skarn::operations::build {

std::optional<std::string> build_wheel_editable(const std::string& name,
                                                BuildBackendHookCaller& backend,
                                                const std::string& metadata_directory,
                                                const std::string& tempd) {
  return detail::build_hook_wheel(name, backend, metadata_directory, tempd,
                                  detail::WheelHook::editable);
}

}  // namespace skarn::operations::build
