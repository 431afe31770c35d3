// The entry operations of the metadata layer: the environment of the
// interpreter as it started, the environment of given library folders, and
// the distribution inside a wheel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/metadata/base.h"

namespace skarn::metadata {

// The distributions on the module search path as it stood at start-up (the
// KAIRN_INSTALL_PATH folder is not among them). Built once per process.
std::shared_ptr<BaseEnvironment> get_default_environment();

// A snapshot of `paths` scanned now; absent: the module search path now.
std::shared_ptr<BaseEnvironment> get_environment(
    const std::optional<std::vector<std::string>>& paths);

// The distribution of a wheel's ".dist-info" folder; `canonical_name` is the
// project's normalised name. Throws UnsupportedWheel, or the archive reader's
// error for a file that is no ZIP archive.
std::shared_ptr<BaseDistribution> get_wheel_distribution(const Wheel& wheel,
                                                         std::string_view canonical_name);

}  // namespace skarn::metadata
