// The executable's entry (module `skarn_installer`): the installer role, which
// hands the command line to the installer's `main`, and the `-c` role, which
// runs setup-script code in this process as the interpreter would.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/entry/host.h"

namespace skarn::entry {

// The `__file__ = '...'` statement of setup-script code: optional blanks or
// tabs, `__file__`, "=", a quote, the path (as long as possible), a quote.
inline constexpr std::string_view SETUP_PY_LINE_RE =
    R"(^[ \t]*__file__[ \t]*=[ \t]*['"](.*)['"][ \t]*$)";

// The program entry: `argv` as the process got it (program name first).
// Returns the exit status; a `SystemExit` from below ends up here too.
int install_package(std::vector<std::string> argv, const Host& host);

// Runs the `-c` code of `args` (the arguments after the program name, `-c`
// first) in this process; returns the code's exit status.
int run_python_cmd(const std::vector<std::string>& args);

// The folder of the setup script named by the one `__file__` statement of
// `script`, when there is exactly one and it names an existing file.
std::optional<std::string> analyze_python_cmd(std::string_view script);

}  // namespace skarn::entry
