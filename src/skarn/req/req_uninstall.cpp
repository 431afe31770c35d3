#include "skarn/req/req_uninstall.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/interpreter/sysconfig.h"
#include "skarn/locations/base.h"
#include "skarn/locations/locations.h"
#include "skarn/utils/csv.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc_env.h"
#include "skarn/utils/prompts.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/unpacking.h"
#include "skarn/utils/virtualenv.h"
#include "standards/names.h"
#include "standards/text.h"

namespace skarn::req {
namespace {

using utils::is_dir;
using utils::is_real_dir;
using utils::lexists;

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.req.req_uninstall");
  return instance;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A lone "/" is kept, so the root does not shrink to an empty string: "/s/a//" gives "/s/a" and
// "//" gives "/".
std::string strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Whether `inner` lies in `outer` by whole components (or is it).
bool covers(std::string_view outer, std::string_view inner) {
  const std::string dir = strip_trailing_slashes(outer);
  if (inner == dir) return true;
  if (dir == "/") return inner.starts_with('/');
  // The character after the prefix must be a slash, or siblings would match: "/usr/lib" covers
  // "/usr/lib/x", but not "/usr/lib2", whose character at index 8 is "2".
  return inner.size() > dir.size() && inner.starts_with(dir) && inner[dir.size()] == '/';
}

// Every entry below a folder (files, links, and links to folders, which are
// not entered); stops early when `wanted` refuses one.
bool all_entries_below(const std::string& dir,
                       const std::function<bool(const std::string&)>& wanted) {
  const auto entries = utils::try_list_dir(dir);
  if (!entries) return true;  // unreadable folders hold nothing we know of
  std::vector<std::string> subdirs;
  for (const utils::DirEntry& e : *entries) {
    std::string path = dir + "/" + e.name;
    const bool folder = e.type == DT_DIR || (e.type == DT_UNKNOWN && is_real_dir(path));
    if (folder) {
      subdirs.push_back(std::move(path));
    } else if (!wanted(path)) {
      return false;
    }
  }
  for (const auto& sub : subdirs)
    if (!all_entries_below(sub, wanted)) return false;
  return true;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(errno, path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file sets failbit on `buffer`, not on `in`, so it gives an empty string rather than
  // an error; badbit marks a real read failure.
  if (in.bad()) throw OSError(EIO, path);
  return std::move(buffer).str();
}

// Replaces a file's content in one step: a synced file beside it, with the
// old file's permission bits, renamed over it.
void replace_file_content(const std::string& path, std::string_view content) {
  struct stat st {};
  const bool had_mode = ::stat(path.c_str(), &st) == 0;
  utils::AdjacentTmpFile tmp(path);
  try {
    tmp.write(content);
    // The mode is set before the rename, so the file does not appear under its final name with the
    // temporary file's permissions. When there was no old file, the temporary file's own mode
    // stays.
    if (had_mode) ::fchmod(tmp.fd(), st.st_mode & 07777);
    tmp.close();
    utils::replace(tmp.path(), path);
  } catch (...) {
    tmp.close();
    ::unlink(tmp.path().c_str());
    throw;
  }
}

// Moves back what a half-done folder move took: entries missing at home
// return, folders on both sides are merged; failures are logged.
void merge_back(const std::string& stashed, const std::string& home) {
  const auto entries = utils::try_list_dir(stashed);
  if (!entries) return;
  for (const utils::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    const std::string from = stashed + "/" + name, to = home + "/" + name;
    try {
      if (!lexists(to))
        utils::renames(from, to);
      else if (is_real_dir(from) && is_real_dir(to))
        merge_back(from, to);
    } catch (const std::exception& e) {
      logger().error("Failed to restore {}", to);
      logger().debug("Exception: {}", e.what());
    }
  }
  ::rmdir(stashed.c_str());
}

// Removes whatever stands at a path: a file or link unlinked, a folder deleted.
void remove_existing(const std::string& path) {
  // Tested with lstat semantics, so a link to a folder is unlinked and the folder it points to is
  // untouched. A path where nothing stands is no error.
  if (is_real_dir(path)) {
    utils::rmtree(path);
  } else if (lexists(path) && ::unlink(path.c_str()) != 0) {
    throw OSError(errno, path);
  }
}

}  // namespace

// -- The environment --------------------------------------------------------

UninstallEnvironment UninstallEnvironment::current() {
  const auto& facts = interpreter::facts();
  UninstallEnvironment env;
  env.prefix = utils::normalize_path(facts.prefix);
  env.in_virtualenv = utils::running_under_virtualenv();
  const auto& paths = interpreter::sysconfig::get_default_paths();
  for (std::string_view key : {"stdlib", "platstdlib"})
    if (auto it = paths.find(key); it != paths.end() && !it->second.empty())
      env.stdlib_folders.push_back(utils::normalize_path(it->second));
  const bool no_global = env.in_virtualenv && utils::virtualenv_no_global();
  env.egg_link_folders = utils::egg_link_locations(
      env.in_virtualenv, no_global, locations::site_packages(), locations::user_site());
  env.user_site = locations::user_site();
  env.bin_prefix = locations::get_bin_prefix();
  // A user scripts folder may not be available. bin_user then stays empty and from_dist falls back
  // to bin_prefix.
  try {
    env.bin_user = locations::get_bin_user();
  } catch (const SkarnError&) {
  }
  // For implementation "cpython" and version 3.11 this gives "cpython-311", the tag used in the
  // names of __pycache__ files.
  env.cache_tag = fmt::format("{}-{}{}", facts.implementation_name, facts.version_info.major,
                              facts.version_info.minor);
  env.scheme_for_library = [](const std::string& folder, std::string_view name,
                              bool user) -> std::optional<models::Scheme> {
    // A scheme fits when either of its library folders is the given one. `folder` must already be
    // normalised, since it is compared as plain text.
    const auto matches = [&](const models::Scheme& s) {
      return utils::normalize_path(s.purelib) == folder ||
             utils::normalize_path(s.platlib) == folder;
    };
    std::vector<locations::SchemeArgs> candidates;
    if (user) candidates.push_back({.user = true});
    candidates.push_back({});
    // An install with --prefix: the prefix is an ancestor of its library folder.
    std::string ancestor = folder;
    // For "/opt/x/lib/python3.11/site-packages" the candidates are "/opt/x/lib/python3.11",
    // "/opt/x/lib", "/opt/x" and "/opt"; the third is the prefix that can match.
    for (int depth = 0; depth < 4 && ancestor != "/"; ++depth) {
      ancestor = utils::dirname(ancestor);
      candidates.push_back({.prefix = ancestor});
    }
    for (const auto& args : candidates) {
      try {
        // The first match wins, so the user and default schemes are preferred to a guessed prefix.
        // A candidate whose scheme cannot be built counts as no match.
        models::Scheme scheme = locations::get_scheme(name, args);
        if (matches(scheme)) return scheme;
      } catch (const SkarnError&) {
      }
    }
    return std::nullopt;
  };
  return env;
}

// Outside a virtual environment every path is local; inside one, the path must lie in the prefix.
bool UninstallEnvironment::is_local(std::string_view path) const {
  return !in_virtualenv || covers(prefix, path);
}

std::string UninstallEnvironment::cache_from_source(std::string_view source) const {
  const std::string dir = utils::dirname(source);
  std::string stem(utils::basename(source));
  // With the tag "cpython-311", "/s/a/x.py" becomes "/s/a/__pycache__/x.cpython-311.pyc". A
  // leading dot is not taken for a suffix, so a name like ".x" stays whole.
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  return utils::join_path(utils::join_path(dir, "__pycache__"), stem + "." + cache_tag + ".pyc");
}

// -- Path-file entries ------------------------------------------------------

UninstallPthEntries::UninstallPthEntries(std::string pth_file) : file_(std::move(pth_file)) {}

void UninstallPthEntries::add(std::string_view entry) {
  // Case is kept: Linux file systems tell "A" from "a".
  entries_.emplace(entry);
}

void UninstallPthEntries::remove() {
  logger().verbose("Removing pth entries from {}:", file_);
  // A missing file is only a warning, and saved_lines_ stays unset, so a later rollback of this
  // file reports that no change was made.
  if (!is_regular_file(file_)) {
    logger().warning("Cannot remove entries from nonexistent file {}", file_);
    return;
  }
  const std::string content = read_bytes(file_);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < content.size();) {
    // Each piece keeps its line ending, so joining the pieces gives back the exact content. A last
    // line without a newline ends at the end of the file.
    std::size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    lines.push_back(content.substr(start, end - start));
    start = end;
  }
  // Copied before the missing final line ending is added, so rollback writes back the original
  // bytes.
  std::vector<std::string> saved = lines;
  const std::string endline = content.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  if (!lines.empty() && !lines.back().ends_with(endline)) lines.back() += endline;
  for (const auto& entry : entries_) {
    logger().verbose("Removing entry: {}", entry);
    // The whole line must match, ending included. With "./a.egg\n./b.egg" and the entry "./b.egg",
    // the last line first gains its "\n", then matches and goes, leaving "./a.egg\n".
    const auto it = std::find(lines.begin(), lines.end(), entry + endline);
    if (it != lines.end()) lines.erase(it);
  }
  std::string out;
  for (const auto& line : lines) out += line;
  replace_file_content(file_, out);
  // Set last: if the write above throws, this object does not claim a change that rollback would
  // have to undo.
  saved_lines_ = std::move(saved);
}

bool UninstallPthEntries::rollback() {
  if (!saved_lines_) {
    logger().error("Cannot roll back changes to {}, none were made", file_);
    return false;
  }
  logger().debug("Rolling {} back to previous state", file_);
  std::string out;
  for (const auto& line : *saved_lines_) out += line;
  replace_file_content(file_, out);
  return true;
}

// -- The stash --------------------------------------------------------------

std::string StashedUninstallPathSet::get_directory_stash(const std::string& path) {
  std::unique_ptr<utils::TempDirectory> dir;
  try {
    // The stash is tried beside the folder first, where the move is likely to be a plain rename on
    // one file system; the general temporary folder is the fallback. Automatic deletion is off
    // because commit decides what may go.
    dir = std::make_unique<utils::AdjacentTempDirectory>(path, utils::Delete::no);
  } catch (const OSError&) {
    dir = std::make_unique<utils::TempDirectory>(
        utils::TempDirectoryOptions{.delete_ = utils::Delete::no, .kind = "uninstall"});
  }
  std::string stash_path = dir->path();
  save_dirs_[path] = std::move(dir);
  return stash_path;
}

std::string StashedUninstallPathSet::kept_around(const std::string& path) const {
  std::string innermost;
  for (const auto& folder : kept_)
    if (covers(folder, path) && folder.size() > innermost.size()) innermost = folder;
  return innermost;
}

std::vector<std::string> StashedUninstallPathSet::folders() const {
  std::vector<std::string> out;
  for (const auto& [home, dir] : save_dirs_)
    if (lexists(dir->path())) out.push_back(dir->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string StashedUninstallPathSet::get_file_stash(const std::string& path) {
  std::string head = utils::dirname(path);
  std::string old_head;
  // Climbs from the file's folder towards the root looking for a stash made earlier; dirname
  // returning its own argument ends the loop.
  while (head != old_head) {
    if (auto it = save_dirs_.find(head); it != save_dirs_.end()) {
      // With a stash for "/s/a", the file "/s/a/b/c.py" gives the relative path "b/c.py" and keeps
      // that layout inside the stash. The root is special because its own slash is the separator.
      const std::string relative = path.substr(head == "/" ? 1 : head.size() + 1);
      return utils::join_path(it->second->path(), relative);
    }
    old_head = head;
    head = utils::dirname(head);
  }
  auto dir = std::make_unique<utils::TempDirectory>(
      utils::TempDirectoryOptions{.delete_ = utils::Delete::no, .kind = "uninstall"});
  std::string stash_path = utils::join_path(dir->path(), utils::basename(path));
  // Stored under the file's folder, so later files from that folder or below it share this stash.
  save_dirs_[utils::dirname(path)] = std::move(dir);
  return stash_path;
}

std::string StashedUninstallPathSet::stash(std::string_view path_in) {
  const std::string path = strip_trailing_slashes(path_in);
  const bool folder = is_real_dir(path);
  const std::string new_path = folder ? get_directory_stash(path) : get_file_stash(path);
  // The stash folder of a folder was only made to claim its name. Were it
  // left, the folder would move inside it, and a rollback would bring it
  // home one level too deep.
  if (folder && is_real_dir(new_path) && ::rmdir(new_path.c_str()) != 0)
    throw OSError(errno, new_path);
  moves_.emplace_back(path, new_path);
  try {
    // The emptied folders above go, but never a scheme folder: its inode,
    // mode and owner are not ours to replace.
    utils::renames(path, new_path, kept_around(path));
  } catch (const std::exception&) {
    // A move that stopped half-way (a copy to another file system) is undone
    // at once: the home path still holds what did not move, so a later
    // rollback must not replace it.
    if (lexists(path)) {
      moves_.pop_back();
      if (folder)
        merge_back(new_path, path);
      else if (lexists(new_path))
        ::unlink(new_path.c_str());
    }
    throw;
  }
  return new_path;
}

// Gives rollback the folder at which renames has to stop its tidying. A path in none of the stash
// folders gets its own parent as the limit.
std::string StashedUninstallPathSet::stash_root(const std::string& stashed) const {
  for (const auto& [home, dir] : save_dirs_)
    if (covers(dir->path(), stashed)) return dir->path();
  return utils::dirname(stashed);
}

void StashedUninstallPathSet::commit() {
  for (auto& [home, dir] : save_dirs_) {
    const std::string& root = dir->path();
    // A stash folder that still holds a copy rollback could not restore is left on disk, since
    // that may be the last copy of the file.
    const bool keeps_unrestored =
        std::any_of(unrestored_.begin(), unrestored_.end(),
                    [&](const std::string& p) { return covers(root, p); });
    if (keeps_unrestored) continue;
    try {
      dir->cleanup();
    } catch (const std::exception& e) {
      logger().warning("Could not delete the stash folder {}: {}", root, e.what());
    }
  }
  // Forgetting the moves makes commit final: a later rollback has nothing left to move home.
  save_dirs_.clear();
  moves_.clear();
  unrestored_.clear();
}

void StashedUninstallPathSet::rollback() {
  for (const auto& [home, stashed] : moves_) logger().info("Moving to {}\n from {}", home, stashed);
  std::vector<std::string> failed;
  for (const auto& [home, stashed] : moves_) {
    logger().debug("Replacing {} from {}", home, stashed);
    try {
      // Whatever has been put at the old path since the removal is deleted first, so the stashed
      // version replaces it instead of mixing with it.
      remove_existing(home);
      // The stash folders stay until the commit below; above them nothing
      // of ours may be removed, however empty.
      utils::renames(stashed, home, stash_root(stashed));
    } catch (const std::exception& e) {
      logger().error("Failed to restore {}", home);
      logger().debug("Exception: {}", e.what());
      if (lexists(stashed)) failed.push_back(stashed);
    }
  }
  // Must be set before commit, which reads it to decide which stash folders to spare. One failed
  // path does not stop the others from being restored.
  unrestored_ = failed;
  commit();
  for (const auto& stashed : failed) logger().warning("The stashed copy is kept at {}", stashed);
}

// -- The path set -----------------------------------------------------------

UninstallPathSet::UninstallPathSet(std::shared_ptr<const metadata::reader::Distribution> dist,
                                   UninstallEnvironment env)
    : dist_(std::move(dist)), env_(std::move(env)) {}

void UninstallPathSet::limit_to(std::vector<std::string> folders) {
  limits_ = std::move(folders);
}

void UninstallPathSet::keep_in_place(std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  kept_ = folders;
  stash_.keep_in_place(std::move(folders));
}

bool UninstallPathSet::within_limits(std::string_view path) const {
  // No limits means no restriction, so a set on which limit_to was not called is bound by the
  // environment check alone.
  if (limits_.empty()) return true;
  return std::any_of(limits_.begin(), limits_.end(),
                     [&](const std::string& folder) { return covers(folder, path); });
}

bool UninstallPathSet::permitted(std::string_view path) const {
  return env_.is_local(path) && within_limits(path);
}

void UninstallPathSet::refuse(const std::string& path) {
  // Kept for the warnings that remove prints; refused paths are not moved. Being a set, it reports
  // a path listed twice once.
  refused_.insert(path);
}

void UninstallPathSet::add(std::string_view path_in) {
  const std::string path_text = strip_trailing_slashes(path_in);
  const std::string dir = utils::dirname(path_text);
  auto it = normalised_dirs_.find(dir);
  if (it == normalised_dirs_.end())
    it = normalised_dirs_.emplace(dir, utils::normalize_path(dir.empty() ? "." : dir)).first;
  std::string path = utils::join_path(it->second, utils::basename(path_text));
  // "." and ".." name a folder by the way there, not a link to keep.
  const std::string_view last = utils::basename(path_text);
  if (last == "." || last == "..") path = utils::normpath(path);
  if (!lexists(path)) return;
  // A dangling link counts as nothing.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // A record naming a scheme folder (or one holding it) would take every
  // other project's files with it.
  const bool holds_kept = std::any_of(kept_.begin(), kept_.end(),
                                      [&](const std::string& k) { return covers(path, k); });
  if (permitted(path) && !holds_kept)
    paths_.insert(path);
  else
    refuse(path);
  if (utils::splitext(path).second == ".py") add(env_.cache_from_source(path));
}

void UninstallPathSet::add_pth(std::string_view pth_file, std::string_view entry) {
  const std::string file = utils::normalize_path(pth_file);
  if (!permitted(file)) {
    refuse(file);
    return;
  }
  // One object per file gathers all its entries, so the file is rewritten once however many
  // entries are added.
  pth_.try_emplace(file, file).first->second.add(entry);
}

bool UninstallPathSet::confirmed() const {
  logger().info("Would remove:");
  {
    auto indent = utils::logging::indent_log();
    for (const auto& path : compact(paths_)) logger().info("{}", path);
  }
  // Pressing Enter gives the empty answer and means yes; only "n" declines.
  return utils::ask("Proceed (Y/n)? ", {"y", "n", ""}) != "n";
}

void UninstallPathSet::remove(bool auto_confirm, bool /*verbose*/) {
  for (const auto& path : refused_) {
    if (permitted(path))
      logger().warning(
          "Not removing {}: it is or holds a folder of the install scheme of {}, although the "
          "record of {} lists it",
          path, dist_->location(), dist_->project_name());
    else
      logger().warning(
          "Not removing {}: it lies outside {} and the folders of its install scheme, although "
          "the record of {} lists it",
          path, dist_->location(), dist_->project_name());
  }
  if (paths_.empty()) {
    logger().info("Can't uninstall '{}'. No files were found to uninstall.", dist_->project_name());
    return;
  }
  const std::string name_version = dist_->project_name() + "-" + dist_->version();
  logger().info("Uninstalling {}:", name_version);
  {
    auto indent = utils::logging::indent_log();
    if (!auto_confirm && !confirmed()) return;
    try {
      const std::set<std::string> to_move = compact(compress_for_rename(paths_, kept_));
      for (const auto& path : to_move) {
        logger().verbose("Removing file or directory {}", path);
        stash_.stash(path);
      }
      for (auto& [file, entries] : pth_) entries.remove();
    } catch (...) {
      // An interruption too: the old version must not stay half moved.
      undo_partial_remove();
      throw;
    }
    logger().info("Successfully uninstalled {}", name_version);
  }
}

// Errors in here are logged and not passed on, so remove rethrows the failure that started the
// undo.
void UninstallPathSet::undo_partial_remove() {
  try {
    if (stash_.can_rollback()) {
      logger().info("Rolling back uninstall of {}", dist_->project_name());
      stash_.rollback();
    } else {
      stash_.commit();  // only empty stash folders to delete
    }
    // Skips files that were not edited yet, for which rollback would log an error.
    for (auto& [file, entries] : pth_)
      if (entries.removed()) entries.rollback();
  } catch (const std::exception& e) {
    logger().error("Rolling back the uninstall of {} failed: {}", dist_->project_name(), e.what());
  }
}

void UninstallPathSet::rollback() {
  if (!stash_.can_rollback()) {
    logger().error("Can't roll back {}; was not uninstalled", dist_->project_name());
    return;
  }
  logger().info("Rolling back uninstall of {}", dist_->project_name());
  stash_.rollback();
  for (auto& [file, entries] : pth_) entries.rollback();
}

void UninstallPathSet::commit() {
  stash_.commit();
}

// -- Collecting the paths of a distribution ---------------------------------

std::vector<std::string> uninstallation_paths(const metadata::reader::Distribution& dist) {
  // Without RECORD there is no list of files to go by, so this throws, with a hint that depends on
  // which installer is noted in the metadata.
  if (!dist.has_metadata("RECORD")) {
    std::string message = fmt::format("Cannot uninstall {} {}, RECORD file not found.",
                                      dist.project_name(), dist.version());
    const std::string installer = utils::get_installer(dist);
    if (installer.empty() || installer == "skarn")
      message += fmt::format(
          " You might be able to recover from this via: 'skarn install --force-reinstall "
          "--no-deps {}=={}'.",
          dist.project_name(), dist.version());
    else
      message += fmt::format(" Hint: The package was installed by {}.", installer);
    throw UninstallationError(message);
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  const auto emit = [&](std::string path) {
    if (seen.insert(path).second) out.push_back(std::move(path));
  };
  const std::vector<std::string> lines = dist.get_metadata_lines("RECORD");
  // The views point into `lines`, which therefore has to outlive the loop.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  for (const auto& row : utils::csv::read_rows(views)) {
    if (row.empty()) continue;
    const std::string path = utils::join_path(dist.location(), row[0]);
    emit(path);
    if (path.ends_with(".py")) {
      // A row "pkg/a.py" under "/s" yields "/s/pkg/a.py", "/s/pkg/a.pyc" and "/s/pkg/a.pyo".
      // Nothing is checked for existence here; UninstallPathSet::add drops what is absent.
      const std::string base = path.substr(0, path.size() - 3);
      emit(base + ".pyc");
      emit(base + ".pyo");
    }
  }
  return out;
}

std::set<std::string> compact(const std::set<std::string>& paths) {
  std::vector<std::string> by_length(paths.begin(), paths.end());
  // A folder's path is shorter than any path below it, so it is already in `kept` when its
  // contents are tested. From "/s/a/", "/s/a/x.py" and "/s/ab" the first and last remain.
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> kept;
  for (const auto& path : by_length) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      return covers(k, path) && strip_trailing_slashes(k) != path;
    });
    if (!covered) kept.push_back(path);
  }
  return {kept.begin(), kept.end()};
}

