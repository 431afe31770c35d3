#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "skarn/interpreter/bytecompile.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "skarn/interpreter/gil.h"
#include "skarn/interpreter/interpreter.h"

namespace skarn::interpreter {
namespace {

// Runs in a namespace of its own; `_skarn_compile` returns (compiled paths or
// None, output). The work of one call is split over a pool of forked copies
// of this process that live for the rest of the run, each answering through
// its own socket; a copy that cannot be started or that fails has its share
// compiled here.
constexpr const char* kCompileCode = R"PY(
import marshal, os

# py_compile.compile(path, doraise=True) as the interpreter does it, with the
# one difference that matters here: the compiled file is written under a
# temporary name that says who wrote it, so that a worker's leftovers can be
# found and removed when it dies. Same bytes, same mode.
def _skarn_compile_one(path, tag, hashed):
    import importlib.util, py_compile
    cfile = importlib.util.cache_from_source(path)
    if os.path.islink(cfile):
        raise FileExistsError(
            "{} is a symlink and will be changed into a regular file if import writes a "
            "byte-compiled file to it".format(cfile))
    if os.path.exists(cfile) and not os.path.isfile(cfile):
        raise FileExistsError(
            "{} is a non-regular file and will be changed into a regular one if import "
            "writes a byte-compiled file to it".format(cfile))
    with open(path, "rb") as f:
        source = f.read()
    _skarn_pending.pop(path, None)
    ahead = _skarn_take_ahead(path)
    if ahead is not None and ahead[0] == source:
        body = ahead[1]
    else:
        try:
            code = compile(source, path, "exec", dont_inherit=True)
        except Exception as err:
            raise py_compile.PyCompileError(err.__class__, err, path)
        body = marshal.dumps(code)
    st = os.stat(path)
    data = bytearray(importlib.util.MAGIC_NUMBER)
    if hashed:
        data += (0b11).to_bytes(4, "little")
        data += importlib.util.source_hash(source)
    else:
        data += (0).to_bytes(4, "little")
        data += (int(st.st_mtime) & 0xFFFFFFFF).to_bytes(4, "little")
        data += (st.st_size & 0xFFFFFFFF).to_bytes(4, "little")
    data += body
    folder = os.path.dirname(cfile)
    if folder:
        try:
            os.makedirs(folder)
        except FileExistsError:
            pass
    tmp = "{}.{}".format(cfile, tag)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 (st.st_mode | 0o200) & 0o666)
    try:
        with open(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, cfile)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise

def _skarn_tag(pid):
    return "skarn-{}.tmp".format(pid)

# As the interpreter's byte-compiler decides, from the environment of the
# main process: workers keep the one they were forked with.
def _skarn_hashed():
    return bool(os.environ.get("SOURCE_DATE_EPOCH"))

# `parent`, in a worker: the main process, without which the worker stops
# before the next file rather than write into folders that a later run may
# have removed.
def _skarn_compile_batch(paths, hashed, parent=None):
    import contextlib, io, py_compile, warnings
    tag = _skarn_tag(os.getpid())
    out = io.StringIO()
    ok = []
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore")
        with contextlib.redirect_stdout(out):
            for path in paths:
                if parent is not None and os.getppid() != parent:
                    os._exit(1)
                try:
                    _skarn_compile_one(path, tag, hashed)
                    ok.append(True)
                except Exception as e:
                    print("*** Error compiling {!r}...".format(path))
                    print(e.msg if isinstance(e, py_compile.PyCompileError) else repr(e))
                    ok.append(False)
    return ok, out.getvalue()

# Compiled ahead, in a worker: path -> (the source compiled, its marshalled
# code), for a later compile of that path that finds the same bytes there.
_skarn_ahead = {}
# Still to compile ahead, oldest first: path -> (archive, member).
_skarn_pending = {}
# The largest member compiled ahead, and the most held at once: past them
# a source waits for its file.
_SKARN_AHEAD_LIMIT = 16 << 20
_SKARN_AHEAD_HELD_LIMIT = 128 << 20
_skarn_ahead_held = 0

# The work done ahead for a path, no longer held.
def _skarn_take_ahead(path):
    global _skarn_ahead_held
    ahead = _skarn_ahead.pop(path, None)
    if ahead is not None:
        _skarn_ahead_held -= len(ahead[0]) + len(ahead[1])
    return ahead

# The next pending source: its member read from the archive (the size it
# declares is checked before, and what it unpacks to is bounded too), then
# compiled as a later compile of the file would. Anything that goes wrong
# only means no work done ahead. `opened` holds the archive read last, whose
# members mostly come one after another.
def _skarn_ahead_next(opened):
    import warnings, zipfile
    global _skarn_ahead_held
    path, (archive, member) = next(iter(_skarn_pending.items()))
    del _skarn_pending[path]
    try:
        if opened and opened[0] != archive:
            opened.pop()[1].close()
        if not opened:
            opened.append((archive, zipfile.ZipFile(archive)))
        zf = opened[0][1]
        info = zf.getinfo(member)
        room = min(_SKARN_AHEAD_LIMIT, (_SKARN_AHEAD_HELD_LIMIT - _skarn_ahead_held) // 2)
        if info.file_size > room:
            return
        with zf.open(info) as f:
            source = f.read(room + 1)
        if len(source) > room:
            return
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore")
            code = compile(source, path, "exec", dont_inherit=True)
        body = marshal.dumps(code)
        del code
        _skarn_take_ahead(path)
        _skarn_ahead[path] = (source, body)
        _skarn_ahead_held += len(source) + len(body)
    except Exception:
        pass
    finally:
        if not _skarn_pending and opened:
            opened.pop()[1].close()

# The work ahead for these archives first, in their order (the order of the
# installs, which compile them), the rest after as it was.
def _skarn_reorder(archives):
    global _skarn_pending
    rank = {archive: i for i, archive in enumerate(archives)}
    items = sorted(_skarn_pending.items(), key=lambda item: rank.get(item[1][0], len(rank)))
    _skarn_pending = dict(items)

# Messages between the process and its workers, over a socket pair (a dead
# peer is an error to the writer, never a signal): a 4-byte length, then a
# marshalled value.
def _skarn_send(sock, value):
    import socket
    data = marshal.dumps(value)
    sock.sendall(len(data).to_bytes(4, "little") + data, socket.MSG_NOSIGNAL)

def _skarn_receive(sock):
    def exactly(n):
        parts = []
        while n:
            part = sock.recv(n)
            if not part:
                raise EOFError
            parts.append(part)
            n -= len(part)
        return b"".join(parts)
    return marshal.loads(exactly(int.from_bytes(exactly(4), "little")))

# A request to compile is answered before any work ahead: the work ahead
# is done only while no message waits.
def _skarn_serve(sock, parent):
    import select, signal
    # An interrupt is the main process's to handle; its leaving ends us.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    opened = []
    while True:
        if _skarn_pending and not select.select([sock], [], [], 0)[0]:
            if os.getppid() != parent:
                os._exit(1)
            _skarn_ahead_next(opened)
            continue
        try:
            message = _skarn_receive(sock)
        except EOFError:
            return
        if message[0] == "ahead":
            _, archive, items = message
            for member, path in items:
                _skarn_pending[path] = (archive, member)
            continue
        if message[0] == "first":
            _skarn_reorder(message[1])
            continue
        _, hashed, paths = message
        _skarn_send(sock, _skarn_compile_batch(paths, hashed, parent))

class _SkarnWorker:
    def __init__(self, pid, sock):
        self.pid, self.sock = pid, sock
        # What it was given to compile ahead, by the cost of `_skarn_cost`.
        self.ahead = 0

    def end(self):
        import signal
        self.sock.close()
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except OSError:
            pass

_skarn_pool = None

# Workers are forked once, when first asked for, and serve every later compile.
# Each keeps only its own socket open, so that it sees the main process leave
# (end of file) and no worker holds another's. Objects inherited from the
# main process are never collected in a worker: their finalisers could close
# descriptors that the worker has reused.
def _skarn_workers():
    import gc, socket
    global _skarn_pool
    if _skarn_pool is not None:
        return _skarn_pool
    _skarn_pool = []
    try:
        cpus = len(os.sched_getaffinity(0))
    except OSError:
        cpus = os.cpu_count() or 1
    parent = os.getpid()
    # Half the processors: the workers compile beside this process's own
    # install work, not after it, and each more copy of this process costs
    # more than it gives past that.
    for _ in range(max(1, min(cpus, 64) // 2)):
        pair = ()
        try:
            pair = socket.socketpair()
            pid = os.fork()
        except OSError:
            for sock in pair:
                sock.close()
            break
        if pid == 0:
            try:
                gc.freeze()
                keep = sorted({0, 1, 2, pair[1].fileno()})
                for low, high in zip(keep, keep[1:] + [os.sysconf("SC_OPEN_MAX")]):
                    os.closerange(low + 1, high)
                _skarn_serve(pair[1], parent)
            finally:
                os._exit(0)
        pair[1].close()
        _skarn_pool.append(_SkarnWorker(pid, pair[0]))
    return _skarn_pool

# At the end of the run: the workers, idle then, are ended and reaped, so
# that none outlives the run and their time counts as the run's.
def _skarn_end_pool():
    import signal
    global _skarn_pool
    workers, _skarn_pool = _skarn_pool or [], None
    # All at once: each leaves as soon as it sees its socket close, and they
    # are torn down side by side rather than one after another.
    for worker in workers:
        worker.sock.close()
    for worker in workers:
        try:
            os.kill(worker.pid, signal.SIGKILL)
        except OSError:
            pass
    for worker in workers:
        try:
            os.waitpid(worker.pid, 0)
        except OSError:
            pass

# Which worker compiles a path ahead: path -> worker, in the main process;
# and the archives handed over.
_skarn_owners = {}
_skarn_handed = set()

# A source's cost: its size plus a fixed cost per file.
def _skarn_cost(size):
    return size + 2048

# Shares of about equal cost: the largest first, each to the least loaded share.
def _skarn_shares(paths, count):
    costs = []
    for path in paths:
        try:
            costs.append(_skarn_cost(os.stat(path).st_size))
        except OSError:
            costs.append(_skarn_cost(0))
    loads = [0] * count
    shares = [[] for _ in range(count)]
    for i in sorted(range(len(paths)), key=lambda i: -costs[i]):
        k = loads.index(min(loads))
        shares[k].append(i)
        loads[k] += costs[i]
    return [sorted(share) for share in shares if share]

# A worker that died took its share with it: whatever it left under its
# temporary names goes, and the share is compiled here.
def _skarn_recover(worker, paths, hashed):
    import importlib.util
    _skarn_pool.remove(worker)
    worker.end()
    tag = _skarn_tag(worker.pid)
    for path in paths:
        try:
            os.unlink("{}.{}".format(importlib.util.cache_from_source(path), tag))
        except OSError:
            pass
    return _skarn_compile_batch(paths, hashed)

def _skarn_compile(paths):
    import importlib.util
    if not paths:
        return [], ""
    # A path compiled ahead goes to the worker that did it; the others are
    # shared out as they come.
    live = _skarn_pool or []
    owned = {}
    rest = []
    for i, path in enumerate(paths):
        worker = _skarn_owners.pop(path, None)
        if worker is not None and worker in live:
            owned.setdefault(worker, []).append(i)
        else:
            rest.append(i)
    workers = _skarn_workers() if len(rest) > 1 else list(owned)
    hashed = _skarn_hashed()
    shares = [[rest[i] for i in share]
              for share in _skarn_shares([paths[i] for i in rest], min(len(rest), len(workers) + 1))]
    own = shares[0] if shares else []
    batches = {worker: list(share) for share, worker in zip(shares[1:], workers)}
    for worker, share in owned.items():
        batches.setdefault(worker, []).extend(share)
    sent = []
    for worker, share in batches.items():
        batch = [paths[i] for i in share]
        try:
            _skarn_send(worker.sock, ("compile", hashed, batch))
        except OSError:
            sent.append((share, worker, False))
            continue
        sent.append((share, worker, True))
    results = [(own, _skarn_compile_batch([paths[i] for i in own], hashed))]
    for share, worker, delivered in sent:
        batch = [paths[i] for i in share]
        answer = None
        if delivered:
            try:
                answer = _skarn_receive(worker.sock)
            except (OSError, EOFError, ValueError, TypeError):
                pass
        if (not isinstance(answer, tuple) or len(answer) != 2 or len(answer[0]) != len(batch)):
            answer = _skarn_recover(worker, batch, hashed)
        results.append((share, answer))
    ok = [False] * len(paths)
    for share, (share_ok, _) in results:
        for i, good in zip(share, share_ok):
            ok[i] = bool(good)
    return [os.fsencode(importlib.util.cache_from_source(p)) if good else None
            for p, good in zip(paths, ok)], "".join(text for _, (_, text) in results)

# Hands the sources of an archive to the workers to compile ahead, each
# source (member name, path it will be compiled at, its size) to the worker
# with the least given so far; nothing waits for the answer.
def _skarn_compile_ahead(archive, sources):
    workers = _skarn_workers()
    if not workers or not sources or archive in _skarn_handed:
        return
    _skarn_handed.add(archive)
    given = {}
    for member, path, size in sources:
        worker = min(workers, key=lambda w: w.ahead)
        worker.ahead += _skarn_cost(size)
        given.setdefault(worker, []).append((member, path))
    for worker, items in given.items():
        try:
            _skarn_send(worker.sock, ("ahead", archive, items))
        except OSError:
            continue
        for _, path in items:
            _skarn_owners[path] = worker

def _skarn_handed_ahead(archive):
    return archive in _skarn_handed

def _skarn_compile_first(archives):
    for worker in list(_skarn_pool or []):
        try:
            _skarn_send(worker.sock, ("first", archives))
        except OSError:
            pass

def _skarn_cache_from_source(path):
    import importlib.util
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

// A new list of the paths as texts.
PyObject* fs_text_list(const std::vector<std::string>& paths) {
  Ref list(PyList_New(0));
  for (const auto& path : paths) {
    Ref item(fs_text(path));
    PyList_Append(list.p, item.p);
  }
  return std::exchange(list.p, nullptr);
}

// The macros do not check the type, so the argument must be a bytes object. The explicit size
// keeps embedded null bytes.
std::string bytes_of(PyObject* b) {
  return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

// Registered with the first compile; after the interpreter's own shutdown
// (the -c role) its objects are gone, and the workers with them.
void end_compile_workers() {
  if (!Py_IsInitialized()) return;
  Gil gil;
  Ref result(PyObject_CallNoArgs(helper("_skarn_end_pool")));
  PyErr_Clear();
}

// Once any worker may have been started.
void end_workers_at_exit() {
  static const bool registered = std::atexit(end_compile_workers) == 0;
  (void)registered;
}

}  // namespace

CompileResult compile_files(const std::vector<std::string>& sources) {
  ensure_started();
  end_workers_at_exit();
  Gil gil;
  Ref list(fs_text_list(sources));
  Ref result(PyObject_CallOneArg(helper("_skarn_compile"), list.p));
  if (!result.p) fail("byte-compilation failed");
  PyObject* compiled = PyTuple_GetItem(result.p, 0);  // borrowed
  PyObject* output = PyTuple_GetItem(result.p, 1);
  CompileResult out;
  const Py_ssize_t n = PyList_Size(compiled);
  out.compiled.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(compiled, i);
    if (item == Py_None)
      out.compiled.emplace_back(std::nullopt);
    else
      out.compiled.emplace_back(bytes_of(item));
  }
  // Undecodable path bytes in the output show as escapes rather than failing.
  Ref encoded(PyUnicode_AsEncodedString(output, "utf-8", "backslashreplace"));
  if (encoded.p)
    out.output = bytes_of(encoded.p);
  else
    PyErr_Clear();
  return out;
}

void compile_ahead(const std::string& archive, const std::vector<AheadSource>& sources) {
  if (sources.empty()) return;
  ensure_started();
  end_workers_at_exit();
  Gil gil;
  try {
    Ref list(PyList_New(0));
    for (const auto& source : sources) {
      Ref member(PyUnicode_DecodeUTF8(source.member.data(),
                                      static_cast<Py_ssize_t>(source.member.size()), "strict"));
      if (!member.p) fail("cannot decode a member name");
      Ref path(fs_text(source.path));
      Ref size(PyLong_FromUnsignedLongLong(source.size));
      Ref item(PyTuple_Pack(3, member.p, path.p, size.p));
      PyList_Append(list.p, item.p);
    }
    Ref name(fs_text(archive));
    Ref result(
        PyObject_CallFunctionObjArgs(helper("_skarn_compile_ahead"), name.p, list.p, nullptr));
    if (!result.p) fail("cannot compile ahead");
  } catch (const std::runtime_error&) {
  }
  PyErr_Clear();
}

bool handed_ahead(const std::string& archive) {
  if (!Py_IsInitialized()) return false;
  Gil gil;
  try {
    Ref name(fs_text(archive));
    Ref result(PyObject_CallOneArg(helper("_skarn_handed_ahead"), name.p));
    const bool handed = result.p && PyObject_IsTrue(result.p) == 1;
    PyErr_Clear();
    return handed;
  } catch (const std::runtime_error&) {
    PyErr_Clear();
    return false;
  }
}

void start_compile_workers() {
  ensure_started();
  end_workers_at_exit();
  Gil gil;
  Ref result(PyObject_CallNoArgs(helper("_skarn_workers")));
  PyErr_Clear();
}

void compile_first(const std::vector<std::string>& archives) {
  if (archives.empty() || !Py_IsInitialized()) return;
  Gil gil;
  try {
    Ref list(fs_text_list(archives));
    Ref result(PyObject_CallOneArg(helper("_skarn_compile_first"), list.p));
  } catch (const std::runtime_error&) {
  }
  PyErr_Clear();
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
