// The option catalogue: factories that make a fresh option on every call (the
// general options are parsed twice in one run, by the main parser and by the
// command's parser, so no option may carry values from one parse into the
// next), and the option groups built from them.
//
// For now this holds the general options only; the package-index and install
// groups join it with the install command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skarn/cli/parser.h"

namespace skarn::cli::cmdoptions {

using OptionFactory = std::function<Option()>;

// A named list of option factories.
struct OptionGroupSpec {
  std::string name;
  std::vector<OptionFactory> options;
};

// A new group of `parser` titled with the group's name, holding one fresh
// option from each factory in order.
std::unique_ptr<OptionGroup> make_option_group(const OptionGroupSpec& group, OptionParser& parser);

// "{option} error: {message}" with white space collapsed, wrapped at 70
// columns, through the parser's `error` (usage, status 2).
[[noreturn]] void raise_option_error(OptionParser& parser, const Option& option,
                                     const std::string& message);

Option help_();
Option debug_mode();
Option isolated_mode();
Option require_virtualenv();
Option verbose();
Option version();
Option quiet();
Option log();
Option no_input();
Option proxy();
Option retries();
Option timeout();
Option exists_action();
Option trusted_host();
Option cert();
Option client_cert();
Option cache_dir();
Option no_cache();
Option disable_skarn_version_check();
Option no_color();
Option no_python_version_warning();
Option use_new_feature();
Option use_deprecated_feature();

// "General Options", in help order.
const OptionGroupSpec& general_group();

}  // namespace skarn::cli::cmdoptions
