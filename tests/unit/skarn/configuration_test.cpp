#include "skarn/configuration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "skarn/cli/parser.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

extern char** environ;

namespace skarn {
namespace {

namespace fs = std::filesystem;
using cli::Action;
using cli::ConfigOptionParser;
using cli::Value;
using Items = Configuration::Items;

// A private HOME, XDG_CONFIG_HOME, XDG_CONFIG_DIRS (two folders) and site
// folder, with every SKARN_ variable of the outer environment removed.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interpreter's facts are read once per process: take them under the
    // real environment, not under this test's HOME.
    interpreter::ensure_started();
    for (char** env = environ; env && *env; ++env) {
      std::string entry(*env);
      if (entry.starts_with("SKARN_")) saved_.push_back(entry);
    }
    for (const auto& entry : saved_) unsetenv(entry.substr(0, entry.find('=')).c_str());
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
      if (const char* v = std::getenv(name)) saved_.push_back(std::string(name) + "=" + v);
    setenv("HOME", (root() / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root() / "xdg-home").c_str(), 1);
    std::string dirs = (root() / "xdg1").string() + ":" + (root() / "xdg2").string();
    setenv("XDG_CONFIG_DIRS", dirs.c_str(), 1);
  }
  void TearDown() override {
    for (char** env = environ; env && *env; ++env) {
      std::string entry(*env);
      if (entry.starts_with("SKARN_")) to_unset_.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : to_unset_) unsetenv(name.c_str());
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) unsetenv(name);
    for (const auto& entry : saved_) {
      auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

  fs::path root() const { return scratch_.path(); }
  fs::path global_file(int n = 1) const {
    return root() / ("xdg" + std::to_string(n)) / "skarn" / "skarn.conf";
  }
  fs::path legacy_user_file() const { return root() / "home" / ".skarn" / "skarn.conf"; }
  fs::path user_file() const { return root() / "xdg-home" / "skarn" / "skarn.conf"; }
  fs::path site_file() const { return root() / "site" / "skarn.conf"; }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
  }

  Configuration make(bool isolated = false) {
    Configuration config(isolated);
    config.site_folder = (root() / "site").string();
    return config;
  }

  static Items loaded(Configuration config) {
    config.load();
    return config.items();
  }

 private:
  test::ScratchFolder scratch_;
  std::vector<std::string> saved_;
  std::vector<std::string> to_unset_;
};

TEST_F(ConfigEnv, ListsTheFilesOfEachKindInReadingOrder) {
  Configuration config = make();
  auto files = config.iter_config_files();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].first, kinds::ENV);
  EXPECT_TRUE(files[0].second.empty());
  EXPECT_EQ(files[1].first, kinds::GLOBAL);
  EXPECT_EQ(files[1].second,
            (std::vector<std::string>{global_file(1), global_file(2), "/etc/skarn.conf"}));
  EXPECT_EQ(files[2].first, kinds::USER);
  EXPECT_EQ(files[2].second, (std::vector<std::string>{legacy_user_file(), user_file()}));
  EXPECT_EQ(files[3].first, kinds::SITE);
  EXPECT_EQ(files[3].second, std::vector<std::string>{site_file()});

  EXPECT_EQ(make(true).iter_config_files().size(), 3u) << "isolated: no user files";
  // SKARN_CONFIG_FILE naming an existing file hides the user files; a
  // missing one does not.
  fs::path env_file = root() / "env.conf";
  setenv("SKARN_CONFIG_FILE", env_file.c_str(), 1);
  EXPECT_EQ(make().iter_config_files().size(), 4u);
  write(env_file, "");
  files = make().iter_config_files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].second, std::vector<std::string>{env_file});
  EXPECT_EQ(files[2].first, kinds::SITE);
}

