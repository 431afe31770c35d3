#include "skarn/operations/install/wheel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "skarn/interpreter/bytecompile.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/metadata/reader_backend.h"
#include "skarn/operations/install/generated_files.h"
#include "skarn/operations/install/wrappers.h"
#include "skarn/utils/csv.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/scope_exit.h"
#include "skarn/utils/unpacking.h"
#include "skarn/utils/urls.h"
#include "skarn/utils/wheel.h"
#include "skarn/utils/zip_archive.h"
#include "standards/names.h"
#include "standards/text.h"

namespace skarn::operations::install {
namespace {

// The function-local static is set up on first use, so the logger does not depend on the start-up
// order of other static objects.
auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.operations.install.wheel");
  return l;
}

constexpr std::string_view kInstallerText = "skarn\n";

// Compiled files are entered under keys no archive member or RECORD row can
// have: both refuse NUL.
const std::string kCompiledKeyPrefix(1, '\0');

// Packs three bytes into 24 bits and emits them as four 6-bit letters. A tail of one byte gives
// two letters and a tail of two gives three, with no "=" added. A 32-byte digest is ten full
// groups plus two bytes, so 40 + 3 = 43 letters.
std::string urlsafe_b64_nopad(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups of four, so it may reserve slightly more than is written: 44 for a
  // 32-byte digest that yields 43 letters.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The single byte sits in the top 8 of 24 bits, so the second letter carries its last 2 bits
  // followed by zeros. The byte 0xFF gives indexes 63 and 48, which is "_w".
  if (i + 1 == n) {
    const unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == n) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// "['a', 'b']": a row as the served language prints a list of texts.
std::string row_list_form(const std::vector<std::string>& row) {
  std::string out = "[";
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + repr(row[i]);
  return out + "]";
}

// Without a slash, find gives npos and substr then returns the whole path, so a file at the
// archive's root is its own first component.
std::string first_component(std::string_view path) {
  return std::string(path.substr(0, path.find('/')));
}

// The last part keeps its slashes: "a/b/c/d" with a limit of 3 gives "a", "b" and "c/d". Fewer
// parts come back when the path has fewer slashes, so callers must check the size before indexing.
// The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_components(std::string_view path, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  parts.push_back(path);
  return parts;
}

bool ends_with_ci(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size()) return false;
  const std::string_view tail = text.substr(text.size() - ending.size());
  return standards::text::equals_nocase(tail, ending);
}

// The wrapper's name a script member would stand for.
std::string script_match_name(std::string_view file_name) {
  // The first ending that matches is cut off, whatever its case: "tool.exe" and "tool-script.py"
  // both give "tool". The stem keeps its own case, and the later lookup among the wrapper names is
  // case-sensitive.
  for (std::string_view ending : {".exe", "-script.py", ".pya"})
    if (ends_with_ci(file_name, ending))
      return std::string(file_name.substr(0, file_name.size() - ending.size()));
  return std::string(file_name);
}

// A write may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
// A call interrupted by a signal before writing anything is repeated; other errors are raised with
// the path.
void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void close_checked(utils::UniqueFd& file, const std::string& path) {
  if (::close(file.release()) != 0) throw OSError(errno, path);
}

// Creates a fresh file at `path`, exclusively and never following a link
// there: a link planted at that name cannot redirect the write. Whatever
// stands at the name (a file, or a link wherever it points) is removed only
// when the name is taken; most members land in folders the install has just
// made, where removing first would only fail.
utils::UniqueFd create_fresh_file(const std::string& path) {
  utils::check_path(path);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path);
    fd = ::open(path.c_str(), kFlags, 0666);
  }
  if (fd < 0) throw OSError(errno, path);
  return utils::UniqueFd(fd);
}

// Empty parts are dropped, so leading, doubled and trailing slashes do not count: "/a//b/" gives
// "a" and "b". The parts are views into the argument, which must stay alive while they are used.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// Fills the caller's list of what this install created, when one was given.
class Recorder {
 public:
  explicit Recorder(WrittenPaths* written) : written_(written) {}

  // A file written twice (the wheel's RECORD, then ours) is listed once.
  void file(std::string path) {
    if (written_ && listed_files_.insert(path).second) written_->files.push_back(std::move(path));
  }
  void folder(std::string path) {
    if (written_) written_->folders.push_back(std::move(path));
  }

  // Creates `path` and its missing parents top down, listing each folder
  // this call made (one that appears meanwhile is not ours). True when it
  // made `path` itself.
  bool make_folders(const std::string& path) {
    bool made = false;
    for (const auto& missing : missing_folders(path)) {
      made = ::mkdir(missing.c_str(), 0777) == 0;
      if (made) {
        folder(missing);
        continue;
      }
      if (errno != EEXIST) throw OSError(errno, missing);
    }
    return made;
  }

  // The absolute folders of `path` and its parents that do not exist yet,
  // top down. Below a file nothing exists: creating the first one then
  // fails with the error that names the right path.
  static std::vector<std::string> missing_folders(const std::string& path) {
    std::vector<std::string> missing;
    struct stat st {};
    for (std::string current = utils::abspath(path);
         current != "/" && ::lstat(current.c_str(), &st) != 0 &&
         (errno == ENOENT || errno == ENOTDIR);
         current = utils::dirname(current))
      missing.push_back(current);
    std::reverse(missing.begin(), missing.end());
    return missing;
  }

