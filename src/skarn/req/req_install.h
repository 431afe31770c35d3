// One requirement followed through a whole install: parsed from user text or
// a dependency, filled in by the resolver (link, installed distribution,
// reinstall), by the preparer and the build stages (source folder, download,
// build environment, metadata), and finally installed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn/req/install_settings.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/hashes.h"
#include "skarn/utils/rfc822.h"
#include "standards/requirements.h"

// Named here only through pointers, references and declarations: whoever
// uses one includes its header, so the many sources that see this record do
// not compile the metadata, link, uninstall and version-control headers too.
namespace skarn::metadata {
class BaseDistribution;
}
namespace skarn::metadata::reader {
class Distribution;
}
namespace skarn::models {
class Link;
}
namespace skarn::utils {
class TempDirectory;
}
namespace skarn::vcs {
class VersionControl;
}
namespace skarn::index {
class PackageFinder;
}
namespace skarn::operations::install {
struct WrittenPaths;
}
namespace skarn::operations::build {
class BuildBackendHookCaller;
}

namespace skarn::req {

class InstallRequirement;
class UninstallPathSet;

// Where a requirement came from: nothing (the command line), a text such as
// "-r requirements.txt (line 3)", or the requirement it is a dependency of.
using ComesFrom =
    std::variant<std::monostate, std::string, std::shared_ptr<const InstallRequirement>>;

// The build environment a requirement is prepared in. The isolated one
// (skarn/build_env.h) implements this; without isolation the requirement
// keeps the do-nothing one.
class BuildEnvironmentBase {
 public:
  virtual ~BuildEnvironmentBase() = default;
  // Entering changes the process environment until leaving; the two are
  // paired and never nested. Leaving also runs on errors, so it never throws.
  virtual void enter() = 0;
  virtual void exit() noexcept = 0;
  virtual void cleanup() {}
  // Installs requirement texts into the prefix "normal" or "overlay",
  // showing `message` on a spinner.
  virtual void install_requirements(index::PackageFinder& finder,
                                    const std::vector<std::string>& requirements,
                                    std::string_view prefix_as_string,
                                    std::string_view message) = 0;
};

class NoOpBuildEnvironment : public BuildEnvironmentBase {
 public:
  void enter() override {}
  void exit() noexcept override {}
  // Throws std::logic_error: nothing is ever installed without isolation.
  void install_requirements(index::PackageFinder& finder,
                            const std::vector<std::string>& requirements,
                            std::string_view prefix_as_string, std::string_view message) override;
};

// A build environment entered for the life of the object.
class [[nodiscard]] BuildEnvScope {
 public:
  explicit BuildEnvScope(BuildEnvironmentBase& env) : env_(env) { env_.enter(); }
  ~BuildEnvScope() { env_.exit(); }
  BuildEnvScope(const BuildEnvScope&) = delete;
  BuildEnvScope& operator=(const BuildEnvScope&) = delete;

 private:
  BuildEnvironmentBase& env_;
};

// The build-backend hook caller a source tree is built through.
using BuildBackendHookCaller = operations::build::BuildBackendHookCaller;

// What `check_if_exists` asks about the installed distributions; the default
// asks the default environment and the environment probes.
struct InstalledProbe {
  std::function<std::shared_ptr<metadata::reader::Distribution>(std::string_view name)>
      get_distribution;
  std::function<bool(const metadata::reader::Distribution&)> in_usersite;
  std::function<bool(const metadata::reader::Distribution&)> in_site_packages;
  std::function<bool()> running_under_virtualenv;

  static InstalledProbe current();
};

struct InstallRequirementArgs {
  bool editable = false;
  std::shared_ptr<const models::Link> link = nullptr;
  std::optional<standards::Marker> markers = std::nullopt;
  std::optional<bool> use_pep517 = std::nullopt;
  bool isolated = false;
  std::vector<std::string> install_options = {};
  std::vector<std::string> global_options = {};
  utils::Hashes::Allowed hash_options = {};
  bool constraint = false;
  std::set<std::string> extras = {};  // used as given when not empty
  bool user_supplied = false;
  bool permit_editable_wheels = false;
};

class InstallRequirement : public RequirementDescription {
 public:
  // Throws std::logic_error for an editable requirement without a link.
  InstallRequirement(std::optional<standards::Requirement> req, ComesFrom comes_from,
                     InstallRequirementArgs args = {});
  InstallRequirement(const InstallRequirement&) = delete;
  InstallRequirement& operator=(const InstallRequirement&) = delete;