TEST_F(ConfigEnv, LaterFilesAndKindsWin) {
  write(global_file(1), "[global]\na = g1\nb = g1\nc = g1\nd = g1\ne = g1\nf = g1\n");
  write(global_file(2), "[global]\nb = g2\nc = g2\nd = g2\ne = g2\nf = g2\n");
  write(legacy_user_file(), "[global]\nc = u0\nd = u0\ne = u0\nf = u0\n");
  write(user_file(), "[global]\nd = u1\ne = u1\nf = u1\n");
  write(site_file(), "[global]\ne = site\nf = site\n");
  EXPECT_EQ(loaded(make()), (Items{{"global.a", "g1"},
                                   {"global.b", "g2"},
                                   {"global.c", "u0"},
                                   {"global.d", "u1"},
                                   {"global.e", "site"},
                                   {"global.f", "site"}}));
  fs::path env_file = root() / "env.conf";
  write(env_file, "[global]\nf = env\n");
  setenv("SKARN_CONFIG_FILE", env_file.c_str(), 1);
  setenv("SKARN_G", "var", 1);
  // The user files are skipped now that SKARN_CONFIG_FILE exists.
  EXPECT_EQ(loaded(make()), (Items{{"global.a", "g1"},
                                   {"global.b", "g2"},
                                   {"global.c", "g2"},
                                   {"global.d", "g2"},
                                   {"global.e", "site"},
                                   {"global.f", "env"},
                                   {":env:.config-file", env_file.string()},
                                   {":env:.g", "var"}}));
}

TEST_F(ConfigEnv, NamesAreNormalisedAndEnvironmentVariablesFiltered) {
  write(user_file(), "[global]\n--Index_URL = https://x\n---odd = 1\n[:env:]\nfrom_file = 2\n");
  setenv("SKARN_NO_CACHE_DIR", "yes", 1);
  setenv("SKARN_VERSION", "1", 1);
  setenv("SKARN_HELP", "1", 1);
  setenv("skarn_lower", "1", 1);
  setenv("XSKARN_OTHER", "1", 1);
  Items items = loaded(make());
  unsetenv("skarn_lower");
  unsetenv("XSKARN_OTHER");
  EXPECT_EQ(items, (Items{{"global.index-url", "https://x"},
                          {"global.-odd", "1"},
                          {":env:.from-file", "2"},
                          {":env:.no-cache-dir", "yes"}}));
  EXPECT_EQ(_normalize_name("--A_b--c"), "a-b--c");
}

TEST_F(ConfigEnv, DevNullSkipsEveryFileButKeepsVariables) {
  write(global_file(), "[global]\na = 1\n");
  write(site_file(), "[global]\nb = 1\n");
  setenv("SKARN_CONFIG_FILE", "/dev/null", 1);
  setenv("SKARN_C", "3", 1);
  // SKARN_CONFIG_FILE is itself a SKARN_ variable.
  EXPECT_EQ(loaded(make()), (Items{{":env:.config-file", "/dev/null"}, {":env:.c", "3"}}));
  // Only the exact name counts.
  setenv("SKARN_CONFIG_FILE", "/dev//null", 1);
  EXPECT_EQ(loaded(make()).size(), 4u);
}

TEST_F(ConfigEnv, IsolationDropsVariablesAndUserFilesOnly) {
  write(global_file(), "[global]\na = 1\n");
  write(user_file(), "[global]\nb = 1\n");
  write(site_file(), "[global]\nc = 1\n");
  fs::path env_file = root() / "missing-env.conf";
  setenv("SKARN_CONFIG_FILE", env_file.c_str(), 1);
  setenv("SKARN_D", "1", 1);
  EXPECT_EQ(loaded(make(true)), (Items{{"global.a", "1"}, {"global.c", "1"}}));
  write(env_file, "[global]\ne = 1\n");
  EXPECT_EQ(loaded(make(true)), (Items{{"global.a", "1"}, {"global.c", "1"}, {"global.e", "1"}}));
}

TEST_F(ConfigEnv, UnreadableFilesRaiseTheLoaderError) {
  write(user_file(), "[global]\nx = \xff\xfe\n");
  try {
    loaded(make());
    FAIL();
  } catch (const ConfigurationFileCouldNotBeLoaded& e) {
    EXPECT_EQ(e.str(), "Configuration file contains invalid " +
                           interpreter::facts().preferred_encoding + " characters in " +
                           user_file().string() + ".");
  }
  write(user_file(), "x = 1\n");
  try {
    loaded(make());
    FAIL();
  } catch (const ConfigurationFileCouldNotBeLoaded& e) {
    EXPECT_EQ(e.str(),
              "Configuration file could not be loaded.\nFile contains no section "
              "headers.\nfile: '" +
                  user_file().string() + "', line: 1\n'x = 1\\n'\n");
  }
  // A folder in a file's place reads as an empty file.
  fs::remove(user_file());
  fs::create_directories(user_file());
  EXPECT_TRUE(loaded(make()).empty());
}

