// The install command: checks the option combinations, decides between a
// per-user and a normal install, builds the run's working objects, lets the
// resolver choose the distributions, builds the wheels that are needed,
// checks the would-be installed set for conflicts, installs in order and
// moves a --target installation into place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn/cli/req_command.h"
#include "skarn/commands/location_options.h"
#include "skarn/commands/target_dir.h"
#include "skarn/models/format_control.h"
#include "skarn/operations/check.h"
#include "skarn/utils/exceptions.h"

namespace skarn::req {
class InstallRequirement;
}

namespace skarn::commands {

class InstallCommand : public cli::RequirementCommand {
 public:
  using cli::RequirementCommand::RequirementCommand;

  std::string usage() const override;
  std::string description() const override;

 protected:
  void add_command_options() override;
  int run_command(cli::Values& options, std::vector<std::string> args) override;
};

// Whether to install into the per-user site. `use_user_site` is --user
// (true), --no-user (false) or neither (absent).
bool decide_user_install(std::optional<bool> use_user_site,
                         const std::optional<std::string>& prefix_path = std::nullopt,
                         const std::optional<std::string>& target_dir = std::nullopt,
                         const std::optional<std::string>& root_path = std::nullopt,
                         bool isolated_mode = false);

// [purelib, platlib] of the scheme of an unnamed distribution.
std::vector<std::string> get_lib_location_guesses(
    bool user = false, const std::optional<std::string>& home = std::nullopt,
    const std::optional<std::string>& root = std::nullopt, bool isolated = false,
    const std::optional<std::string>& prefix = std::nullopt);

// Whether every distinct library folder of the default scheme is writable.
bool site_packages_writable(const std::optional<std::string>& root, bool isolated);

// The text shown for an operating-system error during the install.
std::string create_os_error_message(const OSError& error, bool show_traceback,
                                    bool using_user_site);

// Whether binary distributions are allowed for a requirement's project.
std::function<bool(const req::InstallRequirement&)> get_check_binary_allowed(
    const models::FormatControl& format_control);

// Where a failure of the conflict check asks to be reported.
inline constexpr std::string_view NEW_ISSUE_URL = "https://issues.tolmar.invalid/skarn/new";

// The missing and conflicting dependencies once `to_install` is installed
// beside what is installed; absent (after an ERROR) when the check fails.
std::optional<operations::ConflictDetails> _determine_conflicts(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& to_install);

// One CRITICAL message listing the conflicts; nothing when there are none.
void _warn_about_conflicts(const operations::ConflictDetails& conflict_details,
                           std::string_view resolver_variant);

}  // namespace skarn::commands
