#include "skarn/operations/install/wheel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "skarn/interpreter/bytecompile.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/metadata/metadata.h"
#include "skarn/operations/install/wrappers.h"
#include "skarn/utils/csv.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/unpacking.h"
#include "skarn/utils/urls.h"
#include "skarn/utils/wheel.h"
#include "skarn/utils/zip_archive.h"
#include "standards/names.h"

namespace skarn::operations::install {
namespace {

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.operations.install.wheel");
  return l;
}

constexpr std::string_view kInstallerText = "skarn\n";

// Compiled files are entered under keys no archive member or RECORD row can
// have: both refuse NUL.
const std::string kCompiledKeyPrefix(1, '\0');

std::string urlsafe_b64_nopad(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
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

std::string first_component(std::string_view path) {
  return std::string(path.substr(0, path.find('/')));
}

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
  return std::equal(tail.begin(), tail.end(), ending.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// The wrapper's name a script member would stand for.
std::string script_match_name(std::string_view file_name) {
  for (std::string_view ending : {".exe", "-script.py", ".pya"})
    if (ends_with_ci(file_name, ending))
      return std::string(file_name.substr(0, file_name.size() - ending.size()));
  return std::string(file_name);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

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

void close_checked(Fd& file, const std::string& path) {
  if (::close(file.release()) != 0) throw OSError(errno, path);
}

// Removes whatever stands at `path` (never following a link there), then
// creates a fresh file: a link planted at that name cannot redirect the write.
Fd create_fresh_file(const std::string& path) {
  utils::check_path(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.fd < 0) throw OSError(errno, path);
  return fd;
}

// Writes a file of ours through a synced temporary file beside it, so the
// target holds either its old content or all of the new one.
void write_generated(const std::string& path, std::string_view content, mode_t umask_value) {
  utils::AdjacentTmpFile tmp(path);
  try {
    tmp.write(content);
    tmp.close();
    if (::chmod(tmp.path().c_str(), 0666 & ~umask_value) != 0) throw OSError(errno, tmp.path());
    utils::replace(tmp.path(), path);
  } catch (...) {
    ::unlink(tmp.path().c_str());
    throw;
  }
}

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
  // this call made (one that appears meanwhile is not ours).
  void make_folders(const std::string& path) {
    for (const auto& missing : missing_folders(path)) {
      if (::mkdir(missing.c_str(), 0777) == 0) {
        folder(missing);
        continue;
      }
      if (errno != EEXIST) throw OSError(errno, missing);
    }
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

// Places the members of one wheel on disk, refusing any destination outside
// its target folder, lexically and once links already on disk are followed.
class MemberWriter {
 public:
  MemberWriter(const utils::ZipArchive& archive, const std::string& wheel_path, mode_t umask_value,
               Recorder& recorder)
      : archive_(archive), wheel_path_(wheel_path), umask_(umask_value), recorder_(recorder) {}

  // Checks `dest` (the target joined with the member's path) and writes the
  // member there.
  void save(const utils::ZipArchive::Entry& entry, const std::string& target,
            const std::string& dest) {
    if (!utils::is_within_directory(target, dest)) refuse(dest, target);
    const std::string absolute = utils::abspath(dest);
    prepare_parent(target, absolute, dest);
    Fd file = create_fresh_file(absolute);
    try {
      archive_.stream(entry.index,
                      [&](std::string_view chunk) { write_all(file.fd, chunk, absolute); });
      if (utils::zip_item_is_executable(entry.external_attributes) &&
          ::fchmod(file.fd, (0777 & ~umask_) | 0111) != 0)
        throw OSError(errno, absolute);
      close_checked(file, absolute);
    } catch (...) {
      ::unlink(absolute.c_str());
      throw;
    }
    recorder_.file(absolute);
  }

 private:
  [[noreturn]] void refuse(const std::string& dest, const std::string& target) const {
    throw InstallationError(
        fmt::format("The wheel {} has a file {} trying to install outside the target directory {}",
                    repr(wheel_path_), repr(dest), repr(target)));
  }

  // Creates the folders between the target and `absolute`'s parent one at a
  // time. A folder that is already there as a link must lead inside the
  // target as it really is; the members then land where the check saw them.
  void prepare_parent(const std::string& target, const std::string& absolute,
                      const std::string& dest) {
    const std::string parent = utils::dirname(absolute);
    if (verified_.contains(parent)) return;
    const std::string target_abs = utils::abspath(target);
    auto real = real_targets_.find(target_abs);
    if (real == real_targets_.end()) {
      recorder_.make_folders(target_abs);
      real = real_targets_.emplace(target_abs, utils::realpath(target_abs)).first;
      verified_.insert(target_abs);
    }
    std::string current = target_abs;
    const std::string below = relpath(parent, target_abs);
    for (std::string_view part : path_parts(below)) {
      if (part == ".") continue;
      current = utils::join_path(current, part);
      if (verified_.contains(current)) continue;
      struct stat st {};
      if (::lstat(current.c_str(), &st) != 0) {
        if (errno != ENOENT) throw OSError(errno, current);
        if (::mkdir(current.c_str(), 0777) == 0)
          recorder_.folder(current);
        else if (errno != EEXIST)
          throw OSError(errno, current);
        if (::lstat(current.c_str(), &st) != 0) throw OSError(errno, current);
      }
      if (S_ISLNK(st.st_mode)) {
        if (!utils::is_within_directory(real->second, utils::realpath(current)))
          refuse(dest, target);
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
  std::unordered_map<std::string, std::string> real_targets_;  // absolute -> resolved
  std::unordered_set<std::string> verified_;  // folders known to lie inside their target
};

// Whether a RECORD row's path may be kept: a later uninstall deletes what it
// names, so it must stay inside the folders this install writes to.
bool record_path_is_safe(const std::string& path, const std::string& lib_dir,
                         const models::Scheme& scheme) {
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string::npos) return false;
  const std::string joined = utils::normpath(utils::join_path(lib_dir, path));
  if (utils::is_within_directory(lib_dir, joined)) return true;
  return std::any_of(
      models::SCHEME_KEYS.begin(), models::SCHEME_KEYS.end(),
      [&](std::string_view key) { return utils::is_within_directory(scheme[key], joined); });
}

// The wheel's own RECORD rows, without empty lines and rows that would let
// an uninstall reach outside the install folders.
std::vector<std::vector<std::string>> read_wheel_record(std::string_view text,
                                                        const std::string& wheel_path,
                                                        const std::string& lib_dir,
                                                        const models::Scheme& scheme) {
  std::vector<std::vector<std::string>> kept;
  for (auto& row : utils::csv::read_rows(utils::csv::splitlines(text))) {
    if (row.empty()) continue;
    if (!record_path_is_safe(row.front(), lib_dir, scheme)) {
      logger().warning(
          "Ignoring the RECORD row of {} for {}: the path lies outside the install folders",
          wheel_path, repr(row.front()));
      continue;
    }
    kept.push_back(std::move(row));
  }
  return kept;
}

// A single file name: the wrapper is written as scripts folder / name.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void drop_unusable_entry_points(std::vector<std::pair<std::string, std::string>>& entries,
                                std::string_view group) {
  std::erase_if(entries, [&](const auto& entry) {
    if (is_single_component(entry.first)) return false;
    logger().warning("Skipping the {} entry point {}: its name is not a single file name", group,
                     repr(entry.first));
    return true;
  });
}

// The three runs over the members, in the order they are placed.
enum class Run { root, data, script };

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
    changed_ = fix_script(utils::abspath(dest_path()));
  }
};

// The destination and its target folder of a .data member.
std::pair<std::string, std::string> data_destination(std::string_view name,
                                                     const models::Scheme& scheme,
                                                     const std::string& wheel_path) {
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
    std::sort(valid.begin(), valid.end());
    throw InstallationError(fmt::format(
        "Unknown scheme key used in {}: {} (for file {}). .data directory contents should be in "
        "subdirectories named with a valid scheme key ({})",
        wheel_path, parts[1], repr(name), fmt::join(valid, ", ")));
  }
  const std::string& target = scheme[*key];
  return {utils::join_path(target, parts[2]), target};
}

// Byte-compiles the installed sources under the library folder and enters
// the compiled files in the installed map.
void compile_installed(InstalledMap& installed, const std::string& lib_dir, Recorder& recorder) {
  std::vector<std::string> record_paths = installed.record_paths();
  std::sort(record_paths.begin(), record_paths.end());
  record_paths.erase(std::unique(record_paths.begin(), record_paths.end()), record_paths.end());
  std::vector<std::string> sources;
  for (const auto& record_path : record_paths) {
    if (!record_path.ends_with(".py")) continue;
    std::string full = utils::normpath(utils::join_path(lib_dir, record_path));
    if (!utils::is_within_directory(lib_dir, full)) continue;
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
    installed.set(kCompiledKeyPrefix + *compiled, relpath(*compiled, lib_dir));
    recorder.file(utils::abspath(*compiled));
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
  Fd file = create_fresh_file(path);
  close_checked(file, path);
}

void install_unchecked(std::string_view name, const std::string& wheel_path,
                       const models::Scheme& scheme, bool pycompile, bool warn_script_location,
                       const std::optional<models::DirectUrl>& direct_url, bool requested,
                       Recorder& recorder) {
  const utils::ZipArchive archive = utils::ZipArchive::open_file(wheel_path);
  const auto [info_dir, wheel_headers] = utils::parse_wheel(archive, name);
  const std::string lib_dir =
      wheel_root_is_purelib(wheel_headers) ? scheme.purelib : scheme.platlib;

  const auto distribution = metadata::get_wheel_distribution(metadata::FilesystemWheel(wheel_path),
                                                             standards::canonicalize_name(name));
  EntryPointMaps entry_points = get_entrypoints(*distribution);
  drop_unusable_entry_points(entry_points.console, "console_scripts");
  drop_unusable_entry_points(entry_points.gui, "gui_scripts");

  // Without a RECORD nothing could uninstall what would be written, so the
  // wheel is refused before the first file.
  if (!archive.contains(info_dir + "/RECORD"))
    throw InstallationError(
        fmt::format("The wheel {} has no {} file, so it cannot be installed (nothing could "
                    "uninstall it)",
                    repr(wheel_path), repr(info_dir + "/RECORD")));
  const auto old_rows =
      read_wheel_record(distribution->read_text("RECORD"), wheel_path, lib_dir, scheme);

  const mode_t umask_value = static_cast<mode_t>(utils::current_umask());
  const auto entries = archive.entries();
  // The reader shows NUL bytes of a stored name as blanks, so the member
  // would land under another name than the wheel says.
  if (const auto bad = utils::ZipArchive::stored_name_with_nul(wheel_path))
    throw InstallationError(fmt::format("The wheel {} has a member whose name holds a NUL: {}",
                                        repr(wheel_path), repr(*bad)));

  std::unordered_set<std::string> wrapper_names;
  for (const auto* map : {&entry_points.console, &entry_points.gui})
    for (const auto& [entry_name, value] : *map) wrapper_names.insert(entry_name);

  InstalledMap installed;
  std::set<std::string> changed;
  MemberWriter writer(archive, wheel_path, umask_value, recorder);
  const auto place = [&](ZipBackedFile&& file) {
    file.save();
    const std::string record_path = relpath(file.dest_path(), lib_dir);
    if (file.changed()) changed.insert(record_path);
    installed.set(file.src_record_path(), record_path);
  };

  for (Run run : {Run::root, Run::data, Run::script}) {
    for (const auto& entry : entries) {
      if (entry.name.ends_with('/') || run_of(entry.name) != run) continue;
      if (run == Run::root) {
        place(ZipBackedFile(entry, lib_dir, utils::join_path(lib_dir, utils::normpath(entry.name)),
                            writer));
        continue;
      }
      if (run == Run::script &&
          wrapper_names.contains(script_match_name(utils::basename(entry.name))))
        continue;
      auto [dest, target] = data_destination(entry.name, scheme, wheel_path);
      if (run == Run::script)
        place(ScriptFile(entry, std::move(target), std::move(dest), writer));
      else
        place(ZipBackedFile(entry, std::move(target), std::move(dest), writer));
    }
  }

  if (pycompile) compile_installed(installed, lib_dir, recorder);

  const auto [console_paths, gui_paths] = make_wrappers(scheme.scripts, entry_points, recorder);
  std::vector<std::string> generated = console_paths;
  generated.insert(generated.end(), gui_paths.begin(), gui_paths.end());

  if (warn_script_location)
    if (auto message = message_about_scripts_not_on_PATH(console_paths))
      logger().warning(std::string_view(*message));

  const std::string dist_info = utils::join_path(utils::abspath(lib_dir), info_dir);
  const std::string installer_path = utils::join_path(dist_info, "INSTALLER");
  write_generated(installer_path, kInstallerText, umask_value);
  recorder.file(installer_path);
  generated.push_back(installer_path);
  if (direct_url) {
    const std::string path = utils::join_path(dist_info, models::DIRECT_URL_METADATA_NAME);
    write_generated(path, direct_url->to_json(), umask_value);
    recorder.file(path);
    generated.push_back(path);
  }
  if (requested) {
    const std::string path = utils::join_path(dist_info, "REQUESTED");
    write_requested(path);
    recorder.file(path);
    generated.push_back(path);
  }

  auto rows = get_csv_rows_for_installed(old_rows, installed, changed, generated, lib_dir);
  std::stable_sort(rows.begin(), rows.end());
  std::string record;
  for (const auto& row : rows) record += utils::csv::format_row({row[0], row[1], row[2]});
  const std::string record_file = utils::join_path(dist_info, "RECORD");
  write_generated(record_file, record, umask_value);
  recorder.file(record_file);
}

}  // namespace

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
  entries_[found->second].reset();
  index_.erase(found);
  return value;
}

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
  const utils::FileHash hash = utils::hash_file(path, blocksize);
  return {"sha256=" + urlsafe_b64_nopad(hash.digest.data(), hash.digest.size()),
          std::to_string(hash.length)};
}

bool fix_script(const std::string& path) {
  utils::check_path(path);
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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
  try {
    tmp.write("#!" + interpreter::executable() + "\n");
    if (line_end != std::string::npos) tmp.write(std::string_view(head).substr(line_end + 1));
    utils::read_chunks(
        in.fd, [&](std::string_view chunk) { tmp.write(chunk); }, 1 << 20);
    if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0) throw OSError(errno, tmp.path());
    tmp.close();
    utils::replace(tmp.path(), path);
  } catch (...) {
    ::unlink(tmp.path().c_str());
    throw;
  }
  return true;
}

