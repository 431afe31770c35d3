#include "skarn/commands/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "skarn/cache.h"
#include "skarn/cli/cmdoptions.h"
#include "skarn/cli/status_codes.h"
#include "skarn/distributions/base.h"
#include "skarn/index/package_finder.h"
#include "skarn/interpreter/bytecompile.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/locations/locations.h"
#include "skarn/metadata/metadata.h"
#include "skarn/models/target_python.h"
#include "skarn/network/session.h"
#include "skarn/operations/prepare.h"
#include "skarn/req/installation.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_set.h"
#include "skarn/req/req_tracker.h"
#include "skarn/resolution/base.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/virtualenv.h"
#include "skarn/wheel_builder.h"
#include "standards/names.h"

namespace skarn::commands {
namespace {

namespace logging = skarn::utils::logging;

logging::Logger& logger() {
  return logging::getLogger("skarn.commands.install");
}

// A development install runs the project's develop command, which takes no
// root: with --root it would write into the real site folders instead.
void reject_editable_with_root(bool editable, const std::optional<std::string>& root_path) {
  if (editable && root_path) throw CommandError("Can not combine '--editable' and '--root'");
}

// A value that is not text, such as an unset option, reads as absent, which lets callers use
// value_or or a plain test.
std::optional<std::string> text_of(const cli::Values& options, std::string_view dest) {
  const cli::Value& v = options.get(dest);
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}
std::vector<std::string> list_of(const cli::Values& options, std::string_view dest) {
  const cli::Value& v = options.get(dest);
  return v.is_list() ? v.as_list() : std::vector<std::string>{};
}

// The name-version pairs of "Successfully installed", sorted by name, as the
// installed folders now give the versions.
std::string installed_items(std::vector<req::InstallationResult> installed, bool use_user_site,
                            const std::optional<std::string>& home,
                            const std::optional<std::string>& root,
                            const std::optional<std::string>& prefix, bool isolated) {
  std::sort(installed.begin(), installed.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::shared_ptr<metadata::BaseEnvironment> environment;
  try {
    environment = metadata::get_environment(
        get_lib_location_guesses(use_user_site, home, root, isolated, prefix));
  } catch (const std::exception&) {
  }
  std::string items;
  for (const auto& result : installed) {
    std::string item = result.name;
    try {
      if (environment)
        if (auto dist = environment->get_distribution(result.name))
          item += "-" + dist->version().str();
    } catch (const std::exception&) {
    }
    items += (items.empty() ? "" : " ") + item;
  }
  return items;
}

}  // namespace

// The tests run from the strongest reason to the weakest: an explicit choice, then a given prefix
// or target, then whether the interpreter allows user site-packages, and last whether the normal
// folders can be written. The first that applies decides, so changing the order changes the
// result.
bool decide_user_install(std::optional<bool> use_user_site,
                         const std::optional<std::string>& prefix_path,
                         const std::optional<std::string>& target_dir,
                         const std::optional<std::string>& root_path, bool isolated_mode) {
  if (use_user_site && !*use_user_site) {
    logger().debug("Non-user install by explicit request");
    return false;
  }
  if (use_user_site && *use_user_site) {
    // Only the prefix is checked here. The clash with a target directory is rejected by
    // run_command before this call.
    if (prefix_path)
      throw CommandError(
          "Can not combine '--user' and '--prefix' as they imply different installation "
          "locations");
    if (utils::virtualenv_no_global())
      throw InstallationError(
          "Can not perform a '--user' install. User site-packages are not visible in this "
          "virtualenv.");
    logger().debug("User install by explicit request");
    return true;
  }
  if (prefix_path || target_dir) {
    logger().debug("Non-user install due to --prefix or --target option");
    return false;
  }
  if (!interpreter::facts().enable_user_site) {
    logger().debug("Non-user install because user site-packages disabled");
    return false;
  }
  if (site_packages_writable(root_path, isolated_mode)) {
    logger().debug("Non-user install because site-packages writeable");
    return false;
  }
  // The only outcome logged at info level, because the packages go somewhere the user did not ask
  // for.
  logger().info("Defaulting to user installation because normal site-packages is not writeable");
  return true;
}

// Both library folders of the scheme are returned, even when they are the same path, so callers
// that act once per folder have to remove duplicates themselves.
std::vector<std::string> get_lib_location_guesses(bool user, const std::optional<std::string>& home,
                                                  const std::optional<std::string>& root,
                                                  bool isolated,
                                                  const std::optional<std::string>& prefix) {
  const models::Scheme scheme = locations::get_scheme(
      "", {.user = user, .home = home, .root = root, .isolated = isolated, .prefix = prefix});
  return {scheme.purelib, scheme.platlib};
}

// Asks about the non-user folders, with the same root and isolation as the planned install. The
// set drops a repeated folder, and a single unwritable one makes the answer false.
bool site_packages_writable(const std::optional<std::string>& root, bool isolated) {
  std::set<std::string> folders;
  for (auto& folder : get_lib_location_guesses(false, std::nullopt, root, isolated))
    folders.insert(std::move(folder));
  return std::all_of(folders.begin(), folders.end(),
                     [](const std::string& f) { return utils::test_writable_dir(f); });
}

std::string create_os_error_message(const OSError& error, bool show_traceback,
                                    bool using_user_site) {
  std::string text = "Could not install packages due to an OSError";
  // With a traceback the error's own text is left out, because the caller logs the exception along
  // with this message.
  text += show_traceback ? "." : ": " + error.str();
  text += "\n";
  if (error.errno_value == EACCES) {
    // Suggesting --user makes sense only outside a virtualenv and when the failed install was not
    // already a user install; otherwise only the permissions are mentioned.
    if (!utils::running_under_virtualenv() && !using_user_site)
      text += "Consider using the `--user` option or check the permissions";
    else
      text += "Check the permissions";
    text += ".\n";
  }
  // Trims both ends and puts back one line end, so the message ends in exactly one however the
  // error text ended. The text starts with "Could", so the search does find something.
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "\n";
  return text.substr(first, last - first + 1) + "\n";
}

std::function<bool(const req::InstallRequirement&)> get_check_binary_allowed(
    const models::FormatControl& format_control) {
  // The format control is captured by value, so the returned function stays valid after the
  // caller's object is gone.
  return [format_control](const req::InstallRequirement& requirement) {
    const auto name = requirement.name();
    // The lookup uses the canonical name, so different spellings of one project get the same
    // answer. A requirement without a name is looked up under an empty one.
    const std::string canonical = name ? standards::canonicalize_name(*name) : std::string();
    return format_control.get_allowed_formats(canonical).count("binary") > 0;
  };
}

// The check only informs, so a failure in it is logged and gives no result instead of stopping the
// installation. The caller then has nothing to warn about.
std::optional<operations::ConflictDetails> _determine_conflicts(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& to_install) {
  try {
    auto metadata_of = [](req::InstallRequirement& requirement) {
      return distributions::make_distribution_for_install_requirement(requirement)
          ->get_metadata_distribution();
    };
    return operations::check_install_conflicts(to_install, metadata_of,
                                               *metadata::get_default_environment());
  } catch (const std::exception&) {
    logger().log_exc(logging::ERROR, describe_exception(std::current_exception()),
                     "Error while checking for conflicts. Please file an issue on skarn's issue "
                     "tracker: {}",
                     NEW_ISSUE_URL);
    return std::nullopt;
  }
}

// Writes nothing when no dependency is missing or conflicting. The resolver variant changes only
// the wording, not which problems are listed.
void _warn_about_conflicts(const operations::ConflictDetails& conflict_details,
                           std::string_view resolver_variant) {
  const auto& [package_set, result] = conflict_details;
  if (result.missing.empty() && result.conflicting.empty()) return;
  const bool legacy = resolver_variant == "legacy";
  std::string text =
      legacy ? "skarn's legacy dependency resolver does not consider dependency conflicts when "
               "selecting packages. This behaviour is the source of the following dependency "
               "conflicts."
             : "skarn's dependency resolver does not currently take into account all the "
               "packages that are installed. This behaviour is the source of the following "
               "dependency conflicts.";
  // A name the package set does not hold gives an empty version instead of a null access.
  auto version_of = [&](const std::string& name) {
    const auto* details = package_set.find(name);
    return details ? details->version.str() : std::string();
  };
  for (const auto& [name, dependencies] : result.missing)
    for (const auto& dependency : dependencies)
      text += fmt::format("\n{} {} requires {}, which is not installed.", name, version_of(name),
                          dependency.requirement.str());
  // The first name and version belong to the package with the requirement, the last to the one
  // that breaks it: "a 1.0 requires b<2, but you have b 2.1 which is incompatible."
  for (const auto& [name, dependencies] : result.conflicting)
    for (const auto& dependency : dependencies)
      text += fmt::format("\n{} {} requires {}, but {} have {} {} which is incompatible.", name,
                          version_of(name), dependency.requirement.str(), legacy ? "you'll" : "you",
                          dependency.name, dependency.version.str());
  // The text is passed as an argument, not as the format, so braces in it are not read as
  // placeholders.
  logger().critical("{}", text);
}

namespace {

// What the options decide before anything is built. The checks run in this
// order, so a run with several faults reports the same one each time.
struct RunChoices {
  bool upgrade = false;
  std::string upgrade_strategy;
  std::vector<std::string> install_options;
  std::vector<std::string> global_options;
  std::optional<std::string> prefix_path;
  std::optional<std::string> root_path;
  // Absolute, and not an existing non-folder.
  std::optional<std::string> target_dir;
  bool isolated_mode = false;
  bool use_user_site = false;
  bool ignore_installed = false;
  bool ignore_requires_python = false;
};

RunChoices check_options(cli::Values& options) {
  const cli::Value& user_value = options.get("use_user_site");
  const std::optional<bool> user_choice =
      user_value.is_bool() ? std::optional<bool>(user_value.as_bool()) : std::nullopt;
  RunChoices choices;
  choices.target_dir = text_of(options, "target_dir");
  if (user_choice.value_or(false) && choices.target_dir)
    throw CommandError("Can not combine '--user' and '--target'");
  reject_editable_with_root(!list_of(options, "editables").empty(), text_of(options, "root_path"));

  cli::cmdoptions::check_install_build_global(options);

  choices.upgrade = options.get("upgrade").truthy();
  choices.upgrade_strategy = choices.upgrade
                                 ? text_of(options, "upgrade_strategy").value_or("only-if-needed")
                                 : "to-satisfy-only";

  cli::cmdoptions::check_dist_restriction(options, /*check_target=*/true);

  choices.install_options = list_of(options, "install_options");
  logger().verbose("Using {}", utils::get_skarn_version());

  choices.prefix_path = text_of(options, "prefix_path");
  choices.root_path = text_of(options, "root_path");
  choices.isolated_mode = options.get("isolated_mode").truthy();
  choices.use_user_site = decide_user_install(user_choice, choices.prefix_path, choices.target_dir,
                                              choices.root_path, choices.isolated_mode);

  choices.ignore_installed = options.get("ignore_installed").truthy();
  if (choices.target_dir) {
    choices.ignore_installed = true;
    choices.target_dir = utils::abspath(*choices.target_dir);
    struct stat st {};
    if (::stat(choices.target_dir->c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      throw CommandError("Target path exists but is not a directory, will not continue.");
  }

  choices.global_options = list_of(options, "global_options");
  choices.ignore_requires_python = options.get("ignore_requires_python").truthy();
  return choices;
}

// The objects a resolution works with, made once for the run.
struct RunObjects {
  network::SkarnSession& session;
  index::PackageFinder& finder;
  const WheelCache& wheel_cache;
  req::RequirementTracker& req_tracker;
  const utils::TempDirectory& build_dir;
  // Where the chosen wheels will be compiled, when they will be.
  std::optional<models::Scheme> compile_ahead_into;
};

// The resolver keeps using the preparer (installation order, later
// preparation), so both live as long as the chosen set.
struct Resolution {
  std::unique_ptr<operations::RequirementPreparer> preparer;
  std::unique_ptr<resolution::BaseResolver> resolver;
  req::RequirementSet requirement_set;
};

// Gathers the requirements, makes the preparer and the resolver, and lets
// it choose the distributions.
Resolution resolve(cli::RequirementCommand& command, const std::vector<std::string>& args,
                   cli::Values& options, const RunChoices& choices, const RunObjects& run) {
  auto reqs = command.get_requirements(args, options, run.finder, run.session);
  for (auto& r : reqs) r->permit_editable_wheels = true;
  // Editables named in requirements files are known only now.
  reject_editable_with_root(
      std::any_of(reqs.begin(), reqs.end(), [](const auto& r) { return r->editable; }),
      choices.root_path);

  reject_location_related_install_options(reqs, choices.install_options);

  auto preparer = cli::RequirementCommand::make_requirement_preparer(
      run.build_dir, options, run.req_tracker, run.session, run.finder, choices.use_user_site);
  preparer->compile_ahead_into = run.compile_ahead_into;
  const cli::Value& pep517_value = options.get("use_pep517");
  auto resolver = cli::RequirementCommand::make_resolver(
      *preparer, run.finder, options,
      {.wheel_cache = &run.wheel_cache,
       .use_user_site = choices.use_user_site,
       .ignore_installed = choices.ignore_installed,
       .ignore_requires_python = choices.ignore_requires_python,
       .force_reinstall = options.get("force_reinstall").truthy(),
       .upgrade_strategy = choices.upgrade_strategy,
       .use_pep517 =
           pep517_value.is_bool() ? std::optional<bool>(pep517_value.as_bool()) : std::nullopt});

  cli::RequirementCommand::trace_basic_info(run.finder);

  req::RequirementSet requirement_set =
      resolver->resolve(reqs, /*check_supported_wheels=*/!choices.target_dir);

  if (requirement_set.has_requirement("skarn")) {
    auto skarn_req = requirement_set.get_requirement("skarn");
    utils::protect_skarn_from_modification_on_windows(skarn_req->satisfied_by == nullptr);
  }
  return {std::move(preparer), std::move(resolver), std::move(requirement_set)};
}

// Builds the wheels the chosen set needs. A setup-script project whose
// wheel failed is installed by its setup script instead; a build-backend
// project has no such way.
void build_wheels_or_mark_setup_script_installs(const req::RequirementSet& requirement_set,
                                                const index::PackageFinder& finder,
                                                const WheelCache& wheel_cache) {
  auto check_binary_allowed = get_check_binary_allowed(*finder.format_control);
  std::vector<std::shared_ptr<req::InstallRequirement>> reqs_to_build;
  for (const auto& [name, r] : requirement_set.requirements())
    if (wheel_builder::should_build_for_install_command(*r, check_binary_allowed))
      reqs_to_build.push_back(r);

  const auto build_result =
      wheel_builder::build(reqs_to_build, wheel_cache, /*verify=*/true, {}, {});

  std::vector<std::string> pep517_failures;
  for (const auto& r : build_result.failed) {
    if (r->use_pep517.value_or(false))
      pep517_failures.push_back(r->name().value_or(r->str()));
    else
      r->legacy_install_reason = req::LegacyInstallReason::wheel_build_failed;
  }
  if (!pep517_failures.empty()) {
    throw InstallationError("Could not build wheels for " +
                            fmt::to_string(fmt::join(pep517_failures, ", ")) +
                            ", which is required to install pyproject.toml-based projects");
  }
}

// Installs in order, then says what changed: the conflicts (checked before
// anything was installed) and "Successfully installed".
void install_and_report(resolution::BaseResolver& resolver,
                        const req::RequirementSet& requirement_set, const cli::Values& options,
                        const RunChoices& choices,
                        const std::optional<std::string>& target_temp_dir_path) {
  auto to_install = resolver.get_installation_order(requirement_set);

  std::optional<operations::ConflictDetails> conflicts;
  if (!options.get("ignore_dependencies").truthy() && options.get("warn_about_conflicts").truthy())
    conflicts = _determine_conflicts(to_install);

  bool warn_script_location = options.get("warn_script_location").truthy();
  if (choices.target_dir || choices.prefix_path) warn_script_location = false;

  auto installed =
      req::install_given_reqs(to_install, {.install_options = choices.install_options,
                                           .global_options = choices.global_options,
                                           .root = choices.root_path,
                                           .home = target_temp_dir_path,
                                           .prefix = choices.prefix_path,
                                           .warn_script_location = warn_script_location,
                                           .use_user_site = choices.use_user_site,
                                           .pycompile = options.get("compile").truthy()});

  const std::string items =
      installed_items(installed, choices.use_user_site, target_temp_dir_path, choices.root_path,
                      choices.prefix_path, choices.isolated_mode);
  // The conflicts come first, so the last line of a run says what it did.
  if (conflicts) _warn_about_conflicts(*conflicts, cli::determine_resolver_variant(options));
  if (!items.empty()) logger().info("Successfully installed {}", items);
}

void report_os_error(const OSError& error, bool show_traceback, bool use_user_site) {
  const std::string message = create_os_error_message(error, show_traceback, use_user_site);
  if (show_traceback)
    logger().log_exc(logging::ERROR, describe_exception(std::current_exception()), "{}", message);
  else
    logger().error("{}", message);
}

}  // namespace

std::string InstallCommand::usage() const {
  return R"(
      %prog [options] <requirement specifier> [package-index-options] ...
      %prog [options] -r <requirements file> [package-index-options] ...
      %prog [options] [-e] <vcs project url> ...
      %prog [options] [-e] <local project path> ...
      %prog [options] <archive url/path> ...)";
}

std::string InstallCommand::description() const {
  return R"(Install packages from:

- Zanth (and other indexes) using requirement specifiers.
- VCS project urls.
- Local project directories.
- Local or remote source archives.

skarn also supports installing from "requirements files", which provide
an easy way to specify a whole environment to be installed.)";
}

// Help order: the command's own group, the package-index group, the general
// group; the base then closes the command's group with --no-clean.
void InstallCommand::add_command_options() {
  for (const auto& factory : cli::cmdoptions::install_group().options)
    cmd_opts->add_option(factory());
  // Both groups are inserted at position 0, so the one inserted last comes first in the help: the
  // command's own group ahead of the package-index group.
  parser->insert_option_group(
      0, cli::cmdoptions::make_option_group(cli::cmdoptions::index_group(), *parser));
  parser->insert_option_group(0, std::move(cmd_opts));
}

int InstallCommand::run_command(cli::Values& options, std::vector<std::string> args) {
  const RunChoices choices = check_options(options);
  // Before the run's objects make this process big: each worker is a copy.
  if (options.get("compile").truthy()) interpreter::start_compile_workers();
  std::optional<std::string> target_temp_dir_path;
  if (choices.target_dir)
    target_temp_dir_path = enter_context(utils::TempDirectory({.kind = "target"})).path();

  // The run's objects, in this order: the session, the target interpreter
  // and the finder, the wheel cache, the build tracker and the build folder.
  network::SkarnSession& session = get_default_session(options);
  models::TargetPython target_python = cli::cmdoptions::make_target_python(options);
  auto finder =
      _build_package_finder(options, session, target_python, choices.ignore_requires_python);
  const auto cache_dir = text_of(options, "cache_dir");
  WheelCache wheel_cache(cache_dir && !cache_dir->empty() ? cache_dir : std::nullopt,
                         finder->format_control);
  req::RequirementTracker& req_tracker = enter_context(req::get_requirement_tracker())->tracker();
  utils::TempDirectory directory(
      {.delete_ = options.get("no_clean").truthy() ? utils::Delete::no : utils::Delete::yes,
       .kind = "install",
       .globally_managed = true});

  // The library folders are known before any wheel is chosen: the compile
  // workers start on each wheel's sources as soon as it is fetched.
  std::optional<models::Scheme> compile_ahead_into;
  if (options.get("compile").truthy()) {
    try {
      compile_ahead_into = locations::get_scheme_quietly("", {.user = choices.use_user_site,
                                                              .home = target_temp_dir_path,
                                                              .root = choices.root_path,
                                                              .isolated = choices.isolated_mode,
                                                              .prefix = choices.prefix_path});
    } catch (const std::exception&) {
      // The install's own scheme reports what is wrong, at its place.
    }
  }

  try {
    Resolution resolution = resolve(*this, args, options, choices,
                                    {.session = session,
                                     .finder = *finder,
                                     .wheel_cache = wheel_cache,
                                     .req_tracker = req_tracker,
                                     .build_dir = directory,
                                     .compile_ahead_into = std::move(compile_ahead_into)});
    build_wheels_or_mark_setup_script_installs(resolution.requirement_set, *finder, wheel_cache);
    install_and_report(*resolution.resolver, resolution.requirement_set, options, choices,
                       target_temp_dir_path);
  } catch (const OSError& error) {
    report_os_error(error, verbosity >= 1, choices.use_user_site);
    return cli::ERROR;
  }

  if (choices.target_dir)
    _handle_target_dir(*choices.target_dir, *target_temp_dir_path, choices.upgrade);
  cli::warn_if_run_as_root();
  return cli::SUCCESS;
}

}  // namespace skarn::commands
