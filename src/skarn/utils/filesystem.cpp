#include "skarn/utils/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "skarn/utils/appdirs.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/retry.h"
#include "standards/text.h"

namespace skarn::utils {
namespace {

using namespace std::chrono_literals;

// The path as a NUL-terminated text for a system call.
std::string os_path(std::string_view path) {
  check_path(path);
  return std::string(path);
}

// The error number comes in as an argument, so errno is read before the path string is built and
// any allocation could change it.
[[noreturn]] void throw_os_error(int err, std::string_view path) {
  throw OSError(err, std::string(path));
}

// Whether the path leads to something (a broken link does not).
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// (head, tail) as the interpreter's path split gives them.
std::pair<std::string, std::string> split_path(std::string_view p) {
  const auto i = p.rfind('/') + 1;  // 0 when there is no slash
  std::string head(p.substr(0, i));
  std::string tail(p.substr(i));
  // Trailing slashes go unless the head is nothing but slashes: "/usr//lib" gives "/usr" and
  // "lib", while "/lib" keeps "/" as its head.
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
    head.erase(head.find_last_not_of('/') + 1);
  return {head, tail};
}

// Creates parents first by recursion, then the folder itself. The last mkdir reports EEXIST when
// the name is taken, which ensure_dir relies on.
void makedirs(const std::string& name) {
  auto [head, tail] = split_path(name);
  // A trailing slash leaves an empty tail, so the split is repeated to reach the true parent:
  // "a/b/" gives "a/b" and "", then "a" and "b".
  if (tail.empty()) std::tie(head, tail) = split_path(head);
  if (!head.empty() && !tail.empty() && !exists(head)) {
    try {
      makedirs(head);
    } catch (const OSError& e) {
      // Another process may create the parent between the exists test and the mkdir; that is the
      // wanted outcome, so the work goes on.
      if (e.errno_value != EEXIST) throw;
    }
  }
  if (::mkdir(name.c_str(), 0777) != 0) throw_os_error(errno, name);
}

// Resolves symbolic links component by component, as far as the path exists.
// Returns false (with the unresolved rest joined on) when a link loops.
bool join_real_path(std::string& path, std::string_view rest,
                    std::map<std::string, std::optional<std::string>>& seen) {
  // An absolute rest, whether the caller's path or a link target, discards what was resolved so
  // far and starts again at the root.
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    // By now the links in path are resolved, so its parent is the real one and not the folder that
    // held the link. A path that already ends in ".." cannot be shortened and grows instead: ".."
    // becomes "../..".
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        auto [head, tail] = split_path(path);
        path = tail == ".." ? join_path(join_path(head, ".."), "..") : head;
      }
      continue;
    }
    const std::string newpath = join_path(path, name);
    struct stat st {};
    // A component that cannot be examined is kept as it stands, which lets a path with a missing
    // end still come out whole.
    if (::lstat(newpath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = newpath;
      continue;
    }
    // The map has two states for a link: a value is its finished resolution and is reused, while
    // an empty entry means its target is still being resolved further up the recursion, so meeting
    // it again is a loop.
    if (auto it = seen.find(newpath); it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      path = join_path(newpath, rest);  // a loop: give up resolving
      return false;
    }
    // This mark must be set before the recursive call, or a link that leads back to itself would
    // recurse without end.
    seen[newpath] = std::nullopt;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(newpath.c_str(), target, sizeof target);
    if (n < 0) throw_os_error(errno, newpath);
    // At this point path is the folder holding the link, the right base for a relative target. The
    // length is passed along because readlink adds no terminating NUL.
    if (!join_real_path(path, std::string_view(target, static_cast<std::size_t>(n)), seen)) {
      path = join_path(path, rest);
      return false;
    }
    seen[newpath] = path;
  }
  return true;
}

// One recursive removal. `on_error` decides about each failed step: it may
// fix the cause and retry the step, ignore it or throw.
class TreeRemover {
 public:
  explicit TreeRemover(bool ignore_errors) : ignore_errors_(ignore_errors) {}

