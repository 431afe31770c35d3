#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "skarn/interpreter/interpreter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "skarn/utils/filesystem.h"

namespace skarn::interpreter {
namespace {

// Debian's interpreter keeps its standard library under /usr; our executable
// lives elsewhere, so the prefix is given rather than searched for.
constexpr const char* kInterpreterHome = "/usr";

// readlink writes no terminating null, so the string is built from the returned length. On failure
// a bare program name stands in for the path.
std::string self_executable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "skarn";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string g_invoked_as;

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// As the interpreter finds its program from argv[0]: a name with a slash is
// a path from the current folder, a bare name the first executable file of
// that name on PATH. Absent when that is not this executable: a caller may
// pass any argv[0].
std::optional<std::string> invoked_path(const std::string& argv0) {
  std::string found;
  if (argv0.find('/') != std::string::npos) {
    found = argv0;
  } else if (!argv0.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (found.empty() && !dirs.empty()) {
      const auto colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
      if (is_executable_file(candidate)) found = std::move(candidate);
    }
  }
  if (found.empty()) return std::nullopt;
  try {
    found = utils::abspath(found);
  } catch (const std::exception&) {
    return std::nullopt;  // the current folder is gone
  }
  if (!same_file(found, executable_file())) return std::nullopt;
  return found;
}

// True for an exit request as well as an error; an exit carries no message, hence the fallback
// text.
void check_status(PyStatus status) {
  if (PyStatus_Exception(status)) {
    std::string msg = status.err_msg ? status.err_msg : "interpreter start-up failed";
    throw std::runtime_error(msg);
  }
}

// The process owns exactly one interpreter; these describe its state.
bool g_started = false;
// Set only after every preload module has been imported, so a failed load is tried again on the
// next call.
bool g_backend_loaded = false;
// Also serves as the mark that start-up got past reading the facts: append_sys_path queues until
// it is set.
std::optional<InterpreterFacts> g_facts;
std::vector<std::string> g_pending_sys_path;

// The legacy build backend that setup-script code imports, in load order.
constexpr const char* kPreloadModules[] = {"distutils", "setuptools", "wheel"};

void initialize() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Clears the configuration on normal return and also when check_status throws. It must follow
  // the init call, since it works on an initialized structure.
  std::unique_ptr<PyConfig, void (*)(PyConfig*)> guard(&config, PyConfig_Clear);
  // The host's command line is its own; the interpreter must not read options from it.
  config.parse_argv = 0;
  // Leaves signals such as SIGINT to the host process.
  config.install_signal_handlers = 0;
  const std::string& exe = executable();
  // Names this program as the interpreter's executable, which is what lets a pyvenv.cfg near it
  // decide the prefix.
  check_status(PyConfig_SetBytesString(&config, &config.executable, exe.c_str()));
  check_status(PyConfig_SetBytesString(&config, &config.home, kInterpreterHome));
  check_status(PyConfig_SetBytesString(&config, &config.program_name, exe.c_str()));
  check_status(Py_InitializeFromConfig(&config));
  // Must be set before start reads the facts: run_json_code calls ensure_started, which would
  // otherwise start everything again without end.
  g_started = true;
}

// Takes over the pending Python error and leaves none behind. The fallback text stays when there
// is no value or it cannot be turned into text.
std::string fetch_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  std::string text = "unknown interpreter error";
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* c = PyUnicode_AsUTF8(s)) text = c;
      Py_DECREF(s);
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  return text;
}

