#include "skarn/cli/base_command.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "skarn/cli/cmdoptions.h"
#include "skarn/cli/status_codes.h"
#include "skarn/network/cache_writer.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "skarn/utils/virtualenv.h"
#include "standards/text.h"

namespace skarn::cli {
namespace {

namespace logging = skarn::utils::logging;

logging::Logger& logger() {
  return logging::getLogger("skarn.cli.base_command");
}

// A value of another kind counts as absent: after --no-cache-dir the slot holds false, so the
// cache folder steps in _main are skipped.
std::optional<std::string> text_option(const Values& options, std::string_view dest) {
  const Value& v = options.get(dest);
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}

int int_option(const Values& options, std::string_view dest) {
  const Value& v = options.get(dest);
  return v.is_int() ? static_cast<int>(v.as_int()) : 0;
}

std::vector<std::string> list_option(const Values& options, std::string_view dest) {
  const Value& v = options.get(dest);
  return v.is_list() ? v.as_list() : std::vector<std::string>{};
}

// The status of the error kinds a command reports by their text alone.
std::optional<int> status_of_known_kind(const SkarnError& e) {
  // Tested before the group below so that its own status wins even where the error also counts as
  // one of those kinds.
  if (dynamic_cast<const PreviousBuildDirError*>(&e)) return PREVIOUS_BUILD_DIR_ERROR;
  if (dynamic_cast<const InstallationError*>(&e) || dynamic_cast<const UninstallationError*>(&e) ||
      dynamic_cast<const BadCommand*>(&e) || dynamic_cast<const NetworkConnectionError*>(&e) ||
      dynamic_cast<const CommandError*>(&e))
    return ERROR;
  return std::nullopt;
}

// Error texts quote requirements and URLs from anywhere below, some of them
// never meant to be shown; no password of theirs reaches a line.
std::string shown(const std::string& text) {
  return utils::redact_urls_in_text(text);
}

// The text at CRITICAL, then the error's description at DEBUG.
void log_with_details(const std::string& text, const std::exception_ptr& error) {
  logger().critical(shown(text));
  logger().log_exc(logging::DEBUG, shown(describe_exception_chain(error)),
                   "Exception information:");
}

// "Exception:" with the error's description, both at CRITICAL.
void log_unexpected(const std::exception_ptr& error) {
  logger().log_exc(logging::CRITICAL, shown(describe_exception(error)), "Exception:");
}

}  // namespace

CommandContextMixIn::~CommandContextMixIn() {
  release_all();
}

// The check comes before the flag is set, and a constructor that throws runs no destructor, so a
// refused second scope leaves the first one open with its resources.
CommandContextMixIn::MainContext::MainContext(CommandContextMixIn& owner) : owner_(owner) {
  if (owner_.in_main_context_) throw std::logic_error("the main context is already open");
  owner_.in_main_context_ = true;
}

// The flag drops after the releases, so in_main_context still answers true while resources are
// being destroyed.
CommandContextMixIn::MainContext::~MainContext() {
  owner_.release_all();
  owner_.in_main_context_ = false;
}

void CommandContextMixIn::push(std::unique_ptr<Resource> resource) {
  if (!in_main_context_) throw std::logic_error("enter_context outside the main context");
  exit_stack_.push_back(std::move(resource));
}

// Pops from the back one at a time, because a vector's clear promises no order of destruction.
// _main enters the temporary-folder manager after the registry, so the manager goes first.
void CommandContextMixIn::release_all() noexcept {
  while (!exit_stack_.empty()) exit_stack_.pop_back();
}

Command::Command(std::string name, std::string summary, bool isolated)
    : name(std::move(name)), summary(std::move(summary)), isolated(isolated) {}

Command::~Command() = default;

void Command::init() {
  parser = std::make_unique<ConfigOptionParser>(
      ParserSettings{.usage = usage(),
                     .prog = utils::get_prog("skarn") + " " + name,
                     .description = description(),
                     .formatter = std::make_unique<UpdatingDefaultsHelpFormatter>(),
                     .add_help_option = false},
      name, isolated);
  std::string title = name + " Options";
  title[0] = standards::text::to_upper(title[0]);
  cmd_opts = std::make_unique<OptionGroup>(*parser, title);
  parser->add_option_group(cmdoptions::make_option_group(cmdoptions::general_group(), *parser));
  add_options();
}

ParseResult Command::parse_args(std::vector<std::string> args) {
  return parser->parse_args(std::move(args));
}

int Command::main(std::vector<std::string> args) {
  // Whatever the outcome, the cache entries handed to the background writer
  // are on disk when the command returns.
  try {
    int status = 0;
    {
      auto scope = main_context();
      status = _main(std::move(args));
    }
    network::drain_cache_writes();
    logging::shutdown();
    return status;
  } catch (...) {
    network::drain_cache_writes();
    logging::shutdown();
    throw;
  }
}

int Command::_main(std::vector<std::string> args) {
  tempdir_registry = &enter_context_from(utils::tempdir_registry).registry();
  enter_context_from(utils::global_tempdir_manager);

  // An option's own check (a callback) can refuse a value while the command
  // line is read, before logging is set up: one error line, as for a bad
  // command name, rather than an error that nothing reports.
  ParseResult parsed;
  try {
    parsed = parse_args(std::move(args));
  } catch (const SkarnError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", shown(e.str()).c_str());
    return ERROR;
  }
  auto& [options, positional] = parsed;

  verbosity = int_option(options, "verbose") - int_option(options, "quiet");
  const int level_number = logging::setup_logging(verbosity, options.get("no_color").truthy(),
                                                  text_option(options, "log"));

  // Read by this process's prompts and, as option defaults, by child installers.
  if (options.get("no_input").truthy()) ::setenv("SKARN_NO_INPUT", "1", 1);
  if (auto actions = list_option(options, "exists_action"); !actions.empty()) {
    ::setenv("SKARN_EXISTS_ACTION", fmt::to_string(fmt::join(actions, " ")).c_str(), 1);
  }

  if (options.get("require_venv").truthy() && !ignore_require_venv() &&
      !utils::running_under_virtualenv()) {
    logger().critical("Could not find an activated virtualenv (required).");
    throw SystemExit{VIRTUALENV_NOT_FOUND};
  }

  if (auto cache = text_option(options, "cache_dir"); cache && !cache->empty()) {
    std::string folder = utils::normalize_path(*cache);
    options.set("cache_dir", folder);
    if (!utils::check_path_owner(folder)) {
      logger().warning(
          "The directory '{}' or its parent directory is not owned or is not writable by the "
          "current user. The cache has been disabled. Check the permissions and owner of that "
          "directory. If executing skarn with sudo, you should use sudo's -H flag.",
          folder);
      options.set("cache_dir", std::nullopt);
    }
  }

  for (const auto& feature : list_option(options, "features_enabled")) {
    if (feature != "2020-resolver") continue;
    logger().warning(
        "--use-feature=2020-resolver no longer has any effect, since it is now the default "
        "dependency resolver in skarn. This will become an error in skarn 21.0.");
    break;
  }

  int status = 0;
  try {
    if (options.get("debug_mode").truthy())
      status = run(options, std::move(positional));
    else
      status = run_mapped(options, std::move(positional), level_number);
  } catch (...) {
    handle_skarn_version_check(options);
    throw;
  }
  handle_skarn_version_check(options);
  return status;
}

int Command::run_mapped(Values& options, std::vector<std::string> args, int level_number) {
  try {
    return run(options, std::move(args));
  } catch (const SkarnError& e) {
    if (auto status = status_of_known_kind(e)) {
      log_with_details(e.str(), std::current_exception());
      return *status;
    }
    log_unexpected(std::current_exception());
    return UNKNOWN_ERROR;
  } catch (const BrokenStdoutLoggingError&) {
    // Standard output is gone: say so on standard error, past the logging layer.
    std::fputs("ERROR: Pipe to stdout was broken\n", stderr);
    if (level_number <= logging::DEBUG)
      std::fprintf(stderr, "Traceback (most recent call last):\n%s\n",
                   shown(describe_exception(std::current_exception())).c_str());
    std::fflush(stderr);
    return ERROR;
  } catch (const KeyboardInterrupt&) {
    log_with_details("Operation cancelled by user", std::current_exception());
    return ERROR;
  } catch (...) {
    log_unexpected(std::current_exception());
    return UNKNOWN_ERROR;
  }
}

}  // namespace skarn::cli