  void remove(const std::string& top) {
    top_ = top;
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0) {
      // A top that does not exist ends quietly: on_error finds nothing there and returns, and the
      // second lstat fails as well. That also lets a repeated attempt succeed once the tree is
      // gone.
      on_error(top, errno, [&] { return ::lstat(top.c_str(), &st); });
      if (::lstat(top.c_str(), &st) != 0) return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (ignore_errors_) return;
      throw OSError(ELOOP, "Cannot call rmtree on a symbolic link", top);
    }
    remove_dir(top);
  }

 private:
  // Returning normally means the caller may go on: errors are ignored, the path is gone, or the
  // repeated step worked. The step must return 0 on success and leave errno set on failure,
  // because that errno is then the one thrown. If no permission could be changed, the first error
  // is thrown.
  template <typename Step>
  void on_error(const std::string& path, int err, Step step) {
    if (ignore_errors_) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;  // gone already: nothing to remove
    bool fixed = false;
    if ((err == EACCES || err == EPERM) && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) {
      // A folder needs reading and searching too, or its entries stay out of reach.
      fixed = ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? S_IRWXU : S_IWUSR) == 0;
    } else if ((err == EACCES || err == EPERM) && path != top_) {
      // On Linux an entry is removed through its folder: that one must be
      // writable. The folder that holds the tree itself is left as it is.
      const std::string parent = dirname(path);
      struct stat pst {};
      const std::string p = parent.empty() ? "." : parent;
      // The lstat makes sure the parent is a real folder, as chmod would follow a link. Owner
      // rights are added to the existing bits: 0555 becomes 0755.
      fixed = ::lstat(p.c_str(), &pst) == 0 && S_ISDIR(pst.st_mode) &&
              ::chmod(p.c_str(), (pst.st_mode & 07777) | S_IRWXU) == 0;
    }
    if (fixed && step() == 0) return;
    throw_os_error(fixed ? errno : err, path);
  }

  void remove_dir(const std::string& dir) {
    int err = 0;
    auto listing = try_list_dir(dir, &err);
    if (!listing) {
      // The retry leaves errno as opendir set it, for on_error's message.
      on_error(dir, err, [&] {
        listing = try_list_dir(dir);
        return listing ? 0 : -1;
      });
    }
    if (listing) {
      std::vector<std::pair<std::string, bool>> entries;  // path, is a real folder
      for (const DirEntry& e : *listing) {
        const std::string child = join_path(dir, e.name);
        struct stat st {};
        const bool sub = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(child, sub);
      }
      for (const auto& [child, sub] : entries) {
        if (sub) {
          remove_dir(child);
        } else if (::unlink(child.c_str()) != 0) {
          on_error(child, errno, [&] { return ::unlink(child.c_str()); });
        }
      }
    }
    if (::rmdir(dir.c_str()) != 0) on_error(dir, errno, [&] { return ::rmdir(dir.c_str()); });
  }

  bool ignore_errors_;
  std::string top_;
};

std::mt19937_64& random_engine() {
  // Each thread seeds an engine of its own on first use, so drawing numbers needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// The contents, mode and times of `src` in a fresh file at `dest`.
void copy_file_contents(const std::string& src, const std::string& dest, const struct stat& st) {
  // The source is opened before the destination is touched: create_new_file removes an existing
  // file, which must not happen when the source cannot be read.
  const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_os_error(errno, src);
  // A fresh file in place of whatever stood there: writing through a link or
  // into a file with other names would change files outside the copy. Mode
  // and times go by the descriptor too, so a link put in its place after
  // the copy cannot redirect them.
  const UniqueFd out(create_new_file(dest, st.st_mode & 0777));
  read_chunks(
      in.fd,
      [&](std::string_view chunk) {
        // A write may take fewer bytes than offered, so the chunk shrinks by what was accepted
        // until nothing is left. An interrupted call is simply repeated.
        while (!chunk.empty()) {
          const ssize_t n = ::write(out.fd, chunk.data(), chunk.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw_os_error(errno, dest);
          chunk.remove_prefix(static_cast<std::size_t>(n));
        }
      },
      1 << 16);
  // The umask may have cut bits at creation, and writing can clear the set-user-ID and
  // set-group-ID bits, so the full mode is set after the data. The times come last because each
  // write would change the modification time again.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw_os_error(errno, dest);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) throw_os_error(errno, dest);
}

// Moves what a rename cannot (another file system): copies, then removes the source.
void move_by_copy(const std::string& from, const std::string& dest) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw_os_error(errno, from);
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) throw_os_error(errno, from);
    target[n] = '\0';
    if (::symlink(target, dest.c_str()) != 0) throw_os_error(errno, dest);
    if (::unlink(from.c_str()) != 0) throw_os_error(errno, from);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    copy2_fixed(from, dest);
    if (::unlink(from.c_str()) != 0) throw_os_error(errno, from);
    return;
  }
  if (::mkdir(dest.c_str(), st.st_mode & 07777) != 0) throw_os_error(errno, dest);
  for (const DirEntry& e : list_dir(from))
    move_by_copy(join_path(from, e.name), join_path(dest, e.name));
  if (::rmdir(from.c_str()) != 0) throw_os_error(errno, from);
}

}  // namespace

