#include "skarn/cli/parser.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ranges>
#include <sstream>

#include <fmt/format.h>

#include "skarn/cli/textwrap.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/scope_exit.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::cli {
namespace {

using textwrap::text_length;

std::string quote_text(std::string_view text) {
  return skarn::repr(text);
}

// The interpreter's repr() of a float: the shortest digits that read back
// the same, fixed notation for exponents from -4 to 15, else scientific.
std::string float_repr(double d) {
  // NaN and the infinities go first because their text has no exponent, and the code below splits
  // the text at 'e'.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back the same. 1234.5 gives
  // "1.2345e+03", which is then taken apart into digits "12345" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // `decpt` is the place of the decimal point counted from the left of the digits. 1234.5 has
  // decpt 4 and comes out as "1234" + "." + "5"; 0.00012 has digits "12" and decpt -3, so three
  // zeros go after "0.".
  int decpt = exp + 1;
  int n = static_cast<int>(digits.size());
  std::string out;
  // With decpt one more than the exponent, these limits are exponents -4 to 15. 1e15 is still
  // written out in full with ".0" at the end, while 1e16 becomes "1e+16".
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0)
      out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    else if (decpt >= n)
      out = digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
    else
      out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
            digits.substr(static_cast<std::size_t>(decpt));
  } else {
    out = digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    int x = decpt - 1;
    // The exponent has at least two digits and a sign: 0.00001 becomes "1e-05".
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", x < 0 ? '-' : '+', std::abs(x));
    out += ebuf;
  }
  return sign + out;
}

