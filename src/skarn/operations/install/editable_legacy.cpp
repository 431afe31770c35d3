/*
 * Runs setup.py develop for a source tree as a child process inside the build environment. The
 * command line is put together first, then the log indentation and the environment are entered,
 * and the child runs last with the source tree as its working directory. Nothing is returned; a
 * failure leaves as an exception.
 */
#include "skarn/operations/install/editable_legacy.h"

#include "skarn/req/req_install.h"
#include "skarn/utils/hidden_text.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/setuptools_build.h"
#include "skarn/utils/subprocess.h"

namespace skarn::operations::install {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.install.editable_legacy");
  return instance;
}

}  // namespace

void install_editable(const std::vector<std::string>& install_options,
                      const std::vector<std::string>& global_options,
                      const std::optional<std::string>& prefix,
                      const std::optional<std::string>& home, bool use_user_site,
                      std::string_view name, const std::string& setup_py_path, bool isolated,
                      req::BuildEnvironmentBase& build_env,
                      const std::string& unpacked_source_directory) {
  logger().info("Running setup.py develop for {}", name);
  const auto args = utils::make_setuptools_develop_args(
      setup_py_path, global_options, install_options, isolated, prefix, home, use_user_site);
  // Taken after the headline above, so that line stays at the outer level and what is logged
  // during the run is indented beneath it.
  auto indent = utils::logging::indent_log();
  // Locals are destroyed in reverse order, so the environment is left before the indentation ends,
  // also when the command throws.
  req::BuildEnvScope inside(build_env);
  utils::SubprocessOptions options;
  options.cwd = unpacked_source_directory;
  utils::call_subprocess(utils::make_command(args), options);
}

}  // namespace skarn::operations::install
