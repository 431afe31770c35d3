#include "skarn/cli/cmdoptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "skarn/utils/exceptions.h"

namespace skarn::cli::cmdoptions {
namespace {

struct Parsed {
  Values values;
  std::optional<int> exit_code;
  std::string err;
};

// Parses with a command-like parser holding the general group, with one
// SKARN_ variable set (absent: none).
Parsed parse(std::vector<std::string> args, const char* env_name = nullptr,
             const char* env_value = nullptr) {
  ::setenv("SKARN_CONFIG_FILE", "/dev/null", 1);
  if (env_name) ::setenv(env_name, env_value, 1);
  ConfigOptionParser parser(
      {.usage = "%prog [options]", .prog = "skarn test", .add_help_option = false}, "test");
  parser.add_option_group(make_option_group(general_group(), parser));
  std::ostringstream out, err;
  parser.set_streams(out, err);
  Parsed p;
  try {
    p.values = parser.parse_args(std::move(args)).values;
  } catch (const SystemExit& e) {
    p.exit_code = e.code;
  }
  p.err = err.str();
  if (env_name) ::unsetenv(env_name);
  return p;
}

TEST(GeneralOptions, DefaultsByDestination) {
  Parsed p = parse({});
  ASSERT_FALSE(p.exit_code);
  EXPECT_EQ(p.values.get("verbose"), Value(0));
  EXPECT_EQ(p.values.get("retries"), Value(5));
  EXPECT_EQ(p.values.get("timeout"), Value(15));
  EXPECT_EQ(p.values.get("proxy"), Value(""));
  EXPECT_EQ(p.values.get("exists_action"), Value(Value::List{}));
  EXPECT_TRUE(p.values.get("log").is_none());
  EXPECT_TRUE(p.values.get("version").is_none());
  EXPECT_EQ(p.values.get("require_venv"), Value(false));
}

TEST(GeneralOptions, NoCacheDirTakesAnyTruthWordAndTheLastOneWins) {
  EXPECT_EQ(parse({"--no-cache-dir"}).values.get("cache_dir"), Value(false));
  EXPECT_EQ(parse({"--no-cache-dir", "--cache-dir", "/c"}).values.get("cache_dir"), Value("/c"));
  for (const char* word : {"false", "yes", "0"})
    EXPECT_EQ(parse({}, "SKARN_NO_CACHE_DIR", word).values.get("cache_dir"), Value(false)) << word;

  Parsed bad = parse({}, "SKARN_NO_CACHE_DIR", "maybe");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--no-cache-dir error: invalid truth value 'maybe'"), std::string::npos)
      << bad.err;
}

TEST(GeneralOptions, PathsExpandTheHomeFolder) {
  const char* old = std::getenv("HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(parse({"--log", "~/skarn.log"}).values.get("log"), Value("/home/tester/skarn.log"));
  EXPECT_EQ(parse({"--cert", "~/ca.pem"}).values.get("cert"), Value("/home/tester/ca.pem"));
  if (saved)
    ::setenv("HOME", saved->c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(GeneralOptions, ChoicesAreChecked) {
  EXPECT_EQ(parse({"--exists-action", "w", "--exists-action", "b"}).values.get("exists_action"),
            Value(Value::List{"w", "b"}));
  EXPECT_EQ(parse({"--exists-action", "x"}).exit_code, 2);
  EXPECT_EQ(parse({"--use-feature", "fast-deps"}).values.get("features_enabled"),
            Value(Value::List{"fast-deps"}));
  EXPECT_EQ(parse({"--use-deprecated", "nope"}).exit_code, 2);
}

}  // namespace
}  // namespace skarn::cli::cmdoptions
