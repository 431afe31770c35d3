#include "skarn/utils/unpacking.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "standards/text.h"

namespace skarn::utils {
namespace {

logging::Logger& logger() {
  return logging::getLogger("skarn.utils.unpacking");
}

constexpr std::size_t kCopyChunk = 1 << 16;

using standards::text::lower;

template <typename Endings>
bool ends_with_any(std::string_view name, const Endings& endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](std::string_view e) { return name.ends_with(e); });
}

std::string join(std::string_view a, std::string_view b) {
  return join_path(a, b);
}

// Works on the text alone: "/a/b" gives "/a" and "b", "a" gives "." and "a". The parent of "/" is
// "/" again, so ".." at the root stays there.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Empty pieces vanish, so "/a//b/" gives "a" and "b". The caller has to deal with "." and ".." and
// with a leading slash.
std::vector<std::string> path_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) parts.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Where the link text `text`, read from the real folder `from`, leads on
// disk. Each component is looked at in turn as the system would: a link met
// on the way is followed, and ".." steps up from where the walk really is,
// not from the text written so far (a -> "." makes "a/a/../.." climb twice).
// From the first component that does not exist on, the rest is taken
// lexically: that is where it would lead if it were created. None for a loop
// of links.
std::optional<std::string> resolve_on_disk(const std::string& from, std::string_view text) {
  constexpr int kMaxLinks = 40;  // as the system allows before ELOOP
  // `current` is a real path at every step, so `from` must be one too.
  std::string current = text.starts_with('/') ? "/" : from;
  std::vector<std::string> rest = path_components(text);
  std::reverse(rest.begin(), rest.end());  // a stack: the next component last
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // `current` never holds a link, so its text parent is its real parent.
      current = split_parent(current).first;
      continue;
    }
    std::string next = join(current, part);
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      // The remaining components are put back in reading order, and normpath takes out their "..".
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) next += "/" + *it;
      return normpath(next);
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    // Counting is enough to find a loop: a link to itself is given up at the 41st step.
    if (++links > kMaxLinks) return std::nullopt;
    // Some file systems report a size of 0 for a link, hence the fallback. readlink adds no NUL
    // and returns the true length, to which the buffer is cut.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = readlink(next.c_str(), target.data(), target.size());
    if (n < 0) throw OSError(errno, next);
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with('/')) current = "/";
    std::vector<std::string> inner = path_components(target);
    // The link's components go on top of the stack and are walked before the rest. With "c" left
    // and a link to "x/y", the stack becomes c, y, x. A relative target starts from `current`,
    // which is still the folder holding the link.
    rest.insert(rest.end(), inner.rbegin(), inner.rend());
  }
  return current;
}

std::string real_dir(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) throw OSError(errno, path);
  return buf;
}

// Where one archive is extracted: the lexical target for the containment
// messages, and its real path for the checks that follow links.
struct Target {
  std::string location;  // as given, for messages
  std::string absolute;  // absolute, lexically normalised
  std::string real;      // symbolic links resolved
};

Target open_target(const std::string& location) {
  // The folder has to exist before real_dir, because realpath fails on a missing path.
  ensure_dir(location);
  return Target{location, abspath(location), real_dir(location)};
}

// Creates the folders from the target down to `dir` one level at a time,
// refusing a level that resolves outside the target (a link planted by an
// earlier member). Returns the real path of `dir`.
std::string make_dirs_beneath(const Target& t, const std::string& dir, const std::string& archive,
                              const char* kind) {
  std::string rel = normpath(dir);
  if (rel == t.absolute) return t.real;
  // Relies on `dir` being absolute and inside the target as text, which callers check beforehand.
  // With the target "/x/out", "/x/out/a/b" leaves "a/b"; the root has no extra slash to skip.
  rel = rel.substr(t.absolute == "/" ? 1 : t.absolute.size() + 1);
  // Starting from the real path means that links in the target's own path do not count as leaving
  // it.
  std::string current = t.real;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string next = join(current, rel.substr(start, end - start));
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) throw OSError(errno, next);
      // Another process may create the level between lstat and mkdir, so EEXIST is accepted and
      // real_dir looks at what is there now. The mode is cut by the umask.
      if (mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, next);
    } else if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      // A plain file cannot hold the next level. A link passes this test because the next step
      // judges it by where it leads.
      throw OSError(EEXIST, next);
    }
    // Done for each level before the next one is made, so no folder is created behind a link that
    // leads out. A dangling link makes real_dir throw.
    std::string resolved = real_dir(next);
    if (!is_within_directory(t.real, resolved))
      throw InstallationError(fmt::format(
          "The {} file ({}) has a file ({}) trying to install outside target directory ({})", kind,
          archive, dir, t.location));
    current = resolved;
    start = end + 1;
  }
  return current;
}

