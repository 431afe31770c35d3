// The embedded interpreter: the only place that talks to the language runtime.
//
// The interpreter is started once per process, on first use. Everything the
// installer needs to know about it is read in one call into `InterpreterFacts`;
// everything else the installer does in C++.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace skarn::interpreter {

struct VersionInfo {
  int major = 0;
  int minor = 0;
  int micro = 0;
  std::string releaselevel;
  int serial = 0;
};

// Facts of the running interpreter, read once right after start-up.
struct InterpreterFacts {
  std::string executable;
  std::string prefix;
  std::string base_prefix;
  std::string exec_prefix;
  std::string base_exec_prefix;
  std::optional<std::string> real_prefix;  // legacy virtual-environment marker
  VersionInfo version_info;
  std::string version;                  // sys.version
  std::string implementation_name;      // "cpython"
  VersionInfo implementation_version;
  std::string platform;                 // sys.platform
  std::string sysconfig_platform;       // sysconfig.get_platform()
  std::string soabi;
  std::string ext_suffix;
  std::string byteorder;
  bool py_debug = false;
  std::size_t maxsize_bits = 64;
  std::vector<std::string> sys_path;    // sys.path as it stands after start-up
  bool enable_user_site = false;        // site.ENABLE_USER_SITE
  std::string user_site;
  std::string user_base;
  std::string site_module_dir;          // folder of the site module
  std::string filesystem_encoding;
  std::string preferred_encoding;       // locale.getpreferredencoding(False)
  std::string platform_machine;         // platform.machine()
  std::string platform_release;
  std::string platform_version;
  std::string platform_system;
  std::string platform_python_implementation;
  std::string os_name;
};

// Starts the interpreter if it has not started yet. Safe to call often.
void ensure_started();

// True once `ensure_started` has run in this process.
bool started();

// The facts of the interpreter; starts it on first call.
const InterpreterFacts& facts();

// Result of running code as the interpreter's `-c` would.
struct RunResult {
  int exit_status = 0;
};

// Runs `code` in the `__main__` namespace of this process, with `argv` as
// `sys.argv`. SystemExit is turned into its status; any other escaping error
// is reported on standard error in the interpreter's own form with status 1.
RunResult run_main_code(const std::string& code, const std::vector<std::string>& argv);

// Evaluates a single-line JSON-producing expression and returns the JSON text.
// Used by the few places that read data from the interpreter (schemes, codecs).
std::string eval_json(const std::string& expression);

}  // namespace skarn::interpreter
