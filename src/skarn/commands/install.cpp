#include "skarn/commands/install.h"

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

// The command line is parsed with the general options; finding, building and
// installing distributions are not part of this build yet.
int InstallCommand::run(cli::Values&, std::vector<std::string>) {
  throw CommandError("installing packages is not implemented in this build of skarn yet");
}

}  // namespace skarn::commands
