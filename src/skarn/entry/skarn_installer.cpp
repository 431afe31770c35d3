#include "skarn/entry/skarn_installer.h"

#include <cstdio>
#include <string>
#include <vector>

#include "skarn/interpreter/interpreter.h"

namespace skarn::entry {

// Minimal entry: the full start-up sequence replaces this.
int install_package(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    const auto& f = interpreter::facts();
    std::printf("skarn %s (python %d.%d)\n", SKARN_VERSION, f.version_info.major,
                f.version_info.minor);
    return 0;
  }
  if (args.size() >= 2 && args[0] == "-c") {
    std::vector<std::string> argv2{"-c"};
    argv2.insert(argv2.end(), args.begin() + 2, args.end());
    return interpreter::run_main_code(args[1], argv2).exit_status;
  }
  std::fprintf(stderr, "ERROR: not implemented yet\n");
  return 1;
}

}  // namespace skarn::entry