void check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
}

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial_slashes = path.starts_with('/') ? 1 : 0;
  // Exactly two leading slashes are kept, three or more collapse to one: "//a" stays, "///a"
  // becomes "/a".
  if (path.starts_with("//") && !path.starts_with("///")) initial_slashes = 2;
  std::vector<std::string_view> comps;
  std::size_t start = 0;
  // The bound includes path.size() so that start may rest just past a trailing slash; the empty
  // component found there is skipped.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view comp = path.substr(start, slash - start);
    start = slash + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is stored where there is nothing to cancel in a relative path, and dropped at the
    // root. So "../x/.." gives "..", while "/a/../../b" gives "/b".
    if (comp != ".." || (initial_slashes == 0 && comps.empty()) ||
        (!comps.empty() && comps.back() == "..")) {
      comps.push_back(comp);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(initial_slashes, '/');
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view path) {
  if (path.starts_with('/')) return normpath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) throw_os_error(errno, ".");
  return normpath(join_path(buf, path));
}

std::string realpath(std::string_view path) {
  check_path(path);
  std::string resolved;
  std::map<std::string, std::optional<std::string>> seen;
  // The result is not needed: for a looping link, resolved already holds the unresolved remainder
  // joined on. The abspath below then anchors a relative result and tidies the trailing slash that
  // joining an empty rest leaves.
  join_real_path(resolved, path, seen);
  return abspath(resolved);
}

std::string_view basename(std::string_view path) {
  return path.substr(path.rfind('/') + 1);  // npos + 1 == 0
}

std::string dirname(std::string_view path) {
  return split_path(path).first;
}

std::string join_path(std::string_view a, std::string_view b) {
  if (b.starts_with('/')) return std::string(b);
  std::string out(a);
  // An empty first part adds no slash, so a relative name stays relative. An empty second part
  // leaves a trailing slash: "a" and "" give "a/".
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += b;
  return out;
}

std::string random_name_chars(std::size_t count) {
  static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789_";
  // The distribution includes both ends, hence size() - 1: the 37 characters have indexes 0 to 36.
  std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += chars[pick(random_engine())];
  return out;
}

void ensure_dir(std::string_view path) {
  try {
    makedirs(os_path(path));
  } catch (const OSError& e) {
    // An existing folder (or one that another process just filled) is fine.
    if (e.errno_value != EEXIST && e.errno_value != ENOTEMPTY) throw;
  }
}

void rmtree(std::string_view dir, bool ignore_errors) {
  const std::string path = os_path(dir);
  // Every attempt starts with a new TreeRemover, but what an earlier one deleted stays deleted, so
  // a retry deals with the remainder.
  retry(3000ms, 500ms, [&] { TreeRemover(ignore_errors).remove(path); });
}

int create_new_file(std::string_view path, unsigned mode) {
  const std::string name(path);
  struct stat st;
  // A folder is left alone here and makes the exclusive open below fail with EEXIST. The same
  // happens if something takes the name between the unlink and the open, so an existing file is
  // never opened by this call.
  if (::lstat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(name.c_str()) != 0)
    throw_os_error(errno, name);
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) throw_os_error(errno, name);
  return fd;
}

void write_all(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void replace(std::string_view src, std::string_view dest) {
  const std::string from = os_path(src), to = os_path(dest);
  retry(1000ms, 250ms, [&] {
    // Throwing is how the step reports failure to retry, as the lambda returns nothing.
    if (::rename(from.c_str(), to.c_str()) != 0) throw OSError(errno, from);
  });
}

// The file is placed in the target's own folder so that a later rename stays within one file
// system. For a target "a/x.json" a name looks like "a/x.jsonk3_9qz0b.tmp".
AdjacentTmpFile::AdjacentTmpFile(std::string_view target) {
  const std::string t = os_path(target);
  const std::string dir = dirname(t);
  const std::string prefix = std::string(basename(t));
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = join_path(dir, prefix + random_name_chars(8) + ".tmp");
    // O_EXCL makes the test for a free name and the creation one step, so two processes cannot end
    // up with the same file.
    fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      path_ = std::move(candidate);
      return;
    }
    // A taken name is worth another draw; any other error, such as a missing folder, would repeat
    // for each name and is thrown at once.
    if (errno != EEXIST) throw_os_error(errno, candidate);
  }
  throw OSError(EEXIST, "No usable temporary file name found", dir);
}

