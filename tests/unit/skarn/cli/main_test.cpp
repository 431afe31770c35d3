#include "skarn/cli/main.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/urlparse.h"

namespace skarn::cli {
namespace {

using utils::urlparse::scheme_uses_netloc;
using utils::urlparse::urlsplit;
using utils::urlparse::urlunsplit;

// In a fresh process (the threadsafe style re-runs only this test), so no
// earlier test can have made the version-control registry already.
TEST(MainDeathTest, MakesTheVersionControlRegistryBeforeReadingTheCommandLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (scheme_uses_netloc("hg")) std::_Exit(7);  // the check below would prove nothing
        try {
          main(std::vector<std::string>{"no-such-command"});
        } catch (const SystemExit&) {
        }
        const bool kept = scheme_uses_netloc("hg") && scheme_uses_netloc("bzr") &&
                          urlunsplit(urlsplit("git:///srv/repo")) == "git:///srv/repo";
        std::_Exit(kept ? 0 : 8);
      },
      ::testing::ExitedWithCode(0), "unknown command");
}

}  // namespace
}  // namespace skarn::cli
