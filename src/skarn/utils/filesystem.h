// File-system helpers shared by every subsystem: path normalisation after the
// interpreter's POSIX rules, the retried delete and rename, the synced
// temporary file beside a target, ownership and writability probes, copies,
// and the file-type tables.
//
// Every path that reaches the operating system is checked for NUL bytes first:
// the system would silently cut the path there, so such a path is a
// ValueError "embedded null byte" instead.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/utils/exceptions.h"

namespace skarn::utils {

// Closes a file descriptor (when it is one) as the scope ends. Moving hands
// the descriptor over; release() gives it up, for a close whose error counts.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int release() { return std::exchange(fd, -1); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A copy that cannot be made because a path is a socket or a named pipe.
class SpecialFileError : public OSError {
 public:
  explicit SpecialFileError(std::string message) : OSError(0, std::move(message), std::nullopt) {}
  std::string str() const override { return strerror; }
  const char* type_name() const override { return "SpecialFileError"; }
};

// Throws ValueError "embedded null byte" when the path holds a NUL.
void check_path(std::string_view path);

// Lexical normalisation: no "." or ".." parts, no doubled separators; two
// leading slashes stay, as POSIX allows.
std::string normpath(std::string_view path);
// The path joined to the working folder when relative, then normalised.
std::string abspath(std::string_view path);
// The path with every symbolic link resolved, as far as the path exists.
std::string realpath(std::string_view path);
// The part after the last "/", and the part before it (without trailing slashes).
std::string_view basename(std::string_view path);
std::string dirname(std::string_view path);
// Joins with "/", an absolute later part restarting the path.
std::string join_path(std::string_view a, std::string_view b);

// `count` random characters of the lower-case letters, digits and "_".
std::string random_name_chars(std::size_t count);

// Creates a folder and its missing parents; an existing folder is no error.
void ensure_dir(std::string_view path);

// Removes a folder tree, retried for 3 s at 0.5 s intervals. A step that fails
// for lack of permission is retried once after making the path (never the
// target of a symbolic link) or its containing folder writable. With
// `ignore_errors` every failure is ignored.
void rmtree(std::string_view dir, bool ignore_errors = false);

// Opens a new regular file at `path` for writing, mode `mode` less the umask.
// Whatever stands at the name and is not a folder (a file, or a link wherever
// it points) is removed first, and the file is created exclusively without
// following links: a link planted there can never redirect the write. Returns
// the descriptor, which the caller closes; throws OSError naming the path.
[[nodiscard]] int create_new_file(std::string_view path, unsigned mode = 0666);
// Writes all of `data` to `fd`; a failure is an OSError naming `path`.
void write_all(int fd, std::string_view data, std::string_view path);

// Renames `src` onto `dest` in one step, retried for 1 s at 0.25 s intervals.
void replace(std::string_view src, std::string_view dest);

// A new file beside a target, mode 0600, named after the target with 8 random
// characters and ".tmp"; `close` flushes, syncs to disk and closes it. The
// file stays when closed: callers `replace` the target with it.
class AdjacentTmpFile {
 public:
  explicit AdjacentTmpFile(std::string_view target);
  ~AdjacentTmpFile();  // closes (synced) if `close` was not called; never throws
  AdjacentTmpFile(const AdjacentTmpFile&) = delete;
  AdjacentTmpFile& operator=(const AdjacentTmpFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void write(std::string_view data);
  void close();
  // Hands the open file over without syncing it: the caller syncs it before
  // the rename, or removes it.
  [[nodiscard]] UniqueFd release();

 private:
  std::string path_;
  int fd_ = -1;
};

// Whether the process may write below `path`: as root, whether the nearest
// existing path is owned by root (a symbolic link gives false); otherwise
// whether it is writable. False when nothing along the way exists.
bool check_path_owner(std::string_view path);
// Whether the current user may write to the nearest existing folder of `path`.
bool test_writable_dir(std::string_view path);

// Whether the path itself (not followed) is a socket.
bool is_socket(std::string_view path);
// Whether anything stands at the path, a dangling link included; `is_link`,
// when given, says whether it is a link.
bool lexists(const std::string& path, bool* is_link = nullptr);
// Whether the path leads to a folder, following links.
bool is_dir(const std::string& path);
// Whether the path is a folder itself, not a link to one: the only kind of
// entry that is walked or moved as a tree.
bool is_real_dir(const std::string& path);
// Copies a file with its permission bits and times; a socket or named pipe on
// either side is a SpecialFileError.
void copy2_fixed(std::string_view src, std::string_view dest);

// A path made absolute; under the working folder it reads "./" and the rest.
std::string display_path(std::string_view path);
// The first of dir + ext, dir + ext + "2", ... that does not exist.
std::string backup_dir(std::string_view dir, std::string_view ext = ".bak");
// A folder with `pyproject.toml` or `setup.py`.
bool is_installable_dir(std::string_view path);
// Home expanded, made absolute, symbolic links resolved unless asked not to.
std::string normalize_path(std::string_view path, bool resolve_symlinks = true);

// Reads an open file descriptor in pieces of at most `size` bytes until a
// read returns nothing; throws OSError on a read error.
void read_chunks(int fd, const std::function<void(std::string_view)>& consume,
                 std::size_t size = 8192);

// Reads what is left of an open file descriptor into `out`, but never more
// than `max_size` bytes: false, with `out` holding what was read, when there
// is more (a file past the bound, a device or pipe without end). A regular
// file whose size is past the bound is refused before anything is read.
// Throws OSError on a read error.
[[nodiscard]] bool read_at_most(int fd, std::size_t max_size, std::string& out);

// Base and extension; ".tar" stays with the extension ("x.tar.gz" -> "x", ".tar.gz").
std::pair<std::string, std::string> splitext(std::string_view path);
// The same split as views into `path`.
std::pair<std::string_view, std::string_view> splitext_view(std::string_view path);
// Moves `old_path` to `new_path`, creating the new parent and removing the
// emptied parents of the old one; with `keep`, only those inside `keep`
// (which itself stays).
void renames(std::string_view old_path, std::string_view new_path, std::string_view keep = {});
// Moves a file, link or folder tree to `dest`, which must not exist (not
// even as a dangling link): a rename, or across file systems a copy followed
// by the removal of the source.
void move_path(std::string_view src, std::string_view dest);

struct FileHash {
  std::array<unsigned char, 32> digest{};  // sha256
  std::uint64_t length = 0;
  std::string hexdigest() const;
};
FileHash hash_file(std::string_view path, std::size_t blocksize = 1 << 20);

// One entry of a folder: its name and the type the listing gives for it
// (a DT_ value; DT_UNKNOWN where the file system does not say, so a caller
// that must know asks lstat).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};

// The entries of folder `dir` without "." and "..", in the order the file
// system lists them. The folder is closed before the listing is returned,
// so a walk holds one folder open at a time. Absent when the folder cannot
// be opened, with the reason in `error` when one is given.
std::optional<std::vector<DirEntry>> try_list_dir(const std::string& dir, int* error = nullptr);

// As try_list_dir, but a folder that cannot be opened throws OSError naming it.
std::vector<DirEntry> list_dir(const std::string& dir);

// Files below `path` whose base names match the shell pattern.
std::vector<std::string> find_files(std::string_view path, std::string_view pattern);
// Sizes in bytes; symbolic links count 0.
std::uint64_t file_size(std::string_view path);
std::uint64_t directory_size(std::string_view path);
std::string format_file_size(std::string_view path);
std::string format_directory_size(std::string_view path);

// File-type tables.
inline constexpr std::string_view WHEEL_EXTENSION = ".whl";
inline constexpr std::array<std::string_view, 2> BZ2_EXTENSIONS = {".tar.bz2", ".tbz"};
inline constexpr std::array<std::string_view, 5> XZ_EXTENSIONS = {".tar.xz", ".txz", ".tlz",
                                                                  ".tar.lz", ".tar.lzma"};
inline constexpr std::array<std::string_view, 2> ZIP_EXTENSIONS = {".zip", ".whl"};
inline constexpr std::array<std::string_view, 3> TAR_EXTENSIONS = {".tar.gz", ".tgz", ".tar"};
inline constexpr std::array<std::string_view, 12> ARCHIVE_EXTENSIONS = {
    ".zip", ".whl",    ".tar.bz2", ".tbz", ".tar.gz", ".tgz",
    ".tar", ".tar.xz", ".txz",     ".tlz", ".tar.lz", ".tar.lzma"};
// Whether the lower-cased extension of `splitext` is an archive's.
bool is_archive_file(std::string_view name);

}  // namespace skarn::utils