AdjacentTmpFile::~AdjacentTmpFile() {
  // After close the descriptor is -1 and nothing remains to be done. Otherwise failures of the
  // sync and close are dropped, as a destructor must not throw.
  if (fd_ < 0) return;
  ::fsync(fd_);
  ::close(fd_);
}

void AdjacentTmpFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, path_);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

UniqueFd AdjacentTmpFile::release() {
  return UniqueFd(std::exchange(fd_, -1));
}

void AdjacentTmpFile::close() {
  if (fd_ < 0) return;
  // The member is cleared before anything can fail, so neither a second close nor the destructor
  // touches the descriptor again, even after an exception.
  const int fd = std::exchange(fd_, -1);
  const bool synced = ::fsync(fd) == 0;
  // The sync error is saved because ::close may overwrite errno. If both calls fail, the sync
  // error is the one reported.
  const int err = errno;
  if (::close(fd) != 0 && synced) throw_os_error(errno, path_);
  if (!synced) throw_os_error(err, path_);
}

bool check_path_owner(std::string_view path) {
  std::string p = os_path(path);
  if (!p.starts_with('/')) throw ValueError("check_path_owner needs an absolute path: " + repr(p));
  std::string previous;
  while (p != previous) {
    // A broken link counts as existing, so the walk stops at it and does not pass on to its
    // parent.
    if (lexists(p)) {
      if (::geteuid() != 0) return ::access(p.c_str(), W_OK) == 0;
      // Read without following a link: a link is never trusted as root's.
      const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      struct stat st {};
      const bool ok = ::fstat(fd, &st) == 0 && st.st_uid == 0;
      ::close(fd);
      return ok;
    }
    // Steps to the parent while remembering the current path. At the root dirname("/") is "/"
    // again, both become equal and the loop ends.
    previous = std::exchange(p, dirname(p));
  }
  return false;
}

bool test_writable_dir(std::string_view path) {
  std::string p = os_path(path);
  while (!is_dir(p)) {
    std::string parent = dirname(p);
    // A relative path ends here too: "new" has the parent "", whose own parent is again "", and
    // the empty path is then tested as ".".
    if (parent == p) break;  // reached the root
    p = std::move(parent);
  }
  return ::access(p.empty() ? "." : p.c_str(), W_OK) == 0;
}

bool lexists(const std::string& path, bool* is_link) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (is_link) *is_link = S_ISLNK(st.st_mode);
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_socket(std::string_view path) {
  const std::string p = os_path(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw_os_error(errno, p);
  return S_ISSOCK(st.st_mode);
}

void copy2_fixed(std::string_view src, std::string_view dest) {
  const std::string from = os_path(src);
  std::string to = os_path(dest);
  if (is_dir(to)) to = join_path(to, basename(from));
  // Opening a named pipe would block until a writer comes, a socket cannot be
  // opened at all: both are refused before any data is read.
  for (const std::string& f : {from, to}) {
    struct stat st {};
    // stat follows links, so a link to a pipe is refused like the pipe itself. A missing path is
    // passed over: that is normal for the destination, and a missing source is reported below.
    if (::stat(f.c_str(), &st) != 0) continue;
    if (S_ISSOCK(st.st_mode)) throw SpecialFileError(fmt::format("`{}` is a socket", f));
    if (S_ISFIFO(st.st_mode)) throw SpecialFileError(fmt::format("`{}` is a named pipe", f));
  }
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw_os_error(errno, from);
  struct stat dst {};
  // Equal device and inode numbers mean one file under two names, which also catches hard links
  // and links to the source. It must be settled before the copy starts, because that begins by
  // unlinking the destination name.
  if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino)
    throw OSError(0, fmt::format("{} and {} are the same file", repr(from), repr(to)),
                  std::nullopt);
  copy_file_contents(from, to, st);
}

