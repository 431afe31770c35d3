#include "support/fs_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace skarn::test {
namespace {

// One armed counter at a time. The entry points below run in every thread
// of the test executable, also outside any test, so the idle case is one
// relaxed load; the rest is guarded by the mutex.
struct Armed {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::string folder;  // with a trailing "/"
  long fail_at = 0;
  int error = 0;
  bool full = false;
  long steps = 0;
  std::string failed;
  std::string only_call;       // when set, the one call whose steps count
  std::bitset<65536> written;  // descriptors opened for writing below `folder`
};

Armed& armed() {
  static Armed instance;
  return instance;
}

// The real entry point that the definitions below stand in front of.
template <typename F>
F real(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (!found) std::abort();
  return reinterpret_cast<F>(found);
}

std::string absolute(int dirfd, const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  char base[PATH_MAX];
  ssize_t n = -1;
  if (dirfd == AT_FDCWD) {
    if (::getcwd(base, sizeof base)) n = static_cast<ssize_t>(std::string_view(base).size());
  } else {
    n = ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), base, sizeof base);
  }
  if (n <= 0) return path;
  return std::string(base, static_cast<std::size_t>(n)) + "/" + path;
}

// Whether the step counted last fails: the chosen one, and on a full disk
// every later one that takes space.
bool chosen(Armed& a, bool grows) {
  return a.steps == a.fail_at || (a.full && grows && a.fail_at > 0 && a.steps > a.fail_at);
}

// Counts a step on `path` (one of up to two paths of a rename or link) and
// whether it fails; sets errno then.
bool fails(const char* call, bool grows, int dirfd, const char* path, int dirfd2 = AT_FDCWD,
           const char* path2 = nullptr) {
  Armed& a = armed();
  if (!a.on.load(std::memory_order_relaxed)) return false;
  const int saved = errno;
  const std::string first = absolute(dirfd, path), second = absolute(dirfd2, path2);
  std::lock_guard lock(a.mutex);
  errno = saved;
  if (!first.starts_with(a.folder) && !second.starts_with(a.folder)) return false;
  if (!a.only_call.empty() && a.only_call != call) return false;
  ++a.steps;
  if (!chosen(a, grows)) return false;
  if (a.failed.empty())
    a.failed = std::string(call) + " " + (first.starts_with(a.folder) ? first : second);
  errno = a.error;
  return true;
}

// Counts a step on a descriptor opened for writing below the folder (a
// write, or a sync whose data has yet to reach the device).
bool fails_write(int fd, const char* call = "write") {
  Armed& a = armed();
  if (!a.on.load(std::memory_order_relaxed) || fd < 0 ||
      static_cast<std::size_t>(fd) >= a.written.size())
    return false;
  std::lock_guard lock(a.mutex);
  if (!a.written.test(static_cast<std::size_t>(fd))) return false;
  if (!a.only_call.empty() && a.only_call != call) return false;
  ++a.steps;
  if (!chosen(a, true)) return false;
  if (a.failed.empty()) a.failed = std::string(call) + " fd " + std::to_string(fd);
  errno = a.error;
  return true;
}

bool writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC));
}

// Remembers (or forgets) a descriptor opened for writing below the folder.
int opened(int fd, int dirfd, const char* path, int flags) {
  Armed& a = armed();
  if (fd < 0 || !a.on.load(std::memory_order_relaxed) ||
      static_cast<std::size_t>(fd) >= a.written.size())
    return fd;
  const int saved = errno;
  const std::string where = absolute(dirfd, path);
  std::lock_guard lock(a.mutex);
  a.written.set(static_cast<std::size_t>(fd), writes(flags) && where.starts_with(a.folder));
  errno = saved;
  return fd;
}

// A closed descriptor's number may come back for a pipe or a socket.
void closed(int fd) {
  Armed& a = armed();
  if (fd < 0 || !a.on.load(std::memory_order_relaxed) ||
      static_cast<std::size_t>(fd) >= a.written.size())
    return;
  std::lock_guard lock(a.mutex);
  a.written.reset(static_cast<std::size_t>(fd));
}

