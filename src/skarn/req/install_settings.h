// What the install command decides once for every requirement it installs
// (where the files go, what the installers are told), and why a requirement
// is installed by its setup script rather than from a wheel.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace skarn::req {

// The run's settings for installing a requirement, the same for each of
// them. Named fields, so a call never reads as a row of flags.
struct InstallSettings {
  // --install-option values, before the requirement's own.
  std::vector<std::string> install_options = {};
  // --global-option values, before the requirement's own.
  std::optional<std::vector<std::string>> global_options = std::nullopt;
  std::optional<std::string> root = std::nullopt;
  std::optional<std::string> home = std::nullopt;
  std::optional<std::string> prefix = std::nullopt;
  bool warn_script_location = true;
  bool use_user_site = false;
  bool pycompile = true;
};

// Why a requirement goes the setup-script way. The value is the number of
// the tracker issue the deprecation notice names.
enum class LegacyInstallReason : int {
  // Its wheel failed to build and the project has no build backend.
  wheel_build_failed = 8368,
};

}  // namespace skarn::req