// Creates a fresh regular file at `parent_real/name`: whatever stood there
// (file or link) is removed first and the new file is never opened through a
// link.
int create_member_file(const std::string& parent_real, const std::string& name) {
  return create_new_file(join(parent_real, name));
}

// The folder and name of a member that is not a folder. One whose path is the
// target folder itself ("." or a name emptied by stripping) has no name to
// write.
std::pair<std::string, std::string> member_place(const Target& t, const std::string& path) {
  std::string absolute = abspath(path);
  if (absolute == t.absolute) throw OSError(EISDIR, path);
  return split_parent(absolute);
}

// Whether the names of a whole archive share one leading folder that can be
// dropped. An archive of one top-level file keeps it: stripping would leave
// nothing to write.
bool should_strip(const std::vector<std::string>& names, const std::vector<bool>& is_dir) {
  // `names` and `is_dir` run in parallel. "pkg/" with "pkg/a.py" is stripped, as the emptied
  // folder entry just means the target. A lone file "a.py" is its own leading part with nothing
  // after it, so the answer is false.
  if (!has_leading_dir(names)) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!is_dir[i] && split_leading_dir(names[i]).second.empty()) return false;
  return true;
}

bool has_zip_end_record(const std::string& filename) {
  UniqueFd f(open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return false;
  struct stat st;
  if (fstat(f.fd, &st) != 0 || st.st_size < 22) return false;
  // The end record sits in the last 22 bytes, or before a comment of at most 64 KiB.
  off_t size = st.st_size;
  off_t span = std::min<off_t>(size, 22 + 65535);
  std::string tail(static_cast<std::size_t>(span), '\0');
  if (pread(f.fd, tail.data(), tail.size(), size - span) != span) return false;
  for (std::size_t pos = tail.size() - 22 + 1; pos-- > 0;) {
    if (tail.compare(pos, 4, "PK\x05\x06") != 0) continue;
    unsigned comment_len = static_cast<unsigned char>(tail[pos + 20]) |
                           (static_cast<unsigned char>(tail[pos + 21]) << 8);
    if (pos + 22 + comment_len <= tail.size()) return true;
  }
  return false;
}

// Member names as UTF-8, whatever the locale; raw bytes where no UTF-8 form exists.
std::string entry_text(const char* utf8, const char* raw) {
  if (utf8) return utf8;
  return raw ? raw : "";
}
std::string entry_name(struct archive_entry* e) {
  return entry_text(archive_entry_pathname_utf8(e), archive_entry_pathname(e));
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

enum class TarCompression { detect, none, gzip, bzip2, xz };

ArchivePtr open_tar(const std::string& filename, TarCompression mode) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  // Only the filters of the chosen mode are switched on, so a file in another compression is not
  // recognised. A tar that is not compressed at all can be read in any mode, as it needs no
  // filter.
  switch (mode) {
    case TarCompression::none:
      break;
    case TarCompression::gzip:
      archive_read_support_filter_gzip(a.get());
      break;
    case TarCompression::bzip2:
      archive_read_support_filter_bzip2(a.get());
      break;
    case TarCompression::xz:
      archive_read_support_filter_xz(a.get());
      archive_read_support_filter_lzma(a.get());
      archive_read_support_filter_lzip(a.get());
      break;
    case TarCompression::detect:
      archive_read_support_filter_all(a.get());
      break;
  }
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  // The ArchivePtr already owns the reader here, so it is freed when the throw unwinds.
  if (archive_read_open_filename(a.get(), filename.c_str(), kCopyChunk) != ARCHIVE_OK)
    throw OSError(archive_errno(a.get()) ? archive_errno(a.get()) : EINVAL,
                  archive_error_string(a.get()) ? archive_error_string(a.get()) : "not a tar file",
                  filename);
  return a;
}

[[noreturn]] void tar_read_error(struct archive* a, const std::string& filename) {
  const char* msg = archive_error_string(a);
  throw OSError(archive_errno(a) ? archive_errno(a) : EIO, msg ? msg : "damaged tar archive",
                filename);
}

bool reads_as_tar(const std::string& filename) {
  try {
    ArchivePtr a = open_tar(filename, TarCompression::detect);
    struct archive_entry* entry = nullptr;
    // Reads one header only. An archive without members reports ARCHIVE_EOF and does not count,
    // nor does one whose first header brings a warning; unpack_file can still take those by their
    // names.
    return archive_read_next_header(a.get(), &entry) == ARCHIVE_OK;
  } catch (const OSError&) {
    return false;
  }
}

// Goes by the ending alone, so "pkg.tar.gz" is gzip whatever it holds. An unknown ending is no
// error: libarchive then tries every filter it has.
TarCompression tar_mode_for(const std::string& filename) {
  std::string name = lower(filename);
  if (name.ends_with(".gz") || name.ends_with(".tgz")) return TarCompression::gzip;
  if (ends_with_any(name, BZ2_EXTENSIONS)) return TarCompression::bzip2;
  if (ends_with_any(name, XZ_EXTENSIONS)) return TarCompression::xz;
  if (name.ends_with(".tar")) return TarCompression::none;
  logger().warning("Cannot determine compression type for file {}", filename);
  return TarCompression::detect;
}

struct TarMember {
  std::string name;
  // Zero matches none of the file types and marks a hard link.
  mode_t type = 0;
};

// A full pass over the headers, because the decision to strip needs all the names before the first
// file is written.
std::vector<TarMember> list_tar(const std::string& filename, TarCompression mode) {
  ArchivePtr a = open_tar(filename, mode);
  std::vector<TarMember> members;
  struct archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes sink with severity, so warnings pass and only values below ARCHIVE_WARN
    // stop the run.
    if (r < ARCHIVE_WARN) tar_read_error(a.get(), filename);
    members.push_back({entry_name(entry), archive_entry_filetype(entry)});
    if (archive_entry_hardlink(entry)) members.back().type = 0;  // a link, not a folder
  }
  return members;
}

