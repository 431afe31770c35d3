/*
 * Checks the option parser, its help formatters, the text wrapper and the Value type in two ways.
 * The golden tests read declarations, command lines and expected results from a JSON file, build a
 * parser from each declaration and compare values, leftover arguments, exit code and both output
 * streams. The remaining tests spell out their parsers and expectations in place. The golden
 * parser tests need the environment pinned by their fixture, because configuration and terminal
 * width would otherwise reach the results.
 */
#include "skarn/cli/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "skarn/cli/textwrap.h"
#include "skarn/utils/exceptions.h"

namespace skarn::cli {
namespace {

using nlohmann::json;

// The file is read and parsed on the first call and shared by later ones. The reference is const,
// and operator[] on a const json must not be given an absent key; that is why optional fields are
// tested with contains() or read with value().
const json& golden() {
  static const json data = [] {
    std::ifstream in(SKARN_TEST_DATA_DIR "/cli/parser_golden.json");
    return json::parse(in);
  }();
  return data;
}

// The golden file's encoding of a value: null, booleans, texts, numbers and
// lists as they are; parse results keep integers and floats apart as
// {"int": n} and {"float": repr}.
Value decode(const json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_number_integer()) return Value(j.get<std::int64_t>());
  if (j.is_number_float()) return Value(j.get<double>());
  if (j.is_array()) {
    Value::List list;
    // List items must be strings; get throws on another kind.
    for (const auto& item : j) list.push_back(item.get<std::string>());
    return Value(std::move(list));
  }
  // An object without "int" is taken to hold "float", whose text is turned back into a double.
  if (j.contains("int")) return Value(j["int"].get<std::int64_t>());
  return Value(std::stod(j["float"].get<std::string>()));
}

// Turns parse results into the golden encoding so that a mismatch in number kind shows up: the
// integer 15 becomes {"int": 15}, while the float 15.0 becomes {"float": "15.0"}. A kind with no
// encoding of its own falls back to its text.
json encode(const Value& v) {
  if (v.is_none()) return nullptr;
  if (v.is_bool()) return v.as_bool();
  if (v.is_text()) return v.as_text();
  if (v.is_list()) return v.as_list();
  if (v.is_int()) return {{"int", v.as_int()}};
  if (v.is_float()) return {{"float", v.str()}};
  return v.str();
}

const std::map<std::string, Action> ACTIONS = {
    {"store", Action::store},           {"store_const", Action::store_const},
    {"store_true", Action::store_true}, {"store_false", Action::store_false},
    {"append", Action::append},         {"count", Action::count},
    {"callback", Action::callback},     {"help", Action::help},
};

// The callbacks the golden file's generator declares under these names.
Callback callback_named(const std::string& name) {
  // This one ignores the option's own destination and always writes false to cache_dir.
  if (name == "no_cache_dir")
    return [](const Option&, const std::string&, const Value&, OptionParser& parser) {
      parser.values->set("cache_dir", false);
    };
  // Every other name gets a callback that records what it was called with: the value, marked
  // "cb:", under the option's destination, and the option string it received under "other".
  return
      [](const Option& option, const std::string& opt, const Value& value, OptionParser& parser) {
        parser.values->set(option.dest(), "cb:" + value.str());
        parser.values->set("other", opt);
      };
}

// Copies just the fields the declaration has, so those left out keep the defaults of OptionSpec;
// an absent default and a default of null are thus not confused here. "opts" is required, and an
// action name missing from ACTIONS throws std::out_of_range.
Option make_option(const json& decl) {
  OptionSpec spec;
  if (decl.contains("action")) spec.action = ACTIONS.at(decl["action"].get<std::string>());
  if (decl.contains("type")) spec.type = decl["type"].get<std::string>();
  if (decl.contains("dest")) spec.dest = decl["dest"].get<std::string>();
  if (decl.contains("default")) spec.default_value = decode(decl["default"]);
  if (decl.contains("const")) spec.const_value = decode(decl["const"]);
  if (decl.contains("metavar")) spec.metavar = decl["metavar"].get<std::string>();
  if (decl.contains("help")) spec.help = decl["help"].get<std::string>();
  if (decl.contains("choices")) spec.choices = decl["choices"].get<std::vector<std::string>>();
  if (decl.contains("callback")) spec.callback = callback_named(decl["callback"]);
  return Option(decl["opts"].get<std::vector<std::string>>(), std::move(spec));
}

// A parser built from the generator's declaration, its output captured.
struct DeclaredParser {
  // Declared before parser because it writes to them: members are destroyed in reverse order, so
  // the streams outlive it.
  std::ostringstream out, err;
  std::unique_ptr<ConfigOptionParser> parser;