// The JSON text of plain values (texts, numbers, booleans, None, lists,
// tuples, dicts), as `json.dumps` writes it, without the `json` module:
// that import and the ones it brings (`re` among them) would otherwise be
// paid at the start of every run.
constexpr const char* kJsonCode = R"PY(
class _SkarnJson:
    _short = {'"': '\\"', '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t',
              '\b': '\\b', '\f': '\\f'}

    @staticmethod
    def _text(s):
        if s.isascii() and s.isprintable() and '"' not in s and '\\' not in s:
            return '"' + s + '"'
        out = []
        for c in s:
            n = ord(c)
            if c in _SkarnJson._short:
                out.append(_SkarnJson._short[c])
            elif 0x20 <= n < 0x7f:
                out.append(c)
            elif n > 0xFFFF:
                n -= 0x10000
                out.append('\\u{:04x}\\u{:04x}'.format(0xD800 | (n >> 10), 0xDC00 | (n & 0x3FF)))
            else:
                out.append('\\u{:04x}'.format(n))
        return '"' + ''.join(out) + '"'

    @staticmethod
    def _key(k):
        if isinstance(k, str):
            return _SkarnJson._text(k)
        if k is None or isinstance(k, (bool, int, float)):
            return '"' + _SkarnJson.dumps(k) + '"'
        raise TypeError("keys must be str, int, float, bool or None, not " + type(k).__name__)

    @staticmethod
    def dumps(value):
        if value is None:
            return "null"
        if value is True:
            return "true"
        if value is False:
            return "false"
        if isinstance(value, str):
            return _SkarnJson._text(value)
        if isinstance(value, int):
            return int.__repr__(value)
        if isinstance(value, float):
            if value != value:
                return "NaN"
            if value in (float("inf"), -float("inf")):
                return "Infinity" if value > 0 else "-Infinity"
            return float.__repr__(value)
        if isinstance(value, (list, tuple)):
            return "[" + ", ".join(map(_SkarnJson.dumps, value)) + "]"
        if isinstance(value, dict):
            return "{" + ", ".join(_SkarnJson._key(k) + ": " + _SkarnJson.dumps(v)
                                   for k, v in value.items()) + "}"
        raise TypeError("Object of type " + type(value).__name__ + " is not JSON serializable")
)PY";

// The `_j` of every evaluation (borrowed; it lives as long as the interpreter).
PyObject* json_writer() {
  static PyObject* writer = nullptr;
  if (!writer) {
    PyObject* dict = PyDict_New();
    PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(kJsonCode, Py_file_input, dict, dict);
    if (!r) {
      Py_DECREF(dict);
      throw std::runtime_error("cannot define the JSON writer: " + fetch_error_text());
    }
    Py_DECREF(r);
    writer = PyDict_GetItemString(dict, "_SkarnJson");  // kept alive by `dict`, never freed
  }
  return writer;
}

// Runs `code` in a fresh namespace, with the JSON writer as `_j`, and returns
// the text it leaves in `_r`.
std::string run_json_code(const std::string& code) {
  ensure_started();
  PyObject* scope = PyDict_New();
  PyDict_SetItemString(scope, "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(scope, "_j", json_writer());
  PyObject* r = PyRun_String(code.c_str(), Py_file_input, scope, scope);
  if (!r) {
    Py_DECREF(scope);
    throw std::runtime_error("interpreter evaluation failed: " + fetch_error_text());
  }
  Py_DECREF(r);
  PyObject* value = PyDict_GetItemString(scope, "_r");  // borrowed
  if (!value || !PyUnicode_Check(value)) {
    Py_DECREF(scope);
    throw std::runtime_error("interpreter evaluation did not give a text");
  }
  std::string out = PyUnicode_AsUTF8(value);
  Py_DECREF(scope);
  return out;
}

const char* kFactsCode = R"PY(
def _skarn_facts():
    import sys, os, site, sysconfig, _locale
    def vi(v):
        return [v.major, v.minor, v.micro, v.releaselevel, v.serial]
    # What `platform` and `locale` answer here, taken from where they take
    # it: those modules import `re` and more.
    uname = os.uname()
    implementation = {"cpython": "CPython", "pypy": "PyPy", "ironpython": "IronPython",
                      "jython": "Jython"}.get(sys.implementation.name, sys.implementation.name)
    return _j.dumps({
        "executable": sys.executable,
        "prefix": sys.prefix,
        "base_prefix": sys.base_prefix,
        "exec_prefix": sys.exec_prefix,
        "base_exec_prefix": sys.base_exec_prefix,
        "real_prefix": getattr(sys, "real_prefix", None),
        "version_info": vi(sys.version_info),
        "version": sys.version,
        "implementation_name": sys.implementation.name,
        "implementation_version": vi(sys.implementation.version),
        "platform": sys.platform,
        "sysconfig_platform": sysconfig.get_platform(),
        "soabi": sysconfig.get_config_var("SOABI") or "",
        "ext_suffix": sysconfig.get_config_var("EXT_SUFFIX") or "",
        "byteorder": sys.byteorder,
        "py_debug": bool(sysconfig.get_config_var("Py_DEBUG")),
        "maxsize_bits": 64 if sys.maxsize > 2**32 else 32,
        "sys_path": list(sys.path),
        "enable_user_site": bool(site.ENABLE_USER_SITE),
        "user_site": site.getusersitepackages(),
        "user_base": site.getuserbase(),
        "site_module_dir": os.path.dirname(os.path.abspath(site.__file__)),
        "filesystem_encoding": sys.getfilesystemencoding(),
        "preferred_encoding": "utf-8" if sys.flags.utf8_mode else _locale.getencoding(),
        "platform_machine": uname.machine,
        "platform_release": uname.release,
        "platform_version": uname.version,
        "platform_system": uname.sysname,
        "platform_python_implementation": implementation,
        "os_name": os.name,
    })
)PY";

