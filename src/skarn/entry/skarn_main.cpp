// The executable's entry point: everything lives in the library.
#include "skarn/entry/host.h"
#include "skarn/entry/skarn_installer.h"

int main(int argc, char** argv) {
  return skarn::entry::install_package({argv, argv + argc}, skarn::entry::ExecutableHost());
}
