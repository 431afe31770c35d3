/*
 * Checks the option catalogue by building a parser from all its groups and feeding it words and
 * environment variables. Most tests go through parse, which returns the values, or the exit code
 * and error text when the parser gives up. Tables then cover the defaults, the spellings, the
 * refused values and the callbacks that store richer types such as format controls, hashes and
 * version parts. The last tests take parsed values further, into the functions that build a target
 * Python or refuse or adjust combinations of options.
 */
#include "skarn/cli/cmdoptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "skarn/locations/base.h"
#include "skarn/models/format_control.h"
#include "skarn/models/index.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "support/env_var.h"

namespace skarn::cli::cmdoptions {
namespace {

// exit_code is set only when parsing ended in SystemExit, and values is then still empty. Tests
// therefore look at exit_code before they rely on values.
struct Parsed {
  Values values;
  std::optional<int> exit_code;
  std::string err;
};

// A command-like parser with every group of the catalogue and the options
// that only requirements files and listing commands carry.
std::unique_ptr<ConfigOptionParser> make_parser() {
  auto parser = std::make_unique<ConfigOptionParser>(
      ParserSettings{.usage = "%prog [options]", .prog = "skarn test", .add_help_option = false},
      "test");
  // The order of these calls matters, because the tests find groups by position: 0 is the install
  // group and 1 the package index group. no_clean is added after the group is built, which makes
  // it the last install option.
  auto& install = parser->add_option_group(make_option_group(install_group(), *parser));
  install.add_option(no_clean());
  parser->add_option_group(make_option_group(index_group(), *parser));
  parser->add_option_group(make_option_group(general_group(), *parser));
  parser->add_option_group(
      make_option_group({"Others", {hash, build_options, list_path, list_exclude}}, *parser));
  return parser;
}

// Parses with SKARN_ variables set for the parse only.
Parsed parse(std::vector<std::string> args,
             std::vector<std::pair<const char*, const char*>> env = {}) {
  // Keeps the configuration files of the machine from changing the defaults under test.
  test::EnvVar config("SKARN_CONFIG_FILE", "/dev/null");
  std::vector<std::unique_ptr<test::EnvVar>> vars;
  // The holders are collected in a vector so that they outlive the loop. As locals of the loop
  // body they would be gone, and the variables with them, before the parser reads the environment.
  for (auto [name, value] : env) vars.push_back(std::make_unique<test::EnvVar>(name, value));
  auto parser = make_parser();
  std::ostringstream out, err;
  parser->set_streams(out, err);
  Parsed p;
  // Only SystemExit becomes part of the result. Other errors, such as the CommandError for a bad
  // format control, pass on to the test.
  try {
    p.values = parser->parse_args(std::move(args)).values;
  } catch (const SystemExit& e) {
    p.exit_code = e.code;
  }
  p.err = err.str();
  return p;
}

Parsed parse(std::vector<std::string> args, const char* env_name, const char* env_value) {
  return parse(std::move(args), {{env_name, env_value}});
}

// None and an empty value are different defaults: proxy is an empty text and exists_action an
// empty list, while log and version are none.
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
  // The word only has to be a valid truth value, its meaning is not used: "false" and "0" switch
  // the cache off just as "yes" does.
  for (const char* word : {"false", "yes", "0"})
    EXPECT_EQ(parse({}, "SKARN_NO_CACHE_DIR", word).values.get("cache_dir"), Value(false)) << word;

