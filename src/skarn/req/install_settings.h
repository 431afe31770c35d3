// What the install command decides once for every requirement it installs:
// where the files go and what the installers are told.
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

}  // namespace skarn::req