// 1 for a true word, 0 for a false word, nothing otherwise.
std::optional<int> truth_value(std::string_view value) {
  // strtobool reports an unknown word by throwing ValueError. The callers here have a further
  // choice to make in that case, so it becomes an empty result.
  try {
    return utils::strtobool(value);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// Takes in the separators 0x1c to 0x1f, which the interpreter strips from numbers but std::isspace
// in the C locale does not count as blanks.
bool is_py_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip_py_space(std::string_view s) {
  while (!s.empty() && is_py_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_py_space(s.back())) s.remove_suffix(1);
  return s;
}

// 99 is above every base used here, so the caller's `d >= base` test rejects a character that is
// no digit at all together with a digit too large for the base.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The interpreter's int(text, base): blanks around, a sign, the base's
// prefix (for bases 2, 8 and 16), digits with single "_" between them.
std::optional<std::int64_t> parse_py_int(std::string_view text, int base) {
  std::string_view s = strip_py_space(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = standards::text::to_lower(s[1]);
    if ((base == 16 && p == 'x') || (base == 8 && p == 'o') || (base == 2 && p == 'b')) {
      s.remove_prefix(2);
      prefixed = true;
    }
  }
  if (s.empty()) return std::nullopt;
  // After a prefix an underscore may come first ("0x_1f").
  if (prefixed && s.front() == '_') s.remove_prefix(1);
  unsigned __int128 acc = 0;
  bool last_underscore = true;
  std::size_t ndigits = 0;
  for (char c : s) {
    if (c == '_') {
      if (last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    acc = acc * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (acc > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    last_underscore = false;
    ++ndigits;
  }
  if (last_underscore || ndigits == 0) return std::nullopt;
  // Base 10 refuses leading zeros other than an all-zero number ("007").
  if (base == 10 && s.size() > 1 && s.front() == '0' &&
      s.find_first_not_of("0_") != std::string_view::npos)
    return std::nullopt;
  if (!negative && acc > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(acc))
                  : static_cast<std::int64_t>(acc);
}

// The parser's integer rule: "0x" hex, "0b" binary, a leading "0" octal,
// else decimal.
std::optional<std::int64_t> parse_option_int(std::string value) {
  const std::string head = standards::text::lower(value.substr(0, 2));
  if (head == "0x") return parse_py_int(value, 16);
  if (head == "0b") {
    std::string rest = value.substr(2);
    return parse_py_int(rest.empty() ? "0" : rest, 2);
  }
  if (value.starts_with("0")) return parse_py_int(value, 8);
  return parse_py_int(value, 10);
}

// The interpreter's float(text).
std::optional<double> parse_py_float(std::string_view text) {
  std::string_view s = strip_py_space(text);
  std::string cleaned;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::string lower = standards::text::lower(s);
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return negative ? -NAN : NAN;
  // Underscores only between digits.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      bool ok = i > 0 && i + 1 < s.size() && standards::text::is_digit(s[i - 1]) &&
                standards::text::is_digit(s[i + 1]);
      if (!ok) return std::nullopt;
      continue;
    }
    if (!(standards::text::is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return std::nullopt;
    cleaned += c;
  }
  if (cleaned.empty()) return std::nullopt;
  double d = 0;
  auto res = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), d,
                             std::chars_format::general);
  if (res.ec == std::errc::invalid_argument || res.ptr != cleaned.data() + cleaned.size())
    return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as the interpreter does.
    std::size_t epos = cleaned.find_first_of("eE");
    bool tiny = epos != std::string::npos && cleaned[epos + 1] == '-';
    d = tiny ? 0.0 : HUGE_VAL;
  }
  return negative ? -d : d;
}

// Columns of the terminal: COLUMNS when it is a positive number, then the
// terminal of standard output, then 80.
int terminal_columns() {
  // Values from 1 to 99999 are accepted, which keeps the cast to int in range. Any other text,
  // such as "0" or "wide", is passed over and the terminal is asked instead.
  if (const char* env = std::getenv("COLUMNS")) {
    if (auto n = parse_py_int(env, 10); n && *n > 0 && *n < 100000) return static_cast<int>(*n);
  }
  // The call fails when standard output is a pipe or a file, and a terminal may report zero
  // columns. Both cases lead to 80.
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Counts with text_length, the same measure that sets the help column, so that the rows line up.
// Text already as wide as `width` is returned without padding.
std::string pad_right(const std::string& text, int width) {
  int len = static_cast<int>(text_length(text));
  return len >= width ? text : text + std::string(static_cast<std::size_t>(width - len), ' ');
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// expanded again. An empty `from` is turned away at the start, because it would match at each
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The actions that may carry a value type. The Option constructor refuses a type for the others
// and gives the typed ones at least one argument.
bool is_typed_action(Action a) {
  return a == Action::store || a == Action::append || a == Action::callback;
}
// The actions that write to a destination by themselves. The Option constructor uses this to
// decide whether a destination name must be made up; help and version have none.
bool is_store_action(Action a) {
  return a == Action::store || a == Action::store_const || a == Action::store_true ||
         a == Action::store_false || a == Action::append || a == Action::append_const ||
         a == Action::count;
}
bool is_builtin_type(std::string_view type) {
  return type == "string" || type == "int" || type == "long" || type == "float" || type == "choice";
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

Value::Value(const Value& other) {
  *this = other;
}

// A boxed object is cloned, so the copy and the original each have their own and a change to one
// does not show in the other. An empty box stays empty. The copy constructor goes through here as
// well.
Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  if (const auto* box = std::get_if<ObjectBox>(&other.v_))
    v_ = ObjectBox{box->ptr ? box->ptr->clone() : nullptr};
  else
    std::visit(
        [this](const auto& x) {
          // ObjectBox was handled above. The compile-time test keeps a plain copy of it from being
          // instantiated in this visitor.
          if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, ObjectBox>) v_ = x;
        },
        other.v_);
  return *this;
}

// The case numbers are positions in the variant's list of types: none, bool, integer, float, text,
// list, and then the object. Changing that list means changing the cases here and in str(). An
// object counts as true whatever it holds.
bool Value::truthy() const {
  switch (v_.index()) {
    case 0:
      return false;
    case 1:
      return std::get<bool>(v_);
    case 2:
      return std::get<std::int64_t>(v_) != 0;
    case 3:
      return std::get<double>(v_) != 0.0;
    case 4:
      return !std::get<std::string>(v_).empty();
    case 5:
      return !std::get<List>(v_).empty();
    default:
      return true;
  }
}

std::string Value::str() const {
  switch (v_.index()) {
    case 0:
      return "None";
    case 1:
      return std::get<bool>(v_) ? "True" : "False";
    case 2:
      return std::to_string(std::get<std::int64_t>(v_));
    case 3:
      return float_repr(std::get<double>(v_));
    case 4:
      return std::get<std::string>(v_);
    case 5: {
      std::string out = "[";
      out +=
          fmt::to_string(fmt::join(std::get<List>(v_) | std::views::transform(quote_text), ", "));
      return out + "]";
    }
    default: {
      const auto& box = std::get<ObjectBox>(v_);
      return box.ptr ? box.ptr->str() : "None";
    }
  }
}

std::string Value::repr() const {
  return is_text() ? quote_text(as_text()) : str();
}

// Values of different kinds are unequal even when they read alike: true is not equal to 1, nor 1
// to 1.0. Objects are compared by their printed text, not by identity.
bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.is_object()) return a.str() == b.str();
  return a.v_ == b.v_;
}

// ---------------------------------------------------------------------------
// Values

bool Values::contains(std::string_view dest) const {
  return values_.find(dest) != values_.end();
}

// An unknown name yields a reference to one shared none value, which lives as long as the program.
// The result therefore does not tell a missing name from one stored as none; contains() does.
const Value& Values::get(std::string_view dest) const {
  static const Value none;
  auto it = values_.find(dest);
  return it == values_.end() ? none : it->second;
}

// Looking up a missing name creates it with a none value. Use get() where a mere question must not
// add an entry.
Value& Values::operator[](std::string_view dest) {
  auto it = values_.find(dest);
  if (it == values_.end()) it = values_.emplace(std::string(dest), Value()).first;
  return it->second;
}

void Values::set(std::string_view dest, Value value) {
  (*this)[dest] = std::move(value);
}

// A stored none counts as missing. Options without a default are registered with none, so the
// first append or count on them starts from the `value` given here.
Value& Values::ensure_value(std::string_view dest, Value value) {
  Value& slot = (*this)[dest];
  if (slot.is_none()) slot = std::move(value);
  return slot;
}

// ---------------------------------------------------------------------------
// Option

Option::Option(std::vector<std::string> opt_strings, OptionSpec spec)
    : action_(spec.action),
      type_(std::move(spec.type)),
      dest_(std::move(spec.dest)),
      default_(std::move(spec.default_value)),
      const_(std::move(spec.const_value)),
      metavar_(std::move(spec.metavar)),
      help_(std::move(spec.help)),
      choices_(std::move(spec.choices)),
      callback_(std::move(spec.callback)),
      checker_(std::move(spec.checker)),
      nargs_(spec.nargs) {
  // The option strings are sorted into short and long ones before anything else, because the later
  // error messages call str(), which reads those two lists. The type is settled next, as the rules
  // for choices, destination and argument count depend on it.
  if (opt_strings.empty()) throw OptionError("at least one option string must be supplied");
  for (auto& opt : opt_strings) {
    // The length test comes first so that the indexes used below exist: opt[1] for two characters,
    // opt[2] for three or more. "--" is refused as a short option, which keeps it free as the
    // end-of-options mark.
    if (opt.size() < 2)
      throw OptionError("invalid option string " + quote_text(opt) +
                        ": must be at least two characters long");
    if (opt.size() == 2) {
      if (opt[0] != '-' || opt[1] == '-')
        throw OptionError("invalid short option string " + quote_text(opt) +
                          ": must be of the form -x, (x any non-dash char)");
      short_opts_.push_back(opt);
    } else {
      // Three or more characters must form a long option, so both "-ab" and "---a" are refused.
      if (!opt.starts_with("--") || opt[2] == '-')
        throw OptionError("invalid long option string " + quote_text(opt) +
                          ": must start with --, followed by non-dash");
      long_opts_.push_back(opt);
    }
  }
  // Store and append receive a type when none is given: "choice" if there are choices, else
  // "string". A callback without a type keeps it empty and so gets no argument count further down.
  if (type_.empty()) {
    if (action_ == Action::store || action_ == Action::append)
      type_ = choices_ ? "choice" : "string";
  } else if (type_ == "str") {
    type_ = "string";
  }
  if (!type_.empty()) {
    if (!is_typed_action(action_))
      throw OptionError("must not supply a type for action " + quote_text(str()));
    if (!is_builtin_type(type_) && !checker_)
      throw OptionError("invalid option type: " + quote_text(type_));
  }
  if (type_ == "choice" && !choices_)
    throw OptionError("must supply a list of choices for type 'choice'");
  if (type_ != "choice" && choices_)
    throw OptionError("must not supply choices for type " + quote_text(type_));
  // The first long option names the destination, with its inner dashes made into underscores:
  // "--dry-run" gives "dry_run". With short options alone, "-q" gives "q". An untyped callback
  // keeps an empty destination unless one was supplied.
  if (dest_.empty() && (is_store_action(action_) || !type_.empty())) {
    if (!long_opts_.empty()) {
      dest_ = long_opts_.front().substr(2);
      std::replace(dest_.begin(), dest_.end(), '-', '_');
    } else {
      dest_ = short_opts_.front().substr(1);
    }
  }
  if (const_ && action_ != Action::store_const && action_ != Action::append_const)
    throw OptionError("'const' must not be supplied for action " + quote_text(str()));
  // A typed option reads at least one argument, so zero or a negative count becomes 1. Any
  // positive count on an untyped option is an error of the declaration.
  if (is_typed_action(action_) && !type_.empty()) {
    if (nargs_ <= 0) nargs_ = 1;
  } else if (nargs_ > 0) {
    throw OptionError("'nargs' must not be supplied for action " + quote_text(str()));
  }
  if (action_ == Action::callback && !callback_) throw OptionError("callback not callable");
}

// The name used for an option when the user typed none, as when a default is checked. One of the
// two lists has an entry, since the constructor refuses an empty set of strings.
const std::string& Option::get_opt_string() const {
  return long_opts_.empty() ? short_opts_.front() : long_opts_.front();
}

std::string Option::str() const {
  std::string out;
  for (const auto* list : {&short_opts_, &long_opts_})
    for (const auto& opt : *list) {
      if (!out.empty()) out += '/';
      out += opt;
    }
  return out;
}

Value Option::check_value(const std::string& opt, const std::string& value) const {
  if (checker_) return checker_(*this, opt, value);
  if (type_ == "int" || type_ == "long") {
    if (auto n = parse_option_int(value)) return Value(*n);
    throw OptionValueError("option " + opt + ": invalid integer value: " + quote_text(value));
  }
  if (type_ == "float") {
    if (auto d = parse_py_float(value)) return Value(*d);
    throw OptionValueError("option " + opt +
                           ": invalid floating-point value: " + quote_text(value));
  }
  if (type_ == "choice") {
    if (std::find(choices_->begin(), choices_->end(), value) != choices_->end())
      return Value(value);
    const auto choose = *choices_ | std::views::transform(quote_text);
    throw OptionValueError("option " + opt + ": invalid choice: " + quote_text(value) +
                           " (choose from " + fmt::to_string(fmt::join(choose, ", ")) + ")");
  }
  return Value(value);
}

// No value means a flag, which becomes none without a check. An empty string is a value and does
// go through check_value.
Value Option::convert_value(const std::string& opt, const std::optional<std::string>& value) const {
  if (!value) return Value();
  return check_value(opt, *value);
}

void Option::process(const std::string& opt, const std::optional<std::string>& value,
                     Values& values, OptionParser& parser) const {
  // Converting before the switch means that a refused value leaves `values` as it was.
  Value v = convert_value(opt, value);
  switch (action_) {
    case Action::store:
      values.set(dest_, std::move(v));
      break;
    case Action::store_const:
      values.set(dest_, const_.value_or(Value()));
      break;
    case Action::store_true:
      values.set(dest_, true);
      break;
    case Action::store_false:
      values.set(dest_, false);
      break;
    case Action::append: {
      // A list that came from the defaults is extended, not replaced. parse_args works on a copy
      // of the defaults, so the parser's own record does not grow from one parse to the next.
      Value& list = values.ensure_value(dest_, Value::List{});
      if (!list.is_list()) throw OptionError("option " + opt + ": append to a non-list value");
      // Lists hold text, so a converted value is turned back into text: for an integer option,
      // "0x1f" is stored as "31".
      list.as_list().push_back(v.str());
      break;
    }
    case Action::append_const: {
      Value& list = values.ensure_value(dest_, Value::List{});
      if (!list.is_list()) throw OptionError("option " + opt + ": append to a non-list value");
      list.as_list().push_back(const_.value_or(Value()).str());
      break;
    }
    case Action::count: {
      // Counting goes on from the default, so a default of 2 and one flag give 3. A boolean
      // default counts as 1 or 0 before the step is added.
      Value& count = values.ensure_value(dest_, 0);
      count = Value(count.is_bool() ? (count.as_bool() ? 2 : 1) : count.as_int() + 1);
      break;
    }
    case Action::callback:
      // The callback is not handed `values`; it reaches the record through the parser. For that
      // reason `parser.values` must be set before any option is processed.
      callback_(*this, opt, v, parser);
      break;
    case Action::help:
      parser.print_help();
      // exit() leaves by throwing SystemExit, so the fall-through into the version case is not
      // taken.
      parser.exit();
      [[fallthrough]];
    case Action::version:
      parser.print_version();
      parser.exit();
  }
}

// ---------------------------------------------------------------------------
// Containers

const Option& OptionContainer::add_option(Option option) {
  // The option is put on the heap because the parser's lookup maps keep its plain address, which
  // must stay the same while options_ grows. Registration comes before the push, so a conflict
  // throws with the container unchanged.
  auto owned = std::make_unique<Option>(std::move(option));
  owner().register_option(*owned);
  options_.push_back(std::move(owned));
  return *options_.back();
}

const Option& OptionContainer::add_option(std::vector<std::string> opt_strings, OptionSpec spec) {
  return add_option(Option(std::move(opt_strings), std::move(spec)));
}

std::string OptionContainer::format_description(HelpFormatter& formatter) {
  return formatter.format_description(description_);
}

// Suppressed options are left out of the help text but stay registered, so they still work on the
// command line.
std::string OptionContainer::format_option_help(HelpFormatter& formatter) {
  std::string out;
  for (const auto& option : options_)
    if (option->help() != SUPPRESS_HELP) out += formatter.format_option(*option);
  return out;
}

std::string OptionContainer::format_help(HelpFormatter& formatter) {
  std::vector<std::string> parts;
  if (!description_.empty()) parts.push_back(format_description(formatter));
  if (!options_.empty()) parts.push_back(format_option_help(formatter));
  return fmt::to_string(fmt::join(parts, "\n"));
}

// The group keeps a plain pointer to its parser, so the parser must outlive it. add_option_group
// accepts a group for this same parser only.
OptionGroup::OptionGroup(OptionParser& parser, std::string title, std::string description)
    : OptionContainer(std::move(description)), parser_(&parser), title_(std::move(title)) {}

// The heading stands at the current indent and the contents one step deeper. The formatter is
// shared, so dedent() must undo the step before the next group is written.
std::string OptionGroup::format_help(HelpFormatter& formatter) {
  std::string out = formatter.format_heading(title_);
  formatter.indent();
  out += OptionContainer::format_help(formatter);
  formatter.dedent();
  return out;
}

// ---------------------------------------------------------------------------
// Help formatters

HelpFormatter::HelpFormatter(int indent_increment, int max_help_position, std::optional<int> width,
                             bool short_first)
    : indent_increment_(indent_increment),
      max_help_position_(max_help_position),
      width_(width ? *width : terminal_columns() - 2),
      short_first_(short_first) {
  // The help column gives way on narrow terminals so that 20 columns remain for the text, but not
  // below two indent steps. With a maximum of 30, a width of 78 keeps 30, while a width of 40
  // brings it down to 20.
  help_position_ = max_help_position_ =
      std::min(max_help_position_, std::max(width_ - 20, indent_increment_ * 2));
}

void HelpFormatter::indent() {
  current_indent_ += indent_increment_;
  ++level_;
}

void HelpFormatter::dedent() {
  current_indent_ -= indent_increment_;
  --level_;
}

std::string HelpFormatter::format_text(const std::string& text) const {
  // At least 11 columns are left for the text, however deep the indent or narrow the terminal.
  int text_width = std::max(width_ - current_indent_, 11);
  std::string indent(static_cast<std::size_t>(current_indent_), ' ');
  return textwrap::fill(
      text, {.width = text_width, .initial_indent = indent, .subsequent_indent = indent});
}

std::string HelpFormatter::format_description(const std::string& description) {
  return description.empty() ? "" : format_text(description) + "\n";
}

std::string HelpFormatter::format_epilog(const std::string& epilog) {
  return epilog.empty() ? "" : "\n" + format_text(epilog) + "\n";
}

// Reads the help text without testing for it, so the caller must know that there is one, as
// format_option does. "%default" becomes the printed default, or "none" when the destination has
// no value; without a parser the text is returned as it is.
std::string HelpFormatter::expand_default(const Option& option) {
  const std::string& help = *option.help();
  if (!parser_) return help;
  const Value& def = parser_->defaults.get(option.dest());
  return replace_all(help, "%default", def.is_none() ? "none" : def.str());
}

std::string HelpFormatter::format_option(const Option& option) {
  std::string opts =
      option_strings_.count(&option) ? option_strings_[&option] : format_option_strings(option);
  // The room for the option strings is the help column less the indent and a gap of two. With the
  // help column at 24 and an indent of 2, strings of up to 20 fit and the help follows on the same
  // row; longer ones get a row of their own and the help starts on the next.
  int opt_width = help_position_ - current_indent_ - 2;
  std::string indent(static_cast<std::size_t>(current_indent_), ' ');
  std::string out;
  int indent_first = 0;
  if (static_cast<int>(text_length(opts)) > opt_width) {
    out = indent + opts + "\n";
    indent_first = help_position_;
  } else {
    out = indent + pad_right(opts, opt_width) + "  ";
  }
  if (option.help() && !option.help()->empty()) {
    std::vector<std::string> lines =
        textwrap::wrap(expand_default(option), std::max(help_width_, 1));
    std::string help_indent(static_cast<std::size_t>(help_position_), ' ');
    // Wrapping may leave no lines, and front() below needs one.
    if (lines.empty()) lines.emplace_back();
    out += std::string(static_cast<std::size_t>(indent_first), ' ') + lines.front() + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) out += help_indent + lines[i] + "\n";
  } else if (out.back() != '\n') {
    out += "\n";
  }
  return out;
}