  // Every listed path at or below `from` now lies at the same place below
  // `to`.
  void moved(const std::string& from, const std::string& to) {
    if (!written_) return;
    const auto rebase = [&](std::vector<std::string>& paths) {
      for (auto& path : paths)
        if (path == from || (path.starts_with(from) && path[from.size()] == '/'))
          path = to + path.substr(from.size());
    };
    rebase(written_->files);
    rebase(written_->folders);
    listed_files_ = {written_->files.begin(), written_->files.end()};
  }
  // A listed folder that was emptied and removed.
  void removed_folder(const std::string& path) {
    if (written_) std::erase(written_->folders, path);
  }

  // Lists the folders of `missing` (from `missing_folders` before some
  // other writer ran) that exist now.
  void folders_made(const std::vector<std::string>& missing) {
    struct stat st {};
    for (const auto& path : missing)
      if (::lstat(path.c_str(), &st) == 0) folder(path);
  }

 private:
  WrittenPaths* written_;
  std::unordered_set<std::string> listed_files_;
};

// The wheel's .dist-info folder while the install runs. Its members go
// under a sibling name that the installed-distribution reader never takes
// for a distribution (it ends in neither ".dist-info" nor ".egg-info"), and
// the folder is renamed into place only after RECORD: a killed or failed
// install never looks installed.
class StagedDistInfo {
 public:
  StagedDistInfo(const std::string& lib_dir, const std::string& info_dir)
      : final_(utils::join_path(utils::abspath(lib_dir), info_dir)),
        staging_(utils::join_path(utils::abspath(lib_dir), staging_name(info_dir))) {}

  static std::string staging_name(std::string_view info_dir) {
    return fmt::format(".{}{}", info_dir, kStagingSuffix);
  }

  [[nodiscard]] const std::string& final_dir() const { return final_; }

  // Where a file of the final folder lies until the rename; other paths
  // are where they say.
  [[nodiscard]] std::string on_disk(const std::string& absolute) const {
    return rebased(absolute, final_, staging_);
  }
  // The final place of a path that lies in the staging folder.
  [[nodiscard]] std::string final_path(const std::string& absolute) const {
    return rebased(absolute, staging_, final_);
  }

  // What a killed run left at the staging name: only a name of this form,
  // which nothing but this installer writes, so removing it loses nothing.
  void remove_leftover() const {
    struct stat st {};
    if (::lstat(staging_.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;  // creating the folders reports the latter
      throw OSError(errno, staging_);
    }
    logger().debug("Removing {}, left by an install that did not finish", staging_);
    if (S_ISDIR(st.st_mode))
      utils::rmtree(staging_);
    else if (::unlink(staging_.c_str()) != 0)
      throw OSError(errno, staging_);
  }

  // Puts the complete folder in place. When a folder of that name is
  // already there (the same version installed over itself), the new files
  // replace its files one by one, RECORD last, as they would have been
  // written in place.
  void publish(Recorder& recorder) const {
    if (::rename(staging_.c_str(), final_.c_str()) == 0) {
      recorder.moved(staging_, final_);
      return;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) throw OSError(errno, staging_);
    merge(staging_, final_, recorder);
  }

 private:
  static constexpr std::string_view kStagingSuffix = ".skarn-partial";

  static std::string rebased(const std::string& path, const std::string& from,
                             const std::string& to) {
    if (path == from) return to;
    if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/')
      return to + path.substr(from.size());
    return path;
  }

  static void merge(const std::string& from, const std::string& to, Recorder& recorder) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0) throw OSError(errno, to);
    if (!S_ISDIR(st.st_mode)) throw OSError(EEXIST, to);
    std::vector<std::string> names;
    for (auto& entry : utils::list_dir(from)) names.push_back(std::move(entry.name));
    std::sort(names.begin(), names.end());
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string& name) { return name != "RECORD"; });
    for (const auto& name : names) {
      const std::string source = utils::join_path(from, name);
      const std::string dest = utils::join_path(to, name);
      struct stat dst {};
      if (::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          ::lstat(dest.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
        merge(source, dest, recorder);
        continue;
      }
      if (::rename(source.c_str(), dest.c_str()) != 0) throw OSError(errno, source);
      recorder.moved(source, dest);
    }
    if (::rmdir(from.c_str()) != 0) throw OSError(errno, from);
    recorder.removed_folder(from);
  }

  std::string final_;
  std::string staging_;
};

// Places the members of one wheel on disk, refusing any destination that
// lies outside its target folder once made absolute and normalised. Links
// that stood on disk before the install are the user's choice and are
// followed; a path this wheel itself wrote is never passed through as a link.
class MemberWriter {
 public:
  MemberWriter(const utils::ZipArchive& archive, const std::string& wheel_path, mode_t umask_value,
               Recorder& recorder, const StagedDistInfo& staged)
      : archive_(archive),
        wheel_path_(wheel_path),
        umask_(umask_value),
        recorder_(recorder),
        staged_(staged) {}

  // Where the member meant for `dest` is written while the install runs.
  [[nodiscard]] std::string disk_path(const std::string& dest) const {
    return staged_.on_disk(utils::abspath(dest));
  }

  // Checks `dest` (the target joined with the member's path) and writes the
  // member there.
  void save(const utils::ZipArchive::Entry& entry, const std::string& target,
            const std::string& dest) {
    if (!utils::is_within_directory(target, dest)) refuse(dest, target);
    const std::string absolute = disk_path(dest);
    prepare_parent(target, absolute, dest);
    utils::UniqueFd file = create_fresh_file(absolute);
    {
      utils::ScopeExit remove_partial([&] { ::unlink(absolute.c_str()); });
      archive_.stream(entry.index,
                      [&](std::string_view chunk) { write_all(file.fd, chunk, absolute); });
      if (utils::zip_item_is_executable(entry.external_attributes) &&
          ::fchmod(file.fd, (0777 & ~umask_) | 0111) != 0)
        throw OSError(errno, absolute);
      close_checked(file, absolute);
      remove_partial.dismiss();
    }
    placed_.insert(absolute);
    recorder_.file(absolute);
  }

