#include "skarn/operations/build/metadata_legacy.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "skarn/cli/spinners.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/setuptools_build.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/temp_dir.h"

namespace skarn::operations::build {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.build.metadata_legacy");
  return instance;
}

}  // namespace

std::string _find_egg_info(const std::string& directory) {
  std::vector<std::string> found;
  // Direct children only: "demo.egg-info" matches here, while one nested in a subfolder is not
  // seen.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".egg-info")) found.push_back(std::move(name));
  }
  if (found.empty())
    throw InstallationError(fmt::format("No .egg-info directory found in {}", directory));
  if (found.size() > 1)
    throw InstallationError(
        fmt::format("More than one .egg-info directory found in {}", directory));
  return utils::join_path(directory, found.front());
}

std::string generate_metadata_legacy(req::BuildEnvironmentBase& build_env,
                                     const std::string& setup_py_path,
                                     const std::string& source_dir, bool isolated,
                                     const std::string& details) {
  logger().debug("Running setup.py (path:{}) egg_info for package {}", setup_py_path, details);
  // The returned path lies inside this folder, so the folder has to outlive the call and cannot be
  // tied to this local object.
  utils::TempDirectory egg_info_dir(
      utils::TempDirectoryOptions{.kind = "skarn-egg-info", .globally_managed = true});
  const auto args =
      utils::make_setuptools_egg_info_args(setup_py_path, egg_info_dir.path(), isolated);
  {
    // The child must run while the environment is entered; the end of the block leaves it before
    // the result is looked up.
    req::BuildEnvScope entered(build_env);
    cli::open_spinner("Preparing metadata (setup.py)", [&](cli::SpinnerInterface& spinner) {
      utils::SubprocessOptions options;
      options.cwd = source_dir;
      options.command_desc = "python setup.py egg_info";
      options.spinner = &spinner;
      utils::call_subprocess(utils::make_command(args), options);
    });
  }
  return _find_egg_info(egg_info_dir.path());
}

}  // namespace skarn::operations::build
