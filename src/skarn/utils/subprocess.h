// The one runner of child processes: environment, merged or split output read
// line by line into the log, a spinner while the output is hidden, the exit
// status judged by a policy, and a dump of the whole output on failure.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/utils/hidden_text.h"

namespace skarn::cli {
class SpinnerInterface;
}

namespace skarn::utils {

// Closes a failure dump.
inline constexpr std::string_view LOG_DIVIDER = "----------------------------------------";

// Child output is read in blocks of this size.
inline constexpr std::size_t SUBPROCESS_READ_SIZE = 64 * 1024;

// Cuts a byte stream into lines ended by "\n", "\r\n" or "\r". A "\r\n" pair
// split by a read boundary still ends one line only.
class LineSplitter {
 public:
  // Appends the complete lines of `bytes` (without their line ends) to `lines`.
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // Appends the unterminated rest, if any.
  void finish(std::vector<std::string>& lines);

 private:
  std::string partial_;
  bool after_cr_ = false;
};

// Decodes child output in the locale's encoding; bytes that do not decode are
// written as "\xNN" escapes, so no output is ever lost or fatal.
std::string decode_child_output(std::string_view bytes);

// Removes trailing white space (as the interpreter's `str.rstrip` would) from
// UTF-8 text.
std::string_view rstrip_text(std::string_view text);

struct SubprocessOptions {
  bool show_stdout = false;  // log the output at INFO instead of VERBOSE
  std::optional<std::string> cwd;
  std::string on_returncode = "raise";  // "raise", "warn" or "ignore"
  std::vector<int> extra_ok_returncodes;
  std::optional<std::string> command_desc;  // default: format_command_args(cmd)
  std::map<std::string, std::string> extra_environ;
  std::vector<std::string> unset_environ;
  cli::SpinnerInterface* spinner = nullptr;  // turned while the output is hidden
  bool log_failed_cmd = true;
  bool stdout_only = false;  // keep standard error apart, return standard output only
  // Applied to every output line before it is logged or dumped (the caller
  // still gets the output as the child wrote it): for output that can show
  // secrets the command line does not hold, such as stored URLs.
  std::function<std::string(std::string_view)> redact_output{};
};

// Runs `cmd` to its end and returns its output. A failing exit status raises
// InstallationSubprocessError, logs a warning or is ignored, by
// `on_returncode`. A child that cannot be started raises the start error as
// an OSError (ENOENT for a missing program or working folder).
std::string call_subprocess(const CommandArgs& cmd, const SubprocessOptions& options = {});

// The dump logged when a run fails: status, command, folder, every line.
std::string make_subprocess_output_error(const CommandArgs& cmd_args,
                                         const std::optional<std::string>& cwd,
                                         const std::vector<std::string>& lines, int exit_status);

// What the build-backend hook caller is given to run its hooks.
using SubprocessRunner =
    std::function<void(const std::vector<std::string>& cmd, const std::optional<std::string>& cwd,
                       const std::map<std::string, std::string>& extra_environ)>;

// A runner whose every call runs under a spinner showing `message`.
SubprocessRunner runner_with_spinner_message(std::string message);

}  // namespace skarn::utils