  ~InstallRequirement() override;

  // -- Fields, grouped by the stage that writes them --
  // The requirement text: from the constructors (constructors.cpp); an
  // unnamed one is named, a misnamed one renamed, by `prepare_metadata`.
  std::optional<standards::Requirement> req;

  // Fixed by the constructors (constructors.cpp), never written after.
  const ComesFrom comes_from;
  const bool editable;
  const std::optional<standards::Marker> markers;
  const std::vector<std::string> install_options;
  const std::vector<std::string> global_options;
  const utils::Hashes::Allowed hash_options;
  const bool isolated;

  // Parsed form, merged into by a later requirement of the same name
  // (RequirementSet::add_named_requirement in req_set.cpp).
  bool constraint;
  bool user_supplied;
  std::set<std::string> extras;

  // Set by the install command (commands/install.cpp): on root requirements
  // before resolving, and on setup-script projects whose wheel build failed.
  bool permit_editable_wheels;
  std::optional<LegacyInstallReason> legacy_install_reason;

  // Resolution: the chosen link and what is installed (resolution/backtracking
  // candidates.cpp and resolver.cpp, resolution/legacy/resolver.cpp,
  // `check_if_exists`); the wheel builder (wheel_builder.cpp) replaces `link`
  // with the wheel it built. `original_link` keeps what the user asked for.
  std::shared_ptr<const models::Link> link;
  std::shared_ptr<const models::Link> original_link;
  bool original_link_is_in_wheel_cache = false;
  std::shared_ptr<metadata::reader::Distribution> satisfied_by;
  bool should_reinstall = false;
  bool prepared = false;  // by the legacy resolver only

  // Preparation (operations/prepare.cpp, `ensure_has_source_dir`), seeded by
  // the constructor for file links; the wheel builder (wheel_builder.cpp)
  // points `local_file_path` at the wheel it built.
  std::optional<std::string> source_dir;
  std::optional<std::string> local_file_path;
  bool needs_more_preparation = false;

  // Build: the environment (distributions/sdist.cpp), then the build-system
  // decision (`use_pep517` as asked until `load_pyproject_toml` settles it)
  // and the metadata (`prepare_metadata`).
  std::shared_ptr<BuildEnvironmentBase> build_env;
  std::optional<bool> use_pep517;
  std::optional<std::vector<std::string>> pyproject_requires;
  std::vector<std::string> requirements_to_check;
  std::shared_ptr<BuildBackendHookCaller> pep517_backend;
  std::optional<std::string> metadata_directory;
  // Set once by `metadata()`.
  std::optional<utils::rfc822::Message> parsed_metadata;

  // Install state: written by `install` (req_install_dispatch.cpp) only.
  std::optional<bool> install_succeeded;

  // -- Queries --
  // The requirement's name with runs of characters other than ASCII letters,
  // digits and "." as "-" (case kept); absent without `req`.
  [[nodiscard]] std::optional<std::string> name() const;
  [[nodiscard]] standards::SpecifierSet specifier() const;
  // Exactly one "==" or "===" clause.
  [[nodiscard]] bool is_pinned() const;
  // Whether the markers hold for one of the requested extras (none: the extra "").
  [[nodiscard]] bool match_markers(const std::vector<std::string>& extras_requested = {}) const;
  [[nodiscard]] bool has_hash_options() const { return !hash_options.empty(); }
  // `hash_options` plus the hash of the link (`original_link` unless the
  // internet is trusted); `hash_options` itself stays as it is.
  [[nodiscard]] utils::Hashes hashes(bool trust_internet = true) const;
  // The requirement, then "->" and the origin chain.
  [[nodiscard]] std::optional<std::string> from_path() const;
  [[nodiscard]] bool is_wheel() const;
  // `source_dir` with the link's subdirectory fragment. Throws
  // InstallationError for a fragment that is absolute or leaves the tree.
  [[nodiscard]] std::string unpacked_source_directory() const;
  // Throw std::logic_error without `source_dir`.
  [[nodiscard]] std::string setup_py_path() const;
  [[nodiscard]] std::string setup_cfg_path() const;
  [[nodiscard]] std::string pyproject_toml_path() const;