  // A word that is no truth value is refused with a usage error, even though it comes from the
  // environment and not from the command line.
  Parsed bad = parse({}, "SKARN_NO_CACHE_DIR", "maybe");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--no-cache-dir error: invalid truth value 'maybe'"), std::string::npos)
      << bad.err;
}

TEST(GeneralOptions, PathsExpandTheHomeFolder) {
  const char* old = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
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
  // Repeated choices are collected in the order given, and a word outside the allowed set ends the
  // parse with status 2.
  EXPECT_EQ(parse({"--exists-action", "w", "--exists-action", "b"}).values.get("exists_action"),
            Value(Value::List{"w", "b"}));
  EXPECT_EQ(parse({"--exists-action", "x"}).exit_code, 2);
  EXPECT_EQ(parse({"--use-feature", "fast-deps"}).values.get("features_enabled"),
            Value(Value::List{"fast-deps"}));
  EXPECT_EQ(parse({"--use-deprecated", "nope"}).exit_code, 2);
}

// Returns a reference into p, so p must be a named object that outlives it; a temporary would
// leave the reference dangling. When the value is absent or of another type, a shared empty
// control is returned, so this helper alone cannot tell a missing control from an empty one.
const models::FormatControl& format_control(const Parsed& p) {
  static const models::FormatControl none;
  const auto* fc = p.values.get("format_control").get_if<models::FormatControl>();
  return fc ? *fc : none;
}

TEST(Catalogue, DefaultsByDestination) {
  Parsed p = parse({});
  ASSERT_FALSE(p.exit_code) << p.err;
  // Value() means that nothing was chosen, which callers can tell apart from false. use_pep517 and
  // use_user_site start that way, whereas no_index and pre start as false.
  const std::pair<std::string_view, Value> cases[] = {
      {"index_url", Value(models::Zanth().simple_url)},
      {"extra_index_urls", Value(Value::List{})},
      {"no_index", Value(false)},
      {"find_links", Value(Value::List{})},
      {"requirements", Value(Value::List{})},
      {"constraints", Value(Value::List{})},
      {"editables", Value(Value::List{})},
      {"ignore_dependencies", Value(false)},
      {"pre", Value(false)},
      {"target_dir", Value()},
      {"platforms", Value()},
      {"python_version", Value()},
      {"implementation", Value()},
      {"abis", Value()},
      {"use_user_site", Value()},
      {"root_path", Value()},
      {"prefix_path", Value()},
      {"upgrade", Value()},
      {"upgrade_strategy", Value("only-if-needed")},
      {"force_reinstall", Value()},
      {"ignore_installed", Value()},
      {"ignore_requires_python", Value()},
      {"build_isolation", Value(true)},
      {"use_pep517", Value()},
      {"install_options", Value()},
      {"global_options", Value()},
      {"compile", Value(true)},
      {"warn_script_location", Value(true)},
      {"warn_about_conflicts", Value(true)},
      {"prefer_binary", Value(false)},
      {"require_hashes", Value(false)},
      {"progress_bar", Value("on")},
      {"no_clean", Value(false)},
      {"hashes", Value()},
      {"build_options", Value()},
  };
  for (const auto& [dest, want] : cases) EXPECT_EQ(p.values.get(dest), want) << dest;
  EXPECT_EQ(format_control(p), models::FormatControl{});
  // The comparison before this would also pass with the helper's fallback, so the stored type is
  // checked directly.
  EXPECT_TRUE(p.values.get("format_control").get_if<models::FormatControl>());
  EXPECT_EQ(p.values.get("src_dir"), Value(locations::get_src_prefix()));
}

TEST(Catalogue, ValuesBySpelling) {
  struct Case {
    std::vector<std::string> args;
    std::string_view dest;
    Value want;
  };
  // Several spellings share a destination. For flag pairs the last one given wins: --no-compile
  // then --compile leaves true, and the reverse order leaves false. Options that take a value
  // accept a next word that starts with dashes, as in --install-option --y. Some values are
  // changed on the way in: Foo_Bar.baz becomes foo-bar-baz, and /a/b/../c becomes /a/c.
  const Case cases[] = {
      {{"-i", "http://127.0.0.1/simple"}, "index_url", Value("http://127.0.0.1/simple")},
      {{"--zanth-url", "u"}, "index_url", Value("u")},
      {{"--extra-index-url", "a", "--extra-index-url", "b"},
       "extra_index_urls",
       Value(Value::List{"a", "b"})},
      {{"-f", "d1", "--find-links", "d2"}, "find_links", Value(Value::List{"d1", "d2"})},
      {{"--no-index"}, "no_index", Value(true)},
      {{"-r", "a.txt", "--requirement", "b.txt"},
       "requirements",
       Value(Value::List{"a.txt", "b.txt"})},
      {{"-c", "c.txt"}, "constraints", Value(Value::List{"c.txt"})},
      {{"--no-dependencies"}, "ignore_dependencies", Value(true)},
      {{"-e", "git+https://h/r#egg=x"}, "editables", Value(Value::List{"git+https://h/r#egg=x"})},
      {{"-t", "out"}, "target_dir", Value("out")},
      {{"--platform", "linux_x86_64", "--platform", "any"},
       "platforms",
       Value(Value::List{"linux_x86_64", "any"})},
      {{"--implementation", "pp"}, "implementation", Value("pp")},
      {{"--abi", "cp39"}, "abis", Value(Value::List{"cp39"})},
      {{"--user"}, "use_user_site", Value(true)},
      {{"--no-user"}, "use_user_site", Value(false)},
      {{"--user", "--no-user"}, "use_user_site", Value(false)},
      {{"--root", "/r"}, "root_path", Value("/r")},
      {{"--prefix", "/p"}, "prefix_path", Value("/p")},
      {{"-U"}, "upgrade", Value(true)},
      {{"--upgrade-strategy", "eager"}, "upgrade_strategy", Value("eager")},
      {{"--force-reinstall"}, "force_reinstall", Value(true)},
      {{"-I"}, "ignore_installed", Value(true)},
      {{"--ignore-requires-python"}, "ignore_requires_python", Value(true)},
      {{"--no-build-isolation"}, "build_isolation", Value(false)},
      {{"--use-pep517"}, "use_pep517", Value(true)},
      {{"--no-use-pep517"}, "use_pep517", Value(false)},
      {{"--install-option=--x", "--install-option", "--y"},
       "install_options",
       Value(Value::List{"--x", "--y"})},
      {{"--global-option", "-q"}, "global_options", Value(Value::List{"-q"})},
      {{"--build-option", "-b"}, "build_options", Value(Value::List{"-b"})},
      {{"--no-compile"}, "compile", Value(false)},
      {{"--no-compile", "--compile"}, "compile", Value(true)},
      {{"--compile", "--no-compile"}, "compile", Value(false)},
      {{"--no-warn-script-location"}, "warn_script_location", Value(false)},
      {{"--no-warn-conflicts"}, "warn_about_conflicts", Value(false)},
      {{"--prefer-binary"}, "prefer_binary", Value(true)},
      {{"--require-hashes"}, "require_hashes", Value(true)},
      {{"--progress-bar", "emoji"}, "progress_bar", Value("emoji")},
      {{"--no-clean"}, "no_clean", Value(true)},
      {{"--pre"}, "pre", Value(true)},
      {{"--exclude", "Foo_Bar.baz"}, "excludes", Value(Value::List{"foo-bar-baz"})},
      {{"--src", "/abs/src"}, "src_dir", Value("/abs/src")},
      {{"--source-directory", "/a/b/../c"}, "src_dir", Value("/a/c")},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // A refused row ends the whole test here, because its values would be empty and the comparison
    // would hide the real message.
    ASSERT_FALSE(p.exit_code) << c.args[0] << ": " << p.err;
    EXPECT_EQ(p.values.get(c.dest), c.want) << c.args[0];
  }
}

TEST(Catalogue, PathTypesExpandTheHomeAndSrcIsMadeAbsolute) {
  test::EnvVar home("HOME", "/home/tester");
  EXPECT_EQ(parse({"--src", "~/checkouts"}).values.get("src_dir"), Value("/home/tester/checkouts"));
  // The relative path is resolved against the working folder, so the expected text is computed and
  // not written out.
  EXPECT_EQ(parse({"--src", "rel"}).values.get("src_dir"), Value(utils::abspath("rel")));
  EXPECT_EQ(parse({"--path", "~/lib"}).values.get("path"), Value(Value::List{"/home/tester/lib"}));
  // The target folder is a plain text: the install command makes it absolute.
  EXPECT_EQ(parse({"-t", "~/t"}).values.get("target_dir"), Value("~/t"));
}

TEST(Catalogue, BadValuesEndWithUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> env;
    std::string_view message;
  };
  // The callback errors are wrapped when printed, so the expected texts hold line breaks at the
  // same places. A change of wording or of the wrapping width moves them. The --hash messages are
  // matched as single unbroken lines. The last row shows that a negative flag set by a variable is
  // refused even with "1", with a pointer to the positive option.
  const Case cases[] = {
      {{"--retries", "x"}, {}, "invalid integer value: 'x'"},
      {{"--timeout", "soon"}, {}, "invalid floating-point value: 'soon'"},
      {{"--exists-action", "x"}, {}, "invalid choice: 'x'"},
      {{"--use-feature", "x"}, {}, "invalid choice: 'x'"},
      {{"--use-deprecated", "x"}, {}, "invalid choice: 'x'"},
      {{"--upgrade-strategy", "always"}, {}, "invalid choice: 'always'"},
      {{"--progress-bar", "fancy"}, {}, "invalid choice: 'fancy'"},
      {{"--python-version", "3.7.3.1"},
       {},
       "--python-version error: invalid --python-version value: '3.7.3.1': at\n"
       "most three version parts are allowed"},
      {{"--python-version", "3.x"},
       {},
       "--python-version error: invalid --python-version value: '3.x': each\n"
       "version part must be an integer"},
      {{"--hash", "sha256"},
       {},
       "Arguments to --hash must be a hash name followed by a value, like "
       "--hash=sha256:abcde..."},
      {{"--hash=md5:abc"}, {}, "Allowed hash algorithms for --hash are sha256, sha384, sha512."},
      {{}, {{"SKARN_NO_CACHE_DIR", "maybe"}}, "--no-cache-dir error: invalid truth value 'maybe'"},
      {{},
       {{"SKARN_NO_USE_PEP517", "1"}},
       "--no-use-pep517 error: A value was passed for --no-use-pep517,\n"
       "probably using either the SKARN_NO_USE_PEP517 environment variable or\n"
       "the \"no-use-pep517\" config file option. Use an appropriate value of\n"
       "the SKARN_USE_PEP517 environment variable or the \"use-pep517\" config\n"
       "file option instead."},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args, c.env);
    // Rows without arguments are named after their variable, so such a row must supply at least
    // one.
    const std::string label = c.args.empty() ? c.env[0].first : c.args[0];
    EXPECT_EQ(p.exit_code, 2) << label;
    // The usage text has to come first, with the message after it.
    EXPECT_TRUE(p.err.starts_with("Usage:")) << label << ": " << p.err;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << label << ": " << p.err;
  }
}

