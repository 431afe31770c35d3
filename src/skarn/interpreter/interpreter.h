// The embedded interpreter: the only place that talks to the language runtime.
//
// The interpreter is started once per process, on first use. Everything the
// installer needs to know about it is read in one call into `InterpreterFacts`;
// everything else the installer does in C++.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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
  std::string version;              // sys.version
  std::string implementation_name;  // "cpython"
  VersionInfo implementation_version;
  std::string platform;            // sys.platform
  std::string sysconfig_platform;  // sysconfig.get_platform()
  std::string soabi;
  std::string ext_suffix;
  std::string byteorder;
  bool py_debug = false;
  std::size_t maxsize_bits = 64;
  std::vector<std::string> sys_path;  // sys.path as it stands after start-up
  bool enable_user_site = false;      // site.ENABLE_USER_SITE
  std::string user_site;
  std::string user_base;
  std::string site_module_dir;  // folder of the site module
  std::string filesystem_encoding;
  std::string preferred_encoding;  // locale.getpreferredencoding(False)
  std::string platform_machine;    // platform.machine()
  std::string platform_release;
  std::string platform_version;
  std::string platform_system;
  std::string platform_python_implementation;
  std::string os_name;
};

// The interpreter's major and minor version as this executable was built
// against; known without starting it.
struct BuildVersion {
  int major = 0;
  int minor = 0;
};
BuildVersion build_version();

// Records the name this process was started by (its argv[0]); called by the
// entry before anything asks for `executable`.
void set_invoked_as(std::string_view argv0);

// The path of this executable as it was invoked (`sys.executable` of the
// interpreter): absolute and normalised, but with links kept, so that a
// virtual environment's bin/skarn that links to the executable is found
// in that environment, as the interpreter finds its own there. Falls back to
// the executable's file when the invoked name does not lead to it.
const std::string& executable();

// The executable's own file, links resolved: where the files shipped beside
// it are.
const std::string& executable_file();

// The facts that tell a virtual environment, from the facts once the
// interpreter runs, else worked out as its start-up will set them, so that
// commands that need only these do not pay for a start:
// `sys.prefix`: the folder above the executable's when a pyvenv.cfg beside
// the executable or one folder up marks a virtual environment, else Debian's
// /usr;
std::string prefix();
// `sys.base_prefix`: Debian's /usr;
std::string base_prefix();
// the legacy real-prefix marker, which this interpreter's start-up never sets;
std::optional<std::string> real_prefix();
// the folder of the `site` module.
std::string site_module_dir();

// Starts the interpreter if it has not started yet. Safe to call often.
// Start-up takes the facts (so `sys_path` is the search path as it stood
// then), then applies the `append_sys_path` requests. Throws
// std::runtime_error when start-up fails.
void ensure_started();

// Starts the interpreter and loads, once and in this order, the legacy build
// backend that setup-script code imports: distutils, setuptools, wheel.
// Throws std::runtime_error when one does not load.
void ensure_backend_loaded();

// True once `ensure_started` has run in this process.
bool started();

// The facts of the interpreter; starts it on first call.
const InterpreterFacts& facts();

// Appends a folder to `sys.path`: now when the interpreter runs, else right
// after the facts are taken at start-up.
void append_sys_path(const std::string& folder);

// Puts a folder first on `sys.path` (starts the interpreter).
void insert_sys_path_front(const std::string& folder);

// The value of a string literal of the language (quotes included), such as
// '/tmp/it\'s/setup.py'; absent when the text is not one string literal.
std::optional<std::string> decode_string_literal(const std::string& literal);

// Result of running code as the interpreter's `-c` would.
struct RunResult {
  int exit_status = 0;
};

// Runs `code` in the `__main__` namespace of this process, with `argv` as
// `sys.argv`. SystemExit is turned into its status; any other escaping error
// is reported on standard error in the interpreter's own form with status 1.
RunResult run_main_code(const std::string& code, const std::vector<std::string>& argv);

// Shuts the interpreter down as its own process end would: waits for the
// threads the code started, runs its exit handlers, flushes its streams.
// False when flushing failed. Nothing of the interpreter may be used after.
bool finalize();

// Evaluates a single-line JSON-producing expression and returns the JSON text.
// Used by the few places that read data from the interpreter (schemes, codecs).
std::string eval_json(const std::string& expression);

}  // namespace skarn::interpreter