  // -- Text forms --
  std::string str() const override;
  // "<InstallRequirement object: {text} editable={True|False}>".
  [[nodiscard]] std::string repr() const;
  std::optional<std::string> original_link_text() const override;
  std::optional<std::string> req_text() const override;

  // -- Operations --
  // The folder the source is unpacked into (not created here).
  std::string ensure_build_location(const std::string& build_dir, bool autodelete,
                                    bool parallel_builds);
  void ensure_has_source_dir(const std::string& parent_dir, bool autodelete = false,
                             bool parallel_builds = false);
  // Sets `satisfied_by` or `should_reinstall` from the installed
  // distribution of the name. Throws InstallationError when a user-site
  // install would be shadowed inside a virtual environment.
  void check_if_exists(bool use_user_site, const InstalledProbe& probe = InstalledProbe::current());
  // Fetches or updates the checkout of an editable version-control
  // requirement through the backend registered for the link's scheme.
  void update_editable();
  // The same with the backend lookup handed in.
  void update_editable(
      const std::function<const vcs::VersionControl*(std::string_view scheme)>& backend_for_scheme);

  // -- Building: the build-system decision and the metadata --
  // Decides `use_pep517` from the project files and the user's choice; for
  // the standard interface also sets `pyproject_requires`,
  // `requirements_to_check` and `pep517_backend`.
  void load_pyproject_toml();
  // Whether the backend offers the editable hook (asked once per record).
  bool supports_pyproject_editable();
  // Refuses an editable that neither the editable hook nor a setup script
  // (setup.py or setup.cfg) can build.
  void isolated_editable_sanity_check();
  // Generates the metadata folder, names an unnamed requirement from it (or
  // renames one whose metadata says otherwise) and compares the version.
  void prepare_metadata();
  // The metadata headers of `get_dist()`, parsed once.
  const utils::rfc822::Message& metadata();
  // The distribution read from `metadata_directory`.
  [[nodiscard]] std::shared_ptr<const metadata::BaseDistribution> get_dist() const;
  // Warns when the generated version is not one the specifier admits.
  void assert_source_matches_version();

  // -- Installing and uninstalling (req_install_dispatch.cpp) --
  // Moves the installed distribution of this name into a stash and returns
  // its path set, for the caller to commit after a good install or roll
  // back after a failed one; absent (with a warning) when none is installed.
  std::optional<UninstallPathSet> uninstall(
      bool auto_confirm = false, bool verbose = false,
      const InstalledProbe& probe = InstalledProbe::current());
  // Installs by the one installer that fits (setup-script develop for an
  // editable source tree, the wheel installer, setup-script install) and
  // sets `install_succeeded`: whether the files are in place, also when an
  // error is raised after they were; never true after an interruption.
  // `written`, when given, receives what the installer wrote, for the
  // clean-up of a failed install.
  void install(const InstallSettings& settings,
               operations::install::WrittenPaths* written = nullptr);

 private:
  std::optional<bool> supports_editable_;  // the answer of supports_pyproject_editable
  [[nodiscard]] std::optional<std::string> origin_text() const;
  [[nodiscard]] const std::string& require_source_dir() const;

  std::unique_ptr<utils::TempDirectory> temp_build_dir_;
};

// The problem with a constraint that is not a plain name with a specifier
// (announced as a deprecation), or the empty text.
std::string check_invalid_constraint_type(const InstallRequirement& req);

}  // namespace skarn::req
