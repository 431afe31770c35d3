// Shell completion: when a shell's completion function runs the program with
// SKARN_AUTO_COMPLETE set (and the line typed so far in COMP_WORDS, the
// cursor's word in COMP_CWORD), print what the word under the cursor may
// become (command names, option spellings, installed project names, paths)
// instead of running a command.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "skarn/cli/parser.h"

namespace skarn::cli {

// Returns at once without SKARN_AUTO_COMPLETE; otherwise prints the
// completions and ends the process with status 1 (SystemExit).
void autocomplete();
// The same with the output streams handed in.
void autocomplete(std::ostream& out, std::ostream& err);

// The metavar of the option just before the current word when its values are
// paths, else absent. `cwords` excludes the program name; `cword` counts it.
std::optional<std::string> get_path_completion_type(const std::vector<std::string>& cwords,
                                                    int cword,
                                                    const std::vector<const Option*>& opts);

// The entries of the folder part of `current` whose names begin with its last
// part: files unless `completion_type` is "dir", folders with a trailing "/".
std::vector<std::string> auto_complete_paths(const std::string& current,
                                             const std::string& completion_type);

}  // namespace skarn::cli