 private:
  [[noreturn]] void refuse(const std::string& dest, const std::string& target) const {
    throw InstallationError(
        fmt::format("The wheel {} has a file {} trying to install outside the target directory {}",
                    repr(wheel_path_), repr(dest), repr(target)));
  }

  // Creates the folders between the target and `absolute`'s parent one at a
  // time; each folder is checked once per wheel. A folder this install made
  // needs no second look; one already there may be a link the user put
  // there, but never a path this wheel wrote.
  void prepare_parent(const std::string& target, const std::string& absolute,
                      const std::string& dest) {
    const std::string parent = utils::dirname(absolute);
    if (verified_.contains(parent)) return;
    const std::string target_abs = utils::abspath(target);
    if (verified_.insert(target_abs).second && recorder_.make_folders(target_abs))
      placed_.insert(target_abs);
    std::string current = target_abs;
    bool in_new_folder = placed_.contains(target_abs);  // holding only what this wheel placed
    const std::string below = relpath(parent, target_abs);
    for (std::string_view part : path_parts(below)) {
      if (part == ".") continue;
      current = utils::join_path(current, part);
      if (verified_.contains(current)) {
        in_new_folder = placed_.contains(current);
        continue;
      }
      struct stat st {};
      if (in_new_folder || ::lstat(current.c_str(), &st) != 0) {
        if (!in_new_folder && errno != ENOENT) throw OSError(errno, current);
        if (::mkdir(current.c_str(), 0777) == 0) {
          placed_.insert(current);
          recorder_.folder(current);
          verified_.insert(current);
          in_new_folder = true;
          continue;
        }
        if (errno != EEXIST) throw OSError(errno, current);
        if (::lstat(current.c_str(), &st) != 0) throw OSError(errno, current);
      }
      if (S_ISLNK(st.st_mode)) {
        if (placed_.contains(current)) refuse(dest, target);
        if (::stat(current.c_str(), &st) != 0) throw OSError(errno, current);
      }
      if (!S_ISDIR(st.st_mode)) throw OSError(EEXIST, current);
      verified_.insert(current);
    }
  }

  const utils::ZipArchive& archive_;
  const std::string& wheel_path_;
  mode_t umask_;
  Recorder& recorder_;
  const StagedDistInfo& staged_;
  std::unordered_set<std::string> verified_;  // folders known to be usable
  std::unordered_set<std::string> placed_;    // files and folders this wheel made
};

// Whether a RECORD row's path may be kept: a later uninstall deletes what it
// names, so it must stay inside the folders this install writes to.
bool record_path_is_safe(const std::string& path, const std::string& lib_dir,
                         const models::Scheme& scheme) {
  // These forms are refused before joining: an empty path names no file, an absolute one is not
  // relative to the library folder, and a NUL would cut the path short in a system call.
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string::npos) return false;
  // Paths leading out of the library folder are normal for scripts and data. With the library in
  // "/v/lib/site", "../../bin/tool" becomes "/v/bin/tool", which is kept if the scheme has
  // "/v/bin" as one of its folders.
  const std::string joined = utils::normpath(utils::join_path(lib_dir, path));
  if (utils::is_within_directory(lib_dir, joined)) return true;
  return std::any_of(
      models::SCHEME_KEYS.begin(), models::SCHEME_KEYS.end(),
      [&](std::string_view key) { return utils::is_within_directory(scheme[key], joined); });
}

// The wheel's own RECORD rows, without empty lines and rows that would let
// an uninstall reach outside the install folders. A later uninstall deletes
// what the installed RECORD names, so it must name only what this install
// wrote: rows for files the wheel does not contain are dropped too.
std::vector<std::vector<std::string>> read_wheel_record(
    std::string_view text, const std::string& wheel_path, const std::string& lib_dir,
    const models::Scheme& scheme, const std::unordered_set<std::string_view>& members) {
  std::vector<std::vector<std::string>> kept;
  for (auto& row : utils::csv::read_rows(utils::csv::splitlines(text))) {
    if (row.empty()) continue;
    if (!record_path_is_safe(row.front(), lib_dir, scheme)) {
      logger().warning(
          "Ignoring the RECORD row of {} for {}: the path lies outside the install folders",
          wheel_path, repr(row.front()));
      continue;
    }
    if (!members.contains(row.front())) {
      logger().warning("Ignoring the RECORD row of {} for {}: the wheel has no such file",
                       wheel_path, repr(row.front()));
      continue;
    }
    kept.push_back(std::move(row));
  }
  return kept;
}

// Whose records a name at the top of a library folder holds.
enum class Records { none, own, foreign };

// A metadata folder or link name ("Flask-2.2.2.dist-info", "demo.egg-info",
// "proj.egg-link") against the canonical name of the project being
// installed. The project part ends at the first dash for the reader of
// installed distributions and at the last for the --target mover; a name
// that reads as this project either way is its own.
Records records_of(std::string_view top, std::string_view own) {
  for (std::string_view ending : {".dist-info", ".egg-info"}) {
    if (!ends_with_ci(top, ending)) continue;
    const std::string_view base = top.substr(0, top.size() - ending.size());
    const bool mine = standards::canonicalize_name(base.substr(0, base.find('-'))) == own ||
                      standards::canonicalize_name(base.substr(0, base.rfind('-'))) == own;
    return mine ? Records::own : Records::foreign;
  }
  if (ends_with_ci(top, ".egg-link"))
    return standards::canonicalize_name(top.substr(0, top.size() - 9)) == own ? Records::own
                                                                              : Records::foreign;
  return Records::none;
}

