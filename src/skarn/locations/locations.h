// The one place the installer asks for install folders.
//
// Two back-ends answer every question: sysconfig and the interpreter's legacy
// distutils install command. From 3.10 on (the embedded interpreter) the
// sysconfig answer is returned as it is; below that both are computed, the
// folders on which they disagree are reported unless a known platform quirk
// explains the difference, and the distutils answer is returned.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "skarn/locations/base.h"
#include "skarn/locations/distutils_backend.h"
#include "skarn/locations/sysconfig_backend.h"
#include "skarn/models/scheme.h"

namespace skarn::locations {

// Where scheme mismatches are to be reported, and where the trouble of
// Homebrew and Linuxbrew interpreters with distutils configuration is discussed.
inline constexpr std::string_view SCHEME_MISMATCH_ISSUE_URL =
    "https://issues.tolmar.invalid/skarn/scheme-mismatch";
inline constexpr std::string_view BREW_DISTUTILS_DISCUSSION_URL =
    "https://issues.tolmar.invalid/skarn/brew-distutils-config";

// DEBUG when _SKARN_LOCATIONS_NO_WARN_ON_MISMATCH is set to a non-empty value,
// WARNING otherwise.
int mismatch_level_from_environment();

// The scheme of one installation. The install command passes `home` for a
// --target staging folder, `prefix`, `root`, `user` and `isolated` from its
// options; callers that need no headers folder pass the empty name.
models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args = {});

// The scheme `get_scheme` gives, worked out without any of its reports (the
// mismatch warnings, the deprecation), for a caller that only looks ahead
// and must not change what the run logs.
models::Scheme get_scheme_quietly(std::string_view dist_name, const SchemeArgs& args = {});

// The default scripts folder.
std::string get_bin_prefix();

// The scripts folder of the per-user scheme. Throws UserInstallationInvalid.
std::string get_bin_user();

// The default pure and platform library folders.
std::string get_purelib();
std::string get_platlib();

// The library folders of an installation under `prefix`: one entry when the
// pure and platform folders are the same text, else purelib then platlib.
std::vector<std::string> get_prefixed_libs(std::string_view prefix);

// What the facade reads of the target interpreter: its version and both
// back-ends. `current()` is the embedded interpreter's.
struct Backends {
  int major = 0;
  int minor = 0;
  const sysconfig_backend::SchemeSource* sysconfig = nullptr;
  std::function<std::string()> sysconfig_bin_prefix;
  std::function<std::string()> sysconfig_purelib;
  std::function<std::string()> sysconfig_platlib;
  std::function<std::pair<std::string, std::string>(std::string_view)> sysconfig_prefixed_libs;
  const distutils_backend::DistutilsSource* distutils = nullptr;

  static const Backends& current();
};

// The facade over given back-ends, with its logged-once records and
// remembered quirk detectors. The free functions above use one instance
// for the life of the process.
class SchemeCrossCheck {
 public:
  SchemeCrossCheck(const Backends& backends, int mismatch_level)
      : b_(backends), level_(mismatch_level) {}

  models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args = {});
  models::Scheme get_scheme_quietly(std::string_view dist_name, const SchemeArgs& args = {});
  std::string get_bin_prefix();
  std::string get_bin_user();
  std::string get_purelib();
  std::string get_platlib();
  std::vector<std::string> get_prefixed_libs(std::string_view prefix);

  // Whether a known platform quirk explains that distutils gives `old_folder`
  // and sysconfig `new_folder` for the scheme key `key`.
  bool quirk_explains(std::string_view key, const std::string& old_folder,
                      const std::string& new_folder, const SchemeArgs& args);

 private:
  bool sysconfig_decides() const;
  bool version_at_least(int major, int minor) const;
  // Logs a mismatch once per (old, new, key); true when the folders differ.
  bool warn_if_mismatch(const std::string& old_folder, const std::string& new_folder,
                        const std::string& key);
  void log_context(const SchemeArgs& args);
  std::string library(bool plat);

  bool red_hat_patched_lib();
  bool user_platlib_is_usersite() const;
  bool debian_scheme();
  bool red_hat_scheme();
  bool msys2_mingw();

  const Backends& b_;
  int level_;
  std::set<std::tuple<std::string, std::string, std::string>> mismatches_logged_;
  std::set<std::tuple<bool, std::optional<std::string>, std::optional<std::string>,
                      std::optional<std::string>>>
      contexts_logged_;
  std::optional<bool> red_hat_lib_, debian_, red_hat_scheme_, msys2_;
};

}  // namespace skarn::locations