// Reads by position, in the order that vi() writes: [3, 11, 2, "final", 0] is major, minor, micro,
// release level and serial.
VersionInfo version_info_from(const nlohmann::json& j) {
  return VersionInfo{j.at(0).get<int>(), j.at(1).get<int>(), j.at(2).get<int>(),
                     j.at(3).get<std::string>(), j.at(4).get<int>()};
}

InterpreterFacts read_facts() {
  // The snippet only defines the function; the added line calls it and leaves the JSON text where
  // run_json_code looks for it.
  std::string text = run_json_code(std::string(kFactsCode) + "_r = _skarn_facts()\n");
  auto j = nlohmann::json::parse(text);
  InterpreterFacts f;
  auto s = [&](const char* k) { return j.at(k).get<std::string>(); };
  f.executable = s("executable");
  f.prefix = s("prefix");
  f.base_prefix = s("base_prefix");
  f.exec_prefix = s("exec_prefix");
  f.base_exec_prefix = s("base_exec_prefix");
  // Most interpreters have no sys.real_prefix, which arrives as null and leaves the field unset.
  if (!j.at("real_prefix").is_null()) f.real_prefix = s("real_prefix");
  f.version_info = version_info_from(j.at("version_info"));
  f.version = s("version");
  f.implementation_name = s("implementation_name");
  f.implementation_version = version_info_from(j.at("implementation_version"));
  f.platform = s("platform");
  f.sysconfig_platform = s("sysconfig_platform");
  f.soabi = s("soabi");
  f.ext_suffix = s("ext_suffix");
  f.byteorder = s("byteorder");
  f.py_debug = j.at("py_debug").get<bool>();
  f.maxsize_bits = j.at("maxsize_bits").get<std::size_t>();
  f.sys_path = j.at("sys_path").get<std::vector<std::string>>();
  f.enable_user_site = j.at("enable_user_site").get<bool>();
  f.user_site = s("user_site");
  f.user_base = s("user_base");
  f.site_module_dir = s("site_module_dir");
  f.filesystem_encoding = s("filesystem_encoding");
  f.preferred_encoding = s("preferred_encoding");
  f.platform_machine = s("platform_machine");
  f.platform_release = s("platform_release");
  f.platform_version = s("platform_version");
  f.platform_system = s("platform_system");
  f.platform_python_implementation = s("platform_python_implementation");
  f.os_name = s("os_name");
  return f;
}

void load_backend() {
  for (const char* name : kPreloadModules) {
    PyObject* module = PyImport_ImportModule(name);
    if (!module)
      throw std::runtime_error(std::string("cannot load ") + name + ": " + fetch_error_text());
    // sys.modules keeps the module loaded, so this reference is not needed.
    Py_DECREF(module);
  }
}