  explicit DeclaredParser(const std::string& name) {
    const json& decl = golden()["parsers"][name];
    ParserSettings settings;
    // A null usage leaves the setting untouched, which is different from setting an empty text.
    if (!decl["usage"].is_null()) settings.usage = decl["usage"].get<std::string>();
    settings.prog = decl["prog"].get<std::string>();
    settings.add_help_option = decl["add_help"].get<bool>();
    settings.description = decl.value("description", "");
    settings.epilog = decl.value("epilog", "");
    settings.version = decl.value("version", "");
    // Stays empty when no width is declared, leaving the choice to the formatter.
    std::optional<int> width;
    if (decl.contains("width")) width = decl["width"].get<int>();
    if (decl["formatter"] == "pretty")
      settings.formatter = std::make_unique<PrettyHelpFormatter>(width);
    else
      settings.formatter = std::make_unique<IndentedHelpFormatter>(2, 24, width);
    // Isolated and with SKARN_CONFIG_FILE=/dev/null no configuration applies.
    parser = std::make_unique<ConfigOptionParser>(std::move(settings), "golden-" + name, true);
    parser->main = decl.value("main", false);
    if (decl.contains("set_version")) parser->set_version(decl["set_version"]);
    if (!decl["interspersed"].get<bool>()) parser->disable_interspersed_args();
    // The parser's own options come before the groups, and each list is added in the order of the
    // file, since the order shows in the help text.
    for (const auto& o : decl["options"]) parser->add_option(make_option(o));
    for (const auto& g : decl["groups"]) {
      OptionGroup& group = parser->add_option_group(g["title"], g.value("description", ""));
      for (const auto& o : g["options"]) group.add_option(make_option(o));
    }
    parser->set_streams(out, err);
  }
};

// Configuration must not leak into the oracle comparisons.
class GoldenParser : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SKARN_CONFIG_FILE", "/dev/null", 1);
    // A fixed terminal width keeps line breaks in help texts the same wherever the tests run.
    setenv("COLUMNS", "80", 1);
  }
  void TearDown() override {
    unsetenv("SKARN_CONFIG_FILE");
    unsetenv("COLUMNS");
  }
};

TEST_F(GoldenParser, CommandLinesParseAsTheInterpretersParserDoes) {
  // Each case gets a new parser, so values and captured output from one command line cannot reach
  // the next. A case expects either "exit" or the pair "values" and "args".
  for (const auto& c : golden()["cases"]) {
    DeclaredParser p(c["parser"]);
    auto args = c["args"].get<std::vector<std::string>>();
    const json& want = c["result"];
    std::string label = c["parser"].get<std::string>() + " " + json(args).dump();
    try {
      auto [values, rest] = p.parser->parse_args(args);
      // Returning normally is itself a failure when an exit was expected. An ASSERT leaves the
      // whole test, so later cases are not run after it.
      ASSERT_FALSE(want.contains("exit")) << label << " should have ended";
      json got = json::object();
      // Object comparison in JSON does not depend on key order, so the order in which items()
      // yields the destinations does not matter.
      for (const auto& [dest, value] : values.items()) got[dest] = encode(value);
      EXPECT_EQ(got, want["values"]) << label;
      EXPECT_EQ(json(rest), want["args"]) << label;
    } catch (const SystemExit& e) {
      ASSERT_TRUE(want.contains("exit")) << label << " ended: " << p.err.str();
      EXPECT_EQ(e.code, want["exit"].get<int>()) << label;
    }
    // Output is compared on both paths, so a successful parse that prints something unexpected
    // fails as well.
    EXPECT_EQ(p.out.str(), want["stdout"].get<std::string>()) << label;
    // The installer's parser prints the bare message where the interpreter's
    // prefixes it with "prog: error: ".
    std::string want_err = want["stderr"];
    std::string prefix = p.parser->get_prog_name() + ": error: ";
    // Removes the first occurrence and leaves the usage text before it alone. With the program
    // name "prog", "prog: error: no such option: --nope" becomes "no such option: --nope". Without
    // the prefix the text is compared unchanged.
    if (auto at = want_err.find(prefix); at != std::string::npos) want_err.erase(at, prefix.size());
    EXPECT_EQ(p.err.str(), want_err) << label;
  }
}

