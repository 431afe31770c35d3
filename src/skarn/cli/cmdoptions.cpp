#include "skarn/cli/cmdoptions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "skarn/cli/progress_bars.h"
#include "skarn/cli/textwrap.h"
#include "skarn/locations/base.h"
#include "skarn/models/format_control.h"
#include "skarn/models/index.h"
#include "skarn/utils/appdirs.h"
#include "skarn/utils/deprecation.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/repr.h"
#include "standards/names.h"
#include "standards/text.h"

namespace skarn::cli::cmdoptions {
namespace {

using models::FormatControl;

// Checker for the type "path". SkarnOption attaches it, so a plain Option that takes a folder or
// file does not pass through here.
Value check_path(const Option&, const std::string&, const std::string& value) {
  return Value(utils::expanduser(value));
}

// Stores the canonical form in place of what was typed, so a later comparison has one spelling to
// deal with, provided the other side is canonical too.
Value check_package_name(const Option&, const std::string&, const std::string& value) {
  return Value(standards::canonicalize_name(value));
}

// --no-cache-dir: any truth word (from configuration), true or false, turns
// the cache off, as the flag itself does on the command line.
void handle_no_cache_dir(const Option& option, const std::string&, const Value& value,
                         OptionParser& parser) {
  // None means the flag was typed on the command line. A text from configuration is parsed just to
  // report a word that is no truth value; the result is dropped.
  if (!value.is_none()) {
    try {
      (void)utils::strtobool(value.str());
    } catch (const ValueError& e) {
      raise_option_error(parser, option, e.str());
    }
  }
  // False rather than none: text_option in the command base finds no text and skips the cache
  // folder steps. --cache-dir writes the same slot, so of the two the one handled last decides.
  parser.values->set("cache_dir", false);
}

// --no-use-pep517 takes no value on the command line, so a value can only
// come from configuration, where it would read as the opposite of intended.
void handle_no_use_pep517(const Option& option, const std::string&, const Value& value,
                          OptionParser& parser) {
  // raise_option_error does not return, so a refused value never reaches the assignment below.
  if (!value.is_none())
    raise_option_error(
        parser, option,
        "A value was passed for --no-use-pep517, probably using either the "
        "SKARN_NO_USE_PEP517 environment variable or the \"no-use-pep517\" config file option. "
        "Use an appropriate value of the SKARN_USE_PEP517 environment variable or the "
        "\"use-pep517\" config file option instead.");
  parser.values->set("use_pep517", false);
}

// Because --src has the type path, check_path has already worked on the value. Making it absolute
// here ties a relative folder to the working folder at parse time, so a later change of directory
// does not move it.
void handle_src(const Option& option, const std::string&, const Value& value,
                OptionParser& parser) {
  parser.values->set(option.dest(), utils::abspath(value.str()));
}

// The format control being filled: the record's own, created empty if a
// caller's record lacks one.
FormatControl& format_control_of(Values& values) {
  // The slot may hold nothing or another kind of value; either is replaced, so the second get_if
  // cannot return null. The reference points into the record and is good until the slot is
  // assigned again.
  Value& slot = values["format_control"];
  if (!slot.get_if<FormatControl>()) slot = Value::object(FormatControl{});
  return *slot.get_if<FormatControl>();
}

// The set to fill goes first and the opposite set second; handle_only_binary passes them the other
// way round. Both are changed in place, which is how repeated options add up.
void handle_no_binary(const Option&, const std::string&, const Value& value, OptionParser& parser) {
  FormatControl& existing = format_control_of(*parser.values);
  FormatControl::handle_mutual_excludes(value.str(), existing.no_binary, existing.only_binary);
}

void handle_only_binary(const Option&, const std::string&, const Value& value,
                        OptionParser& parser) {
  FormatControl& existing = format_control_of(*parser.values);
  FormatControl::handle_mutual_excludes(value.str(), existing.only_binary, existing.no_binary);
}

// Stores the parts as std::vector<int>, the type that is_set and make_target_python ask for;
// another type here would make make_target_python miss the value. An empty text gives neither
// parts nor a message and resets the slot, as if the option had not been used.
void handle_python_version(const Option& option, const std::string&, const Value& value,
                           OptionParser& parser) {
  auto [version_info, error_msg] = convert_python_version(value.str());
  if (error_msg)
    raise_option_error(
        parser, option,
        "invalid --python-version value: " + skarn::repr(value.str()) + ": " + *error_msg);
  if (version_info)
    parser.values->set(option.dest(), Value::object(std::move(*version_info)));
  else
    parser.values->set(option.dest(), std::nullopt);
}

void handle_merge_hash(const Option&, const std::string& opt_str, const Value& value,
                       OptionParser& parser) {
  Value& slot = (*parser.values)["hashes"];
  if (!slot.get_if<HashOptions>()) slot = Value::object(HashOptions{});
  HashOptions& hashes = *slot.get_if<HashOptions>();

  const std::string text = value.str();
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos)
    parser.error("Arguments to " + opt_str +
                 " must be a hash name followed by a value, like --hash=sha256:abcde...");
  const std::string algo = text.substr(0, colon);
  if (std::find(utils::STRONG_HASHES.begin(), utils::STRONG_HASHES.end(), algo) ==
      utils::STRONG_HASHES.end()) {
    parser.error("Allowed hash algorithms for " + opt_str + " are " +
                 fmt::to_string(fmt::join(utils::STRONG_HASHES, ", ")) + ".");
  }
  std::string digest = standards::text::lower(text.substr(colon + 1));
  auto it = std::find_if(hashes.begin(), hashes.end(),
                         [&](const auto& entry) { return entry.first == algo; });
  if (it == hashes.end()) it = hashes.insert(hashes.end(), {algo, {}});
  it->second.push_back(std::move(digest));
}

// One part of --python-version as the interpreter's int() reads it: blanks
// around it, a sign, ASCII digits with single "_" between them.
std::optional<int> version_part(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  // A part that is empty or made of blanks has no number; "3." fails here through its empty second
  // part.
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  // A non-blank was found, so the second search cannot fail and the count is at least 1: for " 7 "
  // both positions are 1, which leaves one character.
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  // Refuses a lone sign and misplaced underscores: "_7", "7_" and "3__7" fail, while "1_0" passes
  // and reads as 10. What passes has a character other than an underscore, so digits is not empty
  // below.
  if (text.empty() || text.front() == '_' || text.back() == '_' ||
      text.find("__") != std::string_view::npos)
    return std::nullopt;
  std::string digits;
  for (char c : text)
    if (c != '_') digits += c;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so the end is compared to reject
  // "7a". A number too big for int comes back as an error code. Both give an absent result rather
  // than a shortened or clamped number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// True when the destination holds a value that counts as given.
bool is_set(const Values& options, std::string_view dest) {
  const Value& v = options.get(dest);
  // The version is judged by its number of parts, not by their values: "0" is stored as {0} and
  // counts as given.
  if (const auto* parts = v.get_if<std::vector<int>>()) return !parts->empty();
  return v.truthy();
}

std::optional<std::vector<std::string>> optional_list(const Values& options,
                                                      std::string_view dest) {
  const Value& v = options.get(dest);
  // An option that was not used stays absent instead of becoming an empty list, so the receiver
  // can tell the two apart. A lone text becomes a list of one.
  if (v.is_list()) return v.as_list();
  if (v.is_text()) return std::vector<std::string>{v.as_text()};
  return std::nullopt;
}

}  // namespace

SkarnOption::SkarnOption(std::vector<std::string> opt_strings, OptionSpec spec)
    : Option(std::move(opt_strings), [&] {
        // The checker goes into the spec before the base is built, so it lives in the Option part.
        // That matters because the factories return Option by value: a SkarnOption returned that
        // way keeps just its base. Other type names pass through unchanged.
        if (spec.type == "path") spec.checker = check_path;
        if (spec.type == "package_name") spec.checker = check_package_name;
        return std::move(spec);
      }()) {}

// Calls each factory afresh, so the options are not shared between parsers. The group is not
// attached to the parser here; the caller does that, as Command::init does with add_option_group.
std::unique_ptr<OptionGroup> make_option_group(const OptionGroupSpec& group, OptionParser& parser) {
  auto option_group = std::make_unique<OptionGroup>(parser, group.name);
  for (const auto& factory : group.options) option_group->add_option(factory());
  return option_group;
}

// Never returns, and callers rely on it by going on without a return of their own. Runs of blanks
// and line breaks are squeezed to single spaces before the text is wrapped at 70 columns, so the
// spacing inside a message does not survive.
void raise_option_error(OptionParser& parser, const Option& option, const std::string& message) {
  std::istringstream words(option.str() + " error: " + message);
  std::string collapsed, word;
  while (words >> word) collapsed += (collapsed.empty() ? "" : " ") + word;
  parser.error(textwrap::fill(collapsed, 70));
  throw SystemExit{2};  // an override of error() must not return
}

std::pair<std::optional<std::vector<int>>, std::optional<std::string>> convert_python_version(
    std::string_view value) {
  if (value.empty()) return {std::nullopt, std::nullopt};
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = value.find('.', start);
    // Without a further dot, npos - start is a count larger than the rest, which substr cuts to
    // what is there. For "3.7" the rounds take "3" from position 0 and "7" from position 2. After
    // a trailing dot, start equals the size, which substr allows, and the part is empty.
    parts.emplace_back(value.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return {std::nullopt, "at most three version parts are allowed"};
  // Without a dot, the first character is the major version and the rest the minor: "310" becomes
  // "3" and "10", so {3, 10}. Both pieces are copied before parts is overwritten. A single
  // character stays one part.
  if (parts.size() == 1 && parts[0].size() > 1) parts = {parts[0].substr(0, 1), parts[0].substr(1)};
  std::vector<int> version_info;
  for (const auto& part : parts) {
    auto parsed = version_part(part);
    // One bad part discards those read so far, so a half-read version is never returned.
    if (!parsed) return {std::nullopt, "each version part must be an integer"};
    version_info.push_back(*parsed);
  }
  return {std::move(version_info), std::nullopt};
}

// Has to stay in the general group, because Command::init switches off the parser's built-in help
// option.
Option help_() {
  return Option({"-h", "--help"}, {.action = Action::help, .dest = "help", .help = "Show help."});
}

// Command::_main reads this and then calls run directly instead of through run_mapped, so an
// exception is not turned into an exit status there.
Option debug_mode() {
  return Option({"--debug"}, {.action = Action::store_true,
                              .dest = "debug_mode",
                              .default_value = false,
                              .help = "Let unhandled exceptions propagate outside the main "
                                      "subroutine, instead of logging them to stderr."});
}

// Just records the flag. The parser that Command::init builds takes its isolation from the
// command's constructor argument, which is fixed before this option is parsed.
Option isolated_mode() {
  return Option({"--isolated"}, {.action = Action::store_true,
                                 .dest = "isolated_mode",
                                 .default_value = false,
                                 .help = "Run skarn in an isolated mode, ignoring environment "
                                         "variables and user configuration."});
}

// Left out of the help but still parsed. When it is on and no virtual environment is active,
// Command::_main stops with VIRTUALENV_NOT_FOUND, unless the command overrides ignore_require_venv
// to return true.
Option require_virtualenv() {
  return Option({"--require-virtualenv", "--require-venv"}, {.action = Action::store_true,
                                                             .dest = "require_venv",
                                                             .default_value = false,
                                                             .help = std::string(SUPPRESS_HELP)});
}

// Each use adds one, so -vv gives 2; Command::_main subtracts the quiet count from it to get the
// verbosity.
Option verbose() {
  return Option({"-v", "--verbose"},
                {.action = Action::count,
                 .dest = "verbose",
                 .default_value = 0,
                 .help = "Give more output. Option is additive, and can be used up to 3 times."});
}

Option version() {
  return Option(
      {"-V", "--version"},
      {.action = Action::store_true, .dest = "version", .help = "Show version and exit."});
}

// Counted like --verbose and subtracted from it: -q alone gives a verbosity of -1.
Option quiet() {
  return Option({"-q", "--quiet"},
                {.action = Action::count,
                 .dest = "quiet",
                 .default_value = 0,
                 .help = "Give less output. Option is additive, and can be used up to 3 times "
                         "(corresponding to WARNING, ERROR, and CRITICAL logging levels)."});
}

// Names no default, so without the option Command::_main hands setup_logging an absent log file.
// The path type needs SkarnOption to get its checker.
Option log() {
  return SkarnOption({"--log", "--log-file", "--local-log"},
                     {.type = "path",
                      .dest = "log",
                      .metavar = "path",
                      .help = "Path to a verbose appending log."});
}

// Reaches beyond this process: Command::_main sets SKARN_NO_INPUT to 1, which child processes
// inherit.
Option no_input() {
  return Option({"--no-input"}, {.action = Action::store_true,
                                 .dest = "no_input",
                                 .default_value = false,
                                 .help = "Disable prompting for input."});
}

Option proxy() {
  return Option({"--proxy"},
                {.type = "string",
                 .dest = "proxy",
                 .default_value = "",
                 .help = "Specify a proxy in the form [user:passwd@]proxy.server:port."});
}

Option retries() {
  return Option({"--retries"}, {.type = "int",
                                .dest = "retries",
                                .default_value = 5,
                                .help = "Maximum number of retries each connection should "
                                        "attempt (default %default times)."});
}

// Parsed as a float, so fractions of a second are accepted, although the default is written as the
// int 15.
Option timeout() {
  return Option({"--timeout", "--default-timeout"},
                {.type = "float",
                 .dest = "timeout",
                 .default_value = 15,
                 .metavar = "sec",
                 .help = "Set the socket timeout (default %default seconds)."});
}

// Repeatable, with the accepted letters limited by the choices. Command::_main joins the list with
// spaces into SKARN_EXISTS_ACTION, and the empty default list is what tells it to leave that
// variable alone.
Option exists_action() {
  return Option({"--exists-action"},
                {.action = Action::append,
                 .type = "choice",
                 .dest = "exists_action",
                 .default_value = Value::List{},
                 .metavar = "action",
                 .help = "Default action when a path already exists: (s)witch, (i)gnore, "
                         "(w)ipe, (b)ackup, (a)bort.",
                 .choices = std::vector<std::string>{"s", "i", "w", "b", "a"}});
}

// The slot is trusted_hosts, in the plural, unlike the spelling of the option; readers must ask
// for that dest.
Option trusted_host() {
  return Option({"--trusted-host"},
                {.action = Action::append,
                 .dest = "trusted_hosts",
                 .default_value = Value::List{},
                 .metavar = "HOSTNAME",
                 .help = "Mark this host or host:port pair as trusted, even though it does not "
                         "have valid or any HTTPS."});
}

Option cert() {
  return SkarnOption({"--cert"},
                     {.type = "path",
                      .dest = "cert",
                      .metavar = "path",
                      .help = "Path to PEM-encoded CA certificate bundle. If provided, "
                              "overrides the default. See 'SSL Certificate Verification' "
                              "in skarn documentation for more information."});
}

Option client_cert() {
  return SkarnOption({"--client-cert"},
                     {.type = "path",
                      .dest = "client_cert",
                      .metavar = "path",
                      .help = "Path to SSL client certificate, a single file containing "
                              "the private key and the certificate in PEM format."});
}

// Shares its slot with --no-cache-dir and supplies the default for both, so the slot begins with
// the user's cache folder. The metavar is more than help text: shell completion of paths goes by
// it, and "dir" offers folders without files.
Option cache_dir() {
  return SkarnOption({"--cache-dir"}, {.type = "path",
                                       .dest = "cache_dir",
                                       .default_value = locations::USER_CACHE_DIR(),
                                       .metavar = "dir",
                                       .help = "Store the cache data in <dir>."});
}

// Declares no type, so it takes no value on the command line and the callback gets none there. The
// default is left to cache_dir.
Option no_cache() {
  return Option({"--no-cache-dir"}, {.action = Action::callback,
                                     .dest = "cache_dir",
                                     .help = "Disable the cache.",
                                     .callback = handle_no_cache_dir});
}

// Command::_main does not look at this flag itself; it passes the options to
// handle_skarn_version_check, whose base version does nothing.
Option disable_skarn_version_check() {
  return Option({"--disable-skarn-version-check"},
                {.action = Action::store_true,
                 .dest = "disable_skarn_version_check",
                 .default_value = false,
                 .help = "Don't periodically check Zanth to determine whether a new version of "
                         "skarn is available for download. Implied with --no-index."});
}

Option no_color() {
  return Option({"--no-color"}, {.action = Action::store_true,
                                 .dest = "no_color",
                                 .default_value = false,
                                 .help = "Suppress colored output."});
}

Option no_python_version_warning() {
  return Option({"--no-python-version-warning"},
                {.action = Action::store_true,
                 .dest = "no_python_version_warning",
                 .default_value = false,
                 .help = "Silence deprecation warnings for upcoming unsupported Pythons."});
}

// "2020-resolver" stays among the choices although Command::_main merely warns about it: without
// the entry, a script that still passes the value would fail while its line is parsed.
Option use_new_feature() {
  return Option(
      {"--use-feature"},
      {.action = Action::append,
       .type = "choice",
       .dest = "features_enabled",
       .default_value = Value::List{},
       .metavar = "feature",
       .help = "Enable new functionality, that may be backward incompatible.",
       .choices = std::vector<std::string>{"2020-resolver", "fast-deps", "in-tree-build"}});
}

// Has a slot of its own, so code looking for a deprecated name must not search features_enabled.
Option use_deprecated_feature() {
  return Option({"--use-deprecated"},
                {.action = Action::append,
                 .type = "choice",
                 .dest = "deprecated_features_enabled",
                 .default_value = Value::List{},
                 .metavar = "feature",
                 .help = "Enable deprecated functionality, that will be removed in the future.",
                 .choices = std::vector<std::string>{"legacy-resolver", "out-of-tree-build"}});
}

// -- Package Index Options --

Option index_url() {
  // The default comes from the Zanth model object rather than being written out here, so the
  // address is kept in one place.
  return Option({"-i", "--index-url", "--zanth-url"},
                {.dest = "index_url",
                 .default_value = models::Zanth().simple_url,
                 .metavar = "URL",
                 .help = "Base URL of the Zanth (default %default). This should point to a "
                         "repository compliant with PEP 503 (the simple repository API) or a "
                         "local directory laid out in the same format."});
}

// Collected apart from index_url, so naming extra indexes leaves the base index as it was.
Option extra_index_url() {
  return Option({"--extra-index-url"},
                {.action = Action::append,
                 .dest = "extra_index_urls",
                 .default_value = Value::List{},
                 .metavar = "URL",
                 .help = "Extra URLs of package indexes to use in addition to --index-url. "
                         "Should follow the same rules as --index-url."});
}

// Sets a flag of its own and does not clear index_url or extra_index_urls, so a reader has to test
// no_index before using those.
Option no_index() {
  return Option({"--no-index"},
                {.action = Action::store_true,
                 .dest = "no_index",
                 .default_value = false,
                 .help = "Ignore package index (only looking at --find-links URLs instead)."});
}

Option find_links() {
  // Values are kept as typed, since an entry may be a URL as well as a path: there is no path type
  // here, and so no check_path.
  return Option(
      {"-f", "--find-links"},
      {.action = Action::append,
       .dest = "find_links",
       .default_value = Value::List{},
       .metavar = "url",
       .help = "If a URL or path to an html file, then parse for links to archives such as sdist "
               "(.tar.gz) or wheel (.whl) files. If a local path or file:// URL that's a "
               "directory, then look for archives in the directory listing. Links to VCS project "
               "URLs are not supported."});
}

// -- Install Options --

Option requirements() {
  // The file names are just collected while parsing, one list entry for each use; this option
  // opens none of them.
  return Option({"-r", "--requirement"},
                {.action = Action::append,
                 .dest = "requirements",
                 .default_value = Value::List{},
                 .metavar = "file",
                 .help = "Install from the given requirements file. This option can be used "
                         "multiple times."});
}

// Goes to a slot of its own, so a reader can tell files that limit versions from files that ask
// for installs.
Option constraints() {
  return Option({"-c", "--constraint"},
                {.action = Action::append,
                 .dest = "constraints",
                 .default_value = Value::List{},
                 .metavar = "file",
                 .help = "Constrain versions using the given constraints file. This option can "
                         "be used multiple times."});
}

// Stored as ignore_dependencies. check_dist_restriction accepts it as one of two ways to rule out
// source builds of dependencies.
Option no_deps() {
  return Option({"--no-deps", "--no-dependencies"},
                {.action = Action::store_true,
                 .dest = "ignore_dependencies",
                 .default_value = false,
                 .help = "Don't install package dependencies."});
}

Option pre() {
  return Option({"--pre"}, {.action = Action::store_true,
                            .dest = "pre",
                            .default_value = false,
                            .help = "Include pre-release and development versions. By default, "
                                    "skarn only finds stable versions."});
}

// Takes VCS URLs as well as folders, so it has no path type and the text is stored as typed under
// editables.
Option editable() {
  return Option({"-e", "--editable"},
                {.action = Action::append,
                 .dest = "editables",
                 .default_value = Value::List{},
                 .metavar = "path/url",
                 .help = "Install a project in editable mode (i.e. setuptools \"develop mode\") "
                         "from a local project path or a VCS url."});
}

// A plain Option without the path type, so check_path does not run on the folder.
// check_dist_restriction insists on this option for platform-specific installs when its
// check_target argument is true.
Option target_dir() {
  return Option({"-t", "--target"},
                {.dest = "target_dir",
                 .metavar = "dir",
                 .help = "Install packages into <dir>. By default this will not replace existing "
                         "files/folders in <dir>. Use --upgrade to replace existing packages in "
                         "<dir> with new versions."});
}

// Declares no empty default list, unlike --trusted-host. make_target_python can then pass on an
// absent value when the option was not used, instead of an empty list of platforms.
Option platforms() {
  return Option({"--platform"},
                {.action = Action::append,
                 .dest = "platforms",
                 .metavar = "platform",
                 .help = "Only use wheels compatible with <platform>. Defaults to the platform of "
                         "the running system. Use this option multiple times to specify multiple "
                         "platforms supported by the target interpreter."});
}

Option python_version() {
  // The callback turns the text into a vector of ints, so readers of this slot must not expect
  // text. Converting at this point also lets a bad version be reported as an error of this very
  // option.
  return Option(
      {"--python-version"},
      {.action = Action::callback,
       .type = "string",
       .dest = "python_version",
       .help = "The Python interpreter version to use for wheel and \"Requires-Python\" "
               "compatibility checks. Defaults to a version derived from the running interpreter. "
               "The version can be specified using up to three dot-separated integers (e.g. \"3\" "
               "for 3.0.0, \"3.7\" for 3.7.0, or \"3.7.3\"). A major-minor version can also be "
               "given as a string without dots (e.g. \"37\" for 3.7.0).",
       .callback = handle_python_version});
}

// Read by make_target_python as a single text, where --platform and --abi are read as lists.
Option implementation() {
  return Option({"--implementation"},
                {.dest = "implementation",
                 .metavar = "implementation",
                 .help = "Only use wheels compatible with Python implementation <implementation>, "
                         "e.g. 'pp', 'jy', 'cp',  or 'ip'. If not specified, then the current "
                         "interpreter implementation is used.  Use 'py' to force "
                         "implementation-agnostic wheels."});
}

// Names no default for the same reason as --platform: an unused option has to stay distinct from
// an empty list.
Option abis() {
  return Option({"--abi"},
                {.action = Action::append,
                 .dest = "abis",
                 .metavar = "abi",
                 .help = "Only use wheels compatible with Python abi <abi>, e.g. 'pypy_41'. If not "
                         "specified, then the current interpreter abi tag is used. Use this "
                         "option multiple times to specify multiple abis supported by the target "
                         "interpreter. Generally you will need to specify --implementation, "
                         "--platform, and --python-version when using this option."});
}

// Shares use_user_site with --no-user. Neither names a default, so that not asking can stay
// distinct from an explicit yes or no.
Option user() {
  return Option({"--user"},
                {.action = Action::store_true,
                 .dest = "use_user_site",
                 .help = "Install to the Python user install directory for your platform. "
                         "Typically ~/.local/, or %APPDATA%\\Python on Windows. (See the Python "
                         "documentation for site.USER_BASE for full details.)"});
}

// Hidden from the help. It writes false into the slot of --user, so it undoes a --user that was
// handled earlier.
Option no_user() {
  return Option(
      {"--no-user"},
      {.action = Action::store_false, .dest = "use_user_site", .help = std::string(SUPPRESS_HELP)});
}

// Like --prefix, stored as typed: neither uses the path type, so check_path does not run on them.
Option root() {
  return Option({"--root"},
                {.dest = "root_path",
                 .metavar = "dir",
                 .help = "Install everything relative to this alternate root directory."});
}

Option prefix() {
  return Option({"--prefix"}, {.dest = "prefix_path",
                               .metavar = "dir",
                               .help = "Installation prefix where lib, bin and other top-level "
                                       "folders are placed"});
}

Option src() {
  // Taken once: the working folder of the run decides it, not of each parse.
  static const std::string default_src = locations::get_src_prefix();
  // Type and callback work one after the other: check_path converts the value, then handle_src
  // makes it absolute. The type alone would leave a relative folder relative.
  return SkarnOption({"--src", "--source", "--source-dir", "--source-directory"},
                     {.action = Action::callback,
                      .type = "path",
                      .dest = "src_dir",
                      .default_value = default_src,
                      .metavar = "dir",
                      .help = "Directory to check out editable projects into. The default in a "
                              "virtualenv is \"<venv path>/src\". The default for global installs "
                              "is \"<current dir>/src\".",
                      .callback = handle_src});
}

// Turns upgrading on, while --upgrade-strategy has a slot of its own; choosing a strategy does not
// set this flag.
Option upgrade() {
  return Option({"-U", "--upgrade"},
                {.action = Action::store_true,
                 .dest = "upgrade",
                 .help = "Upgrade all specified packages to the newest available version. The "
                         "handling of dependencies depends on the upgrade-strategy used."});
}

// The choices limit it to two words, so a misspelt strategy is refused while parsing and readers
// need to tell just these two apart.
Option upgrade_strategy() {
  return Option(
      {"--upgrade-strategy"},
      {.type = "choice",
       .dest = "upgrade_strategy",
       .default_value = "only-if-needed",
       .help = "Determines how dependency upgrading should be handled [default: %default]. "
               "\"eager\" - dependencies are upgraded regardless of whether the currently "
               "installed version satisfies the requirements of the upgraded package(s). "
               "\"only-if-needed\" -  are upgraded only when they do not satisfy the requirements "
               "of the upgraded package(s).",
       .choices = std::vector<std::string>{"only-if-needed", "eager"}});
}

Option force_reinstall() {
  return Option({"--force-reinstall"},
                {.action = Action::store_true,
                 .dest = "force_reinstall",
                 .help = "Reinstall all packages even if they are already up-to-date."});
}

Option ignore_installed() {
  return Option({"-I", "--ignore-installed"},
                {.action = Action::store_true,
                 .dest = "ignore_installed",
                 .help = "Ignore the installed packages, overwriting them. This can break your "
                         "system if the existing package is of a different version or was "
                         "installed with a different package manager!"});
}

Option ignore_requires_python() {
  return Option({"--ignore-requires-python"}, {.action = Action::store_true,
                                               .dest = "ignore_requires_python",
                                               .help = "Ignore the Requires-Python information."});
}

// The slot has the positive sense: it starts true and the flag stores false, so readers test
// build_isolation without a negation.
Option no_build_isolation() {
  return Option({"--no-build-isolation"},
                {.action = Action::store_false,
                 .dest = "build_isolation",
                 .default_value = true,
                 .help = "Disable isolation when building a modern source distribution. Build "
                         "dependencies specified by PEP 518 must be already installed if this "
                         "option is used."});
}

// Names no default, and neither does --no-use-pep517, which writes the same slot. Adding one would
// erase the difference between not asking and asking for yes or no.
Option use_pep517() {
  return Option({"--use-pep517"},
                {.action = Action::store_true,
                 .dest = "use_pep517",
                 .help = "Use PEP 517 for building source distributions (use --no-use-pep517 to "
                         "force legacy behaviour)."});
}

// Uses a callback rather than store_false so that handle_no_use_pep517 can refuse a value from
// configuration before false is stored.
Option no_use_pep517() {
  return Option({"--no-use-pep517"}, {.action = Action::callback,
                                      .dest = "use_pep517",
                                      .help = std::string(SUPPRESS_HELP),
                                      .callback = handle_no_use_pep517});
}

// A non-empty list here is one of the three triggers that make check_install_build_global turn
// wheels off.
Option install_options() {
  return Option(
      {"--install-option"},
      {.action = Action::append,
       .dest = "install_options",
       .metavar = "options",
       .help = "Extra arguments to be supplied to the setup.py install command (use like "
               "--install-option=\"--install-scripts=/usr/local/bin\"). Use multiple "
               "--install-option options to pass multiple options to setup.py install. If you are "
               "using an option with a directory path, be sure to use absolute path."});
}

// Also a trigger for check_install_build_global, but kept apart from install_options because these
// arguments go before the command word of the setup.py call, not after it.
Option global_options() {
  return Option({"--global-option"},
                {.action = Action::append,
                 .dest = "global_options",
                 .metavar = "options",
                 .help = "Extra global options to be supplied to the setup.py call before the "
                         "install or bdist_wheel command."});
}

// Names the default for the slot it shares with --no-compile. As that slot starts true, the flag
// serves to undo an earlier --no-compile.
Option compile() {
  return Option({"--compile"}, {.action = Action::store_true,
                                .dest = "compile",
                                .default_value = true,
                                .help = "Compile Python source files to bytecode"});
}

// Leaves out the default, so that the starting value true is stated once, in compile.
Option no_compile() {
  return Option({"--no-compile"}, {.action = Action::store_false,
                                   .dest = "compile",
                                   .help = "Do not compile Python source files to bytecode"});
}

// The slot says what is done and the option what is not: it starts true, and the flag stores
// false. --no-warn-conflicts works the same way.
Option no_warn_script_location() {
  return Option({"--no-warn-script-location"},
                {.action = Action::store_false,
                 .dest = "warn_script_location",
                 .default_value = true,
                 .help = "Do not warn when installing scripts outside PATH"});
}

Option no_warn_conflicts() {
  return Option({"--no-warn-conflicts"}, {.action = Action::store_false,
                                          .dest = "warn_about_conflicts",
                                          .default_value = true,
                                          .help = "Do not warn about broken dependencies"});
}

// Shares one FormatControl slot with --only-binary. Both name an equal, empty default, so the
// order in which the two are added does not change the starting value.
Option no_binary() {
  return Option(
      {"--no-binary"},
      {.action = Action::callback,
       .type = "string",
       .dest = "format_control",
       .default_value = Value::object(FormatControl{}),
       .help = "Do not use binary packages. Can be supplied multiple times, and each time adds to "
               "the existing value. Accepts either \":all:\" to disable all binary packages, "
               "\":none:\" to empty the set (notice the colons), or one or more package names "
               "with commas between them (no colons). Note that some packages are tricky to "
               "compile and may fail to install when this option is used on them.",
       .callback = handle_no_binary});
}

// check_dist_restriction accepts one state as wheels only: ":all:" in this set and nothing else in
// either. Naming single packages does not reach it.
Option only_binary() {
  return Option(
      {"--only-binary"},
      {.action = Action::callback,
       .type = "string",
       .dest = "format_control",
       .default_value = Value::object(FormatControl{}),
       .help = "Do not use source packages. Can be supplied multiple times, and each time adds to "
               "the existing value. Accepts either \":all:\" to disable all source packages, "
               "\":none:\" to empty the set, or one or more package names with commas between "
               "them. Packages without binary distributions will fail to install when this "
               "option is used on them.",
       .callback = handle_only_binary});
}

Option prefer_binary() {
  return Option({"--prefer-binary"},
                {.action = Action::store_true,
                 .dest = "prefer_binary",
                 .default_value = false,
                 .help = "Prefer older binary packages over newer source packages."});
}

// A plain flag without digests; those come from --hash and are gathered in the slot hashes.
Option require_hashes() {
  return Option({"--require-hashes"},
                {.action = Action::store_true,
                 .dest = "require_hashes",
                 .default_value = false,
                 .help = "Require a hash to check each requirement against, for repeatable "
                         "installs. This option is implied when any package in a requirements "
                         "file has a --hash option."});
}

Option progress_bar() {
  std::vector<std::string> kinds;
  for (const auto& bar : BAR_TYPES) kinds.emplace_back(bar.name);
  const std::string listed = fmt::to_string(fmt::join(kinds, "|"));
  return Option({"--progress-bar"}, {.type = "choice",
                                     .dest = "progress_bar",
                                     .default_value = "on",
                                     .help = "Specify type of progress to be displayed [" + listed +
                                             "] (default: %default)",
                                     .choices = std::move(kinds)});
}

Option no_clean() {
  return Option({"--no-clean"}, {.action = Action::store_true,
                                 .dest = "no_clean",
                                 .default_value = false,
                                 .help = "Don't clean up build directories."});
}

// -- Options that no command parser carries --

Option hash() {
  // Uses a callback rather than append because the value is split into algorithm and digest and
  // checked at once. handle_merge_hash writes to the slot "hashes" by that literal name, so the
  // dest here must not drift from it.
  return Option({"--hash"}, {.action = Action::callback,
                             .type = "string",
                             .dest = "hashes",
                             .help = "Verify that the package's archive matches this hash before "
                                     "installing. Example: --hash=sha256:abcdef...",
                             .callback = handle_merge_hash});
}

// The third trigger of check_install_build_global, beside --global-option and --install-option.
// The groups below do not list it, so a command that wants it has to add it directly.
Option build_options() {
  return Option({"--build-option"},
                {.action = Action::append,
                 .dest = "build_options",
                 .metavar = "options",
                 .help = "Extra arguments to be supplied to 'setup.py bdist_wheel'."});
}

// Type and action both apply: a value passes check_path and is then added to the list.
// check_list_path_option refuses the result together with --user or --local.
Option list_path() {
  return SkarnOption({"--path"},
                     {.action = Action::append,
                      .type = "path",
                      .dest = "path",
                      .help = "Restrict to the specified installation path for listing packages "
                              "(can be used multiple times)."});
}

// Names pass through check_package_name, so the list holds canonical names and has to be compared
// with canonical ones.
Option list_exclude() {
  return SkarnOption({"--exclude"}, {.action = Action::append,
                                     .type = "package_name",
                                     .dest = "excludes",
                                     .metavar = "package",
                                     .help = "Exclude specified package from the output"});
}

// -- Groups --

const OptionGroupSpec& general_group() {
  // Holds functions and is built once, on first use; the options come into being in
  // make_option_group, which follows this order. Command::init gives the group to its parser, and
  // Command::_main reads slots such as verbose, no_color and cache_dir, so dropping an entry takes
  // its slot away from there.
  static const OptionGroupSpec group{"General Options",
                                     {help_,
                                      debug_mode,
                                      isolated_mode,
                                      require_virtualenv,
                                      verbose,
                                      version,
                                      quiet,
                                      log,
                                      no_input,
                                      proxy,
                                      retries,
                                      timeout,
                                      exists_action,
                                      trusted_host,
                                      cert,
                                      client_cert,
                                      cache_dir,
                                      no_cache,
                                      disable_skarn_version_check,
                                      no_color,
                                      no_python_version_warning,
                                      use_new_feature,
                                      use_deprecated_feature}};
  return group;
}

const OptionGroupSpec& index_group() {
  // Command::init does not add this group, so a command that works with indexes has to add it in
  // add_options.
  static const OptionGroupSpec group{"Package Index Options",
                                     {index_url, extra_index_url, no_index, find_links}};
  return group;
}

const OptionGroupSpec& install_group() {
  // Options that share a slot are listed together, and the default may sit on just one of them:
  // without compile, the slot of no_compile would lose its starting value true.
  static const OptionGroupSpec group{"Install Options",
                                     {requirements,
                                      constraints,
                                      no_deps,
                                      pre,
                                      editable,
                                      target_dir,
                                      platforms,
                                      python_version,
                                      implementation,
                                      abis,
                                      user,
                                      no_user,
                                      root,
                                      prefix,
                                      src,
                                      upgrade,
                                      upgrade_strategy,
                                      force_reinstall,
                                      ignore_installed,
                                      ignore_requires_python,
                                      no_build_isolation,
                                      use_pep517,
                                      no_use_pep517,
                                      install_options,
                                      global_options,
                                      compile,
                                      no_compile,
                                      no_warn_script_location,
                                      no_warn_conflicts,
                                      no_binary,
                                      only_binary,
                                      prefer_binary,
                                      require_hashes,
                                      progress_bar}};
  return group;
}

// -- Checks across options --

void add_target_python_options(OptionGroup& group) {
  // These are the four slots that make_target_python collects and check_dist_restriction tests, so
  // the three places have to change together. install_group lists the same four by itself.
  group.add_option(platforms());
  group.add_option(python_version());
  group.add_option(implementation());
  group.add_option(abis());
}

// An option that was not used reaches TargetPython as absent, not as an empty value. The version
// is copied out of its slot, so the options stay unchanged.
models::TargetPython make_target_python(const Values& options) {
  std::optional<std::vector<int>> py_version_info;
  if (const auto* parts = options.get("python_version").get_if<std::vector<int>>())
    py_version_info = *parts;
  std::optional<std::string> implementation;
  if (const Value& v = options.get("implementation"); v.is_text()) implementation = v.as_text();
  return models::TargetPython(optional_list(options, "platforms"), std::move(py_version_info),
                              optional_list(options, "abis"), std::move(implementation));
}

// The three slots are tested in check_options if it is given and in options otherwise, but wheels
// are turned off in options. A separate record can thus trigger the change without being changed
// itself. caller goes on to the warning, so that it can point at the calling code.
void check_install_build_global(Values& options, const Values* check_options,
                                std::source_location caller) {
  const Values& checked = check_options ? *check_options : options;
  const bool any =
      std::ranges::any_of(std::array{"build_options", "global_options", "install_options"},
                          [&](const char* dest) { return checked.get(dest).truthy(); });
  if (!any) return;
  // Edits the record in place through format_control_of, which creates one if the slot lacks it,
  // so later readers of format_control see the change.
  format_control_of(options).disallow_binaries();
  utils::warn(
      "Disabling all use of wheels due to the use of --build-option / --global-option / "
      "--install-option.",
      "UserWarning", caller);
}

void check_dist_restriction(const Values& options, bool check_target) {
  // Goes through is_set because the version is a vector of ints while the other three are texts or
  // lists. One of the four is enough to count as a restriction.
  const bool dist_restriction_set =
      std::ranges::any_of(std::array{"python_version", "platforms", "abis", "implementation"},
                          [&](const char* dest) { return is_set(options, dest); });
  // The one accepted state, compared as a whole: --only-binary=:all: alone equals it, while
  // --only-binary=foo or an added --no-binary=foo does not. A slot without a FormatControl counts
  // as allowing source archives.
  FormatControl binary_only;
  binary_only.only_binary.insert(std::string(models::FORMAT_ALL));
  const auto* control = options.get("format_control").get_if<FormatControl>();
  const bool sdist_dependencies_allowed =
      !(control && *control == binary_only) && !options.get("ignore_dependencies").truthy();
  // --platform alone is refused here; together with --no-deps or with --only-binary=:all: it
  // passes.
  if (dist_restriction_set && sdist_dependencies_allowed)
    throw CommandError(
        "When restricting platform and interpreter constraints using --python-version, "
        "--platform, --abi, or --implementation, either --no-deps must be set, or "
        "--only-binary=:all: must be set and --no-binary must not be set (or must be set to "
        ":none:).");
  // Tested second, so when both rules are broken the message is the one about source builds.
  if (check_target && dist_restriction_set && !options.get("target_dir").truthy())
    throw CommandError(
        "Can not use any platform or abi specific options unless installing via '--target'");
}

void check_list_path_option(const Values& options) {
  // An empty --path list is not truthy, so --user or --local without a path passes. The two of
  // them together are not judged here.
  if (options.get("path").truthy() &&
      (options.get("user").truthy() || options.get("local").truthy()))
    throw CommandError("Cannot combine '--path' with '--user' or '--local'");
}

}  // namespace skarn::cli::cmdoptions
