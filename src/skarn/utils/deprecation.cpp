/*
 * Composes deprecation notices and delivers warnings, dropping a repeat of the same message,
 * category, file and line. deprecated() builds the text and either throws it or passes it to
 * warn(), which records it and then picks the logger or standard error. The record and the routing
 * flag sit in one process-wide state, and each function that reads or changes them holds its
 * mutex.
 */
#include "skarn/utils/deprecation.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/core.h>

#include "skarn/utils/logging.h"
#include "standards/version.h"

namespace skarn::utils {
namespace {

constexpr std::string_view RUNNING_VERSION = SKARN_VERSION;
constexpr std::string_view DEPRECATION_CATEGORY = "SkarnDeprecationWarning";

bool version_reached(std::string_view running, std::string_view gone_in) {
  return standards::parse(running) >= standards::parse(gone_in);
}

// Which warnings were shown, and where they go now.
struct WarningState : WarningChannelState {
  std::mutex lock;
};

WarningState& warning_state() {
  // Built on the first call, which the language makes thread-safe, so no set-up call is needed
  // before the first warning.
  static WarningState s;
  return s;
}

void show_on_stderr(std::string_view message, std::string_view category,
                    const std::source_location& where) {
  const std::string text =
      fmt::format("{}:{}: {}: {}\n", where.file_name(), where.line(), category, message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void warn(std::string_view message, std::string_view category, std::source_location caller) {
  WarningState& state = warning_state();
  bool to_logger = false;
  {
    std::lock_guard guard(state.lock);
    const auto key = std::make_tuple(std::string(message), std::string(category),
                                     std::string(caller.file_name()), caller.line());
    // Test and record are one step under the lock: if two threads raise the same warning, one
    // insert succeeds and the other thread returns.
    if (!state.shown.insert(key).second) return;  // repeats are dropped
    // Copied to a local so that the output happens after the lock is released; the mutex is not
    // recursive, so a warning raised while logging would otherwise block.
    to_logger = state.logger_installed && category == DEPRECATION_CATEGORY;
  }
  if (to_logger) {
    logging::getLogger(logging::DEPRECATION_LOGGER_NAME).warning(message);
    return;
  }
  show_on_stderr(message, category, caller);
}

void install_warning_logger() {
  std::lock_guard guard(warning_state().lock);
  warning_state().logger_installed = true;
}

WarningChannelState exchange_warning_channel(WarningChannelState state) {
  WarningState& current = warning_state();
  std::lock_guard guard(current.lock);
  // Swaps just the base part, because the mutex can't be moved and is held here. Afterwards
  // `state` holds the previous contents.
  std::swap(static_cast<WarningChannelState&>(current), state);
  return state;
}

void deprecated(std::string_view reason, std::optional<std::string_view> replacement,
                std::optional<std::string_view> gone_in,
                std::optional<std::string_view> feature_flag, std::optional<int> issue,
                std::source_location caller) {
  // Reaching the version is enough: running 25.0 with `gone_in` 25.0 counts as gone. Without
  // `gone_in` the notice stays a warning.
  const bool is_gone = gone_in && version_reached(RUNNING_VERSION, *gone_in);
  std::string message = std::string(DEPRECATION_MSG_PREFIX) + std::string(reason);
  auto add = [&](std::string part) {
    message += ' ';
    message += part;
  };
  if (gone_in)
    add(is_gone ? fmt::format("Since skarn {}, this is no longer supported.", *gone_in)
                : fmt::format("skarn {} will enforce this behaviour change.", *gone_in));
  if (replacement) add(fmt::format("A possible replacement is {}.", *replacement));
  if (feature_flag && !is_gone)
    add(fmt::format("You can use the flag --use-feature={} to test the upcoming behaviour.",
                    *feature_flag));
  if (issue) add(fmt::format("Discussion can be found at {}{}", ISSUE_TRACKER_URL, *issue));
  // Thrown before warn() is reached, so it is raised on every call rather than once per place.
  if (is_gone) throw SkarnDeprecationWarning(message);
  warn(message, DEPRECATION_CATEGORY, caller);
}

}  // namespace skarn::utils