std::string relpath(std::string_view path, std::string_view start) {
  const std::string p = utils::abspath(path);
  const std::string s = utils::abspath(start);
  const auto p_parts = path_parts(p);
  const auto s_parts = path_parts(s);
  std::size_t common = 0;
  while (common < p_parts.size() && common < s_parts.size() && p_parts[common] == s_parts[common])
    ++common;
  std::string out;
  for (std::size_t i = common; i < s_parts.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < p_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p_parts[i];
  }
  return out.empty() ? "." : out;
}

std::vector<RecordRow> get_csv_rows_for_installed(
    const std::vector<std::vector<std::string>>& old_csv_rows, InstalledMap& installed,
    const std::set<std::string>& changed, const std::vector<std::string>& generated,
    const std::string& lib_dir) {
  std::vector<RecordRow> rows;
  for (const auto& row : old_csv_rows) {
    if (row.empty()) continue;
    if (row.size() > 3)
      logger().warning("RECORD line has more than three elements: {}", row_list_form(row));
    const std::string path = installed.pop(row[0]).value_or(row[0]);
    if (changed.contains(path)) {
      auto [digest, length] = rehash(utils::join_path(lib_dir, path));
      rows.push_back({path, std::move(digest), std::move(length)});
      continue;
    }
    rows.push_back({path, row.size() > 1 ? row[1] : "", row.size() > 2 ? row[2] : ""});
  }
  for (const auto& file : generated) {
    auto [digest, length] = rehash(file);
    rows.push_back({relpath(file, lib_dir), std::move(digest), std::move(length)});
  }
  for (auto& [key, record_path] : installed.items()) rows.push_back({record_path, "", ""});
  return rows;
}

bool wheel_root_is_purelib(const utils::rfc822::Message& wheel_headers) {
  const auto value = wheel_headers.get("Root-Is-Purelib");
  if (!value) return false;
  std::string lowered(*value);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == "true";
}

EntryPointMaps get_entrypoints(const metadata::BaseDistribution& distribution) {
  EntryPointMaps maps;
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
