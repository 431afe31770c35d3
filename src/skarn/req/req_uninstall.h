// Reversible removal of one installed distribution.
//
// `UninstallPathSet` collects what belongs to a distribution (files, folders,
// entries of `easy-install.pth`) for every installed form: a ".dist-info"
// folder with RECORD, an ".egg-info" folder with or without
// installed-files.txt, an ".egg" folder or file, a development link. `remove`
// moves everything into a stash and edits the path files; `commit` deletes
// the stash once the new version is in place, `rollback` puts the old one
// back after a failed install.
//
// Nothing is deleted before `commit`: a stash that is neither committed nor
// rolled back (a run killed outright, or a new version whose files went in
// before a later step failed) stays on disk in its stash folders. The scheme
// folders themselves are never moved: only what they hold.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/metadata/reader.h"
#include "skarn/models/scheme.h"
#include "skarn/utils/temp_dir.h"

namespace skarn::req {

// What an uninstall asks of the interpreter it runs for. `current()` asks the
// running one; tests describe a temporary prefix or virtual environment.
struct UninstallEnvironment {
  std::string prefix;  // the interpreter's prefix, normalised
  bool in_virtualenv = false;
  std::vector<std::string> stdlib_folders;    // normalised
  std::vector<std::string> egg_link_folders;  // where development links are looked for
  std::optional<std::string> user_site;
  std::string bin_prefix;               // the default scripts folder
  std::optional<std::string> bin_user;  // the per-user scripts folder, when there is one
  std::string cache_tag;                // "cpython-311": compiled files in __pycache__
  // The install scheme whose library folder (purelib or platlib) is `folder`,
  // for the project `name`; absent when none is known.
  std::function<std::optional<models::Scheme>(const std::string& folder, std::string_view name,
                                              bool user)>
      scheme_for_library;

  static UninstallEnvironment current();

  // Whether a normalised path may be changed at all: always outside a virtual
  // environment, else only under its prefix (whole components).
  [[nodiscard]] bool is_local(std::string_view path) const;
  // The compiled file of a source file ("dir/__pycache__/name.{tag}.pyc").
  [[nodiscard]] std::string cache_from_source(std::string_view source) const;
};

// The entries to drop from one path file (`easy-install.pth`), and its bytes
// as they were, to put back on rollback.
class UninstallPthEntries {
 public:
  explicit UninstallPthEntries(std::string pth_file);

  void add(std::string_view entry);
  // Drops every registered entry that the file holds; the file is replaced
  // atomically (a synced file beside it, renamed over it).
  void remove();
  // Writes the file back exactly as `remove` read it; false (logged) when
  // `remove` changed nothing.
  bool rollback();

  [[nodiscard]] const std::string& file() const { return file_; }
  [[nodiscard]] const std::set<std::string>& entries() const { return entries_; }
  [[nodiscard]] bool removed() const { return saved_lines_.has_value(); }

 private:
  std::string file_;
  std::set<std::string> entries_;
  std::optional<std::vector<std::string>> saved_lines_;  // each with its own line end
};

// Files and folders moved aside, with the way back. Folders are stashed in a
// "~"-named folder beside themselves (one rename, same file system), files
// under the stash of their nearest stashed ancestor or in a temporary
// "uninstall" folder; a move to another file system copies (symbolic links
// stay links) and then deletes.
class StashedUninstallPathSet {
 public:
  StashedUninstallPathSet() = default;
  StashedUninstallPathSet(StashedUninstallPathSet&&) noexcept = default;
  StashedUninstallPathSet& operator=(StashedUninstallPathSet&&) noexcept = default;

  // Folders that stay where they are, however empty a move leaves them: the
  // folders of the install scheme, which other projects (and their owners'
  // modes) share.
  void keep_in_place(std::vector<std::string> folders) { kept_ = std::move(folders); }
  // Moves a file or folder (a symbolic link is moved as a link) into the
  // stash and returns where it went.
  std::string stash(std::string_view path);
  // Deletes every stash folder, except those still holding a file that a
  // rollback could not restore.
  void commit();
  // Moves everything back, in the order it was moved; a move that fails is
  // logged and the others go on. The files that could not be restored stay
  // in the stash, and their place is logged.
  void rollback();