// The first component of `path` below `folder`, when it lies below it.
std::optional<std::string> top_below(const std::string& folder, const std::string& path) {
  const std::string base = utils::normpath(utils::abspath(folder));
  const std::string full = utils::normpath(utils::abspath(path));
  if (!utils::is_within_directory(base, full) || full.size() <= base.size() + 1)
    return std::nullopt;
  const std::string_view rest = std::string_view(full).substr(base == "/" ? 1 : base.size() + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

// A single file name: the wrapper is written as scripts folder / name.
bool is_single_component(std::string_view name) {
  // "." and ".." hold no slash but still name folders, so they need their own tests.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void drop_unusable_entry_points(std::vector<std::pair<std::string, std::string>>& entries,
                                std::string_view group) {
  // An unusable name costs only its own wrapper: the entry is dropped with a warning and the
  // install goes on. A name like "../tool" is caught by its slash.
  std::erase_if(entries, [&](const auto& entry) {
    if (is_single_component(entry.first)) return false;
    logger().warning("Skipping the {} entry point {}: its name is not a single file name", group,
                     repr(entry.first));
    return true;
  });
}

// The three runs over the members, in the order they are placed.
enum class Run { root, data, script };

// Sorts a member by its archive name alone. "foo-1.0.data/scripts/tool" is a script and
// "foo-1.0.data/purelib/a.py" is data, while "foo/a.py" belongs to the root. A .data path with
// fewer than three parts also counts as data, and data_destination then rejects it.
Run run_of(std::string_view name) {
  if (!first_component(name).ends_with(".data")) return Run::root;
  const auto parts = split_components(name, 3);
  if (parts.size() == 3 && parts[1] == "scripts") return Run::script;
  return Run::data;
}

// One archive member on its way to disk: saving copies the member.
class ZipBackedFile {
 public:
  ZipBackedFile(const utils::ZipArchive::Entry& entry, std::string target, std::string dest_path,
                MemberWriter& writer)
      : entry_(entry),
        target_(std::move(target)),
        dest_path_(std::move(dest_path)),
        writer_(writer) {}
  virtual ~ZipBackedFile() = default;

  [[nodiscard]] const std::string& src_record_path() const { return entry_.name; }
  [[nodiscard]] const std::string& dest_path() const { return dest_path_; }
  // Whether saving altered the content after extraction.
  [[nodiscard]] bool changed() const { return changed_; }
  virtual void save() { writer_.save(entry_, target_, dest_path_); }

 protected:
  [[nodiscard]] const MemberWriter& writer() const { return writer_; }
  bool changed_ = false;

 private:
  const utils::ZipArchive::Entry& entry_;
  std::string target_;
  std::string dest_path_;
  MemberWriter& writer_;
};

// A member of the scripts folder: its "#!python" line names this executable.
class ScriptFile : public ZipBackedFile {
 public:
  using ZipBackedFile::ZipBackedFile;
  void save() override {
    ZipBackedFile::save();
    changed_ = fix_script(writer().disk_path(dest_path()));
  }
};

// The destination and its target folder of a .data member.
std::pair<std::string, std::string> data_destination(std::string_view name,
                                                     const models::Scheme& scheme,
                                                     const std::string& wheel_path) {
  // The name is normalized before it is split, so doubled slashes or "." parts do not shift the
  // scheme key out of the second place.
  const std::string normed = utils::normpath(name);
  const auto parts = split_components(normed, 3);
  if (parts.size() < 3)
    throw InstallationError(
        fmt::format("Unexpected file in {}: {}. .data directory contents should be named like: "
                    "'<scheme key>/<path>'.",
                    wheel_path, repr(name)));
  const auto key = std::find(models::SCHEME_KEYS.begin(), models::SCHEME_KEYS.end(), parts[1]);
  if (key == models::SCHEME_KEYS.end()) {
    std::vector<std::string_view> valid(models::SCHEME_KEYS.begin(), models::SCHEME_KEYS.end());
    // Sorted only to give the message a stable order; the lookup above uses the unsorted keys.
    std::sort(valid.begin(), valid.end());
    throw InstallationError(fmt::format(
        "Unknown scheme key used in {}: {} (for file {}). .data directory contents should be in "
        "subdirectories named with a valid scheme key ({})",
        wheel_path, parts[1], repr(name), fmt::join(valid, ", ")));
  }
  const std::string& target = scheme[*key];
  // The target is returned with the destination because the writer checks one against the other.
  // "foo-1.0.data/purelib/pkg/a.py" gives the purelib folder joined with "pkg/a.py", and the
  // purelib folder itself.
  return {utils::join_path(target, parts[2]), target};
}

// Byte-compiles the installed sources under the library folder and enters
// the compiled files in the installed map.
void compile_installed(InstalledMap& installed, const std::string& lib_dir,
                       const StagedDistInfo& staged, Recorder& recorder) {
  std::vector<std::string> record_paths = installed.record_paths();
  std::sort(record_paths.begin(), record_paths.end());
  record_paths.erase(std::unique(record_paths.begin(), record_paths.end()), record_paths.end());
  std::vector<std::string> sources;
  for (const auto& record_path : record_paths) {
    if (!record_path.ends_with(".py")) continue;
    std::string full = utils::normpath(utils::join_path(lib_dir, record_path));
    if (!utils::is_within_directory(lib_dir, full)) continue;
    full = staged.on_disk(utils::abspath(full));
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    sources.push_back(std::move(full));
  }
  if (sources.empty()) return;
  // The compiler makes the cache folders itself: which are new is known only
  // from what was missing before.
  std::vector<std::string> cache_folders;
  std::unordered_set<std::string> seen;
  for (const auto& source : sources) {
    std::string folder = utils::join_path(utils::dirname(source), "__pycache__");
    if (seen.insert(folder).second) cache_folders.push_back(std::move(folder));
  }
  std::erase_if(cache_folders, [](const std::string& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 || errno != ENOENT;
  });
  const auto result = interpreter::compile_files(sources);
  recorder.folders_made(cache_folders);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& compiled = result.compiled[i];
    if (!compiled) continue;
    struct stat st {};
    if (::stat(compiled->c_str(), &st) != 0)
      throw GeneralError(
          fmt::format("the compiled file of {} is missing: {}", sources[i], *compiled));
    const std::string absolute = utils::abspath(*compiled);
    installed.set(kCompiledKeyPrefix + absolute, relpath(staged.final_path(absolute), lib_dir));
    recorder.file(absolute);
  }
  logger().debug(std::string_view(result.output));
}

struct WrapperPaths {
  std::vector<std::string> console, gui;
};

// The console wrappers, then the GUI ones, each listed as soon as it is
// written, so a failure part way leaves an exact list.
WrapperPaths make_wrappers(const std::string& scripts_dir, const EntryPointMaps& entry_points,
                           Recorder& recorder) {
  SkarnScriptMaker maker(scripts_dir);
  maker.clobber = true;
  maker.set_mode = true;
  // The maker creates the scripts folder itself when it first writes.
  const std::vector<std::string> missing = Recorder::missing_folders(scripts_dir);
  bool folders_listed = missing.empty();
  const auto make_all = [&](const std::vector<std::string>& specs, const ScriptOptions& options) {
    std::vector<std::string> paths;
    for (const auto& spec : specs) {
      std::vector<std::string> made;
      try {
        made = maker.make(spec, options);
      } catch (...) {
        if (!std::exchange(folders_listed, true)) recorder.folders_made(missing);
        throw;
      }
      if (!std::exchange(folders_listed, true)) recorder.folders_made(missing);
      for (auto& path : made) {
        recorder.file(utils::abspath(path));
        paths.push_back(std::move(path));
      }
    }
    return paths;
  };
  WrapperPaths out;
  out.console = make_all(get_console_script_specs(entry_points.console), {});
  std::vector<std::string> gui_specs;
  for (const auto& [entry_name, value] : entry_points.gui)
    gui_specs.push_back(fmt::format("{} = {}", entry_name, value));
  ScriptOptions gui_options;
  gui_options.gui = true;
  out.gui = make_all(gui_specs, gui_options);
  return out;
}

void write_requested(const std::string& path) {
  utils::UniqueFd file = create_fresh_file(path);
  close_checked(file, path);
}

// The destination and its target folder of a member placed in `run`. A
// .data member with a bad name raises here.
std::pair<std::string, std::string> destination_of(const utils::ZipArchive::Entry& entry, Run run,
                                                   const std::string& lib_dir,
                                                   const models::Scheme& scheme,
                                                   const std::string& wheel_path) {
  if (run == Run::root) return {utils::join_path(lib_dir, utils::normpath(entry.name)), lib_dir};
  return data_destination(entry.name, scheme, wheel_path);
}

// A wheel writes only its own project's records. A member that would create
// or replace another project's metadata at the top of a library folder is
// refused before anything is written: a later upgrade of either project
// would delete the other's files.
void refuse_foreign_records(std::string_view name,
                            const std::vector<utils::ZipArchive::Entry>& entries,
                            const std::function<bool(const utils::ZipArchive::Entry&)>& skipped,
                            const std::string& lib_dir, const models::Scheme& scheme,
                            const std::string& wheel_path, std::string_view staging_name) {
  const std::string own = standards::canonicalize_name(name);
  for (const auto& entry : entries) {
    if (entry.name.ends_with('/') || skipped(entry)) continue;
    std::string dest;
    try {
      dest = destination_of(entry, run_of(entry.name), lib_dir, scheme, wheel_path).first;
    } catch (const InstallationError&) {
      continue;  // placing reports it, after the members ahead of it
    }
    for (const std::string* folder : {&scheme.purelib, &scheme.platlib}) {
      const auto top = top_below(*folder, dest);
      if (!top) continue;
      if (*top == staging_name)
        throw UnsupportedWheel(fmt::format(
            "{} has an invalid wheel, its file {} uses a name the installer keeps for itself", name,
            repr(entry.name)));
      if (records_of(*top, own) == Records::foreign)
        throw UnsupportedWheel(fmt::format(
            "{} has an invalid wheel, its file {} would write the records of another project ({})",
            name, repr(entry.name), repr(*top)));
    }
  }
}

// A wheel as read before anything is written: its records folder, the
// library folder it installs into, its metadata and entry points, its
// members and the RECORD rows it brings.
struct WheelContents {
  std::string info_dir;
  std::string lib_dir;
  std::shared_ptr<metadata::reader_backend::Distribution> distribution;
  EntryPointMaps entry_points;
  std::vector<utils::ZipArchive::Entry> entries;
  std::vector<std::vector<std::string>> old_rows;
  std::unordered_set<std::string> wrapper_names;

  // A script member whose wrapper takes its place.
  [[nodiscard]] bool replaced_by_wrapper(const utils::ZipArchive::Entry& entry) const {
    return run_of(entry.name) == Run::script &&
           wrapper_names.contains(script_match_name(utils::basename(entry.name)));
  }
};

// Reads the wheel and makes every refusal that needs no file written: a
// records folder of another project, a missing RECORD, a member name with a
// NUL, a member that would write another project's records.
WheelContents read_wheel(const utils::ZipArchive& archive, std::string_view name,
                         const std::string& wheel_path, const models::Scheme& scheme) {
  WheelContents wheel;
  const auto [info_dir, wheel_headers] = utils::parse_wheel(archive, name);
  wheel.info_dir = info_dir;
  // The reader takes a metadata folder's project from its name: one naming
  // another project would make this install overwrite that project's records.
  if (records_of(info_dir, standards::canonicalize_name(name)) != Records::own)
    throw UnsupportedWheel(
        fmt::format("{} has an invalid wheel, .dist-info directory {} names another project", name,
                    repr(info_dir)));
  wheel.lib_dir = wheel_root_is_purelib(wheel_headers) ? scheme.purelib : scheme.platlib;

  // Read from the archive already open: each opening converts every
  // member's time stamp again.
  wheel.distribution = std::make_shared<metadata::reader_backend::Distribution>(
      utils::distribution_for_wheel(archive, standards::canonicalize_name(name), wheel_path));
  wheel.entry_points = get_entrypoints(*wheel.distribution);
  drop_unusable_entry_points(wheel.entry_points.console, "console_scripts");
  drop_unusable_entry_points(wheel.entry_points.gui, "gui_scripts");

  // Without a RECORD nothing could uninstall what would be written, so the
  // wheel is refused before the first file.
  if (!archive.contains(info_dir + "/RECORD"))
    throw InstallationError(
        fmt::format("The wheel {} has no {} file, so it cannot be installed (nothing could "
                    "uninstall it)",
                    repr(wheel_path), repr(info_dir + "/RECORD")));

  wheel.entries = archive.entries();
  // The reader shows NUL bytes of a stored name as blanks, so the member
  // would land under another name than the wheel says.
  if (const auto bad = archive.stored_name_with_nul())
    throw InstallationError(fmt::format("The wheel {} has a member whose name holds a NUL: {}",
                                        repr(wheel_path), repr(*bad)));
  std::unordered_set<std::string_view> member_names;
  for (const auto& entry : wheel.entries) member_names.insert(entry.name);
  wheel.old_rows = read_wheel_record(wheel.distribution->read_text("RECORD"), wheel_path,
                                     wheel.lib_dir, scheme, member_names);

  for (const auto* map : {&wheel.entry_points.console, &wheel.entry_points.gui})
    for (const auto& [entry_name, value] : *map) wheel.wrapper_names.insert(entry_name);
  refuse_foreign_records(
      name, wheel.entries,
      [&](const utils::ZipArchive::Entry& entry) { return wheel.replaced_by_wrapper(entry); },
      wheel.lib_dir, scheme, wheel_path, StagedDistInfo::staging_name(info_dir));
  return wheel;
}

// The members placed so far: archive name to record path, and the record
// paths whose bytes differ from the wheel's (rewritten scripts).
struct PlacedMembers {
  InstalledMap installed;
  std::set<std::string> changed;
};

// Places the members in three runs (library files, .data files, scripts),
// each in archive order; a refused member stops the install after the
// members ahead of it.
PlacedMembers place_members(const WheelContents& wheel, const models::Scheme& scheme,
                            const std::string& wheel_path, MemberWriter& writer) {
  PlacedMembers placed;
  const auto place = [&](ZipBackedFile&& file) {
    file.save();
    const std::string record_path = relpath(file.dest_path(), wheel.lib_dir);
    if (file.changed()) placed.changed.insert(record_path);
    placed.installed.set(file.src_record_path(), record_path);
  };
  for (Run run : {Run::root, Run::data, Run::script}) {
    for (const auto& entry : wheel.entries) {
      if (entry.name.ends_with('/') || run_of(entry.name) != run ||
          wheel.replaced_by_wrapper(entry))
        continue;
      auto [dest, target] = destination_of(entry, run, wheel.lib_dir, scheme, wheel_path);
      if (run == Run::script)
        place(ScriptFile(entry, std::move(target), std::move(dest), writer));
      else
        place(ZipBackedFile(entry, std::move(target), std::move(dest), writer));
    }
  }
  return placed;
}

// INSTALLER, and direct_url.json when given, in the staged records folder:
// written before the wrappers, so that their syncs run while the wrappers and
// RECORD are made (a member of the same name is replaced at the commit).
void start_record_files(const StagedDistInfo& staged,
                        const std::optional<models::DirectUrl>& direct_url, GeneratedFiles& files) {
  files.write(staged.on_disk(utils::join_path(staged.final_dir(), "INSTALLER")), kInstallerText,
              GeneratedFiles::Sync::ahead);
  if (direct_url)
    files.write(
        staged.on_disk(utils::join_path(staged.final_dir(), models::DIRECT_URL_METADATA_NAME)),
        direct_url->to_json(), GeneratedFiles::Sync::ahead);
}

// The final paths of INSTALLER, direct_url.json when given and REQUESTED
// when asked join `generated`, in that order; REQUESTED is created now.
void add_record_files(const StagedDistInfo& staged, bool with_direct_url, bool requested,
                      Recorder& recorder, std::vector<std::string>& generated) {
  generated.push_back(utils::join_path(staged.final_dir(), "INSTALLER"));
  if (with_direct_url)
    generated.push_back(utils::join_path(staged.final_dir(), models::DIRECT_URL_METADATA_NAME));
  if (!requested) return;
  const std::string path = utils::join_path(staged.final_dir(), "REQUESTED");
  const std::string on_disk = staged.on_disk(path);
  write_requested(on_disk);
  recorder.file(on_disk);
  generated.push_back(path);
}

// The new RECORD, its rows sorted, in the staged records folder; then every
// generated file is put in place, synced.
void write_record(const WheelContents& wheel, PlacedMembers& placed,
                  const std::vector<std::string>& generated, const StagedDistInfo& staged,
                  GeneratedFiles& files, Recorder& recorder) {
  const auto on_disk = [&](const std::string& path) { return files.on_disk(staged.on_disk(path)); };
  auto rows = get_csv_rows_for_installed(wheel.old_rows, placed.installed, placed.changed,
                                         generated, wheel.lib_dir, on_disk);
  std::stable_sort(rows.begin(), rows.end());
  std::string record;
  for (const auto& row : rows) record += utils::csv::format_row({row[0], row[1], row[2]});
  files.write(staged.on_disk(utils::join_path(staged.final_dir(), "RECORD")), record,
              GeneratedFiles::Sync::at_commit);
  files.commit([&](const std::string& path) { recorder.file(path); });
}

void install_unchecked(std::string_view name, const std::string& wheel_path,
                       const models::Scheme& scheme, bool pycompile, bool warn_script_location,
                       const std::optional<models::DirectUrl>& direct_url, bool requested,
                       Recorder& recorder) {
  const utils::ZipArchive archive = utils::ZipArchive::open_file(wheel_path);
  const WheelContents wheel = read_wheel(archive, name, wheel_path, scheme);
  const mode_t umask_value = static_cast<mode_t>(utils::current_umask());

  const StagedDistInfo staged(wheel.lib_dir, wheel.info_dir);
  staged.remove_leftover();
  MemberWriter writer(archive, wheel_path, umask_value, recorder, staged);
  PlacedMembers placed = place_members(wheel, scheme, wheel_path, writer);

  if (pycompile) compile_installed(placed.installed, wheel.lib_dir, staged, recorder);

  // Not before the compiled files are written: a sync running beside that
  // many file creations slows them down more than it saves.
  GeneratedFiles files(0666 & ~umask_value);
  start_record_files(staged, direct_url, files);

  const auto [console_paths, gui_paths] =
      make_wrappers(scheme.scripts, wheel.entry_points, recorder);
  std::vector<std::string> generated = console_paths;
  generated.insert(generated.end(), gui_paths.begin(), gui_paths.end());
  if (warn_script_location)
    if (auto message = message_about_scripts_not_on_PATH(console_paths))
      logger().warning(std::string_view(*message));

  add_record_files(staged, direct_url.has_value(), requested, recorder, generated);
  write_record(wheel, placed, generated, staged, files, recorder);
  staged.publish(recorder);
}

}  // namespace

