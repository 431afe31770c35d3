// The install and uninstall of one requirement: which installer runs, and
// what `install_succeeded` says afterwards (the installation loop commits or
// rolls back the stashed old version by it).
#include <fmt/format.h>

#include "skarn/locations/locations.h"
#include "skarn/metadata/reader.h"
#include "skarn/models/direct_url.h"
#include "skarn/models/link.h"
#include "skarn/operations/install/editable_legacy.h"
#include "skarn/operations/install/legacy.h"
#include "skarn/operations/install/wheel.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_uninstall.h"
#include "skarn/utils/deprecation.h"
#include "skarn/utils/logging.h"
#include "skarn/vcs/versioncontrol.h"

namespace skarn::req {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.req.req_install");
  return instance;
}

// The version-control registry as the direct-URL record asks it.
class RegistryBackend : public models::VcsBackendForRecord {
 public:
  explicit RegistryBackend(const vcs::VersionControl& backend) : backend_(backend) {}
  std::string name() const override { return backend_.name(); }
  std::pair<std::string, std::optional<std::string>> get_url_rev(
      const std::string& url) const override {
    auto parts = backend_.get_url_rev_and_auth(url);
    return {parts.url, parts.rev};
  }
  std::string get_revision(const std::string& location) const override {
    // The record must name the commit in any clone: Mercurial's revision
    // number is local to one clone, its changeset hash is not.
    return backend_.get_requirement_revision(location);
  }

 private:
  const vcs::VersionControl& backend_;
};

std::optional<models::DirectUrl> direct_url_of(const InstallRequirement& req) {
  if (req.editable) return models::direct_url_for_editable(req.unpacked_source_directory());
  if (!req.original_link) return std::nullopt;
  std::optional<RegistryBackend> backend;
  return models::direct_url_from_link(
      *req.original_link, req.source_dir, req.original_link_is_in_wheel_cache,
      [&](std::string_view scheme) -> const models::VcsBackendForRecord* {
        const vcs::VersionControl* found = vcs::vcs().get_backend_for_scheme(scheme);
        if (!found) return nullptr;
        backend.emplace(*found);
        return &*backend;
      });
}

std::vector<std::string> joined(const std::vector<std::string>& given,
                                const std::vector<std::string>& own) {
  std::vector<std::string> out = given;
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace

std::optional<UninstallPathSet> InstallRequirement::uninstall(bool auto_confirm, bool verbose,
                                                              const InstalledProbe& probe) {
  const std::string project = req ? req->name : std::string();
  auto dist = probe.get_distribution(project);
  if (!dist) {
    logger().warning("Skipping {} as it is not installed.", name().value_or(project));
    return std::nullopt;
  }
  logger().info("Found existing installation: {}", dist->str());
  UninstallPathSet uninstalled = UninstallPathSet::from_dist(dist);
  uninstalled.remove(auto_confirm, verbose);
  return uninstalled;
}

void InstallRequirement::install(const InstallSettings& settings,
                                 operations::install::WrittenPaths* written) {
  const std::string project = name().value_or("");
  // First, for every kind of install: a bad combination of locations fails here.
  const models::Scheme scheme = locations::get_scheme(project, {.user = settings.use_user_site,
                                                                .home = settings.home,
                                                                .root = settings.root,
                                                                .isolated = isolated,
                                                                .prefix = settings.prefix});
  const std::vector<std::string> global_given =
      settings.global_options.value_or(std::vector<std::string>{});

  if (editable && !is_wheel()) {
    operations::install::install_editable(settings.install_options, global_given, settings.prefix,
                                          settings.home, settings.use_user_site, project,
                                          setup_py_path(), isolated, *build_env,
                                          unpacked_source_directory());
    install_succeeded = true;
    return;
  }

  if (is_wheel()) {
    if (!local_file_path) throw std::logic_error("a wheel to install has no local file");
    operations::install::install_wheel(project, *local_file_path, scheme, str(), settings.pycompile,
                                       settings.warn_script_location, direct_url_of(*this),
                                       user_supplied, written);
    install_succeeded = true;
    return;
  }

  bool recorded = false;
  try {
    recorded = operations::install::install_legacy(
        joined(settings.install_options, install_options), joined(global_given, global_options),
        settings.root, settings.home, settings.prefix, settings.use_user_site, settings.pycompile,
        scheme, setup_py_path(), isolated, project, *build_env, unpacked_source_directory(), str(),
        written);
  } catch (const operations::install::LegacyInstallFailure& failure) {
    install_succeeded = false;
    std::rethrow_exception(failure.cause);
  } catch (const std::exception&) {
    // The setup script has put its files in place already.
    install_succeeded = true;
    throw;
  } catch (...) {
    // Interrupted while the setup script ran: its files are not all there.
    install_succeeded = false;
    throw;
  }
  install_succeeded = recorded;
  // Without its record the install cannot be uninstalled later, nor told
  // apart from a failure: the old version comes back.
  if (!recorded)
    throw InstallationError(fmt::format(
        "{} was not installed: its setup.py install wrote no record of the files it installed",
        str()));
  if (legacy_install_reason == LegacyInstallReason::wheel_build_failed)
    utils::deprecated(
        fmt::format("{} was installed using the legacy 'setup.py install' method, because a "
                    "wheel could not be built for it.",
                    project),
        "to fix the wheel build issue reported above", std::nullopt, std::nullopt,
        static_cast<int>(*legacy_install_reason));
}

}  // namespace skarn::req
