// Installs wheels into a fresh scheme below one folder, as the benchmarks
// time it: `install_wheels [--compile] <folder> <wheel>...`.
#include <cstdio>
#include <string>
#include <string_view>

#include "skarn/models/scheme.h"
#include "skarn/operations/install/wheel.h"
#include "skarn/utils/exceptions.h"

// Installs the given wheels one after another, in argument order, into a scheme rooted at one
// folder; it returns 0 on success, 1 at the first exception and 2 when the folder or the wheels
// are left out.
int main(int argc, char** argv) {
  bool compile = false;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--compile") {
    compile = true;
    ++first;
  }
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: install_wheels [--compile] <folder> <wheel>...\n");
    return 2;
  }
  const std::string root = argv[first];
  skarn::models::Scheme scheme;
  scheme.purelib = scheme.platlib = root + "/lib";
  scheme.headers = root + "/include";
  scheme.scripts = root + "/bin";
  scheme.data = root;
  try {
    for (int i = first + 1; i < argc; ++i) {
      const std::string wheel = argv[i];
      const auto slash = wheel.rfind('/');
      // A path without a slash is taken whole. The name then ends at the first dash:
      // /tmp/six-1.16.0-py3-none-any.whl gives six.
      const std::string file = wheel.substr(slash == std::string::npos ? 0 : slash + 1);
      const std::string name = file.substr(0, file.find('-'));
      skarn::operations::install::install_wheel(name, wheel, scheme, name, compile, false);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_wheels: %s\n", e.what());
    return 1;
  }
  return 0;
}