void compile_ahead(std::string_view name, const std::string& wheel_path,
                   const models::Scheme& scheme) {
  // Once is enough: at its fetch, or else at its install.
  if (interpreter::handed_ahead(wheel_path)) return;
  try {
    const auto archive = utils::ZipArchive::open_file(wheel_path);
    const std::string info_dir = utils::wheel_dist_info_dir(archive, name);
    const std::string lib_dir = wheel_root_is_purelib(utils::wheel_metadata(archive, info_dir))
                                    ? scheme.purelib
                                    : scheme.platlib;
    const StagedDistInfo staged(lib_dir, info_dir);
    // The library members only, at the paths the compile after unpacking
    // will name them by.
    std::vector<interpreter::AheadSource> sources;
    for (const auto& entry : archive.entries()) {
      if (run_of(entry.name) != Run::root || !entry.name.ends_with(".py")) continue;
      const std::string full =
          utils::normpath(utils::join_path(lib_dir, utils::normpath(entry.name)));
      if (!utils::is_within_directory(lib_dir, full)) continue;
      sources.push_back({entry.name, staged.on_disk(utils::abspath(full)), entry.declared_size});
    }
    interpreter::compile_ahead(wheel_path, sources);
  } catch (const std::exception&) {
    // Only a head start is lost: the install reads the wheel again and
    // reports what is wrong with it.
  }
}

