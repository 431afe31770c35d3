#include "skarn/cli/main.h"

#include <cstdio>

#include "skarn/commands/commands.h"

namespace skarn::cli {

// Until the option engine is in, only the command name is looked at.
int main(std::optional<std::vector<std::string>> args) {
  if (!args || args->empty()) return 0;
  const std::string& name = (*args)[0];
  if (!commands::find_command(name)) {
    std::string text = "unknown command \"" + name + "\"";
    if (auto guess = commands::get_similar_commands(name))
      text += " - maybe you meant \"" + *guess + "\"";
    std::fprintf(stderr, "ERROR: %s\n", text.c_str());
    return 1;
  }
  std::fprintf(stderr, "ERROR: the %s command is not provided by skarn\n", name.c_str());
  return 1;
}

}  // namespace skarn::cli
