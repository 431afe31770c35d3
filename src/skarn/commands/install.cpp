#include "skarn/commands/install.h"

#include "skarn/cli/cmdoptions.h"
#include "skarn/utils/exceptions.h"

namespace skarn::commands {

std::string InstallCommand::usage() const {
  return R"(
      %prog [options] <requirement specifier> [package-index-options] ...
      %prog [options] -r <requirements file> [package-index-options] ...
      %prog [options] [-e] <vcs project url> ...
      %prog [options] [-e] <local project path> ...
      %prog [options] <archive url/path> ...)";
}

std::string InstallCommand::description() const {
  return R"(Install packages from:

- Zanth (and other indexes) using requirement specifiers.
- VCS project urls.
- Local project directories.
- Local or remote source archives.

skarn also supports installing from "requirements files", which provide
an easy way to specify a whole environment to be installed.)";
}

// Help order: the command's own group, the package-index group, the general
// group. --no-clean closes the command's group; it belongs to every command
// that builds requirements, and this is the only such command so far.
void InstallCommand::add_options() {
  for (const auto& factory : cli::cmdoptions::install_group().options)
    cmd_opts->add_option(factory());
  cmd_opts->add_option(cli::cmdoptions::no_clean());
  parser->insert_option_group(
      0, cli::cmdoptions::make_option_group(cli::cmdoptions::index_group(), *parser));
  parser->insert_option_group(0, std::move(cmd_opts));
}

// The command line is parsed with every install option; finding, building
// and installing distributions are not part of this build yet.
int InstallCommand::run(cli::Values&, std::vector<std::string>) {
  throw CommandError("installing packages is not implemented in this build of skarn yet");
}

}  // namespace skarn::commands
