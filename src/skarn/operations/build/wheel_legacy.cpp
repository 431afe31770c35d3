#include "skarn/operations/build/wheel_legacy.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <ranges>

#include "skarn/cli/spinners.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/setuptools_build.h"
#include "skarn/utils/subprocess.h"

namespace skarn::operations::build {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.build.wheel_legacy");
  return instance;
}

std::string list_form(const std::vector<std::string>& names) {
  const auto shown =
      names | std::views::transform([](const auto& name) { return skarn::repr(name); });
  return "[" + fmt::to_string(fmt::join(shown, ", ")) + "]";
}

}  // namespace

std::string format_command_result(const utils::CommandArgs& command_args,
                                  const std::string& command_output) {
  std::string text =
      fmt::format("Command arguments: {}\n", utils::format_command_args(command_args));
  if (command_output.empty()) return text + "Command output: None";
  // A level above DEBUG means debug lines are not shown, so the output is replaced by a hint.
  // Empty output was dealt with before this and reads "None" at every level.
  if (logger().effective_level() > utils::logging::DEBUG)
    return text + "Command output: [use --verbose to show]";
  text += "Command output:\n" + command_output;
  // The divider must start on a line of its own: output "x" becomes "x\n" before it is added,
  // while "x\n" stays as it is.
  if (!command_output.ends_with('\n')) text += '\n';
  return text + std::string(utils::LOG_DIVIDER);
}

std::optional<std::string> get_legacy_build_wheel_path(std::vector<std::string> names,
                                                       const std::string& temp_dir,
                                                       const std::string& name,
                                                       const utils::CommandArgs& command_args,
                                                       const std::string& command_output) {
  // Directory listing order is unspecified, so sorting makes the choice repeatable: "b.whl" and
  // "a.whl" give "a.whl" whichever was listed first.
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    // The finished text is passed as an argument to "{}" because names and command output may hold
    // braces, which would be read as placeholders in a format string.
    logger().warning(
        "{}", fmt::format("Legacy build of wheel for {} created no files.\n", skarn::repr(name)) +
                  format_command_result(command_args, command_output));
    return std::nullopt;
  }
  if (names.size() > 1)
    logger().warning("{}", fmt::format("Legacy build of wheel for {} created more than one file.\n"
                                       "Filenames (choosing first): {}\n",
                                       skarn::repr(name), list_form(names)) +
                               format_command_result(command_args, command_output));
  return utils::join_path(temp_dir, names.front());
}

std::optional<std::string> build_wheel_legacy(const std::string& name,
                                              const std::string& setup_py_path,
                                              const std::string& source_dir,
                                              const std::vector<std::string>& global_options,
                                              const std::vector<std::string>& build_options,
                                              const std::string& tempd) {
  const utils::CommandArgs wheel_args = utils::make_command(
      utils::make_setuptools_bdist_wheel_args(setup_py_path, global_options, build_options, tempd));
  // Both are set inside the spinner callback and read after it: the output for a possible warning,
  // the flag because the callback swallows the exception.
  std::string output;
  bool failed = false;
  cli::open_spinner(fmt::format("Building wheel for {} (setup.py)", name),
                    [&](cli::SpinnerInterface& spinner) {
                      logger().debug("Destination directory: {}", tempd);
                      // Caught inside the callback, where the spinner is still at hand to be
                      // finished as "error"; outside it the exception would already have left
                      // open_spinner.
                      try {
                        utils::SubprocessOptions options;
                        options.cwd = source_dir;
                        options.spinner = &spinner;
                        output = utils::call_subprocess(wheel_args, options);
                      } catch (const std::exception&) {
                        spinner.finish("error");
                        logger().error("Failed building wheel for {}", name);
                        failed = true;
                      }
                    });
  // Returns before the folder is listed, so a file left by a failed run is not taken for a wheel.
  if (failed) return std::nullopt;
  std::vector<std::string> names;
  // Every entry counts as a product whatever its extension, so tempd must hold nothing else before
  // the run.
  for (const auto& entry : std::filesystem::directory_iterator(tempd))
    names.push_back(entry.path().filename().string());
  return get_legacy_build_wheel_path(std::move(names), tempd, name, wheel_args, output);
}

}  // namespace skarn::operations::build
