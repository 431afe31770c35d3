// Deprecation notices: a "DEPRECATION: " text built from a reason, a removal
// version, a replacement, a feature flag and an issue number, shown once per
// text and calling place through the logging layer, and raised as an error
// instead once the running version has reached the removal version.
#pragma once

#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>

#include "skarn/utils/exceptions.h"

namespace skarn::utils {

inline constexpr std::string_view DEPRECATION_MSG_PREFIX = "DEPRECATION: ";
// The discussion part of a notice ends with this address and the issue number.
inline constexpr std::string_view ISSUE_TRACKER_URL = "https://issues.tolmar.invalid/skarn/";

// The warning of deprecation notices; raised as an error (outside the
// `SkarnError` tree) once a deprecation is gone.
class SkarnDeprecationWarning : public GeneralError {
 public:
  using GeneralError::GeneralError;
  const char* type_name() const override { return "SkarnDeprecationWarning"; }
};

// Announces a deprecation. `reason` is a whole sentence; `replacement` and
// `gone_in` (a version text) must be passed, absent allowed.
void deprecated(std::string_view reason, std::optional<std::string_view> replacement,
                std::optional<std::string_view> gone_in,
                std::optional<std::string_view> feature_flag = std::nullopt,
                std::optional<int> issue = std::nullopt,
                std::source_location caller = std::source_location::current());

// The warning channel: a warning of a category from a calling place. Shown
// once per text, category and place; before `install_warning_logger` it goes
// to standard error as "{file}:{line}: {category}: {text}".
void warn(std::string_view message, std::string_view category,
          std::source_location caller = std::source_location::current());

// Routes deprecation notices into the logging layer ("skarn._internal.deprecations"
// at WARNING); other warnings keep their display. Later calls change nothing.
void install_warning_logger();

// The warning channel's process-wide state: the warnings already shown and
// whether deprecation notices go to the logger. `exchange_warning_channel`
// puts `state` in place and returns what was there, so a test can start
// from a fresh channel and give the old one back.
struct WarningChannelState {
  std::set<std::tuple<std::string, std::string, std::string, unsigned>> shown;
  bool logger_installed = false;
};
WarningChannelState exchange_warning_channel(WarningChannelState state);

}  // namespace skarn::utils
