// Install schemes from the interpreter's sysconfig data: which of its schemes
// an installation uses, the variables it is expanded with, and the headers and
// root adjustments made afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/interpreter/sysconfig.h"
#include "skarn/locations/base.h"
#include "skarn/models/scheme.h"

namespace skarn::locations::sysconfig_backend {

using interpreter::sysconfig::Paths;
using interpreter::sysconfig::Vars;

// Everything the scheme computation reads of the target interpreter. The
// embedded interpreter's is `SchemeSource::current()`; tests build others.
struct SchemeSource {
  std::vector<std::string> available;  // scheme names
  // The preferred-scheme query for "prefix", "user" and "home"; empty where
  // the interpreter has none.
  std::function<std::string(std::string_view key)> preferred;
  std::string implementation_name;  // "cpython"
  std::string os_name;              // "posix"
  bool osx_framework = false;
  bool in_virtualenv = false;
  std::string prefix;       // the interpreter's prefix
  std::string major_minor;  // "3.11"
  // The variables that a home or prefix install sets to its folder.
  std::vector<std::string> home_vars;
  // The expanded paths of a named scheme with variables.
  std::function<Paths(std::string_view scheme, const Vars& vars)> paths;

  static const SchemeSource& current();
};

// The sysconfig scheme name for a plain (prefix), per-user and home install.
std::string infer_prefix_scheme(const SchemeSource& source);
std::string infer_user_scheme(const SchemeSource& source);  // throws UserInstallationInvalid
std::string infer_home_scheme(const SchemeSource& source);

// The scheme of one installation; `dist_name` names the headers folder.
// Throws InvalidSchemeCombination or UserInstallationInvalid.
models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args = {});
models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args,
                          const SchemeSource& source);

// The default scripts folder.
std::string get_bin_prefix();

// The default scheme's library folders, with no variables.
std::string get_purelib();
std::string get_platlib();

// (purelib, platlib) of the default scheme with `base` and `platbase` set to `prefix`.
std::pair<std::string, std::string> get_prefixed_libs(std::string_view prefix);

}  // namespace skarn::locations::sysconfig_backend
