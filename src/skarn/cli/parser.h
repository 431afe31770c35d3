// The option engine: options, option groups, the options record and the
// parsers and help formatters built on them.
//
// It behaves like the interpreter's standard option parser, because the
// installer's command line, its error texts and its help layout are those of
// that parser: unique-prefix long options, `--opt=value`, short-option
// clusters with attached values, `--`, interspersed arguments on or off, the
// actions store / store_const / store_true / store_false / append / count /
// callback / help / version, and the help layout of the indented formatter.
//
//   ConfigOptionParser parser({.usage = "%prog [options]", .prog = "skarn install",
//                              .formatter = std::make_unique<UpdatingDefaultsHelpFormatter>(),
//                              .add_help_option = false},
//                             "install");
//   parser.add_option({"-v", "--verbose"}, {.action = Action::count, .default_value = 0});
//   auto [options, args] = parser.parse_args(argv);
//   int verbose = options.get("verbose").as_int();
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "skarn/configuration.h"

namespace skarn::cli {

// ---------------------------------------------------------------------------
// Values

// A value of the options record: absent ("None"), a boolean, an integer, a
// floating-point number, a text, a list of texts, or an object of any other
// copyable type (a format control, a version tuple, a hash mapping).
// Integers and floats stay apart because help prints them differently
// ("15" against "15.0").
class Value {
 public:
  using List = std::vector<std::string>;

  // Type-erased holder of an object value; copies deep.
  class Object {
   public:
    virtual ~Object() = default;
    [[nodiscard]] virtual std::unique_ptr<Object> clone() const = 0;
    [[nodiscard]] virtual std::string str() const = 0;
    [[nodiscard]] virtual const std::type_info& type() const = 0;
    [[nodiscard]] virtual void* get() = 0;
  };

  Value() = default;
  Value(std::nullopt_t) {}
  Value(bool b) : v_(b) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}

  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  // An object value holding a copy of `object`. Its text form is
  // `to_string(object)` when such a function is found, else "<object>".
  template <typename T>
  static Value object(T object);

  [[nodiscard]] bool is_none() const { return v_.index() == 0; }
  [[nodiscard]] bool is_bool() const { return v_.index() == 1; }
  [[nodiscard]] bool is_int() const { return v_.index() == 2; }
  [[nodiscard]] bool is_float() const { return v_.index() == 3; }
  [[nodiscard]] bool is_text() const { return v_.index() == 4; }
  [[nodiscard]] bool is_list() const { return v_.index() == 5; }
  [[nodiscard]] bool is_object() const { return v_.index() == 6; }

  // Typed access; std::bad_variant_access when the value is of another kind.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] double as_float() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& as_text() const { return std::get<std::string>(v_); }
  [[nodiscard]] const List& as_list() const { return std::get<List>(v_); }
  [[nodiscard]] List& as_list() { return std::get<List>(v_); }

  // The held object when it is a T, else nullptr.
  template <typename T>
  [[nodiscard]] const T* get_if() const;
  template <typename T>
  [[nodiscard]] T* get_if();

  // The interpreter's truth value: None, false, 0, 0.0, "" and [] are false.
  [[nodiscard]] bool truthy() const;
  explicit operator bool() const { return truthy(); }

  // The text form the interpreter's str() gives: None, True, 5, 15.0,
  // ['a', 'b'], the text itself.
  [[nodiscard]] std::string str() const;
  // The quoted form (repr()): texts quoted, everything else as str().
  [[nodiscard]] std::string repr() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct ObjectBox {
    std::unique_ptr<Object> ptr;
    // Objects compare by their text form (see operator== of Value).
    friend bool operator==(const ObjectBox&, const ObjectBox&) { return false; }
  };
  template <typename T>
  class Holder;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, ObjectBox> v_;
};

// The options record: named values by destination. A destination that was
// never set reads as absent (None). A flag set from configuration holds the
// integer 1 or 0 rather than a boolean, as the truth words convert; read
// flags with `truthy()`.
class Values {
 public:
  Values() = default;

  [[nodiscard]] bool contains(std::string_view dest) const;
  // The value of `dest`, or None when it is not in the record.
  [[nodiscard]] const Value& get(std::string_view dest) const;
  // The value of `dest`, created as None when missing.
  Value& operator[](std::string_view dest);
  void set(std::string_view dest, Value value);
  // The value of `dest`, first set to `value` when missing or None.
  Value& ensure_value(std::string_view dest, Value value);

