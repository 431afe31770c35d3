#include "skarn/utils/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace skarn::utils {
namespace {

// How many times the cleanup ran when the scope ended in each way.
TEST(ScopeExit, RunsOnceOnEveryWayOutUnlessDismissed) {
  struct Case {
    const char* how;
    bool dismiss;
    bool raise;
    int want;
  };
  const Case cases[] = {
      {"return", false, false, 1},
      {"exception", false, true, 1},
      {"dismissed, then return", true, false, 0},
  };
  for (const Case& c : cases) {
    int runs = 0;
    try {
      ScopeExit cleanup([&] { ++runs; });
      if (c.dismiss) cleanup.dismiss();
      if (c.raise) throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
      EXPECT_EQ(runs, c.want) << "the cleanup runs before the handler: " << c.how;
    }
    EXPECT_EQ(runs, c.want) << c.how;
  }
}

}  // namespace
}  // namespace skarn::utils