  [[nodiscard]] bool can_rollback() const { return !moves_.empty(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& moves() const {
    return moves_;
  }
  // The stash folders that exist now, sorted.
  [[nodiscard]] std::vector<std::string> folders() const;

 private:
  std::string get_directory_stash(const std::string& path);
  std::string get_file_stash(const std::string& path);
  // The stash folder holding a stashed path.
  [[nodiscard]] std::string stash_root(const std::string& stashed) const;
  // The innermost kept folder holding `path`; empty when none does.
  [[nodiscard]] std::string kept_around(const std::string& path) const;

  // Stashed folder (or the folder of a stashed file) -> the folder receiving it.
  std::map<std::string, std::unique_ptr<utils::TempDirectory>> save_dirs_;
  std::vector<std::pair<std::string, std::string>> moves_;  // (home, stash)
  std::vector<std::string> unrestored_;                     // stash paths kept by rollback
  std::vector<std::string> kept_;                           // normalised
};

class UninstallPathSet {
 public:
  explicit UninstallPathSet(std::shared_ptr<const metadata::reader::Distribution> dist,
                            UninstallEnvironment env = UninstallEnvironment::current());

  // Everything of an installed distribution, by its installed form. Throws
  // UninstallationError when that form cannot be uninstalled exactly (no
  // RECORD, a one-file distutils record, a development link pointing
  // elsewhere); nothing has moved then.
  static UninstallPathSet from_dist(std::shared_ptr<const metadata::reader::Distribution> dist,
                                    UninstallEnvironment env = UninstallEnvironment::current());

  // Adds a file or folder that exists (a dangling link counts as nothing);
  // its last component is not resolved, so a link is removed, never its
  // target. A ".py" file brings its compiled file.
  void add(std::string_view path);
  void add_pth(std::string_view pth_file, std::string_view entry);

  // Moves every collected path into the stash and drops the path-file
  // entries. When a step fails, what was done so far is rolled back before
  // the error goes on.
  void remove(bool auto_confirm = false, bool verbose = false);
  void rollback();
  void commit();

  [[nodiscard]] const std::set<std::string>& paths() const { return paths_; }
  [[nodiscard]] const std::set<std::string>& refused() const { return refused_; }
  [[nodiscard]] const std::map<std::string, UninstallPthEntries>& pth() const { return pth_; }
  [[nodiscard]] const metadata::reader::Distribution& dist() const { return *dist_; }
  [[nodiscard]] bool can_rollback() const { return stash_.can_rollback(); }
  [[nodiscard]] std::vector<std::string> stash_folders() const { return stash_.folders(); }
  // The scheme folders the distribution was installed into: never moved
  // themselves, only what they hold.
  [[nodiscard]] const std::vector<std::string>& kept_folders() const { return kept_; }

 private:
  // The folders a path must lie in to be changed: the distribution's install
  // folder and location, and the scripts, headers and data folders of the
  // scheme that installed there. Set by `from_dist`; empty: no limit.
  void limit_to(std::vector<std::string> folders);
  void keep_in_place(std::vector<std::string> folders);
  [[nodiscard]] bool permitted(std::string_view path) const;
  [[nodiscard]] bool within_limits(std::string_view path) const;
  void refuse(const std::string& path);
  void undo_partial_remove();
  [[nodiscard]] bool confirmed() const;

  std::shared_ptr<const metadata::reader::Distribution> dist_;
  UninstallEnvironment env_;
  std::set<std::string> paths_;
  std::set<std::string> refused_;
  std::vector<std::string> limits_;
  std::vector<std::string> kept_;
  std::map<std::string, UninstallPthEntries> pth_;
  StashedUninstallPathSet stash_;
  std::map<std::string, std::string, std::less<>> normalised_dirs_;  // memo for `add`
};

// The paths RECORD lists, each once, the compiled ".pyc" and ".pyo" beside
// every ".py". Throws UninstallationError when there is no RECORD.
std::vector<std::string> uninstallation_paths(const metadata::reader::Distribution& dist);

// Keeps only the paths no other kept path contains (by whole components).
std::set<std::string> compact(const std::set<std::string>& paths);

// Replaces the files of every folder whose whole content is listed by the
// folder itself, written with a trailing "/", so it moves in one rename. A
// folder in `kept_folders`, or holding one, is never taken whole.
std::set<std::string> compress_for_rename(const std::set<std::string>& paths,
                                          const std::vector<std::string>& kept_folders = {});

}  // namespace skarn::req
