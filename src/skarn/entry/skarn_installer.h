// The executable's entry: the installer role and the in-process `-c` role.
#pragma once

namespace skarn::entry {

// The program entry; returns the process's exit status.
int install_package(int argc, char** argv);

}  // namespace skarn::entry
