// The weekly check whether the index offers a newer skarn than the installed
// one. The answer of the last index query is kept per interpreter prefix in
// the cache folder, so that most runs make no request at all. Nothing in here
// may change a command's outcome: every failure ends the check quietly.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "skarn/cli/parser.h"
#include "skarn/metadata/base.h"

namespace skarn::network {
class SkarnSession;
}

namespace skarn {

inline constexpr std::string_view SELFCHECK_DATE_FMT = "%Y-%m-%dT%H:%M:%SZ";

// How long the stored answer of an index query stays good.
inline constexpr std::chrono::seconds SELFCHECK_INTERVAL{7 * 24 * 60 * 60};

using SystemTime = std::chrono::system_clock::time_point;

// The time as SELFCHECK_DATE_FMT writes it (UTC, whole seconds).
std::string format_selfcheck_time(SystemTime time);
// The time of such a text; absent for anything else (the text is read from a
// file that anyone may have edited).
std::optional<SystemTime> parse_selfcheck_time(std::string_view text);

class SelfCheckState {
 public:
  // Reads the state file of `key` (the interpreter's prefix folder by
  // default) under `cache_dir`; a missing, unreadable, oversized or malformed
  // file gives an empty state.
  explicit SelfCheckState(const std::optional<std::string>& cache_dir,
                          std::optional<std::string> key = std::nullopt);

  // Writes the state file atomically: nothing without a cache folder, nothing
  // when the folder is not ours to write; a failed final rename is ignored.
  void save(const std::string& zanth_version, SystemTime current_time) const;

  nlohmann::json state = nlohmann::json::object();
  std::optional<std::string> statefile_path;
  std::string key;
};

// The state file's name: the hex SHA-224 of the key's UTF-8 bytes.
std::string selfcheck_file_name(std::string_view key);

// Whether the distribution `name` of the default environment records "skarn"
// as its installer.
bool was_installed_by_skarn(std::string_view name);

// What the check asks of the world, so that each part can be replaced.
struct SelfCheckProbe {
  // The installed skarn distribution, or null.
  std::function<metadata::DistributionRef()> installed;
  // The version text of the best skarn candidate on the index, or absent.
  std::function<std::optional<std::string>()> latest_on_index;
  std::function<bool(std::string_view name)> installed_by_skarn;
  std::function<SystemTime()> now;
  // The running executable, named in the upgrade hint.
  std::string executable;
  std::optional<std::string> key;  // the state's key; the prefix when absent
};

// The probe over the default environment, the index of `options` through
// `session`, and the clock.
SelfCheckProbe default_selfcheck_probe(network::SkarnSession& session, const cli::Values& options);

void skarn_self_version_check(network::SkarnSession& session, const cli::Values& options);
void skarn_self_version_check(const cli::Values& options, const SelfCheckProbe& probe);

}  // namespace skarn