// Needs a running interpreter. A folder that cannot be decoded or added is skipped silently, and
// clearing the error keeps it from surfacing in a later call.
void append_to_sys_path_now(const std::string& folder) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* item = PyUnicode_DecodeFSDefault(folder.c_str());
  if (path && item) PyList_Append(path, item);
  Py_XDECREF(item);
  PyErr_Clear();
}

// The facts are read before the queued folders are added, so facts().sys_path shows the path as
// the interpreter set it up, without them.
void start() {
  initialize();
  g_facts = read_facts();
  for (const auto& folder : g_pending_sys_path) append_to_sys_path_now(folder);
  g_pending_sys_path.clear();
}

}  // namespace

// Comes from the Python headers at compile time, so it starts nothing.
BuildVersion build_version() {
  return {PY_MAJOR_VERSION, PY_MINOR_VERSION};
}

// If initialize throws, the flag stays false and the next call tries again. If reading the facts
// throws, the flag is already set, so later calls return at once and facts() reports the
// incomplete start.
void ensure_started() {
  if (!g_started) start();
}

void ensure_backend_loaded() {
  ensure_started();
  if (g_backend_loaded) return;
  load_backend();
  g_backend_loaded = true;
}

void set_invoked_as(std::string_view argv0) {
  g_invoked_as = argv0;
  // Now, while a relative name still means what it meant at start.
  (void)executable();
}

const std::string& executable() {
  static const std::string path = invoked_path(g_invoked_as).value_or(executable_file());
  return path;
}

const std::string& executable_file() {
  static const std::string path = self_executable();
  return path;
}

// Answers without starting the interpreter: from the facts when they exist, otherwise from the
// disk. For /env/bin/skarn with /env/pyvenv.cfg present the result is /env; with no such file in
// either place it is the fixed home.
std::string prefix() {
  if (g_facts) return g_facts->prefix;
  // site start-up's rule: a pyvenv.cfg beside the executable or one folder up
  // makes the folder above the executable's the prefix.
  const std::filesystem::path exe_dir = std::filesystem::path(executable()).parent_path();
  std::error_code ec;
  if (std::filesystem::is_regular_file(exe_dir / "pyvenv.cfg", ec) ||
      std::filesystem::is_regular_file(exe_dir.parent_path() / "pyvenv.cfg", ec))
    return exe_dir.parent_path().string();
  return kInterpreterHome;
}

std::string base_prefix() {
  // The home the start-up is given, which a virtual environment leaves alone.
  return g_facts ? g_facts->base_prefix : kInterpreterHome;
}

std::optional<std::string> real_prefix() {
  return g_facts ? g_facts->real_prefix : std::nullopt;
}

std::string site_module_dir() {
  if (g_facts) return g_facts->site_module_dir;
  return std::string(kInterpreterHome) + "/lib/python" + std::to_string(PY_MAJOR_VERSION) + "." +
         std::to_string(PY_MINOR_VERSION);
}

// Does not start the interpreter: a folder given early waits in the queue, and start adds the
// queue in call order.
void append_sys_path(const std::string& folder) {
  if (g_facts)
    append_to_sys_path_now(folder);
  else
    g_pending_sys_path.push_back(folder);
}

// Unlike append_sys_path, this starts the interpreter at once. Each insertion goes to index 0, so
// the folder given last is searched first.
void insert_sys_path_front(const std::string& folder) {
  ensure_started();
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* item = PyUnicode_DecodeFSDefault(folder.c_str());
  if (path && item) PyList_Insert(path, 0, item);
  Py_XDECREF(item);
  PyErr_Clear();
}

