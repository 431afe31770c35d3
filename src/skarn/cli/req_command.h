// The layer between the command base and a command that fetches and resolves
// requirements: it turns the options record into the run's working objects
// (the HTTP session, the package finder, the preparer, the resolver), gathers
// the install requirements from the command line and from requirements and
// constraints files, runs the self version check after the command, keeps
// build folders when asked, and warns when run as the superuser.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/cli/base_command.h"
#include "skarn/models/target_python.h"

namespace skarn::network {
class SkarnSession;
}
namespace skarn::index {
class PackageFinder;
}
namespace skarn::req {
class InstallRequirement;
class RequirementTracker;
}  // namespace skarn::req
namespace skarn::operations {
class RequirementPreparer;
}
namespace skarn::utils {
class TempDirectory;
}
namespace skarn::resolution {
class BaseResolver;
}
namespace skarn {
class WheelCache;
}

namespace skarn::cli {

// The temporary-folder kinds that --no-clean keeps.
inline constexpr std::array<std::string_view, 3> KEEPABLE_TEMPDIR_TYPES = {
    "build-env", "ephem-wheel-cache", "req-build"};

// What a command asks of its resolver beyond the options record.
struct ResolverOptions {
  const WheelCache* wheel_cache = nullptr;
  bool use_user_site = false;
  bool ignore_installed = true;
  bool ignore_requires_python = false;
  bool force_reinstall = false;
  std::string upgrade_strategy = "to-satisfy-only";
  // Given to every install requirement the resolver makes for a dependency.
  std::optional<bool> use_pep517 = std::nullopt;
  std::optional<std::vector<int>> py_version_info = std::nullopt;
};

// The index URLs the credential handler knows: --index-url (unless
// --no-index or empty), then every --extra-index-url; absent when none.
std::optional<std::vector<std::string>> _get_index_urls(const Values& options);

// A new session of the options: cache, retries, trusted hosts, index URLs,
// certificates, timeout, proxy and prompting.
std::unique_ptr<network::SkarnSession> _build_session(const Values& options,
                                                      std::optional<int> retries = std::nullopt,
                                                      std::optional<double> timeout = std::nullopt);

// Holds the command's one session, released with the command's exit stack.
class SessionCommandMixin {
 public:
  explicit SessionCommandMixin(CommandContextMixIn& context) : context_(context) {}
  SessionCommandMixin(const SessionCommandMixin&) = delete;
  SessionCommandMixin& operator=(const SessionCommandMixin&) = delete;

  // Built on first call (inside the command's main scope), the same after.
  network::SkarnSession& get_default_session(const Values& options);

 private:
  CommandContextMixIn& context_;
  network::SkarnSession* _session = nullptr;
};

// A command that carries the package-index options.
class IndexGroupCommand : public Command, public SessionCommandMixin {
 public:
  IndexGroupCommand(std::string name, std::string summary, bool isolated = false)
      : Command(std::move(name), std::move(summary), isolated),
        SessionCommandMixin(static_cast<CommandContextMixIn&>(*this)) {}

  // The self version check, in a session of its own (no retries, at most a
  // five-second timeout); nothing with --disable-skarn-version-check or
  // --no-index.
  void handle_skarn_version_check(const Values& options) override;
};

// The WARNING about running as root outside a virtual environment.
void warn_if_run_as_root();

// "legacy" with --use-deprecated=legacy-resolver, else "2020-resolver".
std::string determine_resolver_variant(const Values& options);

class RequirementCommand : public IndexGroupCommand {
 public:
  using IndexGroupCommand::IndexGroupCommand;

  // The command's options (`add_command_options`), then --no-clean as the
  // last option of the command's own group.
  void add_options() final;
  // `run_command` inside `with_cleanup`.
  int run(Values& options, std::vector<std::string> args) final;

  // --no-clean keeps the keepable kinds from the start; a
  // PreviousBuildDirError keeps them from then on.
  int with_cleanup(const Values& options, const std::function<int()>& run);

  // The requirements of the constraints files, the arguments, the editables
  // and the requirements files, in that order; turns hash checking on when
  // any of them carries hashes. CommandError when nothing but constraints
  // was given.
  std::vector<std::shared_ptr<req::InstallRequirement>> get_requirements(
      const std::vector<std::string>& args, Values& options, index::PackageFinder& finder,
      network::SkarnSession& session);

  // The preparer of this run: lazy wheels only with the 2020 resolver and
  // --use-feature=fast-deps, in-tree builds unless deprecated away.
  static std::unique_ptr<operations::RequirementPreparer> make_requirement_preparer(
      const utils::TempDirectory& temp_build_dir, const Values& options,
      req::RequirementTracker& req_tracker, network::SkarnSession& session,
      index::PackageFinder& finder, bool use_user_site,
      const std::optional<std::string>& download_dir = std::nullopt);

  // The resolver of the chosen variant; dependencies met while resolving
  // become install requirements with the run's isolation and `use_pep517`.
  static std::unique_ptr<resolution::BaseResolver> make_resolver(
      operations::RequirementPreparer& preparer, index::PackageFinder& finder,
      const Values& options, ResolverOptions wanted = {});

  // Logs "Looking in indexes: ..." and "Looking in links: ..." when set.
  static void trace_basic_info(const index::PackageFinder& finder);

  std::unique_ptr<index::PackageFinder> _build_package_finder(
      const Values& options, network::SkarnSession& session,
      std::optional<models::TargetPython> target_python = std::nullopt,
      std::optional<bool> ignore_requires_python = std::nullopt);

 protected:
  virtual void add_command_options() {}
  virtual int run_command(Values& options, std::vector<std::string> args) = 0;
};

}  // namespace skarn::cli