class TarExtractor {
 public:
  TarExtractor(const std::string& filename, const Target& target, bool strip)
      : filename_(filename), target_(target), strip_(strip) {}

  void extract(struct archive* a, struct archive_entry* entry) {
    std::string stored = entry_name(entry);
    std::string fn = strip_ ? split_leading_dir(stored).second : stored;
    std::string path = join(target_.location, fn);
    if (!is_within_directory(target_.location, path)) refuse(path);

    const bool hardlink = archive_entry_hardlink(entry) != nullptr;
    mode_t type = archive_entry_filetype(entry);
    if (!hardlink && type == AE_IFDIR) {
      make_dirs_beneath(target_, abspath(path), filename_, "tar");
      return;
    }
    if (!hardlink && type == AE_IFLNK) {
      extract_symlink(entry, stored, path);
      return;
    }
    if (hardlink) {
      extract_hardlink(
          stored, entry_text(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry)),
          path);
      return;
    }
    if (type != AE_IFREG) return;  // devices and pipes have no content to write
    auto [parent, leaf] = member_place(target_, path);
    std::string parent_real = make_dirs_beneath(target_, parent, filename_, "tar");
    std::string real_path = join(parent_real, leaf);
    {
      UniqueFd out(create_member_file(parent_real, leaf));
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      la_int64_t written = 0;
      while (true) {
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) tar_read_error(a, filename_);
        if (offset > written) {  // a sparse hole
          if (lseek(out.fd, offset, SEEK_SET) < 0) throw OSError(errno, real_path);
          written = offset;
        }
        write_all(out.fd, std::string_view(static_cast<const char*>(buf), size), real_path);
        written += static_cast<la_int64_t>(size);
      }
      // A sparse member may end in a hole.
      if (archive_entry_size(entry) > written && ftruncate(out.fd, archive_entry_size(entry)) != 0)
        throw OSError(errno, real_path);
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = archive_entry_mtime(entry);
      times[0].tv_nsec = times[1].tv_nsec = 0;
      futimens(out.fd, times);
    }
    extracted_[normpath(stored)] = real_path;
    if (archive_entry_perm(entry) & 0111)
      set_extracted_file_to_default_mode_plus_executable(real_path);
  }

 private:
  [[noreturn]] void refuse(const std::string& path) const {
    throw InstallationError(fmt::format(
        "The tar file ({}) has a file ({}) trying to install outside target directory ({})",
        filename_, path, target_.location));
  }

  void warn_invalid(const std::string& stored, const std::string& why) const {
    logger().warning("In the tar file {} the member {} is invalid: {}", filename_, stored, why);
  }

  void extract_symlink(struct archive_entry* entry, const std::string& stored,
                       const std::string& path) {
    std::string link_text =
        entry_text(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
    // Here the member is the target folder itself, which a link cannot replace. This is a warning,
    // while a regular file in the same place raises an error.
    if (abspath(path) == target_.absolute) {
      warn_invalid(stored, std::strerror(EISDIR));
      return;
    }
    auto [parent, leaf] = split_parent(abspath(path));
    // The first of two checks, on text only. In the target "/t", a link "a/l" to "../../x" comes
    // out as "/x" and is refused before any folder is made.
    std::string lexical =
        link_text.starts_with('/') ? normpath(link_text) : normpath(join(parent, link_text));
    if (!is_within_directory(target_.location, lexical)) refuse(path);
    // The folder that will really hold the link decides where it leads.
    std::string parent_real = make_dirs_beneath(target_, parent, filename_, "tar");
    if (!stays_inside(parent_real, link_text)) refuse(path);
    std::string real_path = join(parent_real, leaf);
    struct stat st;
    // symlink never replaces what exists, so an old file or link goes first. A folder is left
    // standing; symlink then fails and the member is only warned about.
    if (lstat(real_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(real_path.c_str());
    if (symlink(link_text.c_str(), real_path.c_str()) != 0)
      warn_invalid(stored, std::strerror(errno));
    else
      links_.push_back({real_path, path});
    // The name no longer stands for a regular file, so a later hard link to it must not find what
    // an earlier member wrote.
    extracted_.erase(normpath(stored));
  }

 public:
  // A later member can change where an earlier link leads (it replaces a link
  // the earlier one goes through, or creates the folder it named before "..").
  // Once every member is out, each link the archive left is followed again;
  // any that now leads outside is removed and the archive refused.
  void check_links() const {
    // Remembered rather than thrown at once, so that every link leading outside is removed before
    // the archive is refused.
    const PlantedLink* first_escape = nullptr;
    for (const auto& link : links_) {
      struct stat st;
      // A later member may have put a file or folder in the link's place. If it put another link
      // there, the text read below is the new one.
      if (lstat(link.real_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
      ssize_t n = readlink(link.real_path.c_str(), text.data(), text.size());
      if (n < 0) throw OSError(errno, link.real_path);
      text.resize(static_cast<std::size_t>(n));
      if (stays_inside(split_parent(link.real_path).first, text)) continue;
      if (unlink(link.real_path.c_str()) != 0) throw OSError(errno, link.real_path);
      if (!first_escape) first_escape = &link;
    }
    if (first_escape) refuse(first_escape->joined);
  }

 private:
  struct PlantedLink {
    std::string real_path;  // where the link stands
    std::string joined;     // the member's joined path, for the message
  };

  // Compares with the real target, since resolve_on_disk returns real paths. A loop leads nowhere
  // and counts as outside.
  bool stays_inside(const std::string& parent_real, std::string_view link_text) const {
    std::optional<std::string> leads_to = resolve_on_disk(parent_real, link_text);
    return leads_to && is_within_directory(target_.real, *leads_to);
  }

  // A hard link gets a copy of the earlier member it names; never a file
  // that the archive did not bring.
  void extract_hardlink(const std::string& stored, const std::string& linked,
                        const std::string& path) {
    auto it = extracted_.find(normpath(linked));
    if (it == extracted_.end()) {
      warn_invalid(stored, "linkname '" + linked + "' not found");
      return;
    }
    UniqueFd in(open(it->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) {
      warn_invalid(stored, "linkname '" + linked + "' not found");
      return;
    }
    struct stat st;
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      warn_invalid(stored, "linkname '" + linked + "' not found");
      return;
    }
    auto [parent, leaf] = member_place(target_, path);
    std::string parent_real = make_dirs_beneath(target_, parent, filename_, "tar");
    std::string real_path = join(parent_real, leaf);
    if (real_path == it->second) return;
    {
      UniqueFd out(create_member_file(parent_real, leaf));
      std::string buf(kCopyChunk, '\0');
      while (true) {
        ssize_t n = read(in.fd, buf.data(), buf.size());
        if (n < 0) throw OSError(errno, it->second);
        if (n == 0) break;
        write_all(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n)), real_path);
      }
      struct timespec times[2] = {st.st_mtim, st.st_mtim};
      futimens(out.fd, times);
    }
    extracted_[normpath(stored)] = real_path;
    if (st.st_mode & 0111) set_extracted_file_to_default_mode_plus_executable(real_path);
  }

  const std::string& filename_;
  const Target& target_;
  bool strip_;
  std::map<std::string, std::string> extracted_;  // stored name -> file written
  std::vector<PlantedLink> links_;                // every link created, in order
};

using ZipPtr = std::unique_ptr<zip_t, void (*)(zip_t*)>;

ZipPtr open_zip(const std::string& filename) {
  int err = 0;
  zip_t* z = zip_open(filename.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    // A failed zip_open leaves no handle to ask, only a code. The text belongs to `error`, so it
    // is copied before zip_error_fini releases it.
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw OSError(EINVAL, "Bad zip file: " + msg, filename);
  }
  // zip_discard closes without trying to write anything back, which suits an archive that is only
  // read.
  return ZipPtr(z, zip_discard);
}

}  // namespace

const std::vector<std::string>& SUPPORTED_EXTENSIONS() {
  // Built once, at the first call. The version functions return null when libarchive was built
  // without the library, so the list shows what this build can unpack.
  static const std::vector<std::string> extensions = [] {
    std::vector<std::string> out(ZIP_EXTENSIONS.begin(), ZIP_EXTENSIONS.end());
    out.insert(out.end(), TAR_EXTENSIONS.begin(), TAR_EXTENSIONS.end());
    if (archive_bzlib_version())
      out.insert(out.end(), BZ2_EXTENSIONS.begin(), BZ2_EXTENSIONS.end());
    else
      logger().debug("bz2 module is not available");
    if (archive_liblzma_version())
      out.insert(out.end(), XZ_EXTENSIONS.begin(), XZ_EXTENSIONS.end());
    else
      logger().debug("lzma module is not available");
    return out;
  }();
  return extensions;
}

unsigned current_umask() {
  // The mask can only be read by setting another, so it is put back at once. It belongs to the
  // whole process.
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::pair<std::string, std::string> split_leading_dir(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  // Whichever separator comes first makes the cut: "pkg/a/b.py" gives "pkg" and "a/b.py", and
  // "pkg\a/b" gives "pkg" and "a/b". Without one, the whole name is the first part and the second
  // is empty.
  auto slash = path.find('/');
  auto backslash = path.find('\\');
  if (slash != std::string_view::npos && (backslash == std::string_view::npos || slash < backslash))
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
  if (backslash != std::string_view::npos)
    return {std::string(path.substr(0, backslash)), std::string(path.substr(backslash + 1))};
  return {std::string(path), std::string()};
}

bool has_leading_dir(const std::vector<std::string>& paths) {
  std::optional<std::string> common;
  for (const auto& p : paths) {
    auto prefix = split_leading_dir(p).first;
    // A name that is empty or only slashes has no leading part, which settles the matter for the
    // whole archive. An empty list gives true.
    if (prefix.empty()) return false;
    if (!common)
      common = prefix;
    else if (prefix != *common)
      return false;
  }
  return true;
}

bool is_within_directory(std::string_view directory, std::string_view target) {
  std::string dir = abspath(directory);
  std::string tgt = abspath(target);
  if (tgt == dir) return true;
  // The root already ends in a slash, so the test below would look one character too far.
  if (dir == "/") return tgt.starts_with('/');
  // The slash keeps "/t/out2" from passing as part of "/t/out". Links are not followed here;
  // callers who care about them pass real paths.
  return tgt.size() > dir.size() && tgt.starts_with(dir) && tgt[dir.size()] == '/';
}

void set_extracted_file_to_default_mode_plus_executable(const std::string& path) {
  // With a umask of 022 this gives 0755; with 077 it gives 0711, since the execute bits are added
  // after masking.
  mode_t mode = (0777 & ~current_umask()) | 0111;
  if (chmod(path.c_str(), mode) != 0) throw OSError(errno, path);
}

bool zip_item_is_executable(unsigned external_attributes) {
  // The upper half holds the Unix mode: 0x81ED0000 becomes 0100755, a regular file with execute
  // bits. It is 0 when the archive stores no such mode, and the answer is then false.
  unsigned mode = external_attributes >> 16;
  return mode != 0 && S_ISREG(mode) && (mode & 0111);
}

void unzip_file(const std::string& filename, const std::string& location, bool flatten) {
  Target target = open_target(location);
  ZipPtr z = open_zip(filename);
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<std::string> names;
  std::vector<bool> is_dir;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    names.emplace_back(n ? n : "");
    is_dir.push_back(names.back().ends_with('/') || names.back().ends_with('\\'));
  }
  bool strip = flatten && should_strip(names, is_dir);
  std::string buf(kCopyChunk, '\0');
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i)];
    std::string fn = strip ? split_leading_dir(name).second : name;
    std::string path = join(location, fn);
    if (!is_within_directory(location, path))
      throw InstallationError(fmt::format(
          "The zip file ({}) has a file ({}) trying to install outside target directory ({})",
          filename, path, location));
    if (is_dir[static_cast<std::size_t>(i)]) {
      make_dirs_beneath(target, abspath(path), filename, "zip");
      continue;
    }
    auto [parent, leaf] = member_place(target, path);
    std::string parent_real = make_dirs_beneath(target, parent, filename, "zip");
    std::string real_path = join(parent_real, leaf);
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(
        zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
    if (!member)
      throw OSError(EIO, std::string("Bad zip member: ") + zip_strerror(z.get()), filename);
    {
      UniqueFd out(create_member_file(parent_real, leaf));
      while (true) {
        zip_int64_t n = zip_fread(member.get(), buf.data(), buf.size());
        if (n < 0)
          throw OSError(EIO, std::string("Bad zip member: ") + zip_file_strerror(member.get()),
                        filename);
        if (n == 0) break;
        write_all(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n)), real_path);
      }
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    if (zip_item_is_executable(attributes))
      set_extracted_file_to_default_mode_plus_executable(real_path);
  }
}