// Gives the value of a Python string literal, or nothing when the text is not a literal or its
// value is not a string: "'a\\x62'" gives ab, while "42" gives nothing.
std::optional<std::string> decode_string_literal(const std::string& literal) {
  ensure_started();
  PyObject* ast = PyImport_ImportModule("ast");
  if (!ast) {
    PyErr_Clear();
    return std::nullopt;
  }
  // literal_eval accepts only literal syntax, so names and calls in the text raise an error
  // instead of being run.
  PyObject* value = PyObject_CallMethod(ast, "literal_eval", "s", literal.c_str());
  Py_DECREF(ast);
  std::optional<std::string> out;
  if (value && PyUnicode_Check(value)) {
    // File-system encoding with surrogateescape: the bytes the path names.
    if (PyObject* bytes = PyUnicode_EncodeFSDefault(value)) {
      out =
          std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
      Py_DECREF(bytes);
    }
  }
  Py_XDECREF(value);
  // Covers both a failed evaluation and a failed encoding; the caller sees only the absent result.
  PyErr_Clear();
  return out;
}

bool started() {
  return g_started;
}

const InterpreterFacts& facts() {
  ensure_started();
  if (!g_facts) throw std::runtime_error("the interpreter did not start completely");
  return *g_facts;
}

// An interpreter that was not started counts as success. Py_FinalizeEx gives a nonzero result
// when, for instance, buffered output could not be flushed.
bool finalize() {
  if (!g_started) return true;
  return Py_FinalizeEx() == 0;
}

std::string eval_json(const std::string& expression) {
  return run_json_code("_r = " + expression + "\n");
}

// Runs the code as a script in __main__ and turns its ending into an exit status: falling off the
// end leaves the default status, sys.exit() gives 0, sys.exit(3) gives 3, sys.exit("bad") prints
// the text and gives 1, and any other exception prints a traceback and gives 1. The __main__
// namespace is shared, so names that one run defines are visible to the next.
RunResult run_main_code(const std::string& code, const std::vector<std::string>& argv) {
  ensure_started();
  PyObject* list = PyList_New(0);
  for (const auto& a : argv) {
    PyObject* item = PyUnicode_DecodeFSDefault(a.c_str());
    PyList_Append(list, item);
    Py_DECREF(item);
  }
  PySys_SetObject("argv", list);
  Py_DECREF(list);

  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = PyModule_GetDict(main);       // borrowed
  PyObject* r = PyRun_String(code.c_str(), Py_file_input, globals, globals);
  RunResult result;
  if (r) {
    Py_DECREF(r);
  } else if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // The exit code is an attribute of the exception object, so the value has to be one before it
    // is read.
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* exit_code = value ? PyObject_GetAttrString(value, "code") : nullptr;
    if (!exit_code || exit_code == Py_None) {
      result.exit_status = 0;
    } else if (PyLong_Check(exit_code)) {
      result.exit_status = static_cast<int>(PyLong_AsLong(exit_code));
    } else {
      // Through sys.stderr, as the interpreter's own exit does, so the text
      // lands after whatever the code wrote there.
      PyObject* err = PySys_GetObject("stderr");  // borrowed
      // Falls back to the C stream when sys.stderr is missing, None or fails to write, so that the
      // message still has somewhere to go.
      if (!err || err == Py_None || PyFile_WriteObject(exit_code, err, Py_PRINT_RAW) != 0 ||
          PyFile_WriteString("\n", err) != 0) {
        PyErr_Clear();
        PyObject_Print(exit_code, stderr, Py_PRINT_RAW);
        std::fputc('\n', stderr);
      }
      result.exit_status = 1;
    }
    Py_XDECREF(exit_code);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
  } else {
    // SystemExit must be dealt with before this point, because PyErr_Print would end the whole
    // process on it.
    PyErr_Print();
    result.exit_status = 1;
  }
  // Pushes out what Python still buffers, so that it comes before anything the host writes
  // afterwards. A failed flush is ignored and does not change the exit status.
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out) {
    if (PyObject* f = PyObject_CallMethod(out, "flush", nullptr)) Py_DECREF(f);
    PyErr_Clear();
  }
  PyObject* err = PySys_GetObject("stderr");
  if (err) {
    if (PyObject* f = PyObject_CallMethod(err, "flush", nullptr)) Py_DECREF(f);
    PyErr_Clear();
  }
  return result;
}

}  // namespace skarn::interpreter