int open_at(const char* call, int dirfd, const char* path, int flags, mode_t mode) {
  if (writes(flags) && fails(call, (flags & O_CREAT) != 0, dirfd, path)) return -1;
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
  return opened(next(dirfd, path, flags, mode), dirfd, path, flags);
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

FileSystemFaults::FileSystemFaults(std::string folder, long fail_at, int error, Fault fault,
                                   std::string only_call) {
  Armed& a = armed();
  std::lock_guard lock(a.mutex);
  if (a.on) throw std::logic_error("FileSystemFaults already armed");
  a.folder = folder.ends_with('/') ? folder : folder + "/";
  a.fail_at = fail_at;
  a.error = error;
  a.full = fault == Fault::disk_full;
  a.steps = 0;
  a.failed.clear();
  a.only_call = std::move(only_call);
  a.written.reset();
  a.on = true;
}

FileSystemFaults::~FileSystemFaults() {
  Armed& a = armed();
  std::lock_guard lock(a.mutex);
  a.on = false;
}

long FileSystemFaults::steps() const {
  std::lock_guard lock(armed().mutex);
  return armed().steps;
}

std::string FileSystemFaults::failed_step() const {
  std::lock_guard lock(armed().mutex);
  return armed().failed;
}

namespace {

// The entries of `tree` that `want` lacks or holds otherwise, for a message.
std::string differences(const Tree& tree, const Tree& want) {
  std::string out;
  for (const auto& [path, data] : tree)
    if (auto it = want.find(path); it == want.end() || it->second != data) out += " +" + path;
  for (const auto& [path, data] : want)
    if (!tree.contains(path)) out += " -" + path;
  return out;
}

}  // namespace

long expect_old_or_new_tree_at_every_step(const std::string& folder,
                                          const std::function<void()>& start,
                                          const std::function<void()>& operation,
                                          const std::function<Tree()>& snapshot) {
  start();
  const Tree old_tree = snapshot();
  long steps = 0;
  {
    FileSystemFaults counter(folder, 0, 0);
    operation();
    steps = counter.steps();
  }
  const Tree new_tree = snapshot();
  for (long n = 1; n <= steps; ++n) {
    for (const auto fault : {Fault::once, Fault::disk_full}) {
      start();
      if (const Tree tree = snapshot(); tree != old_tree) {
        ADD_FAILURE() << "the start differs:" << differences(tree, old_tree);
        return steps;
      }
      std::string failed;
      bool raised = false;
      {
        FileSystemFaults faults(folder, n, fault == Fault::once ? EIO : ENOSPC, fault);
        try {
          operation();
        } catch (const std::exception&) {
          raised = true;
        }
        failed = faults.failed_step();
      }
      const Tree tree = snapshot();
      const std::string step = "step " + std::to_string(n) +
                               (fault == Fault::once ? " (once): " : " (disk full): ") + failed;
      if (!raised)
        EXPECT_EQ(tree, new_tree) << step << differences(tree, new_tree);
      else
        EXPECT_TRUE(tree == old_tree || tree == new_tree)
            << step << "\n against the old tree:" << differences(tree, old_tree)
            << "\n against the new tree:" << differences(tree, new_tree);
    }
  }
  return steps;
}

}  // namespace skarn::test

using skarn::test::closed;
using skarn::test::fails;
using skarn::test::fails_write;
using skarn::test::mode_of;
using skarn::test::open_at;
using skarn::test::real;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_at("open", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_at("openat", dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  return open_at("creat", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// The large-file names are the same calls on this platform.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));
int creat64(const char* path, mode_t mode) __attribute__((alias("creat")));

int close(int fd) {
  closed(fd);
  static const auto next = real<int (*)(int)>("close");
  return next(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (fails_write(fd)) return -1;
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  return next(fd, data, size);
}

int fsync(int fd) {
  if (fails_write(fd, "fsync")) return -1;
  static const auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

int rename(const char* from, const char* to) noexcept {
  if (fails("rename", false, AT_FDCWD, from, AT_FDCWD, to)) return -1;
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) noexcept {
  if (fails("renameat", false, fromfd, from, tofd, to)) return -1;
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) noexcept {
  if (fails("renameat2", false, fromfd, from, tofd, to)) return -1;
  static const auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(fromfd, from, tofd, to, flags);
}

int mkdir(const char* path, mode_t mode) noexcept {
  if (fails("mkdir", true, AT_FDCWD, path)) return -1;
  static const auto next = real<int (*)(const char*, mode_t)>("mkdir");
  return next(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  if (fails("mkdirat", true, dirfd, path)) return -1;
  static const auto next = real<int (*)(int, const char*, mode_t)>("mkdirat");
  return next(dirfd, path, mode);
}

int unlink(const char* path) noexcept {
  if (fails("unlink", false, AT_FDCWD, path)) return -1;
  static const auto next = real<int (*)(const char*)>("unlink");
  return next(path);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  if (fails("unlinkat", false, dirfd, path)) return -1;
  static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
  return next(dirfd, path, flags);
}

int rmdir(const char* path) noexcept {
  if (fails("rmdir", false, AT_FDCWD, path)) return -1;
  static const auto next = real<int (*)(const char*)>("rmdir");
  return next(path);
}

int remove(const char* path) noexcept {
  if (fails("remove", false, AT_FDCWD, path)) return -1;
  static const auto next = real<int (*)(const char*)>("remove");
  return next(path);
}

int symlink(const char* target, const char* path) noexcept {
  if (fails("symlink", true, AT_FDCWD, path)) return -1;
  static const auto next = real<int (*)(const char*, const char*)>("symlink");
  return next(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) noexcept {
  if (fails("symlinkat", true, dirfd, path)) return -1;
  static const auto next = real<int (*)(const char*, int, const char*)>("symlinkat");
  return next(target, dirfd, path);
}

int link(const char* from, const char* to) noexcept {
  if (fails("link", true, AT_FDCWD, to)) return -1;
  static const auto next = real<int (*)(const char*, const char*)>("link");
  return next(from, to);
}

}  // extern "C"
