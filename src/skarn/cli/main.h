// The installer's main function.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace skarn::cli {

// Runs one command line (absent: the process arguments after the program
// name) and returns its exit status; help, version and a bad command line end
// the process through skarn::SystemExit.
int main(std::optional<std::vector<std::string>> args = std::nullopt);

}  // namespace skarn::cli
