// Executable wrapper scripts for the console and GUI entry points of an
// installed wheel: which wrappers are made, their exact text and interpreter
// line, their mode, and the warning about scripts outside PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/utils/exceptions.h"

namespace skarn::operations::install {

// An entry point without ":" in its callable part: nothing to call.
class MissingCallableSuffix : public InstallationError {
 public:
  explicit MissingCallableSuffix(std::string entry_point);
  const char* type_name() const override { return "MissingCallableSuffix"; }
};

// A specification the wrapper writer cannot read. Deliberately not an
// installation error: it reaches the handler for unexpected errors as it is.
class ScriptSpecificationError : public Exception {
 public:
  using Exception::Exception;
  const char* type_name() const override { return "ScriptSpecificationError"; }
};

// "name = module[:callable][ [flags]]", parsed.
struct ExportEntry {
  std::string name;
  std::string prefix;                 // the module
  std::optional<std::string> suffix;  // the callable, dotted
  std::vector<std::string> flags;

  // How the entry is shown in messages.
  [[nodiscard]] std::string repr() const;
};

// Throws ScriptSpecificationError "Invalid specification '{spec}'" when the
// shape is not found, the callable part has more than one ":", or brackets
// do not form a flags list.
ExportEntry parse_export_entry(std::string_view specification);

// The "#!" line (or the three-line shell re-exec form for a path with a blank
// or longer than the kernel reads) for an interpreter path.
std::string build_shebang(std::string_view executable);

// The seven lines below the interpreter line.
std::string script_text(const ExportEntry& entry);

struct ScriptOptions {
  bool gui = false;  // same file as a console wrapper on this platform
};

// Writes one wrapper per specification into `target_dir`, named after the
// entry point, with no extension.
class ScriptMaker {
 public:
  // `executable` empty: the running interpreter (this executable).
  explicit ScriptMaker(std::string target_dir, std::string executable = {});
  virtual ~ScriptMaker() = default;

  bool clobber = false;   // replace existing files instead of leaving them
  bool set_mode = false;  // add 0555 to the mode after writing

  // The absolute paths written. File-system errors pass unchanged.
  virtual std::vector<std::string> make(std::string_view specification,
                                        const ScriptOptions& options = {});
  // Wrappers written before a failure stay.
  std::vector<std::string> make_multiple(const std::vector<std::string>& specifications,
                                         const ScriptOptions& options = {});

  [[nodiscard]] const std::string& target_dir() const { return target_dir_; }
  [[nodiscard]] const std::string& executable() const { return executable_; }

 private:
  std::string target_dir_;
  std::string executable_;
};

// The installer's writer: refuses an entry point without a callable first.
class SkarnScriptMaker : public ScriptMaker {
 public:
  using ScriptMaker::ScriptMaker;
  std::vector<std::string> make(std::string_view specification,
                                const ScriptOptions& options = {}) override;
};

// Throws MissingCallableSuffix for an entry without a callable suffix.
void _raise_for_invalid_entrypoint(std::string_view specification);

// Console entry points (name, value in metadata order) to specifications,
// with the installer's own and easy_install's versioned names as
// ENSURESKARN_OPTIONS asks.
std::vector<std::string> get_console_script_specs(
    const std::vector<std::pair<std::string, std::string>>& console);

// The warning for wrappers whose folder is neither on PATH nor the
// interpreter's own folder; absent when there is nothing to say.
std::optional<std::string> message_about_scripts_not_on_PATH(
    const std::vector<std::string>& scripts);

}  // namespace skarn::operations::install