// `index_` gives the slot of a key in `entries_`, and the slot order is the insertion order. A
// known key is overwritten in its slot; a new one is appended.
void InstalledMap::set(const std::string& key, std::string record_path) {
  const auto found = index_.find(key);
  if (found != index_.end()) {
    entries_[found->second] = std::make_pair(key, std::move(record_path));
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::make_pair(key, std::move(record_path)));
}

std::optional<std::string> InstalledMap::pop(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  std::string value = std::move(entries_[found->second]->second);
  // The slot is emptied and not erased, since erasing would shift later entries and make their
  // stored indexes wrong. A key set again after this goes to the end.
  entries_[found->second].reset();
  index_.erase(found);
  return value;
}

// Skips the empty slots that pop leaves behind.
std::vector<std::pair<std::string, std::string>> InstalledMap::items() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : entries_)
    if (entry) out.push_back(*entry);
  return out;
}

std::vector<std::string> InstalledMap::record_paths() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_)
    if (entry) out.push_back(entry->second);
  return out;
}

std::pair<std::string, std::string> rehash(const std::string& path, std::size_t blocksize) {
  // Digest and length come from the same call, so the two fields of a row describe one reading of
  // the file.
  const utils::FileHash hash = utils::hash_file(path, blocksize);
  return {"sha256=" + urlsafe_b64_nopad(hash.digest.data(), hash.digest.size()),
          std::to_string(hash.length)};
}