  [[nodiscard]] const std::map<std::string, Value, std::less<>>& items() const { return values_; }

  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::map<std::string, Value, std::less<>> values_;
};

using OptionValues = Values;

// ---------------------------------------------------------------------------
// Options

class Option;
class OptionParser;
class HelpFormatter;

enum class Action {
  store,
  store_const,
  store_true,
  store_false,
  append,
  append_const,
  count,
  callback,
  help,
  version,
};

// The help text that keeps an option out of the help output.
inline constexpr std::string_view SUPPRESS_HELP = "SUPPRESSHELP";
// The usage text that prints no usage at all.
inline constexpr std::string_view SUPPRESS_USAGE = "SUPPRESSUSAGE";

// A bad value given to an option ("option --retries: invalid integer value:
// 'x'"). The parser turns it into its `error`.
class OptionValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A programming error in an option's declaration or a clash of option
// strings; never a user error.
class OptionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Called for `Action::callback` with the option, the option string used,
// the converted value (None for options without a value) and the parser,
// whose `values` is the record being filled.
using Callback = std::function<void(const Option& option, const std::string& opt_str,
                                    const Value& value, OptionParser& parser)>;

// Converts a value text for an option type of the caller's own ("path",
// "package_name"); throws OptionValueError for a bad value.
using TypeChecker = std::function<Value(const Option& option, const std::string& opt_str,
                                        const std::string& value)>;

// The attributes of an option, all optional, as keyword arguments would give
// them.
struct OptionSpec {
  Action action = Action::store;
  // "string", "int", "float", "choice", or a name of the caller's own with
  // `checker`. Empty: "string" for store and append ("choice" with choices),
  // no value otherwise.
  std::string type{};
  // Empty: from the first long option string (--index-url gives index_url),
  // else the letter of the first short one.
  std::string dest{};
  std::optional<Value> default_value{};
  std::optional<Value> const_value{};
  std::optional<std::string> metavar{};
  std::optional<std::string> help{};
  std::optional<std::vector<std::string>> choices{};
  Callback callback{};
  TypeChecker checker{};
  int nargs = 0;  // 0: one value for options that take one
};

class Option {
 public:
  // Throws OptionError for a malformed declaration.
  Option(std::vector<std::string> opt_strings, OptionSpec spec = {});

  [[nodiscard]] const std::vector<std::string>& short_opts() const { return short_opts_; }
  [[nodiscard]] const std::vector<std::string>& long_opts() const { return long_opts_; }
  [[nodiscard]] Action action() const { return action_; }
  [[nodiscard]] const std::string& type() const { return type_; }
  [[nodiscard]] const std::string& dest() const { return dest_; }
  [[nodiscard]] const std::optional<Value>& default_value() const { return default_; }
  [[nodiscard]] const std::optional<Value>& const_value() const { return const_; }
  [[nodiscard]] const std::optional<std::string>& metavar() const { return metavar_; }
  [[nodiscard]] const std::optional<std::string>& help() const { return help_; }
  [[nodiscard]] const std::optional<std::vector<std::string>>& choices() const { return choices_; }
  [[nodiscard]] const Callback& callback() const { return callback_; }
  [[nodiscard]] int nargs() const { return nargs_; }

  [[nodiscard]] bool takes_value() const { return !type_.empty(); }
  // The first long option string, else the first short one.
  [[nodiscard]] const std::string& get_opt_string() const;
  // The option strings joined by "/" (its name in messages).
  [[nodiscard]] std::string str() const;

  // `value` converted by the option's type; throws OptionValueError.
  [[nodiscard]] Value check_value(const std::string& opt, const std::string& value) const;
  // `check_value`, or None when there is no value.
  [[nodiscard]] Value convert_value(const std::string& opt,
                                    const std::optional<std::string>& value) const;
  // Converts the value and carries out the action on `values`.
  void process(const std::string& opt, const std::optional<std::string>& value, Values& values,
               OptionParser& parser) const;

