#include "skarn/cli/cmdoptions.h"

#include <cstdlib>
#include <sstream>

#include "skarn/cli/textwrap.h"
#include "skarn/locations/base.h"
#include "skarn/utils/appdirs.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/repr.h"

namespace skarn::cli::cmdoptions {
namespace {

// The "path" type: a leading ~ or ~user becomes that home folder.
Value check_path(const Option&, const std::string&, const std::string& value) {
  return Value(utils::expanduser(value));
}

OptionSpec path_spec(OptionSpec spec) {
  spec.type = "path";
  spec.checker = check_path;
  return spec;
}

// strtobool's answer for a truth word, absent for anything else.
std::optional<bool> truth_word(std::string value) {
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"y", "yes", "t", "true", "on", "1"})
    if (value == w) return true;
  for (std::string_view w : {"n", "no", "f", "false", "off", "0"})
    if (value == w) return false;
  return std::nullopt;
}

// --no-cache-dir: any truth word (from configuration), true or false, turns
// the cache off, as the flag itself does on the command line.
void handle_no_cache_dir(const Option& option, const std::string&, const Value& value,
                         OptionParser& parser) {
  if (!value.is_none() && !truth_word(value.str()))
    raise_option_error(parser, option, "invalid truth value " + skarn::repr(value.str()));
  parser.values->set("cache_dir", false);
}

}  // namespace

std::unique_ptr<OptionGroup> make_option_group(const OptionGroupSpec& group, OptionParser& parser) {
  auto option_group = std::make_unique<OptionGroup>(parser, group.name);
  for (const auto& factory : group.options) option_group->add_option(factory());
  return option_group;
}

void raise_option_error(OptionParser& parser, const Option& option, const std::string& message) {
  std::istringstream words(option.str() + " error: " + message);
  std::string collapsed, word;
  while (words >> word) collapsed += (collapsed.empty() ? "" : " ") + word;
  parser.error(textwrap::fill(collapsed, 70));
  throw SystemExit{2};  // an override of error() must not return
}

Option help_() {
  return Option({"-h", "--help"}, {.action = Action::help, .dest = "help", .help = "Show help."});
}

Option debug_mode() {
  return Option({"--debug"}, {.action = Action::store_true,
                              .dest = "debug_mode",
                              .default_value = false,
                              .help = "Let unhandled exceptions propagate outside the main "
                                      "subroutine, instead of logging them to stderr."});
}

Option isolated_mode() {
  return Option({"--isolated"}, {.action = Action::store_true,
                                 .dest = "isolated_mode",
                                 .default_value = false,
                                 .help = "Run skarn in an isolated mode, ignoring environment "
                                         "variables and user configuration."});
}

Option require_virtualenv() {
  return Option({"--require-virtualenv", "--require-venv"}, {.action = Action::store_true,
                                                             .dest = "require_venv",
                                                             .default_value = false,
                                                             .help = std::string(SUPPRESS_HELP)});
}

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

Option quiet() {
  return Option({"-q", "--quiet"},
                {.action = Action::count,
                 .dest = "quiet",
                 .default_value = 0,
                 .help = "Give less output. Option is additive, and can be used up to 3 times "
                         "(corresponding to WARNING, ERROR, and CRITICAL logging levels)."});
}

Option log() {
  return Option(
      {"--log", "--log-file", "--local-log"},
      path_spec({.dest = "log", .metavar = "path", .help = "Path to a verbose appending log."}));
}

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

Option timeout() {
  return Option({"--timeout", "--default-timeout"},
                {.type = "float",
                 .dest = "timeout",
                 .default_value = 15,
                 .metavar = "sec",
                 .help = "Set the socket timeout (default %default seconds)."});
}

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
  return Option({"--cert"},
                path_spec({.dest = "cert",
                           .metavar = "path",
                           .help = "Path to PEM-encoded CA certificate bundle. If provided, "
                                   "overrides the default. See 'SSL Certificate Verification' "
                                   "in skarn documentation for more information."}));
}

Option client_cert() {
  return Option({"--client-cert"},
                path_spec({.dest = "client_cert",
                           .metavar = "path",
                           .help = "Path to SSL client certificate, a single file containing "
                                   "the private key and the certificate in PEM format."}));
}

Option cache_dir() {
  return Option({"--cache-dir"}, path_spec({.dest = "cache_dir",
                                            .default_value = locations::USER_CACHE_DIR(),
                                            .metavar = "dir",
                                            .help = "Store the cache data in <dir>."}));
}

Option no_cache() {
  return Option({"--no-cache-dir"}, {.action = Action::callback,
                                     .dest = "cache_dir",
                                     .help = "Disable the cache.",
                                     .callback = handle_no_cache_dir});
}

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

const OptionGroupSpec& general_group() {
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

}  // namespace skarn::cli::cmdoptions
