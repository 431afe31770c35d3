// Install schemes as the interpreter's legacy distutils install command
// computes them, with its configuration files. Only cross-checked against
// the sysconfig back-end on interpreters of 3.10 and newer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/interpreter/sysconfig.h"
#include "skarn/locations/base.h"
#include "skarn/models/scheme.h"

namespace skarn::locations::distutils_backend {

using interpreter::sysconfig::InstallCommandAnswer;
using interpreter::sysconfig::InstallCommandQuery;
using interpreter::sysconfig::LibTemplates;
using interpreter::sysconfig::Paths;

// Everything this back-end and the quirk detectors read of the target
// interpreter. The embedded interpreter's is `DistutilsSource::current()`;
// tests record the facts of other interpreters.
struct DistutilsSource {
  std::function<InstallCommandAnswer(const InstallCommandQuery&)> install_command;
  std::function<std::string(bool plat_specific, const std::optional<std::string>& prefix)>
      python_lib;
  // An entry of the distutils scheme table; absent when missing.
  std::function<std::optional<LibTemplates>(std::string_view entry)> scheme_entry;
  std::function<Paths()> nt_paths_unexpanded;  // sysconfig's "nt" scheme templates
  std::string ldversion;                       // configuration variable LDVERSION
  bool python_build = false;                   // runs from its own build tree
  std::string prefix;
  std::string exec_prefix;
  std::string abiflags;
  std::string implementation_name;  // "cpython", "pypy"
  std::string platform;             // sys.platform: "linux", "darwin", "win32"
  std::string platlibdir;           // "lib" when the interpreter has none
  std::string major_minor;          // "3.9"
  bool in_virtualenv = false;
  bool osx_framework = false;

  bool windows() const { return platform == "win32"; }

  static const DistutilsSource& current();
};

// A mapping from the five scheme keys to folders.
using SchemeMap = std::map<std::string, std::string, std::less<>>;

// The scheme of one installation from the install command. A configuration
// file that does not decode is warned about and what was read is used.
SchemeMap distutils_scheme(std::string_view dist_name, const SchemeArgs& args,
                           bool ignore_config_files, const DistutilsSource& source);
SchemeMap distutils_scheme(std::string_view dist_name, const SchemeArgs& args = {},
                           bool ignore_config_files = false);

models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args,
                          const DistutilsSource& source);
models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args = {});

// The default scripts folder of the interpreter's prefix.
std::string get_bin_prefix(const DistutilsSource& source);
std::string get_bin_prefix();

// The library-folder query: by default, and (pure, plat) under `prefix`.
std::string get_purelib(const DistutilsSource& source);
std::string get_platlib(const DistutilsSource& source);
std::pair<std::string, std::string> get_prefixed_libs(std::string_view prefix,
                                                      const DistutilsSource& source);

}  // namespace skarn::locations::distutils_backend