std::string display_path(std::string_view path) {
  std::string p = normpath(abspath(path));
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) throw_os_error(errno, ".");
  const std::string prefix = std::string(cwd) + "/";
  // The slash in the prefix keeps a sibling such as "/w2" from matching the working folder "/w".
  // One character of the prefix is kept in the cut, so "/w/a" becomes "./a".
  if (p.starts_with(prefix)) p = "." + p.substr(prefix.size() - 1);
  return p;
}

std::string backup_dir(std::string_view dir, std::string_view ext) {
  std::string candidate = std::string(dir) + std::string(ext);
  // Numbering starts at 2 because the plain name is the first: with "pkg.bak" and "pkg.bak2"
  // present the result is "pkg.bak3".
  for (int n = 2; exists(os_path(candidate)); ++n) candidate = fmt::format("{}{}{}", dir, ext, n);
  return candidate;
}

bool is_installable_dir(std::string_view path) {
  const std::string p = os_path(path);
  if (!is_dir(p)) return false;
  struct stat st {};
  for (const char* marker : {"pyproject.toml", "setup.py"})
    if (::stat(join_path(p, marker).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return false;
}

std::string normalize_path(std::string_view path, bool resolve_symlinks) {
  // The home folder has to be expanded first, or a leading "~" would be taken for an ordinary name
  // below the working folder.
  const std::string expanded = expanduser(path);
  return resolve_symlinks ? realpath(expanded) : abspath(expanded);
}

// The view handed to consume points into a buffer that the next read overwrites, so a consumer
// must copy what it wants to keep. Reading starts at the descriptor's current offset, and the
// descriptor stays open. A size of 0 would look like the end of the file at once, so it must be
// positive.
void read_chunks(int fd, const std::function<void(std::string_view)>& consume, std::size_t size) {
  std::vector<char> buf(size);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(errno);
    if (n == 0) return;
    consume(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

bool read_at_most(int fd, std::size_t max_size, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > max_size) return false;
    out.reserve(out.size() + static_cast<std::size_t>(st.st_size));
  }
  const std::size_t start = out.size();
  constexpr std::size_t BLOCK = 1 << 16;
  // One byte past the bound tells a file of exactly `max_size` bytes from a longer one.
  while (out.size() - start <= max_size) {
    const std::size_t want = std::min(BLOCK, max_size + 1 - (out.size() - start));
    const std::size_t before = out.size();
    out.resize(before + want);
    const ssize_t n = ::read(fd, out.data() + before, want);
    if (n < 0) {
      const int err = errno;
      out.resize(before);
      if (err == EINTR) continue;
      throw OSError(err);
    }
    out.resize(before + static_cast<std::size_t>(n));
    if (n == 0) return true;
  }
  return false;
}

std::pair<std::string_view, std::string_view> splitext_view(std::string_view path) {
  // The extension starts at the last dot of the base name, unless the base
  // name only begins with dots.
  // The finder asks this of every link of a page: searched from the end.
  auto last = [&](char c, std::size_t from) -> std::size_t {
    if (from >= path.size()) return std::string_view::npos;
    const void* at = ::memrchr(path.data() + from, c, path.size() - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - path.data())
              : std::string_view::npos;
  };
  const auto sep = last('/', 0);
  const std::size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
  const auto dot = last('.', name_start);
  std::size_t cut = path.size();
  if (dot != std::string_view::npos) {
    const auto first_other = path.find_first_not_of('.', name_start);
    if (first_other != std::string_view::npos && first_other < dot) cut = dot;
  }
  if (cut >= 4) {
    using standards::text::to_lower;
    const char* tail = path.data() + cut - 4;
    if (tail[0] == '.' && to_lower(tail[1]) == 't' && to_lower(tail[2]) == 'a' &&
        to_lower(tail[3]) == 'r')
      cut -= 4;
  }
  return {path.substr(0, cut), path.substr(cut)};
}

std::pair<std::string, std::string> splitext(std::string_view path) {
  auto [base, ext] = splitext_view(path);
  return {std::string(base), std::string(ext)};
}

bool is_archive_file(std::string_view name) {
  const std::string ext = standards::text::lower(splitext_view(name).second);
  for (std::string_view a : ARCHIVE_EXTENSIONS)
    if (ext == a) return true;
  return false;
}

void renames(std::string_view old_path, std::string_view new_path, std::string_view keep) {
  const std::string from = os_path(old_path), to = os_path(new_path);
  auto [head, tail] = split_path(to);
  // The parent must exist before the is_dir test and the rename, which creates no folders itself.
  if (!head.empty() && !tail.empty() && !exists(head)) makedirs(head);
  std::string dest = to;
  if (is_dir(to)) {
    // Onto an existing folder the source moves inside it.
    dest = join_path(to, basename(from));
    if (exists(dest))
      throw OSError(EEXIST, "Destination path " + repr(dest) + " already exists", std::nullopt);
  }
  // Any failed rename leads to the copy, not just one across file systems. If the source is
  // missing, the lstat in move_by_copy reports it.
  if (::rename(from.c_str(), dest.c_str()) != 0) move_by_copy(from, dest);
  std::tie(head, tail) = split_path(from);
  if (!head.empty() && !tail.empty()) {
    // Remove the emptied parents, upwards, as long as that works.
    std::string dir = head;
    // With keep "/env/lib", "/env/lib/pkg" may go, while "/env/lib" is too short and
    // "/env/library" has "r" where the slash should be. The comparison is plain text, so keep has
    // to be spelled like the old path and without a trailing slash.
    const auto removable = [&](const std::string& d) {
      return keep.empty() ||
             (d.size() > keep.size() && d.starts_with(keep) && d[keep.size()] == '/');
    };
    // rmdir refuses a folder that still has entries, so the first parent in use ends the climb.
    while (!dir.empty() && removable(dir) && ::rmdir(dir.c_str()) == 0) {
      auto [h, t] = split_path(dir);
      if (t.empty()) break;
      dir = h;
    }
  }
}

void move_path(std::string_view src, std::string_view dest) {
  const std::string from = os_path(src), to = os_path(dest);
  struct stat st {};
  // Checked beforehand because rename would silently replace an existing file. lstat makes a
  // dangling link count as taken.
  if (::lstat(to.c_str(), &st) == 0) throw_os_error(EEXIST, to);
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw_os_error(errno, from);
  move_by_copy(from, to);
}

std::string FileHash::hexdigest() const {
  std::string out;
  // Two digits per byte keep leading zeros, so the 32 bytes give 64 characters.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

FileHash hash_file(std::string_view path, std::size_t blocksize) {
  const std::string p = os_path(path);
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw_os_error(errno, p);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 digest unavailable");
  FileHash result;
  read_chunks(
      fd.fd,
      [&](std::string_view chunk) {
        EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
        // Counted from the same reads that feed the digest, so length and digest describe the same
        // bytes.
        result.length += chunk.size();
      },
      blocksize);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), result.digest.data(), &len);
  return result;
}

std::optional<std::vector<DirEntry>> try_list_dir(const std::string& dir, int* error) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (error) *error = errno;
    return std::nullopt;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<DirEntry> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
  }
  return entries;
}