TEST(PythonVersion, Conversion) {
  struct Case {
    std::string_view value;
    std::optional<std::vector<int>> version;
    std::optional<std::string> error;
  };
  // Without a dot, the first digit is the major version and the rest is the minor one: "37" gives
  // 3, 7 and "310" gives 3, 10. With dots, each part is read as an integer that may have spaces
  // around it and single underscores between digits, so " 3 . 1_0" gives 3, 10. A doubled
  // underscore or a part left out after the last dot is an error, and so is a fourth part.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"3", std::vector{3}, std::nullopt},
      {"37", std::vector{3, 7}, std::nullopt},
      {"310", std::vector{3, 10}, std::nullopt},
      {"3.7", std::vector{3, 7}, std::nullopt},
      {"3.7.3", std::vector{3, 7, 3}, std::nullopt},
      {" 3 . 1_0", std::vector{3, 10}, std::nullopt},
      {"3.7.3.1", std::nullopt, "at most three version parts are allowed"},
      {"3.x", std::nullopt, "each version part must be an integer"},
      {"3.", std::nullopt, "each version part must be an integer"},
      {"3.1__0", std::nullopt, "each version part must be an integer"},
  };
  for (const auto& c : cases) {
    // A refused value yields an error and no version, so both halves are compared in every row.
    auto [version, error] = convert_python_version(c.value);
    EXPECT_EQ(version, c.version) << c.value;
    EXPECT_EQ(error, c.error) << c.value;
  }
  const Parsed p = parse({"--python-version", "37"});
  // The option stores the converted parts, not the text, hence the typed access.
  const auto* stored = p.values.get("python_version").get_if<std::vector<int>>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector{3, 7}));
}