 private:
  std::vector<std::string> short_opts_;
  std::vector<std::string> long_opts_;
  Action action_;
  std::string type_;
  std::string dest_;
  std::optional<Value> default_;
  std::optional<Value> const_;
  std::optional<std::string> metavar_;
  std::optional<std::string> help_;
  std::optional<std::vector<std::string>> choices_;
  Callback callback_;
  TypeChecker checker_;
  int nargs_ = 0;
};

// What the parser and its groups have in common: a list of options and a
// description.
class OptionContainer {
 public:
  virtual ~OptionContainer() = default;
  OptionContainer(const OptionContainer&) = delete;
  OptionContainer& operator=(const OptionContainer&) = delete;

  // Adds an option and returns it. Throws OptionError when one of its
  // strings is taken already.
  const Option& add_option(Option option);
  const Option& add_option(std::vector<std::string> opt_strings, OptionSpec spec = {});

  [[nodiscard]] const std::vector<std::unique_ptr<Option>>& option_list() const { return options_; }
  [[nodiscard]] const std::string& description() const { return description_; }
  void set_description(std::string description) { description_ = std::move(description); }

  virtual std::string format_description(HelpFormatter& formatter);
  std::string format_option_help(HelpFormatter& formatter);
  virtual std::string format_help(HelpFormatter& formatter);

 protected:
  explicit OptionContainer(std::string description) : description_(std::move(description)) {}
  // The parser that holds the option-string tables.
  virtual OptionParser& owner() = 0;

 private:
  std::vector<std::unique_ptr<Option>> options_;
  std::string description_;
};

// A titled group of options of one parser; its options are parsed by that
// parser and printed under the title in help.
class OptionGroup : public OptionContainer {
 public:
  OptionGroup(OptionParser& parser, std::string title, std::string description = {});

  [[nodiscard]] const std::string& title() const { return title_; }
  [[nodiscard]] OptionParser& parser() const { return *parser_; }

  std::string format_help(HelpFormatter& formatter) override;

 protected:
  OptionParser& owner() override { return *parser_; }

 private:
  OptionParser* parser_;
  std::string title_;
};

// ---------------------------------------------------------------------------
// Help formatters

// Lays out help; the base of the indented formatter. The width is the
// terminal's (COLUMNS first, then the terminal of standard output, then 80)
// minus 2 unless given.
class HelpFormatter {
 public:
  HelpFormatter(int indent_increment, int max_help_position, std::optional<int> width,
                bool short_first);
  virtual ~HelpFormatter() = default;

  void set_parser(OptionParser* parser) { parser_ = parser; }
  [[nodiscard]] OptionParser* parser() const { return parser_; }

  void indent();
  void dedent();

  virtual std::string format_usage(const std::string& usage) = 0;
  virtual std::string format_heading(const std::string& heading) = 0;
  virtual std::string format_description(const std::string& description);
  virtual std::string format_epilog(const std::string& epilog);
  // The help text with "%default" replaced by the option's default.
  virtual std::string expand_default(const Option& option);
  std::string format_option(const Option& option);
  // Measures every option's strings to place the help column.
  void store_option_strings(OptionParser& parser);
  virtual std::string format_option_strings(const Option& option);

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int help_position() const { return help_position_; }
  [[nodiscard]] int current_indent() const { return current_indent_; }

 protected:
  std::string format_text(const std::string& text) const;

 private:
  OptionParser* parser_ = nullptr;
  int indent_increment_;
  int max_help_position_;
  int width_;
  int help_position_;
  int help_width_ = 0;
  int current_indent_ = 0;
  int level_ = 0;
  bool short_first_;
  std::map<const Option*, std::string> option_strings_;
};

// The interpreter parser's default layout: "Usage: ..." and "Heading:".
class IndentedHelpFormatter : public HelpFormatter {
 public:
  explicit IndentedHelpFormatter(int indent_increment = 2, int max_help_position = 24,
                                 std::optional<int> width = std::nullopt, bool short_first = true)
      : HelpFormatter(indent_increment, max_help_position, width, short_first) {}

  std::string format_usage(const std::string& usage) override;
  std::string format_heading(const std::string& heading) override;
};

// The installer's layout: "-i, --index-url <url>", help column at most 30,
// indent step 1, no "Options" heading, indented usage and description blocks.
class PrettyHelpFormatter : public IndentedHelpFormatter {
 public:
  // `width` absent: the terminal's columns minus 2.
  explicit PrettyHelpFormatter(std::optional<int> width = std::nullopt);