// Must run before format_option, because it sets the help column and fills the cache of option
// strings. It mimics the indents of the later output, one step for the parser's own options and
// two for those in groups, and returns to the starting level at the end.
void HelpFormatter::store_option_strings(OptionParser& parser) {
  indent();
  int max_len = 0;
  auto measure = [&](const Option& option) {
    std::string strings = format_option_strings(option);
    max_len = std::max(max_len, static_cast<int>(text_length(strings)) + current_indent_);
    option_strings_[&option] = std::move(strings);
  };
  for (const auto& option : parser.option_list()) measure(*option);
  indent();
  for (const auto& group : parser.option_groups())
    for (const auto& option : group->option_list()) measure(*option);
  dedent();
  dedent();
  // The help column lies two past the widest entry, up to the maximum. An entry of 20 at indent 1
  // puts it at 23, and what is left of the width goes to the help text, with 11 as the least.
  help_position_ = std::min(max_len + 2, max_help_position_);
  help_width_ = std::max(width_ - help_position_, 11);
}

std::string HelpFormatter::format_option_strings(const Option& option) {
  std::vector<std::string> short_opts, long_opts;
  if (option.takes_value()) {
    const std::string metavar =
        option.metavar() ? *option.metavar() : standards::text::upper(option.dest());
    for (const auto& s : option.short_opts()) short_opts.push_back(s + " " + metavar);
    for (const auto& l : option.long_opts()) long_opts.push_back(l + "=" + metavar);
  } else {
    short_opts = option.short_opts();
    long_opts = option.long_opts();
  }
  std::vector<std::string> all = short_first_ ? short_opts : long_opts;
  const auto& rest = short_first_ ? long_opts : short_opts;
  all.insert(all.end(), rest.begin(), rest.end());
  std::string out = fmt::to_string(fmt::join(all, ", "));
  return out;
}