std::vector<DirEntry> list_dir(const std::string& dir) {
  int error = 0;
  auto entries = try_list_dir(dir, &error);
  if (!entries) throw_os_error(error, dir);
  return std::move(*entries);
}

std::vector<std::string> find_files(std::string_view path, std::string_view pattern) {
  std::vector<std::string> out;
  const std::string pat = os_path(pattern);
  std::vector<std::string> stack{os_path(path)};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    const auto entries = try_list_dir(dir);
    if (!entries) continue;
    std::vector<std::string> subdirs;
    for (const DirEntry& e : *entries) {
      const std::string child = join_path(dir, e.name);
      struct stat st {};
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        subdirs.push_back(child);
        continue;
      }
      if (::fnmatch(pat.c_str(), e.name.c_str(), 0) == 0) out.push_back(child);
    }
    stack.insert(stack.end(), subdirs.rbegin(), subdirs.rend());
  }
  return out;
}

std::uint64_t file_size(std::string_view path) {
  const std::string p = os_path(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw_os_error(errno, p);
  return S_ISLNK(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t directory_size(std::string_view path) {
  std::uint64_t total = 0;
  // Folders add nothing of their own, and a file with several hard links counts once per name. A
  // file that vanishes after the search makes file_size throw.
  for (const std::string& f : find_files(path, "*")) total += file_size(f);
  return total;
}

std::string format_file_size(std::string_view path) {
  return format_size(file_size(path));
}
std::string format_directory_size(std::string_view path) {
  return format_size(directory_size(path));
}

}  // namespace skarn::utils