TEST(Configuration, LoadOnlyMustBeAFileKind) {
  EXPECT_NO_THROW(Configuration(false, "user"));
  try {
    Configuration(false, "env");
    FAIL();
  } catch (const ConfigurationError& e) {
    EXPECT_EQ(e.str(),
              "Got invalid value for load_only - should be one of 'user', 'global', 'site'");
  }
}

// The (level, message) pairs a logger received while `body` ran at DEBUG.
template <typename F>
std::vector<std::pair<int, std::string>> logged(std::string_view logger, F body) {
  auto& l = utils::logging::getLogger(logger);
  int old_level = l.level();
  l.set_level(utils::logging::DEBUG);
  std::vector<std::pair<int, std::string>> out;
  {
    test::LogCapture capture(logger);
    body();
    for (const auto& r : capture.records()) out.emplace_back(r.levelno, r.msg);
  }
  l.set_level(old_level);
  return out;
}

TEST_F(ConfigEnv, LoadingLogsEachFileTriedAndTheDevNullSkip) {
  auto records = logged("skarn.configuration", [&] {
    loaded(make(true));
    setenv("SKARN_CONFIG_FILE", "/dev/null", 1);
    loaded(make());
  });
  using utils::logging::DEBUG;
  using utils::logging::VERBOSE;
  EXPECT_EQ(
      records,
      (std::vector<std::pair<int, std::string>>{
          {VERBOSE, "For variant 'global', will try loading '" + global_file(1).string() + "'"},
          {VERBOSE, "For variant 'global', will try loading '" + global_file(2).string() + "'"},
          {VERBOSE, "For variant 'global', will try loading '/etc/skarn.conf'"},
          {VERBOSE, "For variant 'site', will try loading '" + site_file().string() + "'"},
          {DEBUG,
           "Skipping loading configuration files due to environment's "
           "SKARN_CONFIG_FILE being os.devnull"}}));
}

// ---------------------------------------------------------------------------
// Defaults of a configured parser

// A command parser with a few options of each kind, its output captured.
struct Parser {
  std::ostringstream out, err;
  ConfigOptionParser parser;

  Parser(const std::string& name, const fs::path& site, bool isolated = false)
      : parser({.usage = "%prog [options]",
                .prog = "skarn " + name,
                .formatter = std::make_unique<cli::UpdatingDefaultsHelpFormatter>(200),
                .add_help_option = false},
               name, isolated) {
    parser.config.site_folder = site.string();
    parser.set_streams(out, err);
    parser.add_option({"--retries"},
                      {.type = "int", .default_value = 5, .help = "(default %default times)"});
    parser.add_option({"--timeout", "--default-timeout"},
                      {.type = "float",
                       .default_value = 15,
                       .metavar = "sec",
                       .help = "Set the socket timeout (default %default seconds)."});
    parser.add_option({"-v", "--verbose"}, {.action = Action::count, .default_value = 0});
    parser.add_option({"--no-input"}, {.action = Action::store_true, .default_value = false});
    parser.add_option({"--version"}, {.action = Action::store_true});
    parser.add_option(
        {"--no-build-isolation"},
        {.action = Action::store_false, .dest = "build_isolation", .default_value = true});
    parser.add_option({"-f", "--find-links"},
                      {.action = Action::append, .default_value = Value::List{"builtin"}});
    parser.add_option({"--progress-bar"},
                      {.default_value = "on", .choices = std::vector<std::string>{"on", "off"}});
    parser.add_option({"-i", "--index-url"}, {.default_value = "https://zanth.example/simple",
                                              .metavar = "URL",
                                              .help = "Base URL (default %default)."});
    parser.add_option({"--extra-index-url"}, {.action = Action::append,
                                              .dest = "extra",
                                              .default_value = Value::List{},
                                              .metavar = "URL",
                                              .help = "Extra URLs (default %default)."});
    parser.add_option({"--cache-dir"}, {.default_value = "~/cache", .checker = home_checker});
    parser.add_option({"--no-cache-dir"},
                      {.action = Action::callback,
                       .dest = "cache_dir",
                       .callback = [](const cli::Option&, const std::string&, const Value& value,
                                      cli::OptionParser& p) {
                         p.values->set("cache_dir", false);
                         p.values->set("seen", value);
                       }});
  }