std::string IndentedHelpFormatter::format_usage(const std::string& usage) {
  return "Usage: " + usage + "\n";
}

std::string IndentedHelpFormatter::format_heading(const std::string& heading) {
  return std::string(static_cast<std::size_t>(current_indent()), ' ') + heading + ":\n";
}

PrettyHelpFormatter::PrettyHelpFormatter(std::optional<int> width)
    : IndentedHelpFormatter(1, 30, width ? *width : terminal_columns() - 2, true) {}

std::string PrettyHelpFormatter::format_option_strings(const Option& option) {
  std::string out;
  if (!option.short_opts().empty()) out += option.short_opts().front();
  if (!option.long_opts().empty()) {
    if (!out.empty()) out += ", ";
    out += option.long_opts().front();
  }
  if (option.takes_value()) {
    const std::string metavar =
        standards::text::lower(option.metavar() ? *option.metavar() : option.dest());
    out += " <" + metavar + ">";
  }
  return out;
}

// The parser writes "Options" as a heading above everything, and dropping it here lets the groups
// stand on their own. Group titles are not indented, unlike in the base class.
std::string PrettyHelpFormatter::format_heading(const std::string& heading) {
  return heading == "Options" ? "" : heading + ":\n";
}

// Dedents before indenting, so the usage may be written with any common margin. The main parser's
// usage begins with a line break, which puts the command on the row below "Usage:" with two spaces
// before it.
std::string PrettyHelpFormatter::format_usage(const std::string& usage) {
  return "\nUsage: " + indent_lines(textwrap::dedent(usage), "  ") + "\n";
}

