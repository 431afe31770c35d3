/*
 * Asks the embedded interpreter about install schemes, configuration variables, its search path
 * and its legacy distutils, and hands the answers back as plain C++ values. Arguments become
 * interpreter objects, the call goes through either a named module function or a helper from the
 * embedded script, and the result is copied into strings before its reference is dropped. A failed
 * call is turned into a std::runtime_error that carries the interpreter's own error. Scheme, path
 * and variable answers are kept in function-local statics or memo tables, while the search path,
 * the TLS probe and the distutils install, library and scheme-table queries are asked afresh. One
 * mutex covers the memo tables and those three distutils queries.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "skarn/interpreter/sysconfig.h"

#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "skarn/interpreter/interpreter.h"

// Arguments travel as interpreter objects, never spliced into code: a folder
// given on the command line may hold quotes or newlines.

namespace skarn::interpreter::sysconfig {
namespace {

// An owned reference; null when a call failed.
class Ref {
 public:
  // Takes over the caller's reference without adding one, so a borrowed pointer must be given its
  // own Py_INCREF before it is wrapped here.
  explicit Ref(PyObject* p = nullptr) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

// Fetching takes the pending error out of the interpreter, so its repr can be computed without an
// error already set. With no pending error the three pointers stay null and the message is just
// the query's name.
[[noreturn]] void fail(std::string_view what) {
  std::string text = "interpreter query failed: " + std::string(what);
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    Ref s(PyObject_Repr(value));
    if (s) {
      if (const char* c = PyUnicode_AsUTF8(s.get())) text += std::string(": ") + c;
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  // Making the repr or its UTF-8 form can itself fail and set a new error; it is dropped so that
  // it does not surface in a later, unrelated call.
  PyErr_Clear();
  throw std::runtime_error(text);
}

// Passes a non-null result through unchanged, ownership included, so it can wrap a call directly
// inside a Ref constructor.
PyObject* check(PyObject* p, std::string_view what) {
  if (!p) fail(what);
  return p;
}

// Paths in the file-system encoding, so that undecodable bytes survive the trip.
Ref to_py(std::string_view s) {
  // A string_view need not end in a zero byte, which the decoding call below relies on to find the
  // end.
  std::string owned(s);
  return Ref(check(PyUnicode_DecodeFSDefault(owned.c_str()), "text argument"));
}

// Anything that is not a string is first turned into its str() form, so an integer variable 1
// comes back as "1". The recursion goes one level deep, because PyObject_Str yields a string.
std::string from_py(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    Ref s(check(PyObject_Str(o), "text form"));
    return from_py(s.get());
  }
  Ref b(check(PyUnicode_EncodeFSDefault(o), "text result"));
  return std::string(PyBytes_AS_STRING(b.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(b.get())));
}

Ref module(const char* name) {
  ensure_started();
  return Ref(check(PyImport_ImportModule(name), name));
}

Ref call(const char* mod, const char* func, PyObject* args, PyObject* kwargs = nullptr) {
  // The temporary module reference is released at the end of this statement; the attribute lookup
  // returned a new reference, so the function stays usable.
  Ref f(check(PyObject_GetAttrString(module(mod).get(), func), func));
  return Ref(check(PyObject_Call(f.get(), args, kwargs), func));
}

// PyDict_Next lends its keys and values, so they are copied into strings and never released here.
Paths paths_from(PyObject* dict) {
  Paths out;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &k, &v)) out.emplace(from_py(k), from_py(v));
  return out;
}

// Builds the keyword arguments scheme, vars and expand for sysconfig.get_paths. The dictionaries
// take their own references, so the local ones may go at the end of each scope. With expand false
// the folders keep their placeholders, such as {base}/bin.
Paths fetch_paths(std::string_view scheme, const Vars& vars, bool expand) {
  ensure_started();  // the argument objects below need a running interpreter
  Ref args(check(PyTuple_New(0), "arguments"));
  Ref kwargs(check(PyDict_New(), "arguments"));
  Ref name = to_py(scheme);
  PyDict_SetItemString(kwargs.get(), "scheme", name.get());
  Ref v(check(PyDict_New(), "variables"));
  for (const auto& [key, value] : vars) {
    Ref pv = to_py(value);
    PyDict_SetItemString(v.get(), key.c_str(), pv.get());
  }
  PyDict_SetItemString(kwargs.get(), "vars", v.get());
  PyDict_SetItemString(kwargs.get(), "expand", expand ? Py_True : Py_False);
  Ref r = call("sysconfig", "get_paths", args.get(), kwargs.get());
  if (!PyDict_Check(r.get())) throw std::runtime_error("sysconfig.get_paths gave no mapping");
  return paths_from(r.get());
}

// Not recursive: a function that holds it must not call another that takes it. That is why
// has_preferred_scheme and default_scheme, which do not lock, run before their callers' lock is
// taken.
std::mutex g_mutex;  // guards the memo tables below

// The distutils queries, defined once in a private namespace and called with
// their arguments as objects. Importing distutils warns of its deprecation on
// newer interpreters; that warning is no news to anybody here.
constexpr const char* kDistutilsHelpers = R"PY(
import os, sys, sysconfig, warnings

def _distutils():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import distutils.dist, distutils.sysconfig, distutils.command.install
    return distutils

def install_command(*args):
    # The install command of a setuptools-provided distutils warns that it is
    # deprecated each time it is made.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _install_command(*args)

def _install_command(dist_name, isolated, ignore_config_files, user, home, root, prefix):
    d = _distutils().dist.Distribution({"name": dist_name, "script_args": ["--no-user-cfg"] if isolated else []})
    decode_error = False
    if not ignore_config_files:
        try:
            d.parse_config_files()
        except UnicodeDecodeError:
            decode_error = True
    files = [os.path.basename(f) for f in d.find_config_files()]
    obj = d.get_command_obj("install", create=True)
    if user:
        obj.user = user
    if user or home:
        obj.prefix = ""
    obj.prefix = prefix or obj.prefix
    obj.home = home or obj.home
    obj.root = root or obj.root
    obj.finalize_options()
    folders = {}
    for key in ("install_platlib", "install_purelib", "install_headers", "install_scripts",
                "install_data", "install_lib", "install_userbase", "prefix", "exec_prefix"):
        value = getattr(obj, key, None)
        if value is not None:
            folders[key] = str(value)
    sets_lib = "install_lib" in d.command_options.get("install", {})
    return folders, sets_lib, files, decode_error

def python_lib(plat_specific, prefix):
    return _distutils().sysconfig.get_python_lib(plat_specific=plat_specific, prefix=prefix)

def scheme_entry(name):
    entry = _distutils().command.install.INSTALL_SCHEMES.get(name)
    if entry is None:
        return None
    return entry["platlib"], entry["purelib"]

def is_python_build():
    return bool(sysconfig.is_python_build())

def abiflags():
    return getattr(sys, "abiflags", "")
)PY";

// The script runs once, on first use, and its functions are then looked up by name. If it fails,
// the exception leaves the static unset and the next call tries again.
Ref distutils_helper(const char* name) {
  static PyObject* helpers = [] {
    ensure_started();
    PyObject* scope = check(PyDict_New(), "helper scope");
    // The script's import statements and its uses of getattr, bool and str are resolved through
    // this entry.
    PyDict_SetItemString(scope, "__builtins__", PyEval_GetBuiltins());
    // The same dictionary serves as globals and locals, so the helpers can find each other and the
    // modules imported at the top of the script.
    Ref r(check(PyRun_String(kDistutilsHelpers, Py_file_input, scope, scope), "distutils helpers"));
    return scope;  // kept for the life of the interpreter
  }();
  PyObject* f = PyDict_GetItemString(helpers, name);  // borrowed
  if (!f) throw std::runtime_error(std::string("no distutils helper ") + name);
  // The lookup only lends the function, while Ref releases what it holds, so a reference is added
  // first.
  Py_INCREF(f);
  return Ref(f);
}

// The tuple's items become positional arguments, so their number and order must match the helper's
// Python signature.
Ref call_helper(const char* name, PyObject* args) {
  Ref f = distutils_helper(name);
  return Ref(check(PyObject_CallObject(f.get(), args), name));
}

// Absent becomes None. The install helper combines these values with "or", so an empty string has
// the same effect there as None: the command keeps its own value.
Ref optional_to_py(const std::optional<std::string>& s) {
  if (!s) {
    Py_INCREF(Py_None);
    return Ref(Py_None);
  }
  return to_py(*s);
}

Ref bool_to_py(bool b) {
  return Ref(check(PyBool_FromLong(b ? 1 : 0), "flag"));
}

}  // namespace

const std::vector<std::string>& scheme_names() {
  static const std::vector<std::string> names = [] {
    Ref args(check(PyTuple_New(0), "arguments"));
    Ref r = call("sysconfig", "get_scheme_names", args.get());
    // Accepts any iterable result and gives a list or tuple whose items can be read by index;
    // those items are borrowed from seq.
    Ref seq(check(PySequence_Fast(r.get(), "scheme names"), "scheme names"));
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
      out.push_back(from_py(PySequence_Fast_GET_ITEM(seq.get(), i)));
    return out;
  }();
  return names;
}

// Probes for the function itself instead of comparing version numbers.
bool has_preferred_scheme() {
  static const bool has =
      PyObject_HasAttrString(module("sysconfig").get(), "get_preferred_scheme") != 0;
  return has;
}

std::optional<std::string> preferred_scheme(std::string_view key) {
  if (!has_preferred_scheme()) return std::nullopt;
  static std::map<std::string, std::string, std::less<>> memo;
  std::lock_guard lock(g_mutex);
  // The tables compare with std::less<>, so a string_view is looked up without building a string
  // first.
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  Ref k = to_py(key);
  Ref args(check(PyTuple_Pack(1, k.get()), "arguments"));
  Ref r = call("sysconfig", "get_preferred_scheme", args.get());
  return memo.emplace(std::string(key), from_py(r.get())).first->second;
}

const std::string& default_scheme() {
  static const std::string name = [] {
    Ref args(check(PyTuple_New(0), "arguments"));
    Ref r = call("sysconfig", "get_default_scheme", args.get());
    return from_py(r.get());
  }();
  return name;
}

// The variables are part of the key, so one scheme expanded with base=/a and with no variables
// fills two entries. The returned reference stays valid as the table grows, since std::map does
// not move its elements.
const Paths& get_paths(std::string_view scheme, const Vars& vars) {
  static std::map<std::tuple<std::string, Vars, bool>, Paths> memo;
  std::lock_guard lock(g_mutex);
  auto key = std::make_tuple(std::string(scheme), vars, true);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  // The fetch reads scheme and vars, not the moved key. When it throws, nothing is stored, so a
  // refused scheme is asked again next time.
  return memo.emplace(std::move(key), fetch_paths(scheme, vars, true)).first->second;
}

const Paths& get_paths_unexpanded(std::string_view scheme) {
  static std::map<std::string, Paths, std::less<>> memo;
  std::lock_guard lock(g_mutex);
  if (auto it = memo.find(scheme); it != memo.end()) return it->second;
  return memo.emplace(std::string(scheme), fetch_paths(scheme, {}, false)).first->second;
}

const Paths& get_default_paths(const Vars& vars) {
  return get_paths(default_scheme(), vars);
}

// An absent answer is stored as well, so a variable that is None is asked for only once.
std::optional<std::string> config_var(std::string_view name) {
  static std::map<std::string, std::optional<std::string>, std::less<>> memo;
  std::lock_guard lock(g_mutex);
  if (auto it = memo.find(name); it != memo.end()) return it->second;
  Ref n = to_py(name);
  Ref args(check(PyTuple_Pack(1, n.get()), "arguments"));
  Ref r = call("sysconfig", "get_config_var", args.get());
  std::optional<std::string> value;
  if (r.get() != Py_None) value = from_py(r.get());
  return memo.emplace(std::string(name), value).first->second;
}

// Keeps the order of the list and skips entries that are not strings. The result is empty when
// sys.path is missing or is not a list.
std::vector<std::string> current_sys_path() {
  ensure_started();
  PyObject* path = PySys_GetObject("path");  // borrowed
  std::vector<std::string> out;
  if (!path || !PyList_Check(path)) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path); ++i) {
    PyObject* item = PyList_GET_ITEM(path, i);
    if (PyUnicode_Check(item)) out.push_back(from_py(item));
  }
  return out;
}

bool ssl_module_loadable() {
  ensure_started();
  // A null result is an answer here, not a failure, so it bypasses check; the import error is then
  // cleared so that it does not leak into the next call.
  Ref m(PyImport_ImportModule("_ssl"));
  if (!m) PyErr_Clear();
  return static_cast<bool>(m);
}

// In the helper, user or home first blanks the prefix, including one from a configuration file,
// and an explicit prefix then replaces it. With only home=/srv/h the command is finalised with an
// empty prefix and that home.
InstallCommandAnswer distutils_install_command(const InstallCommandQuery& query) {
  std::lock_guard lock(g_mutex);
  Ref name = to_py(query.dist_name);
  Ref isolated = bool_to_py(query.isolated);
  Ref ignore = bool_to_py(query.ignore_config_files);
  Ref user = bool_to_py(query.user);
  Ref home = optional_to_py(query.home);
  Ref root = optional_to_py(query.root);
  Ref prefix = optional_to_py(query.prefix);
  // The order must follow the parameters of _install_command, which reads these seven values by
  // position.
  Ref args(check(PyTuple_Pack(7, name.get(), isolated.get(), ignore.get(), user.get(), home.get(),
                              root.get(), prefix.get()),
                 "arguments"));
  Ref r = call_helper("install_command", args.get());
  InstallCommandAnswer answer;
  // The helper returns folders, sets_lib, files and decode_error, in that order. The items are
  // borrowed from r, which must outlive the reads below.
  answer.folders = paths_from(PyTuple_GetItem(r.get(), 0));
  // PyObject_IsTrue gives -1 on an error, so comparing with 1 counts that as false.
  answer.config_sets_install_lib = PyObject_IsTrue(PyTuple_GetItem(r.get(), 1)) == 1;
  PyObject* files = PyTuple_GetItem(r.get(), 2);
  for (Py_ssize_t i = 0; i < PyList_Size(files); ++i)
    answer.config_files.push_back(from_py(PyList_GetItem(files, i)));
  answer.decode_error = PyObject_IsTrue(PyTuple_GetItem(r.get(), 3)) == 1;
  return answer;
}

// An absent prefix goes in as None, which leaves the choice of the default prefix to distutils.
std::string distutils_python_lib(bool plat_specific, const std::optional<std::string>& prefix) {
  std::lock_guard lock(g_mutex);
  Ref plat = bool_to_py(plat_specific);
  Ref pfx = optional_to_py(prefix);
  Ref args(check(PyTuple_Pack(2, plat.get(), pfx.get()), "arguments"));
  return from_py(call_helper("python_lib", args.get()).get());
}

std::optional<LibTemplates> distutils_scheme_entry(std::string_view entry) {
  std::lock_guard lock(g_mutex);
  Ref name = to_py(entry);
  Ref args(check(PyTuple_Pack(1, name.get()), "arguments"));
  Ref r = call_helper("scheme_entry", args.get());
  if (r.get() == Py_None) return std::nullopt;
  // Both fields are strings, so the compiler would not notice a swap: the helper's platlib,
  // purelib order must match the field order of LibTemplates.
  return LibTemplates{from_py(PyTuple_GetItem(r.get(), 0)), from_py(PyTuple_GetItem(r.get(), 1))};
}

bool is_python_build() {
  static const bool build = [] {
    Ref args(check(PyTuple_New(0), "arguments"));
    // Comparing identity is enough because the helper wraps its answer in bool().
    return call_helper("is_python_build", args.get()).get() == Py_True;
  }();
  return build;
}

const std::string& abiflags() {
  static const std::string flags = [] {
    Ref args(check(PyTuple_New(0), "arguments"));
    // The helper falls back to an empty string when sys has no abiflags attribute.
    return from_py(call_helper("abiflags", args.get()).get());
  }();
  return flags;
}

}  // namespace skarn::interpreter::sysconfig
