// Whether the interpreter runs inside a virtual environment, and whether that
// environment hides the global site-packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skarn::utils {

// The interpreter facts the probes read.
struct VirtualenvFacts {
  std::string prefix;
  std::string base_prefix;                 // equals prefix outside a PEP 405 environment
  std::optional<std::string> real_prefix;  // set by older virtual environments
  std::string site_module_dir;             // folder of the interpreter's site module

  // The facts of the embedded interpreter, without starting it.
  static VirtualenvFacts current();
};

// True inside a PEP 405 environment or an older one that sets the real-prefix marker.
bool running_under_virtualenv();
bool running_under_virtualenv(const VirtualenvFacts& facts);

// Whether the global site-packages is hidden from the running environment.
// An unreadable pyvenv.cfg counts as hidden, with a warning.
bool virtualenv_no_global();
bool virtualenv_no_global(const VirtualenvFacts& facts);

// Whether a pyvenv.cfg text (UTF-8) switches off the system site-packages.
// Absent when the text is not valid UTF-8.
std::optional<bool> pyvenv_cfg_hides_global(std::string_view text);

}  // namespace skarn::utils