std::set<std::string> compress_for_rename(const std::set<std::string>& paths,
                                          const std::vector<std::string>& kept_folders) {
  std::set<std::string> remaining = paths;
  std::set<std::string> parents;
  for (const auto& path : paths) parents.insert(utils::dirname(strip_trailing_slashes(path)));
  std::vector<std::string> folders(parents.begin(), parents.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> whole;
  for (const auto& folder : folders) {
    if (std::any_of(whole.begin(), whole.end(),
                    [&](const std::string& w) { return covers(w, folder); }))
      continue;
    if (std::any_of(kept_folders.begin(), kept_folders.end(),
                    [&](const std::string& k) { return covers(folder, k); }))
      continue;
    if (!is_real_dir(folder)) continue;
    std::vector<std::string> listed;
    const bool all_listed = all_entries_below(folder, [&](const std::string& file) {
      if (!paths.contains(file)) return false;
      listed.push_back(file);
      return true;
    });
    if (!all_listed) continue;
    for (auto it = remaining.begin(); it != remaining.end();)
      it = covers(folder, *it) ? remaining.erase(it) : std::next(it);
    whole.push_back(folder);
  }
  for (const auto& folder : whole) remaining.insert(folder == "/" ? folder : folder + "/");
  return remaining;
}

namespace {

// The installed forms, in the order they are recognised.
enum class InstalledForm { egg_info, distutils_file, egg, dist_info, develop, unknown };

InstalledForm installed_form(const metadata::reader::Distribution& dist,
                             const std::string& location, bool has_develop_link) {
  const std::optional<std::string> egg_info = dist.egg_info();
  const bool folder = egg_info && is_dir(*egg_info);
  std::string develop_egg_info = dist.project_name();
  std::replace(develop_egg_info.begin(), develop_egg_info.end(), '-', '_');
  develop_egg_info += ".egg-info";
  // A folder named after the project alone belongs to a development install: for "my-lib",
  // "my_lib-1.0.egg-info" is taken here, while "my_lib.egg-info" falls through to the later tests.
  if (folder && egg_info->ends_with(".egg-info") && !egg_info->ends_with(develop_egg_info))
    return InstalledForm::egg_info;
  if (dynamic_cast<const metadata::reader::FileMetadata*>(&dist.provider()))
    return InstalledForm::distutils_file;
  if (location.ends_with(".egg")) return InstalledForm::egg;
  if (folder && egg_info->ends_with(".dist-info")) return InstalledForm::dist_info;
  if (has_develop_link) return InstalledForm::develop;
  return InstalledForm::unknown;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(standards::text::strip(line));
}

// A distribution outside the environment, or in the standard library, is
// not this installer's to remove: said at INFO, and nothing is collected.
bool left_alone(const metadata::reader::Distribution& dist, const std::string& location,
                const std::optional<std::string>& develop_link, const UninstallEnvironment& env) {
  if (!env.is_local(develop_link ? *develop_link : location)) {
    logger().info("Not uninstalling {} at {}, outside environment {}", dist.key(), location,
                  env.prefix);
    return true;
  }
  if (std::find(env.stdlib_folders.begin(), env.stdlib_folders.end(), location) !=
      env.stdlib_folders.end()) {
    logger().info("Not uninstalling {} at {}, as it is in the standard library.", dist.key(),
                  location);
    return true;
  }
  return false;
}

// What an uninstall may change, from the library folder the distribution
// was installed into: its own files there and the other folders of that
// scheme, never a scheme folder itself.
struct InstallBounds {
  std::vector<std::string> limits;
  std::vector<std::string> kept;
  // Where its scripts and entry-point wrappers were written.
  std::string bin_dir;
};

InstallBounds install_bounds(const metadata::reader::Distribution& dist,
                             const std::string& location, InstalledForm form,
                             const std::optional<std::string>& develop_link,
                             const UninstallEnvironment& env) {
  std::string install_folder = location;
  if (form == InstalledForm::egg) install_folder = utils::dirname(location);
  if (form == InstalledForm::develop) install_folder = utils::dirname(*develop_link);
  const bool user = utils::location_in_site(install_folder, env.user_site);
  std::optional<models::Scheme> scheme;
  if (env.scheme_for_library)
    scheme = env.scheme_for_library(install_folder, dist.project_name(), user);
  InstallBounds bounds;
  bounds.limits = {install_folder, location};
  if (scheme)
    for (std::string_view key : {"scripts", "headers", "data"})
      bounds.limits.push_back(utils::normalize_path((*scheme)[key]));
  // Wrappers were written to the scripts folder of the scheme that installed
  // the distribution, which is not the default one for a --prefix install.
  bounds.bin_dir = user && env.bin_user ? *env.bin_user : env.bin_prefix;
  if (scheme) bounds.bin_dir = scheme->scripts;
  bounds.kept = {install_folder, utils::normalize_path(bounds.bin_dir)};
  if (scheme)
    for (std::string_view key : models::SCHEME_KEYS)
      bounds.kept.push_back(utils::normalize_path((*scheme)[key]));
  return bounds;
}

// The files and path-file entries of the distribution's installed form.
void add_installed_files(UninstallPathSet& set, const metadata::reader::Distribution& dist,
                         const std::string& location, InstalledForm form,
                         const std::optional<std::string>& develop_link) {
  switch (form) {
    case InstalledForm::egg_info: {
      const std::string egg_info = *dist.egg_info();
      set.add(egg_info);
      if (dist.has_metadata("installed-files.txt")) {
        for (const auto& line : dist.get_metadata_lines("installed-files.txt"))
          set.add(utils::normpath(utils::join_path(egg_info, line)));
      } else if (dist.has_metadata("top_level.txt")) {
        std::vector<std::string> namespaces;
        if (dist.has_metadata("namespace_packages.txt"))
          namespaces = dist.get_metadata_lines("namespace_packages.txt");
        for (const auto& name : dist.get_metadata_lines("top_level.txt")) {
          if (std::find(namespaces.begin(), namespaces.end(), name) != namespaces.end()) continue;
          const std::string path = utils::join_path(dist.location(), name);
          set.add(path);
          for (std::string_view ext : {".py", ".pyc", ".pyo"}) set.add(path + std::string(ext));
        }
      }
      return;
    }
    case InstalledForm::distutils_file:
      throw UninstallationError(fmt::format(
          "Cannot uninstall {}. It is a distutils installed project and thus we cannot "
          "accurately determine which files belong to it which would lead to only a partial "
          "uninstall.",
          repr(dist.project_name())));
    case InstalledForm::egg:
      set.add(location);
      set.add_pth(utils::join_path(utils::dirname(location), "easy-install.pth"),
                  "./" + std::string(utils::basename(location)));
      return;
    case InstalledForm::dist_info:
      for (const auto& path : uninstallation_paths(dist)) set.add(path);
      return;
    case InstalledForm::develop: {
      const std::string pointer = read_first_line(*develop_link);
      if (utils::normalize_path(pointer) != location)
        throw UninstallationError(
            fmt::format("Egg-link {} does not match installed location of {} (at {})", pointer,
                        dist.project_name(), dist.location()));
      set.add(*develop_link);
      set.add_pth(utils::join_path(utils::dirname(*develop_link), "easy-install.pth"), location);
      return;
    }
    case InstalledForm::unknown:
      logger().debug("Not sure how to uninstall: {} - Check: {}", dist.str(), dist.location());
      return;
  }
}

// The scripts the metadata lists and the entry-point wrappers, whatever the
// installed form.
void add_scripts(UninstallPathSet& set, const metadata::reader::Distribution& dist,
                 const std::string& bin_dir) {
  if (dist.provider().metadata_isdir("scripts"))
    for (const auto& script : dist.provider().metadata_listdir("scripts"))
      set.add(utils::join_path(bin_dir, script));
  for (const auto& [group, entries] : dist.get_entry_map()) {
    if (group != "console_scripts" && group != "gui_scripts") continue;
    for (const auto& entry : entries) set.add(utils::join_path(bin_dir, entry.name));
  }
}

}  // namespace

UninstallPathSet UninstallPathSet::from_dist(
    std::shared_ptr<const metadata::reader::Distribution> dist_ptr, UninstallEnvironment env) {
  const auto& dist = *dist_ptr;
  const std::string location = utils::normalize_path(dist.location());
  std::optional<std::string> develop_link =
      utils::egg_link_path_in(env.egg_link_folders, dist.project_name());
  if (develop_link) develop_link = utils::normalize_path(*develop_link);
  UninstallPathSet set(dist_ptr, env);
  if (left_alone(dist, location, develop_link, env)) return set;

  const InstalledForm form = installed_form(dist, location, develop_link.has_value());
  InstallBounds bounds = install_bounds(dist, location, form, develop_link, env);
  set.limit_to(std::move(bounds.limits));
  set.keep_in_place(std::move(bounds.kept));
  add_installed_files(set, dist, location, form, develop_link);
  add_scripts(set, dist, bounds.bin_dir);
  return set;
}

}  // namespace skarn::req