bool fix_script(const std::string& path) {
  utils::check_path(path);
  utils::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) throw OSError(errno, path);
  // Only the first line decides; the rest is copied in blocks.
  std::string head;
  std::size_t line_end = std::string::npos;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    if (n == 0) break;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() >= 8 && !head.starts_with("#!python")) return false;
    line_end = head.find('\n');
    if (line_end != std::string::npos) break;
  }
  if (!head.starts_with("#!python")) return false;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw OSError(errno, path);

  utils::AdjacentTmpFile tmp(path);
  utils::ScopeExit remove_partial([&] { ::unlink(tmp.path().c_str()); });
  tmp.write("#!" + interpreter::executable() + "\n");
  if (line_end != std::string::npos) tmp.write(std::string_view(head).substr(line_end + 1));
  utils::read_chunks(
      in.fd, [&](std::string_view chunk) { tmp.write(chunk); }, 1 << 20);
  if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0) throw OSError(errno, tmp.path());
  tmp.close();
  utils::replace(tmp.path(), path);
  remove_partial.dismiss();
  return true;
}

std::string relpath(std::string_view path, std::string_view start) {
  // Kept in named strings because the parts below are views into them.
  const std::string p = utils::abspath(path);
  const std::string s = utils::abspath(start);
  const auto p_parts = path_parts(p);
  const auto s_parts = path_parts(s);
  std::size_t common = 0;
  while (common < p_parts.size() && common < s_parts.size() && p_parts[common] == s_parts[common])
    ++common;
  std::string out;
  // One ".." for each part of `start` beyond the shared beginning. From "/v/lib/site" to
  // "/v/bin/tool" only "v" is shared, so the result is "../../bin/tool".
  for (std::size_t i = common; i < s_parts.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < p_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p_parts[i];
  }
  // Equal paths leave nothing to write, and "." stands for that case.
  return out.empty() ? "." : out;
}