TEST(Callbacks, BinaryControlsShareOneFormatControl) {
  // Both options write to one control, but each to its own set. Package names are normalised,
  // Foo_Bar to foo-bar, while the special word :all: is kept as it is.
  Parsed p = parse({"--no-binary", ":all:", "--only-binary", "Foo_Bar"});
  EXPECT_EQ(format_control(p).no_binary, (std::set<std::string>{":all:"}));
  EXPECT_EQ(format_control(p).only_binary, (std::set<std::string>{"foo-bar"}));

  // :none: empties only the set of the option it is given to, so the :all: stored under
  // only_binary remains.
  p = parse({"--only-binary", ":all:", "--no-binary", ":none:"});
  EXPECT_TRUE(format_control(p).no_binary.empty());
  EXPECT_EQ(format_control(p).only_binary, (std::set<std::string>{":all:"}));

  // From a variable as well as from the command line.
  p = parse({}, "SKARN_NO_BINARY", "a,b");
  // One value may name several packages, separated by commas.
  EXPECT_EQ(format_control(p).no_binary, (std::set<std::string>{"a", "b"}));

  // The next option taken as the value is the format control's own error.
  EXPECT_THROW(parse({"--no-binary", "--pre"}), CommandError);
}

TEST(Callbacks, HashesMergeByAlgorithmInLowerCase) {
  Parsed p = parse({"--hash", "sha256:ABCDEF", "--hash=sha512:00ff", "--hash", "sha256:beef"});
  const auto* hashes = p.values.get("hashes").get_if<HashOptions>();
  ASSERT_TRUE(hashes);
  // Digests with the same algorithm gather in one list in the order given, so both sha256 values
  // stay together even though a sha512 stood between them.
  EXPECT_EQ(*hashes, (HashOptions{{"sha256", {"abcdef", "beef"}}, {"sha512", {"00ff"}}}));
}

