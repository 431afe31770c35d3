#include "skarn/interpreter/interpreter.h"

#include <gtest/gtest.h>

namespace skarn::interpreter {

TEST(InterpreterFacts, DescribeTheEmbeddedDebianInterpreter) {
  const auto& f = facts();
  EXPECT_EQ(f.implementation_name, "cpython");
  EXPECT_EQ(f.version_info.major, 3);
  EXPECT_EQ(f.base_prefix, "/usr");
  EXPECT_FALSE(f.sys_path.empty());
  EXPECT_EQ(f.soabi.rfind("cpython-3", 0), 0u) << f.soabi;
}

TEST(RunMainCode, MapsSystemExitToStatus) {
  const std::pair<const char*, int> cases[] = {
      {"x = 1", 0}, {"raise SystemExit", 0}, {"raise SystemExit(3)", 3},
      {"import sys; sys.exit('bye')", 1}, {"1/0", 1}};
  for (auto [code, want] : cases)
    EXPECT_EQ(run_main_code(code, {"setup.py"}).exit_status, want) << code;
}

}  // namespace skarn::interpreter