TEST_F(GoldenParser, HelpTextsMatchTheInterpretersLayout) {
  for (const auto& h : golden()["help"]) {
    DeclaredParser p(h["parser"]);
    EXPECT_EQ(p.parser->format_help(), h["text"].get<std::string>()) << h["parser"];
  }
}

// Needs no fixture, since the width is passed in with each case.
TEST(TextWrap, WrapsAsTheInterpretersTextWrapper) {
  for (const auto& c : golden()["wrap"]) {
    std::string text = c["text"];
    int width = c["width"];
    EXPECT_EQ(textwrap::wrap(text, width), c["lines"].get<std::vector<std::string>>())
        << width << ": " << text;
  }
  for (const auto& c : golden()["dedent"])
    EXPECT_EQ(textwrap::dedent(c["text"].get<std::string>()), c["dedented"].get<std::string>())
        << c["text"];
}

TEST(OptionParser, ParsesLongShortClusteredAndPositionalForms) {
  OptionParser parser({.prog = "prog"});
  parser.add_option({"-v", "--verbose"}, {.action = Action::count, .default_value = 0});
  parser.add_option({"-i", "--index-url"}, {.default_value = "https://x/simple"});
  parser.add_option({"--retries"}, {.type = "int", .default_value = 5});
  // "-vv" counts twice from 0. "--index" is accepted as a short form of "--index-url", and the "="
  // lets its value begin with a dash. "0x10" is read as hexadecimal, giving 16. "pos" does not
  // stop option parsing, but "--" does, so the last "-v" is an argument and the count stays at 2.
  auto [values, args] =
      parser.parse_args({"-vv", "--index=-u", "pos", "--retries", "0x10", "--", "-v"});
  EXPECT_EQ(values.get("verbose"), Value(2));
  EXPECT_EQ(values.get("index_url"), Value("-u"));
  EXPECT_EQ(values.get("retries"), Value(16));
  EXPECT_EQ(args, (std::vector<std::string>{"pos", "-v"}));
  // Reading an unknown destination gives None without creating it, as the next line confirms.
  EXPECT_TRUE(values.get("absent").is_none());
  EXPECT_FALSE(values.contains("absent"));
}

TEST(OptionParser, ErrorPrintsUsageAndEndsWithStatusTwo) {
  OptionParser parser({.prog = "prog"});
  std::ostringstream out, err;
  parser.set_streams(out, err);
  try {
    parser.parse_args({"--nope"});
    // Reached only if parse_args returns; the error must leave through SystemExit.
    FAIL();
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code, 2);
  }
  // A plain OptionParser puts "prog: error: " before the message, unlike the parser in the golden
  // tests. Usage and error both go to the error stream.
  EXPECT_EQ(err.str(), "Usage: prog [options]\n\nprog: error: no such option: --nope\n");
  EXPECT_EQ(out.str(), "");
}