// Callbacks change lists, controls and hash tables in place. If a parse handed out the catalogue's
// default object and not a fresh one, the "a", "x" and hash of the first parse would show up in
// the second.
TEST(Callbacks, ParsesNeverShareValues) {
  auto first = parse({"--no-binary", "a", "-f", "x", "--hash", "sha256:1"});
  auto second = parse({});
  EXPECT_TRUE(format_control(second).no_binary.empty());
  EXPECT_EQ(second.values.get("find_links"), Value(Value::List{}));
  EXPECT_TRUE(second.values.get("hashes").is_none());
}

TEST(Catalogue, ConfiguredFlagsAndLists) {
  // Variables are matched by the long option name, not the destination: SKARN_NO_DEPS sets
  // ignore_dependencies. A list option splits its variable at spaces, so "/a /b" gives two
  // entries.
  Parsed p = parse(
      {}, {{"SKARN_NO_DEPS", "yes"}, {"SKARN_FIND_LINKS", "/a /b"}, {"SKARN_SRC", "/from/env"}});
  ASSERT_FALSE(p.exit_code) << p.err;
  // Tests for truth and not for equality with true, because only the meaning of the configured
  // word matters here.
  EXPECT_TRUE(p.values.get("ignore_dependencies").truthy());
  EXPECT_EQ(p.values.get("find_links"), Value(Value::List{"/a", "/b"}));
  EXPECT_EQ(p.values.get("src_dir"), Value("/from/env"));
}

