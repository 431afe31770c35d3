// The main parser: the general options before the command name, the version
// line and the main help with the command list.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skarn/cli/parser.h"

namespace skarn::cli {

std::unique_ptr<ConfigOptionParser> create_main_parser();

// The command name and its arguments (all of `args` less the first occurrence
// of the name). `--version` and a bare `help` (or nothing) end the process
// here; an unknown name raises CommandError with a guess when there is one.
std::pair<std::string, std::vector<std::string>> parse_command(
    const std::vector<std::string>& args);

}  // namespace skarn::cli