std::vector<RecordRow> get_csv_rows_for_installed(
    const std::vector<std::vector<std::string>>& old_csv_rows, InstalledMap& installed,
    const std::set<std::string>& changed, const std::vector<std::string>& generated,
    const std::string& lib_dir, const std::function<std::string(const std::string&)>& on_disk) {
  const auto hash_of = [&](const std::string& path) {
    return rehash(on_disk ? on_disk(utils::abspath(path)) : path);
  };
  std::vector<RecordRow> rows;
  for (const auto& row : old_csv_rows) {
    if (row.empty()) continue;
    if (row.size() > 3)
      logger().warning("RECORD line has more than three elements: {}", row_list_form(row));
    const std::string path = installed.pop(row[0]).value_or(row[0]);
    if (changed.contains(path)) {
      auto [digest, length] = hash_of(utils::join_path(lib_dir, path));
      rows.push_back({path, std::move(digest), std::move(length)});
      continue;
    }
    rows.push_back({path, row.size() > 1 ? row[1] : "", row.size() > 2 ? row[2] : ""});
  }
  for (const auto& file : generated) {
    auto [digest, length] = hash_of(file);
    rows.push_back({relpath(file, lib_dir), std::move(digest), std::move(length)});
  }
  for (auto& [key, record_path] : installed.items()) rows.push_back({record_path, "", ""});
  return rows;
}

bool wheel_root_is_purelib(const utils::rfc822::Message& wheel_headers) {
  const auto value = wheel_headers.get("Root-Is-Purelib");
  if (!value) return false;
  return standards::text::lower(*value) == "true";
}

EntryPointMaps get_entrypoints(const metadata::BaseDistribution& distribution) {
  EntryPointMaps maps;
  // A name that comes up again keeps its first position but takes the last value. The linear
  // search keeps metadata order without a second index.
  const auto put = [](auto& map, const std::string& key, const std::string& value) {
    for (auto& [k, v] : map)
      if (k == key) {
        v = value;
        return;
      }
    map.emplace_back(key, value);
  };
  for (const auto& entry_point : distribution.iter_entry_points()) {
    if (entry_point->group() == "console_scripts")
      put(maps.console, entry_point->name(), entry_point->value());
    else if (entry_point->group() == "gui_scripts")
      put(maps.gui, entry_point->name(), entry_point->value());
  }
  return maps;
}

void rethrow_for_req(std::string_view req_description, const InstallationError& error) {
  const std::string text = error.message().empty() ? error.str() : error.message();
  std::throw_with_nested(InstallationError(
      fmt::format("For req: {}. {}", utils::redact_urls_in_text(req_description), text)));
}

void install_wheel(std::string_view name, const std::string& wheel_path,
                   const models::Scheme& scheme, std::string_view req_description, bool pycompile,
                   bool warn_script_location, const std::optional<models::DirectUrl>& direct_url,
                   bool requested, WrittenPaths* written) {
  Recorder recorder(written);
  req_error_context(req_description, [&] {
    install_unchecked(name, wheel_path, scheme, pycompile, warn_script_location, direct_url,
                      requested, recorder);
  });
}

}  // namespace skarn::operations::install