TEST(Catalogue, HelpListsTheKindsAndHidesTheHiddenOptions) {
  auto parser = make_parser();
  const std::string help = parser->format_help();
  EXPECT_NE(help.find("[off|on|ascii|pretty|emoji] (default: on)"), std::string::npos) << help;
  // Listed options begin their line; hidden ones are only named inside other help texts.
  // An option line holds the option string followed by its value, the next
  // spelling or the help column; a help text naming it goes on with words.
  auto listed = [&](std::string_view option) {
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t start = line.find_first_not_of(' ');
      // Indentation is skipped before comparing, and a line made up of spaces alone is passed
      // over.
      if (start == std::string::npos || line.compare(start, option.size(), option) != 0) continue;
      const std::string rest = line.substr(start + option.size());
      // What follows must end the option name. This keeps a longer name with the same beginning
      // from matching: for --user, a line with --user-x leaves "-x" and does not count.
      if (rest.empty() || rest.starts_with("  ") || rest.starts_with("=") || rest.starts_with(","))
        return true;
    }
    return false;
  };
  for (const char* hidden : {"--no-user", "--no-use-pep517", "--require-virtualenv"})
    EXPECT_FALSE(listed(hidden)) << hidden;
  EXPECT_TRUE(listed("--use-pep517")) << help;
}

TEST(Groups, OrderOfTheInstallGroup) {
  auto parser = make_parser();
  std::vector<std::string> names;
  for (const auto& option : parser->option_groups()[0]->option_list())
    names.push_back(option->get_opt_string());
  // The count includes --no-clean, which make_parser adds, so adding or removing an install option
  // means changing this number.
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(std::vector(names.begin(), names.begin() + 12),
            (std::vector<std::string>{"--requirement", "--constraint", "--no-deps", "--pre",
                                      "--editable", "--target", "--platform", "--python-version",
                                      "--implementation", "--abi", "--user", "--no-user"}));
  EXPECT_EQ(names.back(), "--no-clean");
  EXPECT_EQ(names[names.size() - 2], "--progress-bar");
  EXPECT_EQ(parser->option_groups()[1]->title(), "Package Index Options");

  // The helper is also tried on a group of its own, to show that it adds just these four options
  // and keeps their order.
  ConfigOptionParser other({.add_help_option = false}, "other");
  OptionGroup& group = other.add_option_group("Target");
  add_target_python_options(group);
  std::vector<std::string> target;
  for (const auto& option : group.option_list()) target.push_back(option->get_opt_string());
  EXPECT_EQ(target, (std::vector<std::string>{"--platform", "--python-version", "--implementation",
                                              "--abi"}));
}

TEST(MakeTargetPython, FromThePlatformOptions) {
  Parsed p = parse({"--platform", "linux_x86_64", "--python-version", "3.8", "--abi", "cp38",
                    "--implementation", "cp"});
  models::TargetPython target = make_target_python(p.values);
  EXPECT_EQ(target.platforms(), (std::vector<std::string>{"linux_x86_64"}));
  // The version text "3.8" arrives here as the integers 3 and 8, already converted by the option's
  // callback.
  EXPECT_EQ(target.given_py_version_info(), (std::vector{3, 8}));
  EXPECT_EQ(target.abis(), (std::vector<std::string>{"cp38"}));
  EXPECT_EQ(target.implementation(), "cp");

  models::TargetPython running = make_target_python(parse({}).values);
  // With no platform options given, the restrictions stay unset, which is not the same as an empty
  // list.
  EXPECT_FALSE(running.platforms());
  EXPECT_FALSE(running.given_py_version_info());
}

