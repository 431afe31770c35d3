/*
 * Checks how user and site folders are found from environment variables, with fixed fallbacks, and
 * how a leading "~" is expanded. Each case sets its variables through a ScopedEnv guard, which
 * puts the former values back at the end of the scope, because the environment is shared by the
 * tests of one process.
 */
#include "skarn/utils/appdirs.h"

#include <pwd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace skarn::utils {
namespace {

// Sets (or, with absent, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied before the change, since the pointer from getenv may no longer be
      // valid after setenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again and not left behind as an empty one.
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Appdirs, UserFoldersFollowTheXdgVariablesThenTheHomeFolder) {
  const struct {
    std::optional<std::string> value;
    const char* cache;
    const char* config;
  } cases[] = {
      {"/xdg", "/xdg/skarn", "/xdg/skarn"},
      {"/xdg/", "/xdg/skarn", "/xdg/skarn"},
      {std::nullopt, "/home/t/.cache/skarn", "/home/t/.config/skarn"},
      {"", "/home/t/.cache/skarn", "/home/t/.config/skarn"},
      {" \t", "/home/t/.cache/skarn", "/home/t/.config/skarn"},
      // Relative values are invalid: as if unset, never below the working folder.
      {"proj", "/home/t/.cache/skarn", "/home/t/.config/skarn"},
      {".", "/home/t/.cache/skarn", "/home/t/.config/skarn"},
      {"~/xdg", "/home/t/.cache/skarn", "/home/t/.config/skarn"},
  };
  for (const auto& c : cases) {
    // HOME ends with a slash here, yet the expected folders have a single one: "/home/t/" gives
    // "/home/t/.cache/skarn".
    ScopedEnv env(
        {{"HOME", "/home/t/"}, {"XDG_CACHE_HOME", c.value}, {"XDG_CONFIG_HOME", c.value}});
    EXPECT_EQ(user_cache_dir("skarn"), c.cache) << c.value.value_or("<unset>");
    EXPECT_EQ(user_config_dir("skarn"), c.config) << c.value.value_or("<unset>");
  }
}

TEST(Appdirs, SiteConfigFoldersEndWithEtc) {
  // Here "~/conf" is expanded with HOME, whereas the user folders treat a value starting with "~"
  // as relative and ignore it.
  const struct {
    std::optional<std::string> value;
    std::vector<std::string> want;
  } cases[] = {
      {"/a:/b", {"/a/skarn", "/b/skarn", "/etc"}},
      {std::nullopt, {"/etc/xdg/skarn", "/etc"}},
      {"  ", {"/etc/xdg/skarn", "/etc"}},
      {"~/conf:/c/", {"/home/t/conf/skarn", "/c/skarn", "/etc"}},
      // Relative entries, the empty one of a stray ":" included, would name
      // folders below the current one: left out.
      {"/a::/b", {"/a/skarn", "/b/skarn", "/etc"}},
      {":/b:", {"/b/skarn", "/etc"}},
      {"conf:/b", {"/b/skarn", "/etc"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"HOME", "/home/t"}, {"XDG_CONFIG_DIRS", c.value}});
    EXPECT_EQ(site_config_dirs("skarn"), c.want) << c.value.value_or("<unset>");
  }
}

TEST(Appdirs, ExpandUserTakesHomeThenThePasswordDatabase) {
  passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  // Taken from the database because root's home differs between systems. If it is "/", the
  // expected path is "/y" and not "//y".
  std::string root_home = root->pw_dir;
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/u"},
      {"~/x", "/home/u/x"},
      {"x/~", "x/~"},
      {"~root/y", (root_home == "/" ? "" : root_home) + "/y"},
      {"~no-such-user-here/z", "~no-such-user-here/z"},
  };
  ScopedEnv env({{"HOME", "/home/u/"}});
  for (const auto& [in, want] : cases) EXPECT_EQ(expanduser(in), want) << in;
  // Nested inside env: destroyed first, it puts back "/home/u/", and env then restores the
  // original. Stripping the trailing slash must not turn a HOME of "/" into an empty path.
  ScopedEnv slash({{"HOME", "/"}});
  EXPECT_EQ(expanduser("~"), "/");
  EXPECT_EQ(expanduser("~/a"), "/a");
}

}  // namespace
}  // namespace skarn::utils