  std::string format_option_strings(const Option& option) override;
  std::string format_heading(const std::string& heading) override;
  std::string format_usage(const std::string& usage) override;
  std::string format_description(const std::string& description) override;
  std::string format_epilog(const std::string& epilog) override;

  // Every line of `text` prefixed by `indent`.
  static std::string indent_lines(const std::string& text, const std::string& indent);
};

// Shows the defaults that configuration files and SKARN_ variables give,
// with credentials of URL defaults redacted.
class UpdatingDefaultsHelpFormatter : public PrettyHelpFormatter {
 public:
  using PrettyHelpFormatter::PrettyHelpFormatter;
  std::string expand_default(const Option& option) override;
};

// ---------------------------------------------------------------------------
// Parsers

// The construction arguments of a parser.
struct ParserSettings {
  // Absent: "%prog [options]"; SUPPRESS_USAGE: none. A leading "usage: "
  // (any case) is dropped.
  std::optional<std::string> usage{};
  std::string prog = "skarn";
  std::string version{};
  std::string description{};
  std::string epilog{};
  std::unique_ptr<HelpFormatter> formatter{};  // absent: IndentedHelpFormatter
  bool add_help_option = true;
};

// The result of a parse: the options record and the positional arguments.
struct ParseResult {
  Values values;
  std::vector<std::string> args;
};

class OptionParser : public OptionContainer {
 public:
  explicit OptionParser(ParserSettings settings = {});
  ~OptionParser() override;

  // Parses `args` (without the program name) into the options record and
  // the positional arguments. Errors end the process through `error`.
  ParseResult parse_args(std::vector<std::string> args);

  OptionGroup& add_option_group(std::string title, std::string description = {});
  OptionGroup& add_option_group(std::unique_ptr<OptionGroup> group);
  [[nodiscard]] const std::vector<std::unique_ptr<OptionGroup>>& option_groups() const {
    return groups_;
  }
  // The option with this exact option string, or nullptr.
  [[nodiscard]] const Option* get_option(std::string_view opt_str) const;
  [[nodiscard]] bool has_option(std::string_view opt_str) const {
    return get_option(opt_str) != nullptr;
  }
  // The parser's own options, then those of each group.
  [[nodiscard]] std::vector<const Option*> all_options() const;

  void disable_interspersed_args() { allow_interspersed_args_ = false; }
  void enable_interspersed_args() { allow_interspersed_args_ = true; }
  [[nodiscard]] bool allow_interspersed_args() const { return allow_interspersed_args_; }

  // The defaults by destination (built-in defaults; the help formatter of
  // a configured parser refreshes them from configuration).
  Values defaults;
  // During a parse: the record being filled (callbacks write to it), the
  // arguments not yet read and the positional ones collected so far.
  Values* values = nullptr;
  // Taken from the front one by one: a requirements-file line can hold
  // tens of thousands of words.
  std::deque<std::string> rargs;
  std::vector<std::string> largs;

  // The options record of defaults that a parse starts from.
  virtual Values get_default_values();
  virtual ParseResult check_values(Values values, std::vector<std::string> args);

  void set_usage(std::optional<std::string> usage);
  [[nodiscard]] const std::optional<std::string>& usage() const { return usage_; }
  [[nodiscard]] std::string get_prog_name() const { return prog_; }
  [[nodiscard]] std::string expand_prog_name(const std::string& text) const;
  [[nodiscard]] std::string get_usage();
  [[nodiscard]] std::string get_version() const;
  // The version text, set after construction so that no --version option is
  // added for it.
  void set_version(std::string version) { version_ = std::move(version); }
  [[nodiscard]] std::string get_description() const { return expand_prog_name(description()); }
  [[nodiscard]] const std::string& epilog() const { return epilog_; }
  [[nodiscard]] HelpFormatter& formatter() { return *formatter_; }

  std::string format_description(HelpFormatter& formatter) override;
  std::string format_option_help(HelpFormatter& formatter);
  std::string format_epilog(HelpFormatter& formatter);
  std::string format_help();
  std::string format_help(HelpFormatter& formatter) override;

  void print_usage(std::ostream& out);
  void print_usage();
  void print_help(std::ostream& out);
  void print_help();
  void print_version(std::ostream& out);
  void print_version();

