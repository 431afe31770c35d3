// The configuration store: option defaults read from `skarn.conf` files and
// SKARN_ environment variables.
//
// Files are read in the order global, user, site, then the file named by
// SKARN_CONFIG_FILE; a later one wins for the same key. Keys are
// "section.name" with the name normalised (lower case, "_" to "-", one
// leading "--" dropped); environment variables use the section ":env:".
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/utils/ini.h"

namespace skarn {

inline constexpr std::string_view CONFIG_BASENAME = "skarn.conf";
// A configuration file longer than this is refused before it is read further
// (SKARN_CONFIG_FILE may name a device without end, such as /dev/zero).
inline constexpr std::size_t MAX_CONFIGURATION_FILE_SIZE = std::size_t{64} << 20;
inline constexpr std::string_view ENV_NAMES_IGNORED[] = {"version", "help"};

// Where a value came from.
using Kind = std::string_view;
namespace kinds {
inline constexpr Kind USER = "user";
inline constexpr Kind GLOBAL = "global";
inline constexpr Kind SITE = "site";
inline constexpr Kind ENV = "env";          // the file named by SKARN_CONFIG_FILE
inline constexpr Kind ENV_VAR = "env-var";  // SKARN_ environment variables
}  // namespace kinds

inline constexpr std::array<Kind, 5> OVERRIDE_ORDER = {kinds::GLOBAL, kinds::USER, kinds::SITE,
                                                       kinds::ENV, kinds::ENV_VAR};
inline constexpr std::array<Kind, 3> VALID_LOAD_ONLY = {kinds::USER, kinds::GLOBAL, kinds::SITE};

// A name as written in a file or a variable, in the form keys use.
std::string _normalize_name(std::string_view name);

class Configuration {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;
  using FileList = std::vector<std::pair<Kind, std::vector<std::string>>>;

  // Throws ConfigurationError for a `load_only` outside VALID_LOAD_ONLY.
  explicit Configuration(bool isolated, std::optional<std::string> load_only = std::nullopt);

  // Reads the configuration files, then (unless isolated) the environment.
  // Throws ConfigurationFileCouldNotBeLoaded for a file that does not decode
  // or parse.
  void load();

  // The merged (key, value) pairs, later kinds of OVERRIDE_ORDER winning,
  // in order of first appearance.
  [[nodiscard]] Items items() const;

  // (name, value) of every SKARN_ variable, the name lower-cased without the
  // prefix; "version" and "help" skipped.
  [[nodiscard]] Items get_environ_vars() const;

  // The files to read by kind: env, global, user (unless isolated or
  // SKARN_CONFIG_FILE names an existing file), site.
  [[nodiscard]] FileList iter_config_files() const;

  // The candidate files of the global, user and site kinds.
  [[nodiscard]] FileList get_configuration_files() const;

  bool isolated;
  std::optional<std::string> load_only;
  // The folder of the site file: the interpreter's prefix unless set.
  std::optional<std::string> site_folder;

 private:
  void load_config_files();
  void load_environment_vars();

  void load_file(Kind variant, const std::string& fname);
  void store(Kind variant, std::string key, std::string value);

  // The files read per kind, and the values per kind by key in order of
  // first appearance.
  std::map<Kind, std::vector<std::string>> parsers_;
  std::map<Kind, utils::OrderedItems> config_;
};

}  // namespace skarn
