/*
 * Prepares a requirement from source up to the point where its metadata can be read. The pyproject
 * settings are loaded first, as they decide whether an isolated environment is needed. If so,
 * prepare_build_backend() creates it, stores it in req.build_env and installs the declared
 * requirements; install_build_reqs() then asks the backend what else it needs and installs that.
 * Metadata generation comes last, and either step can stop it by throwing on conflicts.
 */
#include "skarn/distributions/sdist.h"

#include <algorithm>

#include <fmt/format.h>

#include "skarn/build_env.h"
#include "skarn/metadata/reader_backend.h"
#include "skarn/operations/build/hook_caller.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/subprocess.h"

namespace skarn::distributions {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.distributions.sdist");
  return instance;
}

[[noreturn]] void raise_conflicts(const req::InstallRequirement& req,
                                  std::string_view conflicting_with,
                                  const ConflictingReqs& conflicting) {
  std::string description;
  // The pair ("a 1.0", "a>=2") adds "a 1.0 is incompatible with a>=2".
  for (const auto& [installed, wanted] : conflicting) {  // a set: sorted by both texts
    if (!description.empty()) description += ", ";
    description += fmt::format("{} is incompatible with {}", installed, wanted);
  }
  throw InstallationError(fmt::format("Some build dependencies for {} conflict with {}: {}.",
                                      req.str(), conflicting_with, description));
}

}  // namespace

metadata::DistributionRef SourceDistribution::get_metadata_distribution() {
  return req.get_dist();
}

void SourceDistribution::prepare_distribution_metadata(index::PackageFinder& finder,
                                                       bool build_isolation) {
  req.load_pyproject_toml();
  // Without PEP 517 or without isolation, no environment is created here and the backend is not
  // asked for further requirements.
  if (req.use_pep517 == true && build_isolation) {
    prepare_build_backend(finder);
    req.isolated_editable_sanity_check();
    install_build_reqs(finder);
  }
  req.prepare_metadata();
}

void SourceDistribution::prepare_build_backend(index::PackageFinder& finder) {
  auto env = std::make_shared<BuildEnvironment>();
  // Shared with the requirement, because install_build_reqs() fetches the environment from there.
  req.build_env = env;
  env->install_requirements(finder, req.pyproject_requires.value_or(std::vector<std::string>{}),
                            "overlay", "Installing build dependencies");
  auto [conflicting, missing] = env->check_requirements(req.requirements_to_check);
  if (!conflicting.empty()) raise_conflicts(req, "PEP 517/518 supported requirements", conflicting);
  // Missing entries only cause warnings and are not installed here, whereas a conflict ends the
  // preparation.
  if (!missing.empty()) {
    logger().warning("Missing build requirements in pyproject.toml for {}.", req.str());
    std::string names;
    for (const std::string& text : missing) {  // a set: already sorted
      if (!names.empty()) names += " and ";
      names += skarn::repr(text);
    }
    logger().warning(
        "The project does not specify a build backend, and skarn cannot fall back to setuptools "
        "without {}.",
        names);
  }
}

void SourceDistribution::install_build_reqs(index::PackageFinder& finder) {
  // The cast gives null for an unset build_env as well as for another kind of environment.
  auto* env = dynamic_cast<BuildEnvironment*>(req.build_env.get());
  if (!env) throw std::logic_error("the build backend's requirements need an isolated environment");
  const bool editable_hooks =
      req.editable && req.permit_editable_wheels && req.supports_pyproject_editable();
  std::vector<std::string> build_reqs;
  {
    // The environment is entered only for the hook calls; the inner block leaves it before the
    // check and the second installation.
    req::BuildEnvScope entered(*env);
    auto& backend = *req.pep517_backend;
    if (editable_hooks) {
      // Held in a named local so that it lives until the hook has returned.
      auto scope = backend.subprocess_runner(
          utils::runner_with_spinner_message("Getting requirements to build editable"));
      build_reqs = backend.get_requires_for_build_editable();
    } else {
      auto scope = backend.subprocess_runner(
          utils::runner_with_spinner_message("Getting requirements to build wheel"));
      build_reqs = backend.get_requires_for_build_wheel();
    }
  }
  auto [conflicting, missing] = env->check_requirements(build_reqs);
  if (!conflicting.empty()) raise_conflicts(req, "the backend dependencies", conflicting);
  // Only what the check found missing is installed, so requirements already met are not installed
  // twice.
  env->install_requirements(finder, std::vector<std::string>(missing.begin(), missing.end()),
                            "normal", "Installing backend dependencies");
}

}  // namespace skarn::distributions