TEST(OptionParser, RejectsClashingAndMalformedDeclarations) {
  OptionParser parser;
  parser.add_option({"-v", "--verbose"}, {.action = Action::count});
  // The clash message lists the whole new option but names just the string already taken. The
  // length picks the rule for the rest: "-" is too short, two characters are checked as a short
  // option, and longer strings such as "-xy" as a long one.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-q", "--verbose"}, "option -q/--verbose: conflicting option string(s): --verbose"},
      {{"-"}, "invalid option string '-': must be at least two characters long"},
      {{"--"}, "invalid short option string '--': must be of the form -x, (x any non-dash char)"},
      {{"-xy"}, "invalid long option string '-xy': must start with --, followed by non-dash"},
      {{"---x"}, "invalid long option string '---x': must start with --, followed by non-dash"},
  };
  for (const auto& [opts, message] : cases) {
    try {
      parser.add_option(opts, {.action = Action::store_true});
      // Records the failure without leaving the loop, so the remaining declarations are still
      // tried.
      ADD_FAILURE() << message;
    } catch (const OptionError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // A group's options clash with the parser's too.
  OptionGroup& group = parser.add_option_group("G");
  EXPECT_THROW(group.add_option({"-v"}, {.action = Action::store_true}), OptionError);
  // These three are refused as soon as the Option is constructed, without a parser: a choice type
  // with no choices, a callback action with no callback, and a counting action that is given a
  // type.
  EXPECT_THROW(Option({"--x"}, {.type = "choice"}), OptionError);
  EXPECT_THROW(Option({"--x"}, {.action = Action::callback}), OptionError);
  EXPECT_THROW(Option({"--x"}, {.action = Action::count, .type = "int"}), OptionError);
}

TEST(CustomOptionParser, InsertsGroupsAtAPosition) {
  CustomOptionParser parser({.usage = std::string(SUPPRESS_USAGE), .add_help_option = false});
  parser.add_option({"--top"}, {.action = Action::store_true, .help = "top"});
  parser.add_option_group("General").add_option({"--g"},
                                                {.action = Action::store_true, .help = "g"});
  // Position 0 puts Install before General. Position 1 then puts Index between them, giving
  // Install, Index, General.
  parser.insert_option_group(0, "Install")
      .add_option({"--i"}, {.action = Action::store_true, .help = "i"});
  parser.insert_option_group(1, "Index")
      .add_option({"--x"}, {.action = Action::store_true, .help = "x"});
  std::vector<std::string> order;
  for (const Option* o : parser.option_list_all()) order.push_back(o->get_opt_string());
  // The parser's own options come first, whatever the groups' positions, then each group's options
  // in group order.
  EXPECT_EQ(order, (std::vector<std::string>{"--top", "--i", "--x", "--g"}));
  IndentedHelpFormatter formatter(2, 24, 40);
  formatter.set_parser(&parser);
  // Help starts at one shared column. "  --top" and the deeper "    --i" are both 7 wide, and two
  // spaces follow, so each help text begins after 9 characters, well below the limit of 24. The
  // suppressed usage leaves no line above "Options:".
  EXPECT_EQ(parser.format_help(formatter),
            "Options:\n  --top  top\n\n  Install:\n    --i  i\n\n  Index:\n    --x  x\n\n"
            "  General:\n    --g  g\n");
}

TEST(CustomOptionParser, InsertsAFilledGroupAndRefusesAnotherParsersGroup) {
  CustomOptionParser parser({.usage = std::string(SUPPRESS_USAGE), .add_help_option = false});
  parser.add_option_group("General").add_option({"--g"}, {.action = Action::store_true});
  // Filled before it joins the parser: its options must parse all the same.
  auto own = std::make_unique<OptionGroup>(parser, "Install");
  own->add_option({"--i"}, {.action = Action::store_true});
  OptionGroup& placed = parser.insert_option_group(0, std::move(own));
  // A position past the end is not an error: with two groups present, 7 appends.
  EXPECT_EQ(parser.insert_option_group(7, "Last").title(), "Last");
  std::vector<std::string> titles;
  for (const auto& group : parser.option_groups()) titles.push_back(group->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"Install", "General", "Last"}));
  // The returned reference is the stored group itself, so options may be added through it later.
  EXPECT_EQ(&placed, parser.option_groups()[0].get());
  ParseResult parsed = parser.parse_args({"--i", "x"});
  EXPECT_TRUE(parsed.values.get("i").truthy());
  EXPECT_EQ(parsed.args, (std::vector<std::string>{"x"}));

  CustomOptionParser other({.usage = std::string(SUPPRESS_USAGE), .add_help_option = false});
  // A group made for another parser is refused, and the count below shows that the failed
  // insertion left the list as it was.
  EXPECT_THROW(parser.insert_option_group(0, std::make_unique<OptionGroup>(other, "Foreign")),
               OptionError);
  EXPECT_EQ(parser.option_groups().size(), 3u);
}

// Holds a vector so that a shallow copy would be noticed in the copy test.
struct Pinned {
  std::vector<int> parts;
};
// Gives Value its text for this type. Opaque has no such function and so appears as "<object>".
std::string to_string(const Pinned& p) {
  return "pinned:" + std::to_string(p.parts.size());
}
struct Opaque {
  int n = 0;
};