  // Prints the usage and "prog: error: msg" on standard error and ends with
  // status 2.
  [[noreturn]] virtual void error(const std::string& msg);
  // Writes `message` (if any) to standard error and ends the process with
  // `status`: throws skarn::SystemExit, which the entry turns into the exit
  // status after every scope on the way out is released.
  [[noreturn]] virtual void exit(int status = 0, const std::string& message = {});
  // Where standard output and standard error go (tests capture them).
  void set_streams(std::ostream& out, std::ostream& err);
  [[nodiscard]] std::ostream& out() const { return *out_; }
  [[nodiscard]] std::ostream& err() const { return *err_; }

 protected:
  OptionParser& owner() override { return *this; }
  std::vector<std::unique_ptr<OptionGroup>>& mutable_groups() { return groups_; }

 private:
  friend class OptionContainer;
  void register_option(Option& option);
  void process_args();
  void process_long_opt();
  void process_short_opts();
  const std::string& match_long_opt(const std::string& opt) const;

  std::map<std::string, const Option*, std::less<>> short_opt_;
  std::map<std::string, const Option*, std::less<>> long_opt_;
  std::vector<std::unique_ptr<OptionGroup>> groups_;
  std::optional<std::string> usage_;
  std::string prog_;
  std::string version_;
  std::string epilog_;
  std::unique_ptr<HelpFormatter> formatter_;
  bool allow_interspersed_args_ = true;
  std::ostream* out_;
  std::ostream* err_;
};

// The installer's base parser: groups can be inserted at a position.
class CustomOptionParser : public OptionParser {
 public:
  using OptionParser::OptionParser;

  // Adds a group and moves it to position `index` among the groups.
  OptionGroup& insert_option_group(std::size_t index, std::string title,
                                   std::string description = {});
  // Takes a group made for this parser and puts it at position `index`
  // (past the end: last). Throws OptionError for another parser's group.
  OptionGroup& insert_option_group(std::size_t index, std::unique_ptr<OptionGroup> group);
  // The parser's own options followed by those of each group.
  [[nodiscard]] std::vector<const Option*> option_list_all() const { return all_options(); }
};

// A parser whose defaults come from configuration files and SKARN_
// variables: built-in default < [global] < [name] < environment < command
// line.
class ConfigOptionParser : public CustomOptionParser {
 public:
  // `name` is "global" for the main parser, else the command's name.
  ConfigOptionParser(ParserSettings settings, std::string name, bool isolated = false);

  // The main parser titles its description "Commands".
  bool main = false;
  std::string name;
  Configuration config;

  // The option's value converted, or "An error occurred during
  // configuration: ..." on standard output and status 3.
  Value check_default(const Option& option, const std::string& key, const std::string& val);
  // The configured (name, value) pairs that apply to this parser: [global],
  // then [name], then the environment.
  std::vector<std::pair<std::string, std::string>> _get_ordered_configuration_items();
  // Applies the configured values to `defaults`; returns it.
  Values& _update_defaults(Values& defaults);

  Values get_default_values() override;
  // The usage and the message on standard error, status 2.
  [[noreturn]] void error(const std::string& msg) override;
};

// ---------------------------------------------------------------------------
// Value implementation details

template <typename T>
class Value::Holder final : public Value::Object {
 public:
  explicit Holder(T value) : value_(std::move(value)) {}
  std::unique_ptr<Object> clone() const override { return std::make_unique<Holder>(value_); }
  std::string str() const override {
    if constexpr (requires(const T& t) {
                    { to_string(t) } -> std::convertible_to<std::string>;
                  })
      return to_string(value_);
    else
      return "<object>";
  }
  const std::type_info& type() const override { return typeid(T); }
  void* get() override { return &value_; }

 private:
  T value_;
};

template <typename T>
Value Value::object(T object) {
  Value v;
  v.v_ = ObjectBox{std::make_unique<Holder<T>>(std::move(object))};
  return v;
}

template <typename T>
const T* Value::get_if() const {
  return const_cast<Value*>(this)->get_if<T>();
}

template <typename T>
T* Value::get_if() {
  auto* box = std::get_if<ObjectBox>(&v_);
  if (!box || !box->ptr || box->ptr->type() != typeid(T)) return nullptr;
  return static_cast<T*>(box->ptr->get());
}

}  // namespace skarn::cli
