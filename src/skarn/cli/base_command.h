// The base of every command: its parser with the general options, its
// resource scope, and `main`, which runs the command and maps every outcome
// to an exit status.
#pragma once

#include <concepts>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "skarn/cli/parser.h"

namespace skarn::utils {
class TempDirectoryTypeRegistry;
}

namespace skarn::cli {

// The command's exit stack: scoped resources entered while the main scope is
// open are released in reverse order of entry when it closes, on success and
// on every error.
class CommandContextMixIn {
 public:
  CommandContextMixIn() = default;
  CommandContextMixIn(const CommandContextMixIn&) = delete;
  CommandContextMixIn& operator=(const CommandContextMixIn&) = delete;
  virtual ~CommandContextMixIn();

  // The main scope: opens the exit stack, releases it when destroyed.
  class [[nodiscard]] MainContext {
   public:
    explicit MainContext(CommandContextMixIn& owner);
    ~MainContext();
    MainContext(const MainContext&) = delete;
    MainContext& operator=(const MainContext&) = delete;

   private:
    CommandContextMixIn& owner_;
  };

  // Opening it twice at once is a programming error (std::logic_error).
  MainContext main_context() { return MainContext(*this); }

  // Takes ownership of a scoped resource (its destructor is its exit step)
  // and returns it. Only inside `main_context` (else std::logic_error).
  template <typename R>
  std::remove_cvref_t<R>& enter_context(R&& resource) {
    using T = std::remove_cvref_t<R>;
    auto holder = std::make_unique<Holder<T>>(std::forward<R>(resource));
    T& ref = holder->value;
    push(std::move(holder));
    return ref;
  }

  // The same for a resource that cannot move (a scope that others point
  // to): it is made in place from what `factory` returns.
  template <typename F>
  requires std::invocable<F&> std::invoke_result_t<F&>
  &enter_context_from(F&& factory) {
    using T = std::invoke_result_t<F&>;
    auto holder = std::make_unique<Made<T>>(factory);
    T& ref = holder->value;
    push(std::move(holder));
    return ref;
  }

  [[nodiscard]] bool in_main_context() const { return in_main_context_; }

 private:
  struct Resource {
    virtual ~Resource() = default;
  };
  template <typename T>
  struct Holder final : Resource {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };
  template <typename T>
  struct Made final : Resource {
    template <typename F>
    explicit Made(F& factory) : value(factory()) {}
    T value;
  };
  void push(std::unique_ptr<Resource> resource);
  void release_all() noexcept;

  bool in_main_context_ = false;
  std::vector<std::unique_ptr<Resource>> exit_stack_;
};

class Command : public CommandContextMixIn {
 public:
  // Builds the parser (with the general options) and calls `add_options`;
  // use `make_command`, which runs `init` right after construction.
  Command(std::string name, std::string summary, bool isolated = false);
  ~Command() override;

  void init();

  // The usage text of the command's help ("%prog" becomes "skarn <name>").
  [[nodiscard]] virtual std::string usage() const { return ""; }
  // The description under "Description:" in the help.
  [[nodiscard]] virtual std::string description() const { return ""; }
  // Commands that may run outside a virtual environment even with
  // --require-virtualenv.
  [[nodiscard]] virtual bool ignore_require_venv() const { return false; }

  virtual void add_options() {}
  virtual void handle_skarn_version_check(const Values& options) { (void)options; }
  // The command body; returns an exit status.
  virtual int run(Values& options, std::vector<std::string> args) = 0;

  ParseResult parse_args(std::vector<std::string> args);
  // Runs the command; returns its exit status. Logging is shut down at the end.
  int main(std::vector<std::string> args);

  const std::string name;
  const std::string summary;
  const bool isolated;
  std::unique_ptr<ConfigOptionParser> parser;
  // The command's own options ("Install Options"), placed by `add_options`.
  std::unique_ptr<OptionGroup> cmd_opts;
  // The temporary-folder kind registry of this run, once `_main` opened it.
  utils::TempDirectoryTypeRegistry* tempdir_registry = nullptr;
  // -v count minus -q count.
  int verbosity = 0;

 private:
  int _main(std::vector<std::string> args);
  int run_mapped(Values& options, std::vector<std::string> args, int level_number);
};

// A new command of type T, fully set up.
template <typename T, typename... Args>
std::unique_ptr<T> make_command(Args&&... args) {
  auto command = std::make_unique<T>(std::forward<Args>(args)...);
  command->init();
  return command;
}

}  // namespace skarn::cli