TEST(Value, KindsTruthAndTextForms) {
  // The columns are the value, its truth, its str() and its repr(). The two texts differ only for
  // plain strings, which repr() quotes, choosing double quotes when the text holds a single one.
  // Items inside a list are quoted in both forms. Floats keep their ".0", so 15.0 cannot be
  // mistaken for 15.
  const std::tuple<Value, bool, std::string, std::string> cases[] = {
      {Value(), false, "None", "None"},
      {Value(true), true, "True", "True"},
      {Value(0), false, "0", "0"},
      {Value(15), true, "15", "15"},
      {Value(15.0), true, "15.0", "15.0"},
      {Value(0.0), false, "0.0", "0.0"},
      {Value(1e16), true, "1e+16", "1e+16"},
      {Value(""), false, "", "''"},
      {Value("it's"), true, "it's", "\"it's\""},
      {Value(Value::List{}), false, "[]", "[]"},
      {Value(Value::List{"a", "b'c"}), true, "['a', \"b'c\"]", "['a', \"b'c\"]"},
      {Value::object(Pinned{{3, 7}}), true, "pinned:2", "pinned:2"},
      {Value::object(Opaque{}), true, "<object>", "<object>"},
  };
  for (const auto& [v, truth, str, repr] : cases) {
    EXPECT_EQ(v.truthy(), truth) << str;
    EXPECT_EQ(v.str(), str);
    EXPECT_EQ(v.repr(), repr);
  }
  EXPECT_FALSE(Value(1) == Value(1.0)) << "integers and floats stay apart";
}

TEST(Value, ObjectsCopyDeep) {
  Value a = Value::object(Pinned{{3}});
  Value b = a;
  // Changes the copy alone; the original must still hold one part.
  b.get_if<Pinned>()->parts.push_back(7);
  EXPECT_EQ(a.get_if<Pinned>()->parts, std::vector<int>{3});
  EXPECT_EQ(b.get_if<Pinned>()->parts, (std::vector<int>{3, 7}));
  // get_if gives a null pointer both for an object of another type and for a value that is not an
  // object.
  EXPECT_EQ(a.get_if<Opaque>(), nullptr);
  EXPECT_EQ(Value(3).get_if<Pinned>(), nullptr);
}

TEST(OptionParser, CallbacksWriteAnyDestinationAndReadTheRemainingArguments) {
  OptionParser parser({.add_help_option = false});
  parser.add_option(
      {"--take-rest"},
      {.action = Action::callback,
       .callback = [](const Option&, const std::string& opt, const Value&, OptionParser& p) {
         // The remaining arguments must be copied before they are cleared. Clearing them ends the
         // parse: otherwise "-x" would be read next and rejected as an unknown option.
         p.values->set("taken", Value::List(p.rargs.begin(), p.rargs.end()));
         p.values->set("by", opt);
         p.rargs.clear();
       }});
  parser.add_option(
      {"-k"}, {.type = "length",
               .checker = [](const Option&, const std::string& opt, const std::string& v) -> Value {
                 if (v == "bad") throw OptionValueError("option " + opt + ": bad");
                 return Value(static_cast<int>(v.size()));
               }});
  // "-kabc" carries its value attached, so the checker sees "abc" and returns 3. "--take" is a
  // short form, yet the callback receives the full "--take-rest". "p" was set aside before the
  // callback ran and therefore survives the clearing.
  auto [values, args] = parser.parse_args({"p", "-kabc", "--take", "-x", "y"});
  EXPECT_EQ(values.get("k"), Value(3));
  EXPECT_EQ(values.get("taken"), Value(Value::List{"-x", "y"}));
  EXPECT_EQ(values.get("by"), Value("--take-rest"));
  EXPECT_EQ(args, std::vector<std::string>{"p"});
  std::ostringstream out, err;
  parser.set_streams(out, err);
  // The checker's exception does not reach the caller as it is: the parser prints it as a usage
  // error and ends with SystemExit. The same parser is used again here, after its remaining
  // arguments were cleared. With no program name set, the text says "skarn".
  EXPECT_THROW(parser.parse_args({"-k", "bad"}), SystemExit);
  EXPECT_EQ(err.str(), "Usage: skarn [options]\n\nskarn: error: option -k: bad\n");
}

}  // namespace
}  // namespace skarn::cli
