// The build-backend hook caller: runs one standard hook (PEP 517, PEP 660)
// of a source tree's backend in a child interpreter. Each call gets a fresh
// folder holding the hook's arguments (input.json) and, after the run, its
// answer (output.json); the child learns the backend from PEP517_BUILD_BACKEND
// and PEP517_BACKEND_PATH. The child is started through a runner that a scope
// can replace, so callers put their own spinner messages on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/subprocess.h"

namespace skarn::operations::build {

// The errors a hook's answer can carry. They belong to the hook caller, not
// to the installer's own error tree.
class BackendUnavailable : public GeneralError {
 public:
  explicit BackendUnavailable(std::string traceback)
      : GeneralError("Cannot import the build backend"), traceback(std::move(traceback)) {}
  const char* type_name() const override { return "BackendUnavailable"; }
  std::string traceback;
};

class BackendInvalid : public GeneralError {
 public:
  BackendInvalid(std::string backend_name, std::vector<std::string> backend_path,
                 std::string message)
      : GeneralError(std::move(message)),
        backend_name(std::move(backend_name)),
        backend_path(std::move(backend_path)) {}
  const char* type_name() const override { return "BackendInvalid"; }
  std::string backend_name;
  std::vector<std::string> backend_path;
};

class HookMissing : public GeneralError {
 public:
  explicit HookMissing(std::string hook_name)
      : GeneralError(hook_name), hook_name(std::move(hook_name)) {}
  const char* type_name() const override { return "HookMissing"; }
  std::string hook_name;
};

class UnsupportedOperation : public GeneralError {
 public:
  explicit UnsupportedOperation(std::string traceback)
      : GeneralError("The build backend does not support this operation"),
        traceback(std::move(traceback)) {}
  const char* type_name() const override { return "UnsupportedOperation"; }
  std::string traceback;
};

// The program the child interpreter runs: it reads input.json, imports the
// backend, calls the hook (with the standard fall-backs for missing optional
// hooks) and writes output.json.
extern const std::string_view IN_PROCESS_SCRIPT;

class BuildBackendHookCaller {
 public:
  // `python_executable` absent: the running executable. `runner` absent: the
  // child-process runner without a spinner.
  BuildBackendHookCaller(std::string source_dir, std::string build_backend,
                         std::vector<std::string> backend_path = {},
                         std::optional<std::string> python_executable = std::nullopt,
                         utils::SubprocessRunner runner = {});

  [[nodiscard]] const std::string& source_dir() const { return source_dir_; }
  [[nodiscard]] const std::string& build_backend() const { return build_backend_; }
  [[nodiscard]] const std::vector<std::string>& backend_path() const { return backend_path_; }
  [[nodiscard]] const std::string& python_executable() const { return python_executable_; }

  // While it lives, every hook call starts its child through `runner`; the
  // runner in force before comes back when it ends.
  class [[nodiscard]] RunnerScope {
   public:
    RunnerScope(BuildBackendHookCaller& caller, utils::SubprocessRunner runner);
    ~RunnerScope();
    RunnerScope(const RunnerScope&) = delete;
    RunnerScope& operator=(const RunnerScope&) = delete;

   private:
    BuildBackendHookCaller& caller_;
    utils::SubprocessRunner previous_;
  };
  RunnerScope subprocess_runner(utils::SubprocessRunner runner) {
    return RunnerScope(*this, std::move(runner));
  }

  std::vector<std::string> get_requires_for_build_wheel();
  std::vector<std::string> get_requires_for_build_editable();
  // The optional features the backend offers ("build_editable").
  std::vector<std::string> supported_features();
  // Write a ".dist-info" folder into `metadata_directory` and return its
  // name; a backend without the hook builds a wheel and its metadata is taken.
  std::string prepare_metadata_for_build_wheel(const std::string& metadata_directory,
                                               bool allow_fallback = true);
  std::string prepare_metadata_for_build_editable(const std::string& metadata_directory,
                                                  bool allow_fallback = true);
  // Write one wheel into `wheel_directory` and return its file name.
  std::string build_wheel(const std::string& wheel_directory,
                          const std::optional<std::string>& metadata_directory = std::nullopt);
  // HookMissing("build_editable") when the backend lacks the hook.
  std::string build_editable(const std::string& wheel_directory,
                             const std::optional<std::string>& metadata_directory = std::nullopt);

 private:
  // Runs one hook with its keyword arguments (a JSON object text) and returns
  // the JSON text of its return value.
  std::string call_hook(std::string_view hook_name, const std::string& kwargs_json);

  std::string source_dir_;
  std::string build_backend_;
  std::vector<std::string> backend_path_;
  std::string python_executable_;
  utils::SubprocessRunner runner_;
};

}  // namespace skarn::operations::build