// The main parser's description is its command list, hence the other label. Line breaks at the
// front and blanks at the end are cut, since each row of that list begins with a line break. The
// text is not wrapped, which keeps its columns.
std::string PrettyHelpFormatter::format_description(const std::string& description) {
  if (description.empty()) return "";
  auto* config_parser = dynamic_cast<ConfigOptionParser*>(parser());
  std::string label = config_parser && config_parser->main ? "Commands" : "Description";
  std::string text = description;
  text.erase(0, text.find_first_not_of('\n') == std::string::npos ? text.size()
                                                                  : text.find_first_not_of('\n'));
  while (!text.empty() && is_py_space(text.back())) text.pop_back();
  return label + ":\n" + indent_lines(textwrap::dedent(text), "  ") + "\n";
}

std::string PrettyHelpFormatter::format_epilog(const std::string& epilog) {
  return epilog;
}

std::string PrettyHelpFormatter::indent_lines(const std::string& text, const std::string& indent) {
  std::string out = indent;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// ---------------------------------------------------------------------------
// OptionParser

OptionParser::OptionParser(ParserSettings settings)
    : OptionContainer(std::move(settings.description)),
      prog_(std::move(settings.prog)),
      version_(std::move(settings.version)),
      epilog_(std::move(settings.epilog)),
      formatter_(settings.formatter ? std::move(settings.formatter)
                                    : std::make_unique<IndentedHelpFormatter>()),
      out_(&std::cout),
      err_(&std::cerr) {
  // These steps come before the options are added. The formatter keeps a pointer back to this
  // parser, so the object must stay at its address. The version option is added only when the
  // settings carry a version text.
  set_usage(std::move(settings.usage));
  formatter_->set_parser(this);
  if (!version_.empty())
    add_option({"--version"},
               {.action = Action::version, .help = "show program's version number and exit"});
  if (settings.add_help_option)
    add_option({"-h", "--help"},
               {.action = Action::help, .help = "show this help message and exit"});
}

OptionParser::~OptionParser() = default;

void OptionParser::register_option(Option& option) {
  std::vector<std::string> conflicts;
  for (const auto& s : option.short_opts())
    if (short_opt_.count(s)) conflicts.push_back(s);
  for (const auto& l : option.long_opts())
    if (long_opt_.count(l)) conflicts.push_back(l);
  if (!conflicts.empty()) {
    throw OptionError("option " + option.str() + ": conflicting option string(s): " +
                      fmt::to_string(fmt::join(conflicts, ", ")));
  }
  for (const auto& s : option.short_opts()) short_opt_[s] = &option;
  for (const auto& l : option.long_opts()) long_opt_[l] = &option;
  if (option.dest().empty()) return;
  if (option.default_value())
    defaults.set(option.dest(), *option.default_value());
  else if (!defaults.contains(option.dest()))
    defaults.set(option.dest(), Value());
}

OptionGroup& OptionParser::add_option_group(std::string title, std::string description) {
  return add_option_group(
      std::make_unique<OptionGroup>(*this, std::move(title), std::move(description)));
}

OptionGroup& OptionParser::add_option_group(std::unique_ptr<OptionGroup> group) {
  // The group's options were registered with the parser it was built for. In another parser they
  // would show up in the help without being found in a parse.
  if (&group->parser() != this) throw OptionError("invalid OptionGroup (wrong parser)");
  groups_.push_back(std::move(group));
  return *groups_.back();
}

// Needs the full string with its dashes and gives null for an unknown one. Abbreviations are left
// to match_long_opt.
const Option* OptionParser::get_option(std::string_view opt_str) const {
  if (auto it = short_opt_.find(opt_str); it != short_opt_.end()) return it->second;
  if (auto it = long_opt_.find(opt_str); it != long_opt_.end()) return it->second;
  return nullptr;
}

std::vector<const Option*> OptionParser::all_options() const {
  std::vector<const Option*> out;
  for (const auto& option : option_list()) out.push_back(option.get());
  for (const auto& group : groups_)
    for (const auto& option : group->option_list()) out.push_back(option.get());
  return out;
}

// Text defaults go through the same conversion as typed values, so a default "5" on an integer
// option becomes the number 5. The work is done on a copy, and `defaults` keeps the text.
Values OptionParser::get_default_values() {
  Values result = defaults;
  for (const Option* option : all_options()) {
    const Value& def = result.get(option->dest());
    if (def.is_text())
      result.set(option->dest(), option->check_value(option->get_opt_string(), def.as_text()));
  }
  return result;
}

ParseResult OptionParser::check_values(Values values, std::vector<std::string> args) {
  return {std::move(values), std::move(args)};
}

ParseResult OptionParser::parse_args(std::vector<std::string> args) {
  Values parsed;
  try {
    parsed = get_default_values();
  } catch (const OptionValueError& e) {
    error(e.what());
  }
  rargs.assign(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  largs.clear();
  values = &parsed;
  {
    // `values` points into this frame: only while the arguments are processed.
    const utils::ScopeExit forget_values([&] { values = nullptr; });
    try {
      process_args();
    } catch (const OptionValueError& e) {
      values = nullptr;
      error(e.what());
    }
  }
  std::vector<std::string> rest = std::move(largs);
  rest.insert(rest.end(), std::make_move_iterator(rargs.begin()),
              std::make_move_iterator(rargs.end()));
  rargs.clear();
  largs.clear();
  return check_values(std::move(parsed), std::move(rest));
}

void OptionParser::process_args() {
  while (!rargs.empty()) {
    // This refers to the front of the queue, which the branches below remove. It must not be used
    // once the element has been popped.
    const std::string& arg = rargs.front();
    if (arg == "--") {
      rargs.pop_front();
      return;
    }
    if (arg.starts_with("--")) {
      process_long_opt();
    } else if (arg.starts_with("-") && arg.size() > 1) {
      // A single "-" is no option and falls through to the positionals.
      process_short_opts();
    } else if (allow_interspersed_args_) {
      largs.push_back(arg);
      rargs.pop_front();
    } else {
      // With mixing turned off, the first positional ends the parse and stays in `rargs`. The main
      // parser uses this: in "-v install -U" it reads -v and leaves "install" and "-U".
      return;
    }
  }
}

const std::string& OptionParser::match_long_opt(const std::string& opt) const {
  if (auto it = long_opt_.find(opt); it != long_opt_.end()) return it->first;
  std::vector<const std::string*> possibilities;
  for (auto it = long_opt_.lower_bound(opt); it != long_opt_.end() && it->first.starts_with(opt);
       ++it)
    possibilities.push_back(&it->first);
  if (possibilities.size() == 1) return *possibilities.front();
  if (possibilities.empty()) throw OptionValueError("no such option: " + opt);
  const auto names = possibilities | std::views::transform([](const auto* p) { return *p; });
  throw OptionValueError("ambiguous option: " + opt + " (" +
                         fmt::to_string(fmt::join(names, ", ")) + "?)");
}

namespace {
std::string requires_message(const std::string& opt, int nargs) {
  return opt + " option requires " + std::to_string(nargs) +
         (nargs == 1 ? " argument" : " arguments");
}
}  // namespace

void OptionParser::process_long_opt() {
  std::string arg = std::move(rargs.front());
  rargs.pop_front();
  std::string opt = arg;
  bool had_explicit_value = false;
  // Splits at the first '=', so "--key=a=b" has the value "a=b" and "--key=" an empty one. The
  // value goes back to the front of the queue, and both ways of writing an option are then read by
  // the same code.
  if (auto eq = arg.find('='); eq != std::string::npos) {
    opt = arg.substr(0, eq);
    rargs.insert(rargs.begin(), arg.substr(eq + 1));
    had_explicit_value = true;
  }
  // From here on, `opt` is the full name, so messages and callbacks do not see the abbreviation.
  opt = match_long_opt(opt);
  const Option& option = *long_opt_.find(opt)->second;
  std::optional<std::string> value;
  if (option.takes_value()) {
    int nargs = option.nargs();
    if (static_cast<int>(rargs.size()) < nargs) error(requires_message(opt, nargs));
    if (nargs == 1) {
      // The next argument is taken whatever it looks like: after an option that needs a value,
      // "-v" is that value. The count check above guarantees an element, provided that error()
      // does not return.
      value = std::move(rargs.front());
      rargs.pop_front();
    } else {
      throw OptionError("option " + opt + ": more than one value per option is not supported");
    }
  } else if (had_explicit_value) {
    // Reached by a flag written as "--flag=x". The text pushed back above must not be left to pass
    // for a positional.
    error(opt + " option does not take a value");
  }
  option.process(opt, value, *values, *this);
}

// Reads a cluster letter by letter: "-vofile", with -v a flag and -o taking a value, sets -v and
// gives "file" to -o. An unknown letter stops the parse after the letters before it have taken
// effect.
void OptionParser::process_short_opts() {
  std::string arg = std::move(rargs.front());
  rargs.pop_front();
  for (std::size_t i = 1; i < arg.size(); ++i) {
    std::string opt = std::string("-") + arg[i];
    auto it = short_opt_.find(opt);
    if (it == short_opt_.end()) throw OptionValueError("no such option: " + opt);
    const Option& option = *it->second;
    std::optional<std::string> value;
    bool stop = false;
    if (option.takes_value()) {
      if (i + 1 < arg.size()) {
        // The rest of the cluster becomes the value and goes back to the queue to be read like a
        // separate argument. `stop` then keeps its letters from being read as options. An '=' has
        // no meaning here: "-o=x" gives "=x".
        rargs.insert(rargs.begin(), arg.substr(i + 1));
        stop = true;
      }
      int nargs = option.nargs();
      if (static_cast<int>(rargs.size()) < nargs) error(requires_message(opt, nargs));
      if (nargs != 1)
        throw OptionError("option " + opt + ": more than one value per option is not supported");
      value = std::move(rargs.front());
      rargs.pop_front();
    }
    option.process(opt, value, *values, *this);
    if (stop) break;
  }
}

void OptionParser::set_usage(std::optional<std::string> usage) {
  if (!usage) {
    usage_ = "%prog [options]";
  } else if (*usage == SUPPRESS_USAGE) {
    usage_.reset();
  } else {
    usage_ = standards::text::lower(usage->substr(0, 7)) == "usage: " ? usage->substr(7) : *usage;
  }
}

std::string OptionParser::expand_prog_name(const std::string& text) const {
  return replace_all(text, "%prog", get_prog_name());
}

std::string OptionParser::get_usage() {
  if (!usage_) return "";
  return formatter_->format_usage(expand_prog_name(*usage_));
}

std::string OptionParser::get_version() const {
  return version_.empty() ? "" : expand_prog_name(version_);
}

std::string OptionParser::format_description(HelpFormatter& formatter) {
  return formatter.format_description(get_description());
}

std::string OptionParser::format_epilog(HelpFormatter& formatter) {
  return formatter.format_epilog(epilog_);
}

std::string OptionParser::format_option_help(HelpFormatter& formatter) {
  // Measuring comes before the indent below, as store_option_strings adds that same step itself.
  // Without this call the rows would use a help column left from construction or an earlier run.
  formatter.store_option_strings(*this);
  std::vector<std::string> parts;
  parts.push_back(formatter.format_heading("Options"));
  formatter.indent();
  if (!option_list().empty()) {
    parts.push_back(OptionContainer::format_option_help(formatter));
    parts.push_back("\n");
  }
  for (const auto& group : groups_) {
    parts.push_back(group->format_help(formatter));
    parts.push_back("\n");
  }
  formatter.dedent();
  // Without the last line end, or without the heading when nothing follows.
  parts.pop_back();
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

std::string OptionParser::format_help() {
  return format_help(*formatter_);
}

std::string OptionParser::format_help(HelpFormatter& formatter) {
  std::string out;
  // The usage text ends its own line, so the extra line break makes a blank row. A suppressed
  // usage or an empty description leaves no gap.
  if (usage_) out += get_usage() + "\n";
  if (!description().empty()) out += format_description(formatter) + "\n";
  out += format_option_help(formatter);
  out += format_epilog(formatter);
  return out;
}

void OptionParser::print_usage(std::ostream& out) {
  if (usage_) out << get_usage() << '\n';
}
void OptionParser::print_usage() {
  print_usage(*out_);
}

void OptionParser::print_help(std::ostream& out) {
  out << format_help();
  out.flush();
}
void OptionParser::print_help() {
  print_help(*out_);
}

void OptionParser::print_version(std::ostream& out) {
  if (!version_.empty()) out << get_version() << '\n';
  out.flush();
}
void OptionParser::print_version() {
  print_version(*out_);
}

// Callers rely on this not returning: process_long_opt reads the front of the queue right after
// its count check. Usage goes to the error stream, which leaves standard output free of it, and
// the status is 2.
void OptionParser::error(const std::string& msg) {
  print_usage(*err_);
  exit(2, get_prog_name() + ": error: " + msg + "\n");
  throw SystemExit{2};  // an override of exit() must not return
}

// Does not end the process itself but throws SystemExit, so destructors run on the way up and the
// caller decides what to do with the status. Both streams are flushed first so that no text is
// held back.
void OptionParser::exit(int status, const std::string& message) {
  if (!message.empty()) *err_ << message;
  err_->flush();
  out_->flush();
  throw SystemExit{status};
}

// Keeps the addresses only, so both streams must outlive their use by the parser.
void OptionParser::set_streams(std::ostream& out, std::ostream& err) {
  out_ = &out;
  err_ = &err;
}

// ---------------------------------------------------------------------------
// The installer's parsers

OptionGroup& CustomOptionParser::insert_option_group(std::size_t index, std::string title,
                                                     std::string description) {
  return insert_option_group(
      index, std::make_unique<OptionGroup>(*this, std::move(title), std::move(description)));
}

OptionGroup& CustomOptionParser::insert_option_group(std::size_t index,
                                                     std::unique_ptr<OptionGroup> group) {
  // Goes through add_option_group for its check of the parser, then moves the new group from the
  // end to its place. With groups A and B, index 0 gives C, A, B; an index past the end leaves it
  // last. The returned reference stays valid because the pointers move, not the groups.
  OptionGroup& added = add_option_group(std::move(group));
  auto& groups = mutable_groups();
  std::unique_ptr<OptionGroup> moved = std::move(groups.back());
  groups.pop_back();
  groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(std::min(index, groups.size())),
                std::move(moved));
  return added;
}

}  // namespace skarn::cli

namespace skarn::cli {
namespace {

// The logger is fetched at first use rather than at program start, so it does not depend on the
// order in which global objects are set up.
auto& parser_logger() {
  static auto& logger = utils::logging::getLogger("skarn.cli.parser");
  return logger;
}

}  // namespace

std::string UpdatingDefaultsHelpFormatter::expand_default(const Option& option) {
  Value default_values;
  if (auto* config_parser = dynamic_cast<ConfigOptionParser*>(parser())) {
    // Writes the configured values into the parser's own defaults, so that the base class, called
    // below, fills "%default" with what is in force and not with the declared value.
    config_parser->_update_defaults(config_parser->defaults);
    default_values = config_parser->defaults.get(option.dest());
  }
  std::string help_text = PrettyHelpFormatter::expand_default(option);
  // Only options whose value is named "URL" are treated further, as their defaults may carry a
  // login. Each address is looked for in the finished text and replaced by its redacted form,
  // which works for a single address and for a printed list.
  if (!default_values.truthy() || option.metavar() != "URL") return help_text;
  Value::List urls;
  if (default_values.is_text())
    urls.push_back(default_values.as_text());
  else if (default_values.is_list())
    urls = default_values.as_list();
  for (const auto& url : urls)
    help_text = replace_all(help_text, url, utils::redact_auth_from_url(url));
  return help_text;
}

ConfigOptionParser::ConfigOptionParser(ParserSettings settings, std::string name, bool isolated)
    : CustomOptionParser(std::move(settings)), name(std::move(name)), config(isolated) {
  // The member is tested through `this`, because the parameter of the same name has been moved
  // from.
  if (this->name.empty()) throw OptionError("a configured parser needs a name");
}

// Checks one configured value, with the configuration key standing in for the option string in the
// message. A failure is written to the output stream and ends with status 3, apart from the 2 used
// for a bad command line.
Value ConfigOptionParser::check_default(const Option& option, const std::string& key,
                                        const std::string& val) {
  try {
    return option.check_value(key, val);
  } catch (const OptionValueError& exc) {
    out() << "An error occurred during configuration: " << exc.what() << '\n';
    exit(3);
    throw SystemExit{3};  // an override of exit() must not return
  }
}

std::vector<std::pair<std::string, std::string>>
ConfigOptionParser::_get_ordered_configuration_items() {
  // Lowest rank first: _update_defaults applies the items in this order and the last one wins. For
  // a parser named "install", `install.timeout` overrides `global.timeout`, and `:env:.timeout`
  // overrides both.
  std::vector<std::string> override_order = {"global"};
  if (name != "global") override_order.push_back(name);
  override_order.push_back(":env:");
  std::vector<std::vector<std::pair<std::string, std::string>>> section_items(
      override_order.size());
  for (auto& [section_key, val] : config.items()) {
    // An empty value overrides nothing, so a value for the same key from a lower rank stays in
    // force.
    if (val.empty()) {
      parser_logger().debug("Ignoring configuration key '{}' as it's value is empty.", section_key);
      continue;
    }
    // The first dot divides section and key: "install.find-links" belongs to "install" with the
    // key "find-links". Sections outside the order above, such as those of other commands, are
    // passed over.
    std::size_t dot = section_key.find('.');
    std::string section = section_key.substr(0, dot);
    std::string key = dot == std::string::npos ? "" : section_key.substr(dot + 1);
    auto it = std::find(override_order.begin(), override_order.end(), section);
    if (it != override_order.end())
      section_items[static_cast<std::size_t>(it - override_order.begin())].emplace_back(key, val);
  }
  std::vector<std::pair<std::string, std::string>> ordered;
  for (auto& items : section_items)
    for (auto& item : items) ordered.push_back(std::move(item));
  return ordered;
}

Values& ConfigOptionParser::_update_defaults(Values& defaults_to_update) {
  // Callbacks write into a scratch record, as they would during a parse.
  Values scratch = this->defaults;
  // Puts `values` back however the function is left, also when error() throws. Otherwise it would
  // go on pointing at the local scratch record.
  struct Restore {
    Values*& slot;
    Values* saved;
    ~Restore() { slot = saved; }
  } restore{values, values};
  values = &scratch;
  std::vector<std::string> late_eval;
  for (auto& [key, val] : _get_ordered_configuration_items()) {
    // Keys are long option names without the dashes and must match in full. Keys that this parser
    // does not know are skipped without a message, since a shared section may serve other
    // commands.
    const Option* option = get_option("--" + key);
    if (!option || option->dest().empty()) continue;
    Value result;
    switch (option->action()) {
      case Action::store_true:
      // Both kinds of flag store the configured word itself as 1 or 0. The value below can be read
      // because error() does not return.
      case Action::store_false: {
        auto truth = truth_value(val);
        if (!truth) {
          error(val + " is not a valid value for " + key +
                " option, please specify a boolean value like yes/no, true/false or 1/0 instead.");
        }
        result = Value(*truth);
        break;
      }
      case Action::count: {
        std::optional<std::int64_t> n;
        // Words are tried before numbers, so "yes" gives 1 and "no" gives 0, while "3" is read as
        // a number. "-1" is refused.
        if (auto truth = truth_value(val))
          n = *truth;
        else
          n = parse_py_int(val, 10);
        if (!n || *n < 0) {
          error(val + " is not a valid value for " + key +
                " option, please instead specify either a non-negative integer or a boolean "
                "value like yes/no or false/true which is equivalent to 1/0.");
        }
        result = Value(*n);
        break;
      }
      case Action::append: {
        Value::List list;
        // Splits at blanks and line breaks and checks each word by itself. The list replaces one
        // from a lower rank instead of extending it; options on the command line then add to it.
        std::istringstream words(val);
        for (std::string word; words >> word;)
          list.push_back(check_default(*option, key, word).str());
        result = Value(std::move(list));
        break;
      }
      case Action::callback: {
        // A callback's effect lies in what it writes to the scratch record, not in `result`. The
        // destination is noted here and filled after the loop.
        late_eval.push_back(option->dest());
        const std::string& opt_str = option->get_opt_string();
        try {
          result = option->convert_value(opt_str, val);
        } catch (const OptionValueError& exc) {
          error(exc.what());
        }
        option->callback()(*option, opt_str, result, *this);
        break;
      }
      default:
        result = check_default(*option, key, val);
        break;
    }
    defaults_to_update.set(option->dest(), std::move(result));
  }
  // Replaces the provisional values stored in the loop by what the callbacks left behind. Only the
  // destinations of the callback options themselves are carried over, so a callback's writes to
  // other names are dropped.
  for (const auto& dest : late_eval) defaults_to_update.set(dest, scratch.get(dest));
  return defaults_to_update;
}

Values ConfigOptionParser::get_default_values() {
  try {
    config.load();
  } catch (const ConfigurationFileTooLarge& err) {
    exit(1, err.str());
  } catch (const ConfigurationError& err) {
    exit(2, err.str());
  }
  Values result = defaults;
  _update_defaults(result);
  for (const Option* option : all_options()) {
    const Value& def = result.get(option->dest());
    if (def.is_text())
      result.set(option->dest(), option->check_value(option->get_opt_string(), def.as_text()));
  }
  return result;
}

// Leaves out the program name and the "error:" mark that OptionParser::error puts before the
// message. The status is the same.
void ConfigOptionParser::error(const std::string& msg) {
  print_usage(err());
  exit(2, msg + "\n");
  throw SystemExit{2};  // an override of exit() must not return
}

}  // namespace skarn::cli