void untar_file(const std::string& filename, const std::string& location) {
  Target target = open_target(location);
  TarCompression mode = tar_mode_for(filename);
  std::vector<TarMember> members = list_tar(filename, mode);
  std::vector<std::string> names;
  std::vector<bool> is_dir;
  for (const auto& m : members) {
    if (m.name.find('\0') != std::string::npos)
      throw InstallationError(
          fmt::format("The tar file ({}) has a member with a NUL in its name", filename));
    names.push_back(m.name);
    is_dir.push_back(m.type == AE_IFDIR);
  }
  TarExtractor extractor(filename, target, should_strip(names, is_dir));
  // A reader only moves forward and the listing used up the first one, so the archive is opened
  // again with the same mode.
  ArchivePtr a = open_tar(filename, mode);
  struct archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) tar_read_error(a.get(), filename);
    extractor.extract(a.get(), entry);
  }
  // Needs the finished tree, because a link is judged by what its path meets on disk now.
  extractor.check_links();
}

void unpack_file(const std::string& filename, const std::string& location,
                 std::string_view content_type, std::string_view link_text) {
  char buf[PATH_MAX];
  // The name tests use the file behind any link. If it cannot be resolved, the given name is used
  // and the later open reports the error.
  std::string real = ::realpath(filename.c_str(), buf) ? std::string(buf) : filename;
  std::string name = lower(real);
  // Zip is tried before tar, and the file itself is read only when the content type and name do
  // not settle it.
  if (content_type == "application/zip" || ends_with_any(name, ZIP_EXTENSIONS) ||
      has_zip_end_record(real)) {
    // A wheel keeps its folders as stored; any other zip may lose a shared top folder.
    unzip_file(real, location, !real.ends_with(WHEEL_EXTENSION));
    return;
  }
  // A tar ending is enough even when the content does not read as tar, so a damaged archive fails
  // with its read error and not as an unknown format.
  if (content_type == "application/x-gzip" || reads_as_tar(real) ||
      ends_with_any(name, TAR_EXTENSIONS) || ends_with_any(name, BZ2_EXTENSIONS) ||
      ends_with_any(name, XZ_EXTENSIONS)) {
    untar_file(real, location);
    return;
  }
  logger().critical(
      "Cannot unpack file {} (downloaded from {}, content-type: {}); cannot detect archive format",
      real, link_text, content_type);
  throw InstallationError(fmt::format("Cannot determine archive format of {}", real));
}

}  // namespace skarn::utils
