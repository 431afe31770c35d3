// One wheel built by running the project's setup.py bdist_wheel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "skarn/utils/hidden_text.h"

namespace skarn::operations::build {

// "Command arguments: ...\n" and the output: "None" when there is none,
// "[use --verbose to show]" unless debug logging is on, else the output and
// the divider.
std::string format_command_result(const utils::CommandArgs& command_args,
                                  const std::string& command_output);

// The wheel among `names` (the files the build left in `temp_dir`): the
// first in sorted order, with a warning when there were several; nothing,
// with a warning, when there were none.
std::optional<std::string> get_legacy_build_wheel_path(std::vector<std::string> names,
                                                       const std::string& temp_dir,
                                                       const std::string& name,
                                                       const utils::CommandArgs& command_args,
                                                       const std::string& command_output);

// Runs bdist_wheel in `source_dir` into `tempd`. A failed run is logged as
// "Failed building wheel for {name}" and gives nothing.
std::optional<std::string> build_wheel_legacy(const std::string& name,
                                              const std::string& setup_py_path,
                                              const std::string& source_dir,
                                              const std::vector<std::string>& global_options,
                                              const std::vector<std::string>& build_options,
                                              const std::string& tempd);

}  // namespace skarn::operations::build
