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
    for (const auto& item : j) list.push_back(item.get<std::string>());
    return Value(std::move(list));
  }
  if (j.contains("int")) return Value(j["int"].get<std::int64_t>());
  return Value(std::stod(j["float"].get<std::string>()));
}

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
  if (name == "no_cache_dir")
    return [](const Option&, const std::string&, const Value&, OptionParser& parser) {
      parser.values->set("cache_dir", false);
    };
  return
      [](const Option& option, const std::string& opt, const Value& value, OptionParser& parser) {
        parser.values->set(option.dest(), "cb:" + value.str());
        parser.values->set("other", opt);
      };
}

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
  std::ostringstream out, err;
  std::unique_ptr<ConfigOptionParser> parser;

  explicit DeclaredParser(const std::string& name) {
    const json& decl = golden()["parsers"][name];
    ParserSettings settings;
    if (!decl["usage"].is_null()) settings.usage = decl["usage"].get<std::string>();
    settings.prog = decl["prog"].get<std::string>();
    settings.add_help_option = decl["add_help"].get<bool>();
    settings.description = decl.value("description", "");
    settings.epilog = decl.value("epilog", "");
    settings.version = decl.value("version", "");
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
    setenv("COLUMNS", "80", 1);
  }
  void TearDown() override {
    unsetenv("SKARN_CONFIG_FILE");
    unsetenv("COLUMNS");
  }
};

TEST_F(GoldenParser, CommandLinesParseAsTheInterpretersParserDoes) {
  for (const auto& c : golden()["cases"]) {
    DeclaredParser p(c["parser"]);
    auto args = c["args"].get<std::vector<std::string>>();
    const json& want = c["result"];
    std::string label = c["parser"].get<std::string>() + " " + json(args).dump();
    try {
      auto [values, rest] = p.parser->parse_args(args);
      ASSERT_FALSE(want.contains("exit")) << label << " should have ended";
      json got = json::object();
      for (const auto& [dest, value] : values.items()) got[dest] = encode(value);
      EXPECT_EQ(got, want["values"]) << label;
      EXPECT_EQ(json(rest), want["args"]) << label;
    } catch (const SystemExit& e) {
      ASSERT_TRUE(want.contains("exit")) << label << " ended: " << p.err.str();
      EXPECT_EQ(e.code, want["exit"].get<int>()) << label;
    }
    EXPECT_EQ(p.out.str(), want["stdout"].get<std::string>()) << label;
    // The installer's parser prints the bare message where the interpreter's
    // prefixes it with "prog: error: ".
    std::string want_err = want["stderr"];
    std::string prefix = p.parser->get_prog_name() + ": error: ";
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

}  // namespace
}  // namespace skarn::cli
