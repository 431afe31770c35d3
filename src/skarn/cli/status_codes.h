// The installer's exit statuses.
#pragma once

namespace skarn::cli {

// Each outcome has its own number, so a calling script can tell them apart; only zero means
// success.
inline constexpr int SUCCESS = 0;
inline constexpr int ERROR = 1;
inline constexpr int UNKNOWN_ERROR = 2;
inline constexpr int VIRTUALENV_NOT_FOUND = 3;
inline constexpr int PREVIOUS_BUILD_DIR_ERROR = 4;
inline constexpr int NO_MATCHES_FOUND = 23;

}  // namespace skarn::cli