  // A path-like type: the home folder spelled out.
  static Value home_checker(const cli::Option&, const std::string&, const std::string& value) {
    return value.starts_with("~") ? "HOME" + value.substr(1) : value;
  }

  // The record of a parse, or the status the parser ended with.
  std::variant<cli::Values, int> parse(std::vector<std::string> args = {}) {
    try {
      return parser.parse_args(std::move(args)).values;
    } catch (const SystemExit& e) {
      return e.code;
    }
  }
  cli::Values values(std::vector<std::string> args = {}) {
    auto result = parse(std::move(args));
    if (auto* status = std::get_if<int>(&result)) {
      ADD_FAILURE() << "ended with " << *status << ": " << err.str() << out.str();
      return {};
    }
    return std::get<cli::Values>(result);
  }
};

TEST_F(ConfigEnv, PrecedenceRisesFromDefaultToCommandLine) {
  Parser p("install", root() / "site");
  EXPECT_EQ(p.values().get("retries"), Value(5));
  write(global_file(), "[global]\nretries = 7\n");
  EXPECT_EQ(p.values().get("retries"), Value(7));
  write(user_file(), "[install]\nretries = 2\n[global]\nretries = 8\n");
  EXPECT_EQ(p.values().get("retries"), Value(2));
  setenv("SKARN_RETRIES", "9", 1);
  EXPECT_EQ(p.values().get("retries"), Value(9));
  EXPECT_EQ(p.values({"--retries", "1"}).get("retries"), Value(1));
  // The main parser reads [global] and the variables only.
  unsetenv("SKARN_RETRIES");
  Parser main("global", root() / "site");
  EXPECT_EQ(main.values().get("retries"), Value(8));
}

TEST_F(ConfigEnv, EmptyValueInALaterFileLeavesTheBuiltInDefault) {
  write(global_file(), "[global]\ntimeout = 30\n");
  Parser p("install", root() / "site");
  EXPECT_EQ(p.values().get("timeout"), Value(30.0));
  write(user_file(), "[global]\ntimeout =\n");
  auto records =
      logged("skarn.cli.parser", [&] { EXPECT_EQ(p.values().get("timeout"), Value(15)); });
  EXPECT_EQ(records, (std::vector<std::pair<int, std::string>>{
                         {utils::logging::DEBUG,
                          "Ignoring configuration key 'global.timeout' as it's value is "
                          "empty."}}));
}

TEST_F(ConfigEnv, ValuesAreReadByTheOptionsAction) {
  write(user_file(),
        "[global]\ndefault-timeout = 2.5\nno-build-isolation = no\nfind-links = /a\n  /b\n"
        "version = yes\n");
  setenv("SKARN_VERBOSE", "2", 1);
  setenv("SKARN_NO_INPUT", "Off", 1);
  Parser p("install", root() / "site");
  cli::Values v = p.values({"-v"});
  EXPECT_EQ(v.get("timeout"), Value(2.5));
  EXPECT_EQ(v.get("build_isolation"), Value(0));
  EXPECT_EQ(v.get("find_links"), Value(Value::List{"/a", "/b"}));
  EXPECT_EQ(v.get("version"), Value(1));
  EXPECT_EQ(v.get("verbose"), Value(3));
  EXPECT_EQ(v.get("no_input"), Value(0));
  EXPECT_EQ(p.values({"-f", "/c"}).get("find_links"), Value(Value::List{"/a", "/b", "/c"}));
  setenv("SKARN_VERBOSE", "yes", 1);
  setenv("SKARN_NO_BUILD_ISOLATION", "yes", 1);
  setenv("SKARN_VERSION", "garbage", 1);
  setenv("SKARN_FIND_LINKS", " /x\t/y  ", 1);
  v = p.values();
  EXPECT_EQ(v.get("verbose"), Value(1));
  EXPECT_EQ(v.get("build_isolation"), Value(1));
  EXPECT_EQ(v.get("find_links"), Value(Value::List{"/x", "/y"}));
}

