// Makes the test binary answer re-invocations as the executable would: the
// setup-script command lines, the hook caller and the child installer start
// `interpreter::executable()` (here, the test binary) with "-c" and code, a
// script path or a command, and such a child must go through the entry
// (running the code, or refusing the command as the real executable's
// parser does) instead of running the tests. Include it in exactly one test
// file. The check runs when the test program starts, after every static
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
    // Test runs have no arguments or only "--gtest..." ones. A child of a
    // build test (marked by SKARN_TEST_CHILD) never runs the tests again,
    // whatever its arguments (setuptools probes such as "-E -c pass"
    // included): that would start such children without end.
    const bool test_run = argv.size() < 2 || argv[1].starts_with("--gtest");
    if (test_run && !std::getenv("SKARN_TEST_CHILD")) return;
    std::exit(entry::install_package(argv, entry::ExecutableHost()));
  }
};

inline const bool python_cmd_role_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PythonCmdRole);
  return true;
}();

}  // namespace detail
}  // namespace skarn::test
