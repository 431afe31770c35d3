#include "skarn/cli/main.h"

#include <clocale>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "skarn/cli/autocompletion.h"
#include "skarn/cli/base_command.h"
#include "skarn/cli/main_parser.h"
#include "skarn/cli/req_command.h"
#include "skarn/cli/status_codes.h"
#include "skarn/commands/commands.h"
#include "skarn/network/user_agent.h"
#include "skarn/utils/deprecation.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/vcs/versioncontrol.h"

namespace skarn::cli {
namespace {

namespace logging = skarn::utils::logging;

// The process arguments after the program name, as the kernel has them.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

int main(std::optional<std::vector<std::string>> args) {
  // The registry adds its scheme words to the URL splitter's list of schemes
  // with a network location; any URL split before that would lose the "//"
  // of, say, "git:///srv/repo". So it is made before anything is read.
  (void)vcs::vcs();
  std::vector<std::string> argv = args ? std::move(*args) : process_arguments();
  utils::install_warning_logger();
  autocomplete();

  std::string cmd_name;
  std::vector<std::string> cmd_args;
  try {
    std::tie(cmd_name, cmd_args) = parse_command(argv);
  } catch (const SkarnError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", e.str().c_str());
    throw SystemExit{ERROR};
  }

  // Only texts shown to the user follow the locale: every number the
  // installer reads or writes goes through from_chars/fmt.
  if (!std::setlocale(LC_ALL, ""))
    logging::getLogger("skarn.cli.main")
        .debug("Ignoring error {} when setting locale", "unsupported locale setting");

  const bool isolated = std::find(cmd_args.begin(), cmd_args.end(), "--isolated") != cmd_args.end();
  std::unique_ptr<Command> command;
  try {
    command = commands::create_command(cmd_name, isolated);
  } catch (const CommandError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", e.str().c_str());
    throw SystemExit{ERROR};
  }
  // A requirement command always builds a session, whose user agent waits
  // for a child process: started now, it runs while options are read and
  // the interpreter starts.
  if (dynamic_cast<RequirementCommand*>(command.get())) network::start_user_agent_probe();
  return command->main(std::move(cmd_args));
}

}  // namespace skarn::cli
