// The legacy build tool's location options found among --install-option
// values: they would move files where the installer does not look, so the
// install command refuses them and names the skarn-level options instead.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace skarn::req {
class InstallRequirement;
}

namespace skarn::commands {

// The location options (exec-prefix, home, install-base, install-data,
// install-headers, install-lib, install-platlib, install-purelib,
// install-scripts, prefix, root, user) among legacy install options, each
// argument read by itself; names with underscores, in order of first
// appearance, later values replacing earlier ones ("1" for user).
std::vector<std::pair<std::string, std::string>> parse_distutils_args(
    const std::vector<std::string>& args);

// CommandError naming every requirement (and the command line) whose
// --install-option values change the install location.
void reject_location_related_install_options(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& requirements,
    const std::vector<std::string>& options);

}  // namespace skarn::commands