TEST_F(ConfigEnv, CallbackOptionsRunTheirCallbackIntoTheirDestination) {
  setenv("SKARN_NO_CACHE_DIR", "false", 1);
  Parser p("install", root() / "site");
  cli::Values v = p.values();
  EXPECT_EQ(v.get("cache_dir"), Value(false));
  // Only the callback's own destination is copied from the scratch record.
  EXPECT_FALSE(v.contains("seen"));
  unsetenv("SKARN_NO_CACHE_DIR");
  // A text default goes through the option's type.
  EXPECT_EQ(p.values().get("cache_dir"), Value("HOME/cache"));
  setenv("SKARN_CACHE_DIR", "~/elsewhere", 1);
  EXPECT_EQ(p.values().get("cache_dir"), Value("HOME/elsewhere"));
}

TEST_F(ConfigEnv, BadValuesEndTheProcess) {
  struct Case {
    const char* var;
    const char* value;
    int status;
    std::string out;
    std::string err;
  };
  const std::string usage = "\nUsage:   skarn install [options]\n\n";
  const Case cases[] = {
      {"SKARN_NO_INPUT", "maybe", 2, "",
       usage + "maybe is not a valid value for no-input option, please specify a boolean value "
               "like yes/no, true/false or 1/0 instead.\n"},
      {"SKARN_VERBOSE", "-1", 2, "",
       usage + "-1 is not a valid value for verbose option, please instead specify either a "
               "non-negative integer or a boolean value like yes/no or false/true which is "
               "equivalent to 1/0.\n"},
      {"SKARN_RETRIES", "abc", 3,
       "An error occurred during configuration: option retries: invalid integer value: 'abc'\n",
       ""},
      {"SKARN_FIND_LINKS", "", 0, "", ""},
      {"SKARN_PROGRESS_BAR", "x", 3,
       "An error occurred during configuration: option progress-bar: invalid choice: 'x' "
       "(choose from 'on', 'off')\n",
       ""},
      {"SKARN_TIMEOUT", "soon", 3,
       "An error occurred during configuration: option timeout: invalid floating-point value: "
       "'soon'\n",
       ""},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.value, 1);
    Parser p("install", root() / "site");
    auto result = p.parse();
    unsetenv(c.var);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<cli::Values>(result)) << c.var;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<int>(result)) << c.var;
    EXPECT_EQ(std::get<int>(result), c.status) << c.var;
    EXPECT_EQ(p.out.str(), c.out) << c.var;
    EXPECT_EQ(p.err.str(), c.err) << c.var;
  }
}

TEST_F(ConfigEnv, AnUnloadableFileEndsWithStatusTwoAndItsText) {
  write(user_file(), "no section\n");
  Parser p("install", root() / "site");
  EXPECT_EQ(std::get<int>(p.parse()), 2);
  EXPECT_EQ(p.err.str(),
            "Configuration file could not be loaded.\nFile contains no section "
            "headers.\nfile: '" +
                user_file().string() + "', line: 1\n'no section\\n'\n");
  // Isolation does not skip the global files.
  write(user_file(), "[global]\n");
  write(global_file(), "[global]\n[global]\n");
  Parser isolated("install", root() / "site", true);
  EXPECT_EQ(std::get<int>(isolated.parse()), 2);
}

TEST_F(ConfigEnv, HelpShowsEffectiveDefaultsWithCredentialsRedacted) {
  write(user_file(),
        "[global]\ntimeout = 30\nindex-url = https://user:secret@idx.example/simple\n"
        "extra-index-url = https://tok@a.example/s https://b.example/s\n");
  Parser p("install", root() / "site");
  p.values();
  std::string help = p.parser.format_help();
  EXPECT_NE(help.find("(default 30.0 seconds)"), std::string::npos) << help;
  EXPECT_NE(help.find("(default 5 times)"), std::string::npos) << help;
  EXPECT_NE(help.find("Base URL (default https://user:****@idx.example/simple)."),
            std::string::npos)
      << help;
  EXPECT_EQ(help.find("secret"), std::string::npos) << help;
  EXPECT_NE(help.find("['https://****@a.example/s', 'https://b.example/s']"), std::string::npos)
      << help;
}

}  // namespace
}  // namespace skarn
