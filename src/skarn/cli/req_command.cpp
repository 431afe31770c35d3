#include "skarn/cli/req_command.h"

#include <unistd.h>

#include <algorithm>

#include "skarn/cli/cmdoptions.h"
#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/models/format_control.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/network/session.h"
#include "skarn/operations/prepare.h"
#include "skarn/req/constructors.h"
#include "skarn/req/req_file.h"
#include "skarn/req/req_install.h"
#include "skarn/resolution/backtracking/resolver.h"
#include "skarn/resolution/legacy/resolver.h"
#include "skarn/self_outdated_check.h"
#include "skarn/utils/deprecation.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/virtualenv.h"

namespace skarn::cli {
namespace {

namespace logging = skarn::utils::logging;

logging::Logger& logger() {
  return logging::getLogger("skarn.cli.req_command");
}

// Where the warning about running as root points.
constexpr std::string_view VENV_WARNING_URL = "https://skarn.tolmar.invalid/warnings/venv";

// An option that is unset or not text gives nullopt, while an empty text is returned as it is.
// Callers for which empty means "not set" have to test for that themselves.
std::optional<std::string> text_of(const Values& options, std::string_view dest) {
  const Value& v = options.get(dest);
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}

// Returns a copy, so callers can move items out of it or keep iterating while the options change.
// Anything that is not a list counts as empty.
std::vector<std::string> list_of(const Values& options, std::string_view dest) {
  const Value& v = options.get(dest);
  return v.is_list() ? v.as_list() : std::vector<std::string>{};
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Accepts whole and fractional numbers alike. Any other value becomes 0, which _build_session
// treats as no timeout given.
double number_of(const Value& v) {
  if (v.is_float()) return v.as_float();
  if (v.is_int()) return static_cast<double>(v.as_int());
  return 0;
}

// Turns deletion off for the kinds in KEEPABLE_TEMPDIR_TYPES and leaves the registry's other kinds
// alone. Without a registry there is nothing to change.
void keep_keepable_kinds(utils::TempDirectoryTypeRegistry* registry) {
  if (!registry) return;
  for (auto kind : KEEPABLE_TEMPDIR_TYPES) registry->set_delete(kind, false);
}

// Hands out a separate copy, so later changes to the result do not reach the options. If the
// option holds no FormatControl, a default-constructed one is used.
std::shared_ptr<models::FormatControl> shared_format_control(const Values& options) {
  if (const auto* control = options.get("format_control").get_if<models::FormatControl>())
    return std::make_shared<models::FormatControl>(*control);
  return std::make_shared<models::FormatControl>();
}

}  // namespace

// The main index comes first, followed by the extra ones in their given order. no_index drops the
// main index here but not the extras. With nothing left the result is nullopt and not an empty
// list.
std::optional<std::vector<std::string>> _get_index_urls(const Values& options) {
  std::vector<std::string> urls;
  auto index_url = text_of(options, "index_url");
  if (!options.get("no_index").truthy() && index_url && !index_url->empty())
    urls.push_back(*index_url);
  for (auto& url : list_of(options, "extra_index_urls")) urls.push_back(std::move(url));
  if (urls.empty()) return std::nullopt;
  return urls;
}

std::unique_ptr<network::SkarnSession> _build_session(const Values& options,
                                                      std::optional<int> retries,
                                                      std::optional<double> timeout) {
  auto cache_dir = text_of(options, "cache_dir");
  std::optional<std::string> cache;
  // An empty or unset cache_dir leaves cache without a value. Otherwise the session gets the
  // "http" entry below that directory.
  if (cache_dir && !cache_dir->empty()) cache = utils::join_path(*cache_dir, "http");
  const Value& retries_option = options.get("retries");
  const int retry_count =
      retries.value_or(retries_option.is_int() ? static_cast<int>(retries_option.as_int()) : 0);

  auto session = std::make_unique<network::SkarnSession>(
      retry_count, cache, list_of(options, "trusted_hosts"), _get_index_urls(options));

  // Assigned when the option holds text and otherwise left alone, so the session's own default for
  // verify stays in force. The same goes for cert below.
  if (auto cert = text_of(options, "cert")) session->verify = *cert;
  if (auto client_cert = text_of(options, "client_cert")) session->cert = *client_cert;

  // A passed timeout takes precedence over the option: with 15 in the options and 5 passed, the
  // session gets 5.
  const double timeout_option = number_of(options.get("timeout"));
  // A zero timeout, passed or given, leaves the session without a default one.
  if ((timeout && *timeout != 0) || timeout_option != 0)
    session->timeout = timeout ? *timeout : timeout_option;

  // One proxy setting serves both schemes, and an empty one leaves the session's proxies
  // untouched.
  if (auto proxy = text_of(options, "proxy"); proxy && !proxy->empty())
    session->proxies = {{"http", *proxy}, {"https", *proxy}};

  session->auth.prompting = !options.get("no_input").truthy();
  return session;
}

network::SkarnSession& SessionCommandMixin::get_default_session(const Values& options) {
  // Built on the first call and reused afterwards, so options passed to later calls have no
  // effect. The session is handed to context_ and _session merely points at it, which means the
  // returned reference must not be used once context_ has released it.
  if (!_session) _session = context_.enter_context(_build_session(options)).get();
  return *_session;
}

void IndexGroupCommand::handle_skarn_version_check(const Values& options) {
  // Without an index there is nowhere to look up a newer release, so no_index skips the check just
  // as the explicit option does.
  if (options.get("disable_skarn_version_check").truthy() || options.get("no_index").truthy())
    return;
  const double timeout_option = number_of(options.get("timeout"));
  // Uses a session of its own so that the check can't hold up the command for long: no retries and
  // at most 5 seconds. A timeout option of 15 becomes 5, while 2 stays 2.
  auto session = _build_session(options, 0, std::min(5.0, timeout_option));
  skarn_self_version_check(*session, options);
  session->close();
}

void warn_if_run_as_root() {
  // Inside a virtual environment root does not write to the system's packages, so the warning
  // would not apply.
  if (utils::running_under_virtualenv()) return;
  if (::getuid() != 0) return;
  logger().warning(
      "Running skarn as the 'root' user can result in broken permissions and conflicting "
      "behaviour with the system package manager. It is recommended to use a virtual "
      "environment instead: {}",
      VENV_WARNING_URL);
}

// The callers compare the returned text literally, so a renamed variant has to be changed in
// make_requirement_preparer and make_resolver as well.
std::string determine_resolver_variant(const Values& options) {
  if (contains(list_of(options, "deprecated_features_enabled"), "legacy-resolver")) return "legacy";
  return "2020-resolver";
}

void RequirementCommand::add_options() {
  // Fetched before add_command_options runs, so the last option goes to the group held at the
  // start even if the command reassigns cmd_opts. The group object itself must stay alive through
  // that call.
  OptionGroup* own = cmd_opts.get();
  add_command_options();
  own->add_option(cmdoptions::no_clean());
}

int RequirementCommand::run(Values& options, std::vector<std::string> args) {
  // The arguments are moved out when the callback runs, so with_cleanup must call it no more than
  // once.
  return with_cleanup(options, [&] { return run_command(options, std::move(args)); });
}

int RequirementCommand::with_cleanup(const Values& options, const std::function<int()>& run) {
  // Applied before the command runs, so the directories are kept however it ends.
  if (options.get("no_clean").truthy()) keep_keepable_kinds(tempdir_registry);
  try {
    return run();
  } catch (const PreviousBuildDirError&) {
    // The error concerns a build directory left from before, so the directories are kept for the
    // user to look at. The exception still goes on to the caller.
    keep_keepable_kinds(tempdir_registry);
    throw;
  }
}

// Collects constraints first, then command-line arguments, editables and requirement files, and
// returns them in that order. The options are writable because the result can change them.
std::vector<std::shared_ptr<req::InstallRequirement>> RequirementCommand::get_requirements(
    const std::vector<std::string>& args, Values& options, index::PackageFinder& finder,
    network::SkarnSession& session) {
  std::vector<std::shared_ptr<req::InstallRequirement>> requirements;
  const bool isolated = options.get("isolated_mode").truthy();
  const Value& pep517_value = options.get("use_pep517");
  // Three states are kept apart: true, false and not chosen. Reading the value with truthy would
  // turn "not chosen" into false.
  const std::optional<bool> use_pep517 =
      pep517_value.is_bool() ? std::optional<bool>(pep517_value.as_bool()) : std::nullopt;

  // Constraints are marked as not supplied by the user and carry no use_pep517 choice, because
  // they limit versions and do not ask for an installation themselves.
  for (const auto& filename : list_of(options, "constraints")) {
    auto parsed = req::parse_requirements(filename, &session, finder, &options, true);
    while (auto line = parsed.next())
      requirements.push_back(req::install_req_from_parsed_requirement(*line, isolated, std::nullopt,
                                                                      /*user_supplied=*/false));
  }
  for (const auto& arg : args)
    requirements.push_back(req::install_req_from_line(arg, {}, use_pep517, isolated, nullptr, false,
                                                      std::nullopt, true));
  const auto editables = list_of(options, "editables");
  for (const auto& editable : editables)
    requirements.push_back(
        req::install_req_from_editable(editable, {}, use_pep517, isolated, nullptr, false, true));
  const auto requirement_files = list_of(options, "requirements");
  for (const auto& filename : requirement_files) {
    auto parsed = req::parse_requirements(filename, &session, finder, &options, false);
    while (auto line = parsed.next())
      requirements.push_back(
          req::install_req_from_parsed_requirement(*line, isolated, use_pep517, true));
  }

  // A single requirement with a hash turns the check on for the whole run, so requirements without
  // one can't slip in beside it. This has to happen before make_requirement_preparer reads the
  // option.
  if (std::any_of(requirements.begin(), requirements.end(),
                  [](const auto& r) { return r->has_hash_options(); }))
    options.set("require_hashes", true);

  // Looks at what was given, not at what was parsed: constraints alone still fail, while a
  // requirements file that yields no lines passes and gives an empty result.
  if (args.empty() && editables.empty() && requirement_files.empty()) {
    const auto links = list_of(options, "find_links");
    if (!links.empty()) {
      std::string joined;
      // Rebuilds the likely intended command: the links "a" and "b" become "a b", with no space in
      // front of the first.
      for (const auto& link : links) joined += (joined.empty() ? "" : " ") + link;
      throw CommandError("You must give at least one requirement to " + name +
                         " (maybe you meant \"skarn " + name + " " + joined + "\"?)");
    }
    throw CommandError("You must give at least one requirement to " + name + " (see \"skarn help " +
                       name + "\")");
  }
  return requirements;
}

std::unique_ptr<operations::RequirementPreparer> RequirementCommand::make_requirement_preparer(
    const utils::TempDirectory& temp_build_dir, const Values& options,
    req::RequirementTracker& req_tracker, network::SkarnSession& session,
    index::PackageFinder& finder, bool use_user_site,
    const std::optional<std::string>& download_dir) {
  const std::string& build_dir = temp_build_dir.path();
  const auto features = list_of(options, "features_enabled");
  const auto deprecated = list_of(options, "deprecated_features_enabled");

  bool lazy_wheel = false;
  if (determine_resolver_variant(options) == "2020-resolver") {
    lazy_wheel = contains(features, "fast-deps");
    if (lazy_wheel)
      logger().warning(
          "skarn is using lazily downloaded wheels using HTTP range requests to obtain "
          "dependency information. This experimental feature is enabled through "
          "--use-feature=fast-deps and it is not ready for production.");
  } else if (contains(features, "fast-deps")) {
    logger().warning("fast-deps has no effect when used with the legacy resolver.");
  }

  const bool in_tree_build = !contains(deprecated, "out-of-tree-build");
  if (contains(features, "in-tree-build"))
    utils::deprecated("In-tree builds are now the default.",
                      "to remove the --use-feature=in-tree-build flag", "22.1");
  if (contains(deprecated, "out-of-tree-build"))
    utils::deprecated("Out-of-tree builds are deprecated.", std::nullopt, "22.1");

  return std::make_unique<operations::RequirementPreparer>(
      req_tracker, session, finder,
      operations::PreparerOptions{.build_dir = build_dir,
                                  .download_dir = download_dir,
                                  .src_dir = text_of(options, "src_dir").value_or(""),
                                  .build_isolation = options.get("build_isolation").truthy(),
                                  .progress_bar = text_of(options, "progress_bar").value_or("on"),
                                  .require_hashes = options.get("require_hashes").truthy(),
                                  .use_user_site = use_user_site,
                                  .lazy_wheel = lazy_wheel,
                                  .in_tree_build = in_tree_build});
}

std::unique_ptr<resolution::BaseResolver> RequirementCommand::make_resolver(
    operations::RequirementPreparer& preparer, index::PackageFinder& finder, const Values& options,
    ResolverOptions wanted) {
  const bool isolated = options.get("isolated_mode").truthy();
  resolution::InstallRequirementProvider make_install_req =
      [isolated, use_pep517 = wanted.use_pep517](
          const std::string& requirement,
          std::shared_ptr<const req::InstallRequirement> comes_from) {
        return req::install_req_from_req_string(requirement, std::move(comes_from), isolated,
                                                use_pep517);
      };
  const bool ignore_dependencies = options.get("ignore_dependencies").truthy();
  if (determine_resolver_variant(options) == "legacy")
    return std::make_unique<resolution::legacy::Resolver>(
        preparer, finder, wanted.wheel_cache, std::move(make_install_req), wanted.use_user_site,
        ignore_dependencies, wanted.ignore_installed, wanted.ignore_requires_python,
        wanted.force_reinstall, wanted.upgrade_strategy, std::move(wanted.py_version_info));
  return std::make_unique<resolution::backtracking::Resolver>(
      preparer, finder, wanted.wheel_cache, std::move(make_install_req), wanted.use_user_site,
      ignore_dependencies, wanted.ignore_installed, wanted.ignore_requires_python,
      wanted.force_reinstall, wanted.upgrade_strategy, std::move(wanted.py_version_info));
}

void RequirementCommand::trace_basic_info(const index::PackageFinder& finder) {
  const std::string locations = finder.search_scope().get_formatted_locations();
  // Nothing is logged when the search scope has no locations to show, which avoids an empty line.
  if (!locations.empty()) logger().info("{}", locations);
}

// target_python and ignore_requires_python are passed on even when empty, so this method makes no
// choice of its own for them. Yanked releases are allowed at this stage, and the format control is
// a copy private to the preferences.
std::unique_ptr<index::PackageFinder> RequirementCommand::_build_package_finder(
    const Values& options, network::SkarnSession& session,
    std::optional<models::TargetPython> target_python, std::optional<bool> ignore_requires_python) {
  auto collector = index::LinkCollector::create(session, options);
  models::SelectionPreferences prefs(/*allow_yanked=*/true, options.get("pre").truthy(),
                                     shared_format_control(options),
                                     options.get("prefer_binary").truthy(), ignore_requires_python);
  return index::PackageFinder::create(std::move(collector), prefs, std::move(target_python));
}

}  // namespace skarn::cli
