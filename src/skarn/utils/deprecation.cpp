#include "skarn/utils/deprecation.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/core.h>

#include "skarn/utils/logging.h"

#if __has_include("standards/version.h")
#include "standards/version.h"
#define SKARN_HAVE_STANDARDS_VERSION 1
#endif

namespace skarn::utils {
namespace {

constexpr std::string_view RUNNING_VERSION = SKARN_VERSION;
constexpr std::string_view DEPRECATION_CATEGORY = "SkarnDeprecationWarning";

#ifdef SKARN_HAVE_STANDARDS_VERSION
bool version_reached(std::string_view running, std::string_view gone_in) {
  return standards::parse(running) >= standards::parse(gone_in);
}
#else
// Stand-in until the package-standards version type lands: release numbers
// compared numerically, a pre-release or development suffix below the release.
bool version_reached(std::string_view running, std::string_view gone_in) {
  auto key = [](std::string_view v) {
    std::vector<unsigned long> release;
    std::size_t i = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      unsigned long n = 0;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9')
        n = n * 10 + static_cast<unsigned>(v[i++] - '0');
      release.push_back(n);
      if (i < v.size() && v[i] == '.' && i + 1 < v.size() && v[i + 1] >= '0' && v[i + 1] <= '9')
        ++i;
      else
        break;
    }
    if (release.empty()) throw ValueError("Invalid version: '" + std::string(v) + "'");
    while (release.size() > 1 && release.back() == 0) release.pop_back();
    const std::string_view rest = v.substr(i);
    const bool below = !rest.empty() && rest.find("post") == std::string_view::npos;
    return std::make_pair(release, below ? 0 : 1);
  };
  return key(running) >= key(gone_in);
}
#endif

// Which warnings were shown, and where they go now.
struct WarningState {
  std::mutex lock;
  std::set<std::tuple<std::string, std::string, std::string, unsigned>> shown;
  bool logger_installed = false;
};

WarningState& warning_state() {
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
    if (!state.shown.insert(key).second) return;  // repeats are dropped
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

void deprecated(std::string_view reason, std::optional<std::string_view> replacement,
                std::optional<std::string_view> gone_in,
                std::optional<std::string_view> feature_flag, std::optional<int> issue,
                std::source_location caller) {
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
  if (is_gone) throw SkarnDeprecationWarning(message);
  warn(message, DEPRECATION_CATEGORY, caller);
}

}  // namespace skarn::utils