TEST(CheckDistRestriction, MessagesByCombination) {
  const std::string deps_message =
      "When restricting platform and interpreter constraints using --python-version, "
      "--platform, --abi, or --implementation, either --no-deps must be set, or "
      "--only-binary=:all: must be set and --no-binary must not be set (or must be set to "
      ":none:).";
  const std::string target_message =
      "Can not use any platform or abi specific options unless installing via '--target'";
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: accepted
  };
  // The rule about dependencies is tried first and the one about --target second. --platform any
  // with --target and nothing else fails the first. Adding --only-binary=:all: satisfies it, but
  // without --target the second then fails. A --no-binary that names a package undoes
  // --only-binary :all:, whereas :none: leaves it in force. Any one of the restricting options is
  // enough to bring the rules into play.
  const Case cases[] = {
      {{}, ""},
      {{"--target", "t"}, ""},
      {{"--platform", "any", "--target", "t"}, deps_message},
      {{"--python-version", "3", "--target", "t", "--only-binary", ":all:", "--no-binary", "x"},
       deps_message},
      {{"--platform", "any", "--only-binary=:all:"}, target_message},
      {{"--abi", "none", "--no-deps"}, target_message},
      {{"--implementation", "pp", "--no-deps", "--target", "t"}, ""},
      {{"--platform", "any", "--only-binary=:all:", "--no-binary", ":none:", "--target", "t"}, ""},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // Stays empty when nothing is thrown, which is how accepted rows are written in the table.
    std::string got;
    try {
      check_dist_restriction(p.values, true);
    } catch (const CommandError& e) {
      got = e.str();
    }
    EXPECT_EQ(got, c.want) << (c.args.empty() ? "" : c.args[0]);
  }
  // Without check_target only the first rule applies.
  EXPECT_NO_THROW(check_dist_restriction(parse({"--platform", "any", "--no-deps"}).values));
}

TEST(CheckInstallBuildGlobal, SwitchesWheelsOffWithAWarning) {
  Parsed plain = parse({});
  check_install_build_global(plain.values);
  // Nothing changes without build options, which also gives the last part of this test a known
  // empty start.
  EXPECT_TRUE(format_control(plain).no_binary.empty());

  Parsed with_option = parse({"--install-option=--prefix=/x"});
  ::testing::internal::CaptureStderr();
  check_install_build_global(with_option.values);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The switch is made by changing the format control inside the given values, so later users of
  // the same options see :all: as well.
  EXPECT_EQ(format_control(with_option).no_binary, (std::set<std::string>{":all:"}));
  EXPECT_NE(err.find("UserWarning: Disabling all use of wheels due to the use of --build-option "
                     "/ --global-option / --install-option."),
            std::string::npos)
      << err;

  // Options of one requirements-file line switch off the run's wheels.
  Parsed line = parse({"--global-option", "-q"});
  // The second argument supplies the build options, but the control that changes belongs to the
  // first. plain has no such option itself, so its :all: can only be due to the line.
  check_install_build_global(plain.values, &line.values);
  EXPECT_EQ(format_control(plain).no_binary, (std::set<std::string>{":all:"}));
}

TEST(CheckListPathOption, PathExcludesUserAndLocal) {
  // Filled by hand without a parser, so the check must also cope with destinations that were never
  // set, as user is here.
  Values options;
  options.set("path", Value(Value::List{"/x"}));
  EXPECT_NO_THROW(check_list_path_option(options));
  // --path on its own was accepted above, so adding local alone is what causes the refusal.
  options.set("local", true);
  EXPECT_THROW(check_list_path_option(options), CommandError);
}

}  // namespace
}  // namespace skarn::cli::cmdoptions
