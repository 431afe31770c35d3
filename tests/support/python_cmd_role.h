// Makes the test binary serve the executable's -c role: the setup-script
// command lines re-invoke `interpreter::executable()` (here, the test binary)
// with "-c" and the shim, and such a child must run the code as the real
// executable would instead of running the tests. Include it in exactly one
// test file. The check runs when the test program starts, after every static
// object of the library has been built.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skarn/entry/host.h"
#include "skarn/entry/skarn_installer.h"

namespace skarn::test {
namespace detail {

inline std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

class PythonCmdRole : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    std::vector<std::string> argv = own_command_line();
    std::size_t i = argv.size() > 1 && argv[1] == "-u" ? 2 : 1;
    if (argv.size() <= i || argv[i] != "-c") {
      // A child of a test started with other arguments (setuptools probes
      // such as "-E -c pass") must not run the tests again, which would
      // start such children without end: it fails, as the real
      // executable's command parser fails it.
      if (std::getenv("SKARN_TEST_CHILD")) std::exit(1);
      return;
    }
    std::exit(entry::install_package(argv, entry::ExecutableHost()));
  }
};

inline const bool python_cmd_role_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PythonCmdRole);
  return true;
}();

}  // namespace detail
}  // namespace skarn::test
