/*
 * Byte-compiles Python sources and computes their cache paths by calling Python functions held in
 * a string constant. Both public functions start the interpreter, take its lock, turn paths into
 * Python strings, call a function fetched through helper, and copy the answer into C++ strings
 * before the lock is released. The Python code runs once, on first use, in a dictionary that is
 * then kept. A Python exception raised by these calls becomes a std::runtime_error through fail.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "skarn/interpreter/bytecompile.h"

#include <stdexcept>

#include "skarn/interpreter/gil.h"
#include "skarn/interpreter/interpreter.h"

namespace skarn::interpreter {
namespace {

// Runs in a namespace of its own; returns (compiled paths or None, output).
// Large batches are spread over forked copies of this process, each handing
// its answers back through a pipe and leaving by os._exit so that nothing of
// the host process runs twice; a copy that fails has its share compiled here.
constexpr const char* kCompileCode = R"PY(
def _skarn_compile_batch(paths):
    import contextlib, io, py_compile, warnings
    out = io.StringIO()
    ok = []
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore")
        with contextlib.redirect_stdout(out):
            for path in paths:
                try:
                    py_compile.compile(path, doraise=True)
                    ok.append(True)
                except Exception as e:
                    print("*** Error compiling {!r}...".format(path))
                    print(e.msg if isinstance(e, py_compile.PyCompileError) else repr(e))
                    ok.append(False)
    return ok, out.getvalue()

def _skarn_shares(sizes, workers):
    # Largest sources first, each to the least loaded share: a few big
    # modules dominate the time.
    loads = [0] * workers
    shares = [[] for _ in range(workers)]
    for i in sorted(range(len(sizes)), key=lambda i: -sizes[i]):
        k = loads.index(min(loads))
        shares[k].append(i)
        loads[k] += sizes[i] + 4096
    return [sorted(share) for share in shares if share]

def _skarn_compile_forked(paths, sizes, workers):
    import json, os
    shares = _skarn_shares(sizes, workers)
    children = []
    for share in shares[1:]:
        try:
            r, w = os.pipe()
            try:
                pid = os.fork()
            except OSError:
                os.close(r)
                os.close(w)
                raise
        except OSError:
            children.append((None, None, share))  # no copy: compiled here below
            continue
        if pid == 0:
            status = 1
            try:
                os.close(r)
                data = json.dumps(_skarn_compile_batch([paths[i] for i in share])).encode()
                with os.fdopen(w, "wb") as f:
                    f.write(data)
                status = 0
            finally:
                os._exit(status)
        os.close(w)
        children.append((pid, r, share))
    results = [(shares[0], _skarn_compile_batch([paths[i] for i in shares[0]]))]
    for pid, r, share in children:
        answer = None
        if pid is not None:
            with os.fdopen(r, "rb") as f:
                data = f.read()
            _, status = os.waitpid(pid, 0)
            try:
                answer = json.loads(data) if status == 0 else None
            except ValueError:
                pass
        if not answer or len(answer[0]) != len(share):
            answer = _skarn_compile_batch([paths[i] for i in share])
        results.append((share, answer))
    ok = [False] * len(paths)
    for share, (share_ok, _) in results:
        for i, good in zip(share, share_ok):
            ok[i] = good
    return ok, "".join(text for _, (_, text) in results)

def _skarn_compile(paths):
    import importlib.util, os
    try:
        cpus = len(os.sched_getaffinity(0))
    except OSError:
        cpus = os.cpu_count() or 1
    sizes = []
    for path in paths:
        try:
            sizes.append(os.stat(path).st_size)
        except OSError:
            sizes.append(0)
    # A copy of this process costs about as much as compiling 50 kB of
    # source: only big batches are worth spreading.
    workers = min(cpus, 4, sum(sizes) // 200000)
    if workers > 1:
        ok, text = _skarn_compile_forked(paths, sizes, workers)
    else:
        ok, text = _skarn_compile_batch(paths)
    return [os.fsencode(importlib.util.cache_from_source(p)) if good else None
            for p, good in zip(paths, ok)], text

def _skarn_cache_from_source(path):
    import importlib.util, os
    return os.fsencode(importlib.util.cache_from_source(path))
)PY";

// Owns one reference.
struct Ref {
  // May be null when the wrapped call failed; the users below test it before reading.
  PyObject* p = nullptr;
  explicit Ref(PyObject* o) : p(o) {}
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Needs the interpreter lock, so a Ref in the public functions is declared after the Gil and is
  // therefore destroyed before it.
  ~Ref() { Py_XDECREF(p); }
};

// Takes over the pending Python error and throws it as "what: message", or as just "what" when
// there is no value or its text cannot be had. Call it with the lock held.
[[noreturn]] void fail(const char* what) {
  std::string text = what;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      // The characters belong to s, so they are copied before s is released.
      if (const char* c = PyUnicode_AsUTF8(s)) text += std::string(": ") + c;
      Py_DECREF(s);
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  // Making the text may itself have raised an error, which must not stay pending for the next
  // Python call.
  PyErr_Clear();
  throw std::runtime_error(text);
}

// The function of kCompileCode named `name` (borrowed; the namespace lives
// as long as the interpreter).
PyObject* helper(const char* name) {
  // Set only after the code has run without error, so a failed definition leaves it null and the
  // next call tries again.
  static PyObject* scope = nullptr;
  if (!scope) {
    PyObject* dict = PyDict_New();
    PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
    Ref r(PyRun_String(kCompileCode, Py_file_input, dict, dict));
    if (!r.p) {
      Py_DECREF(dict);
      fail("cannot define the byte-compiler helper");
    }
    // Hands over the one reference to the dictionary. The functions use it as their globals and
    // callers get borrowed pointers into it, so it is not released.
    scope = dict;
  }
  PyObject* f = PyDict_GetItemString(scope, name);
  // PyDict_GetItemString sets no Python error for a missing key, so there is nothing for fail to
  // fetch.
  if (!f) throw std::runtime_error("byte-compiler helper missing");
  return f;
}

PyObject* fs_text(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!s) fail("cannot decode a path");
  return s;
}

// The macros do not check the type, so the argument must be a bytes object. The explicit size
// keeps embedded null bytes.
std::string bytes_of(PyObject* b) {
  return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

}  // namespace

CompileResult compile_files(const std::vector<std::string>& sources) {
  // Must come before the Gil, because the lock can be taken only once an interpreter exists.
  ensure_started();
  Gil gil;
  Ref list(PyList_New(0));
  for (const auto& source : sources) {
    Ref item(fs_text(source));
    // The list takes a reference of its own, so the item's can go at the end of each round.
    PyList_Append(list.p, item.p);
  }
  // The helper picks the number of workers from the source sizes: with 8 CPUs and files of 300000,
  // 200000 and 100000 bytes, min(8, 4, 600000 // 200000) is 3, giving each file its own share.
  // With 2 CPUs it is 2, and the smallest file joins the 200000-byte one, whose load of 204096 is
  // below 304096. Shares carry original indexes, so the answers return in input order.
  Ref result(PyObject_CallOneArg(helper("_skarn_compile"), list.p));
  // A source that does not compile comes back as None; null here means that the helper itself
  // raised.
  if (!result.p) fail("byte-compilation failed");
  // Both pointers borrow from the tuple and stay valid only while result lives.
  PyObject* compiled = PyTuple_GetItem(result.p, 0);  // borrowed
  PyObject* output = PyTuple_GetItem(result.p, 1);
  CompileResult out;
  const Py_ssize_t n = PyList_Size(compiled);
  out.compiled.reserve(static_cast<std::size_t>(n));
  // Item i answers sources[i]: either None or the bytes that os.fsencode made of the cache path.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(compiled, i);
    if (item == Py_None)
      out.compiled.emplace_back(std::nullopt);
    else
      out.compiled.emplace_back(bytes_of(item));
  }
  // Undecodable path bytes in the output show as escapes rather than failing.
  Ref encoded(PyUnicode_AsEncodedString(output, "utf-8", "backslashreplace"));
  // Failing to encode the messages costs only the output text; the compile results are still
  // returned.
  if (encoded.p)
    out.output = bytes_of(encoded.p);
  else
    PyErr_Clear();
  return out;
}

// Works from the path text alone and compiles nothing: "/a/b.py" gives a .pyc path under
// "/a/__pycache__" whose name carries the interpreter's cache tag.
std::string cache_from_source(const std::string& source) {
  ensure_started();
  Gil gil;
  Ref arg(fs_text(source));
  Ref result(PyObject_CallOneArg(helper("_skarn_cache_from_source"), arg.p));
  if (!result.p) fail("cannot compute the cache path");
  return bytes_of(result.p);
}

}  // namespace skarn::interpreter
