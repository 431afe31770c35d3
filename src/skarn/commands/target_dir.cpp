#include "skarn/commands/target_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "skarn/locations/locations.h"
#include "skarn/utils/csv.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/retry.h"
#include "standards/names.h"

namespace skarn::commands {
namespace {

using utils::is_dir;
using utils::is_real_dir;
using utils::lexists;

namespace logging = skarn::utils::logging;

logging::Logger& logger() {
  return logging::getLogger("skarn.commands.install");
}

// A staged file list is written by this run, but its rows came from the
// wheel: never read more of it than any real project needs.
constexpr std::size_t FILE_LIST_LIMIT = 64u << 20;

std::vector<std::string> list_dir(const std::string& folder) {
  std::vector<std::string> names;
  for (utils::DirEntry& entry : utils::list_dir(folder)) names.push_back(std::move(entry.name));
  return names;
}

// Whether `path` is `folder` or lies below it, by whole components.
bool is_within(const std::string& path, const std::string& folder) {
  const std::string p = utils::normpath(path), f = utils::normpath(folder);
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 &&
                    (f.back() == '/' || p[f.size()] == '/'));
}

// `path` relative to `base`, which holds it; "" for `base` itself or a path
// outside it.
std::string below(const std::string& path, const std::string& base) {
  const std::string p = utils::normpath(path), b = utils::normpath(base);
  if (p.size() <= b.size() || !is_within(p, b)) return "";
  return p.substr(b.size() + (b.back() == '/' ? 0 : 1));
}

void remove_entry(const std::string& path) {
  bool link = false;
  if (!lexists(path, &link)) return;
  if (!link && is_dir(path))
    utils::rmtree(path);
  else if (::unlink(path.c_str()) != 0)
    throw OSError(errno, path);
}

std::string aside_name(const std::string& path) {
  return utils::join_path(utils::dirname(path), "~" + utils::random_name_chars(8) + "-" +
                                                    std::string(utils::basename(path)));
}

// The text of a regular file, at most FILE_LIST_LIMIT bytes of it.
std::string read_file_list(const std::string& path) {
  const utils::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.fd < 0) throw OSError(errno, path);
  std::string text;
  utils::read_chunks(file.fd, [&](std::string_view chunk) {
    if (text.size() + chunk.size() > FILE_LIST_LIMIT) throw OSError(EFBIG, path);
    text.append(chunk);
  });
  return text;
}

// The rows of a metadata folder's file list as written: RECORD rows
// (`record`) are relative to the library folder, installed-files.txt lines
// to the metadata folder. Nothing when the list is missing or no regular file.
std::vector<std::string> listed_rows(const std::string& info, bool record) {
  const std::string list = utils::join_path(info, record ? "RECORD" : "installed-files.txt");
  struct stat st {};
  if (::lstat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string text = read_file_list(list);
  const auto lines = utils::csv::splitlines(text);
  std::vector<std::string> rows;
  if (record) {
    for (const auto& row : utils::csv::read_rows(lines))
      if (!row.empty() && !row[0].empty()) rows.push_back(row[0]);
  } else {
    for (auto line : lines)
      if (!line.empty()) rows.emplace_back(line);
  }
  return rows;
}

// The canonical project name of a metadata folder's name
// ("Flask-2.2.2.dist-info", "six-1.16.0-py3.11.egg-info", "demo.egg-info").
// A .dist-info name ends in the version after its last "-"; an .egg-info
// name may go on with a Python tag, but its name part never holds a "-".
std::optional<std::string> metadata_project(std::string_view name) {
  constexpr std::string_view DIST_INFO = ".dist-info", EGG_INFO = ".egg-info";
  std::string_view stem;
  if (name.size() > DIST_INFO.size() && name.ends_with(DIST_INFO)) {
    stem = name.substr(0, name.size() - DIST_INFO.size());
    stem = stem.substr(0, stem.rfind('-'));
  } else if (name.size() > EGG_INFO.size() && name.ends_with(EGG_INFO)) {
    stem = name.substr(0, name.size() - EGG_INFO.size());
    stem = stem.substr(0, stem.find('-'));
  }
  if (stem.empty()) return std::nullopt;
  return standards::canonicalize_name(stem);
}

std::string joined(const std::vector<std::string>& items) {
  return fmt::to_string(fmt::join(items, ", "));
}

void warn_exists(const std::string& path) {
  logger().warning("Target directory {} already exists. Specify --upgrade to force replacement.",
                   path);
}

void warn_link(const std::string& path) {
  logger().warning(
      "Target directory {} already exists and is a link. skarn will not automatically replace "
      "links, please remove if replacement is desired.",
      path);
}

// One staged entry (or, in a split or merged folder, one file) and its place
// in the target.
struct Unit {
  std::string from, to;
  bool metadata = false;
};

// What moves into the target as one: the entries of one project (or of
// projects whose entries cannot be told apart), or one entry no record claims.
struct Group {
  std::set<std::string> projects;
  std::string stray;  // the unclaimed entry's path below the target
  std::vector<Unit> units;
  std::vector<std::string> retired;  // other metadata folders of the projects, for --upgrade
  std::vector<std::string> stale;    // files only the replaced versions listed, for --upgrade

  std::string label() const {
    if (projects.empty()) return stray;
    return joined({projects.begin(), projects.end()});
  }
};

// Which project wrote each staged file, and from that, the groups to move.
class Planner {
 public:
  // `lib_rel` is the staging library folder below the staging home.
  Planner(std::string target_dir, std::string lib_rel, bool upgrade)
      : target_(std::move(target_dir)), lib_rel_(std::move(lib_rel)), upgrade_(upgrade) {}

  // Reads the file list of every metadata folder staged in `lib_dir`.
  void claim(const std::string& lib_dir) {
    for (const auto& name : list_dir(lib_dir)) {
      const auto project = metadata_project(name);
      if (!project) continue;
      add_project(*project);
      staged_metadata_.insert(name);
      const std::string info = utils::join_path(lib_dir, name);
      owners_[utils::normpath(info)].insert(*project);
      const bool record = name.ends_with(".dist-info");
      for (const auto& row : listed_rows(info, record))
        owners_[utils::normpath(utils::join_path(record ? lib_dir : info, row))].insert(*project);
    }
  }

  // With --upgrade: which files each project installed in the target claims.
  // A folder holding another project's files is merged rather than replaced,
  // and the files only a replaced version listed go with it.
  void read_installed() {
    if (!upgrade_) return;
    for (const auto& name : list_dir(target_)) {
      const auto project = metadata_project(name);
      const std::string info = utils::join_path(target_, name);
      if (!project || !is_real_dir(info)) continue;
      installed_[info].insert(*project);
      const bool record = name.ends_with(".dist-info");
      std::vector<std::string>& files = installed_lists_[name];
      for (const auto& row : listed_rows(info, record)) {
        const auto path = in_target(row, record ? "" : name);
        if (!path) continue;
        installed_[*path].insert(*project);
        files.push_back(*path);
      }
    }
  }

  // Plans the move of `from` to `to`: whole, or child by child where the
  // folder is merged into an existing one or shared by several projects.
  void plan(const std::string& from, const std::string& to, bool data, bool metadata) {
    const std::set<std::string> owners = owners_of(from);
    bool link = false;
    const bool exists = lexists(to, &link);
    if (exists && !upgrade_) {
      warn_exists(to);
      blocked_.insert(owners.begin(), owners.end());
      return;
    }
    if (exists && link) {
      warn_link(to);
      return;
    }
    const bool from_dir = is_real_dir(from);
    // Replacing a folder whole would take the files other projects keep in
    // it (a namespace package, bin/) with it.
    const bool into_dir = exists && from_dir && is_real_dir(to);
    const bool merge = into_dir && (data || claimed_by_others(to, owners));
    const bool split = !exists && from_dir && owners.size() > 1;
    if (merge || split) {
      for (const auto& name : list_dir(from))
        plan(utils::join_path(from, name), utils::join_path(to, name), data, false);
      return;
    }
    std::string key;
    if (owners.empty()) {
      key = "\n" + to;  // no project name holds a line break
      strays_[key] = below_target(to);
    } else {
      key = *owners.begin();
      for (const auto& owner : owners) unite(key, owner);
    }
    units_.push_back({key, Unit{from, to, metadata}});
  }

  // The target's metadata folders of the staged projects under other names:
  // kept out without --upgrade, removed with it.
  void find_other_metadata() {
    for (const auto& name : list_dir(target_)) {
      const auto project = metadata_project(name);
      if (!project || !parent_.count(*project)) continue;
      if (auto list = installed_lists_.find(name); list != installed_lists_.end())
        for (const auto& path : list->second) replaced_files_.emplace(*project, path);
      if (staged_metadata_.count(name)) continue;
      const std::string path = utils::join_path(target_, name);
      bool link = false;
      lexists(path, &link);
      if (!upgrade_) {
        warn_exists(path);
        blocked_.insert(*project);
      } else if (link) {
        warn_link(path);
      } else {
        retired_.push_back({*project, path});
      }
    }
  }

  // The files the staged projects' replaced versions listed that nothing of
  // this run replaces: removed with those versions. Never a file another
  // installed project claims, one inside a metadata folder (those go whole),
  // one reached through a link, nor anything but a plain file.
  void find_stale() {
    std::set<std::string> destinations;
    for (const auto& [key, unit] : units_) destinations.insert(utils::normpath(unit.to));
    auto replaced = [&](std::string path) {
      for (; path.size() > target_.size(); path = utils::dirname(path))
        if (destinations.count(path)) return true;
      return false;
    };
    for (const auto& [project, path] : replaced_files_) {
      const auto claims = installed_.find(path);
      const bool shared = claims != installed_.end() &&
                          std::any_of(claims->second.begin(), claims->second.end(),
                                      [&](const std::string& p) { return p != project; });
      if (shared || replaced(path) || in_metadata_folder(path) || !plain_file_in_target(path))
        continue;
      stale_.push_back({project, path});
    }
  }

  // The groups in the order of their first entry; a group any of whose
  // projects is kept out is not among them but in `kept_out`.
  std::vector<Group> groups(std::vector<std::string>& kept_out) {
    std::vector<Group> out;
    std::map<std::string, std::size_t> index;
    auto group_of = [&](const std::string& key) -> Group& {
      const auto [it, added] = index.try_emplace(key, out.size());
      if (added) {
        out.emplace_back();
        if (auto stray = strays_.find(key); stray != strays_.end())
          out.back().stray = stray->second;
      }
      return out[it->second];
    };
    for (const auto& [key, unit] : units_)
      group_of(strays_.count(key) ? key : find(key)).units.push_back(unit);
    for (const auto& [project, path] : retired_) group_of(find(project)).retired.push_back(path);
    for (const auto& [project, path] : stale_) group_of(find(project)).stale.push_back(path);
    for (const auto& [project, up] : parent_)
      if (auto it = index.find(find(project)); it != index.end())
        out[it->second].projects.insert(project);

    std::set<std::string> blocked_roots;
    for (const auto& project : blocked_) blocked_roots.insert(find(project));
    std::vector<Group> kept;
    std::set<std::string> out_names;
    for (auto& group : out) {
      const bool blocked = std::any_of(group.projects.begin(), group.projects.end(),
                                       [&](const auto& p) { return blocked_roots.count(find(p)); });
      if (blocked)
        out_names.insert(group.projects.begin(), group.projects.end());
      else
        kept.push_back(std::move(group));
    }
    // A project kept out with nothing left to move is still not installed.
    for (const auto& project : blocked_) out_names.insert(project);
    kept_out.assign(out_names.begin(), out_names.end());
    return kept;
  }

 private:
  void add_project(const std::string& project) { parent_.try_emplace(project, project); }

  std::string find(const std::string& project) {
    std::string root = project;
    while (parent_.at(root) != root) root = parent_.at(root);
    return root;
  }

  void unite(const std::string& a, const std::string& b) {
    add_project(a);
    add_project(b);
    const std::string ra = find(a), rb = find(b);
    if (ra != rb) parent_[rb] = ra;
  }

  // The projects that wrote `path` or anything below it.
  std::set<std::string> owners_of(const std::string& path) const {
    const std::string key = utils::normpath(path);
    std::set<std::string> owners;
    for (auto it = owners_.lower_bound(key);
         it != owners_.end() && it->first.compare(0, key.size(), key) == 0; ++it)
      if (it->first.size() == key.size() || it->first[key.size()] == '/')
        owners.insert(it->second.begin(), it->second.end());
    return owners;
  }

  // Whether below `folder` the target holds a file an installed project
  // other than `owners` claims.
  bool claimed_by_others(const std::string& folder, const std::set<std::string>& owners) const {
    const std::string key = utils::normpath(folder);
    for (auto it = installed_.lower_bound(key);
         it != installed_.end() && it->first.compare(0, key.size(), key) == 0; ++it) {
      if (it->first.size() != key.size() && it->first[key.size()] != '/') continue;
      for (const auto& project : it->second)
        if (!owners.count(project)) return true;
    }
    return false;
  }

  // Where a row of a file list in the target names a file: the list was
  // written in the staging home, relative to its library folder (or, with
  // `info`, to that metadata folder there), and the library folder's
  // entries and the home's other entries all moved to the top of the
  // target. Nothing for a row outside what moved in, or for a folder of
  // the layout itself.
  std::optional<std::string> in_target(std::string_view row, std::string_view info) const {
    if (row.starts_with('/')) {
      std::string path = utils::normpath(row);
      if (path == target_ || !is_within(path, target_)) return std::nullopt;
      return path;
    }
    const std::string rel =
        utils::normpath(utils::join_path(utils::join_path(lib_rel_, info), row));
    if (rel == ".." || rel.starts_with("../") || rel == lib_rel_) return std::nullopt;
    if (is_within(rel, lib_rel_)) return utils::join_path(target_, rel.substr(lib_rel_.size() + 1));
    // The folders above the library folder never moved.
    if (is_within(lib_rel_, rel.substr(0, rel.find('/')))) return std::nullopt;
    return utils::join_path(target_, rel);
  }

  bool in_metadata_folder(const std::string& path) const {
    const std::string rel = below_target(path);
    return metadata_project(rel.substr(0, rel.find('/'))).has_value();
  }

  // A plain file below the target, every folder on the way a real one.
  bool plain_file_in_target(const std::string& path) const {
    if (!is_within(path, target_) || path == target_) return false;
    for (std::string dir = utils::dirname(path); dir.size() > target_.size();
         dir = utils::dirname(dir))
      if (!is_real_dir(dir)) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  std::string below_target(const std::string& path) const {
    std::string rel = below(path, target_);
    return rel.empty() ? path : rel;
  }

  std::string target_;
  std::string lib_rel_;
  bool upgrade_;
  std::map<std::string, std::set<std::string>> owners_;  // staged path -> projects
  std::set<std::string> staged_metadata_;                // names of staged metadata folders
  std::map<std::string, std::string> parent_;            // project -> the project it joined
  std::vector<std::pair<std::string, Unit>> units_;      // group key (project or stray key)
  std::map<std::string, std::string> strays_;            // stray key -> path below the target
  std::set<std::string> blocked_;
  std::vector<std::pair<std::string, std::string>> retired_;         // project, metadata folder
  std::map<std::string, std::set<std::string>> installed_;           // target path -> projects
  std::map<std::string, std::vector<std::string>> installed_lists_;  // metadata folder -> files
  std::set<std::pair<std::string, std::string>> replaced_files_;     // project, file
  std::vector<std::pair<std::string, std::string>> stale_;           // project, file
};

// The moves of one group, undone in reverse order unless committed: a
// replaced entry waits beside its place until the whole group is in.
class GroupMove {
 public:
  GroupMove(const std::string& target_dir, const TargetMover& mover)
      : target_(target_dir), mover_(mover) {}
  GroupMove(const GroupMove&) = delete;
  GroupMove& operator=(const GroupMove&) = delete;
  ~GroupMove() {
    if (!done_) rollback();
  }

  void place(const Unit& unit) {
    make_parents(utils::dirname(unit.to));
    Step step{unit.to, std::nullopt, false};
    if (lexists(unit.to)) {
      step.aside = aside_name(unit.to);
      utils::move_path(unit.to, *step.aside);
    }
    // Recorded before the move: a failed move may leave part of the entry.
    step.arrived = true;
    steps_.push_back(step);
    mover_(unit.from, unit.to);
  }

  void retire(const std::string& path) {
    Step step{path, aside_name(path), false};
    utils::move_path(path, *step.aside);
    steps_.push_back(step);
  }

  void commit() {
    done_ = true;
    for (const auto& step : steps_) {
      if (!step.aside) continue;
      try {
        // Retried as a folder tree's removal is: a replaced file that one
        // failed step leaves beside its successor stays for good.
        using namespace std::chrono_literals;
        utils::retry(3000ms, 500ms, [&] { remove_entry(*step.aside); });
      } catch (const std::exception& e) {
        logger().warning("Could not remove the replaced {}: {}", *step.aside, e.what());
      }
    }
  }

  // True when everything replaced is back in its place.
  bool rollback() noexcept {
    done_ = true;
    bool restored = true;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      try {
        if (step->arrived) remove_entry(step->path);
        if (step->aside) utils::move_path(*step->aside, step->path);
      } catch (const std::exception& e) {
        restored = false;
        if (step->aside)
          logger().warning("Could not put back {}; the installed version is kept at {} ({}).",
                           step->path, *step->aside, e.what());
        else
          logger().warning("Could not remove the partly moved {}: {}", step->path, e.what());
      }
    }
    for (auto dir = created_.rbegin(); dir != created_.rend(); ++dir) ::rmdir(dir->c_str());
    return restored;
  }

 private:
  struct Step {
    std::string path;
    std::optional<std::string> aside;
    bool arrived;
  };

  // Creates the missing folders between the target and `dir`, remembering
  // them so a rollback removes those it left empty.
  void make_parents(const std::string& dir) {
    std::vector<std::string> missing;
    for (std::string d = dir; d.size() > target_.size() && !lexists(d); d = utils::dirname(d))
      missing.push_back(d);
    for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
      if (::mkdir(d->c_str(), 0777) != 0) throw OSError(errno, *d);
      created_.push_back(*d);
    }
  }

  const std::string& target_;
  const TargetMover& mover_;
  std::vector<Step> steps_;
  std::vector<std::string> created_;
  bool done_ = false;
};

// Removes the folders that removing `files` left empty, up to the target
// and never one of the `kept` folders (the target and its scheme folders).
void prune_emptied(const std::vector<std::string>& files, const std::string& target_dir,
                   const std::set<std::string>& kept) {
  for (const auto& file : files)
    for (std::string dir = utils::dirname(file); dir.size() > target_dir.size() && !kept.count(dir);
         dir = utils::dirname(dir))
      if (::rmdir(dir.c_str()) != 0) break;  // not empty, or not a folder
}

// Moves one group in: its entries, then the files only its replaced versions
// had and its other metadata folders out, then its new metadata folders in.
// False (after the warnings) when it failed and was put back.
bool move_group(const Group& group, const std::string& target_dir, const TargetMover& mover,
                const std::set<std::string>& kept) {
  GroupMove move(target_dir, mover);
  const Unit* current = nullptr;
  const std::string* retiring = nullptr;
  bool replacing = false;
  try {
    for (const bool metadata : {false, true}) {
      if (metadata)
        for (const auto* paths : {&group.stale, &group.retired})
          for (const auto& path : *paths) {
            retiring = &path;
            move.retire(path);
          }
      retiring = nullptr;
      for (const auto& unit : group.units) {
        if (unit.metadata != metadata) continue;
        current = &unit;
        replacing = lexists(unit.to);
        move.place(unit);
      }
    }
  } catch (const OSError& e) {
    const bool restored = move.rollback();
    if (retiring)
      logger().warning("Could not remove {}: {}", *retiring, e.str());
    else if (replacing && restored)
      logger().warning("Could not replace {}: {}; the installed version is left in place.",
                       current->to, e.str());
    else if (replacing)
      logger().warning("Could not replace {}: {}.", current->to, e.str());
    else
      logger().warning("Could not move {} into {}: {}", utils::basename(current->to), target_dir,
                       e.str());
    return false;
  }
  move.commit();
  prune_emptied(group.stale, target_dir, kept);
  return true;
}

// The folders of the temporary home installation whose entries move: the
// library folders (purelib, platlib when it differs) and the data folder,
// each only when it exists.
struct SourceFolders {
  std::vector<std::string> lib_dirs;
  std::vector<std::string> sources;
};

SourceFolders source_folders(const models::Scheme& scheme) {
  SourceFolders folders;
  if (is_dir(scheme.purelib)) folders.lib_dirs.push_back(scheme.purelib);
  if (is_dir(scheme.platlib) && scheme.platlib != scheme.purelib)
    folders.lib_dirs.push_back(scheme.platlib);
  folders.sources = folders.lib_dirs;
  if (is_dir(scheme.data)) folders.sources.push_back(scheme.data);
  return folders;
}

// The scheme's folders as they stand in the target, with the folders above
// them: removing an old version's files never removes one of those. (The
// library and data folders are the target itself.)
std::set<std::string> kept_folders(const models::Scheme& scheme, const std::string& home,
                                   const std::string& target) {
  std::set<std::string> kept{target};
  for (const std::string& folder : {scheme.headers, scheme.scripts})
    for (std::string dir = utils::normpath(utils::join_path(target, below(folder, home)));
         dir.size() > target.size(); dir = utils::dirname(dir))
      kept.insert(dir);
  return kept;
}

// Every entry of the source folders planned into its place in the target.
void plan_entries(Planner& planner, const models::Scheme& scheme, const SourceFolders& folders,
                  const std::string& target) {
  for (const auto& lib : folders.lib_dirs) planner.claim(lib);
  planner.read_installed();
  for (const auto& source : folders.sources) {
    const bool data = source == scheme.data;
    for (const auto& name : list_dir(source)) {
      const std::string item = utils::join_path(source, name);
      // The data folder holds the library folders themselves (home/lib/...);
      // those were planned entry by entry already.
      if (data && std::any_of(folders.lib_dirs.begin(), folders.lib_dirs.end(),
                              [&](const std::string& lib) { return is_within(lib, item); }))
        continue;
      planner.plan(item, utils::join_path(target, name), data,
                   !data && metadata_project(name).has_value());
    }
  }
  planner.find_other_metadata();
  planner.find_stale();
}

// One InstallationError naming the projects kept out (without --upgrade)
// and those whose move failed; nothing when every group went in.
void report_problems(const std::string& target_dir, const std::vector<std::string>& kept_out,
                     const std::vector<std::string>& failed) {
  std::vector<std::string> problems;
  if (!kept_out.empty())
    problems.push_back("Not installed into the target directory " + target_dir +
                       ", which already holds some of their entries: " + joined(kept_out) +
                       ". Specify --upgrade to force replacement.");
  if (!failed.empty())
    problems.push_back("Could not move into the target directory " + target_dir + ": " +
                       joined(failed));
  if (!problems.empty()) {
    std::string text = problems[0];
    if (problems.size() > 1) text += " " + problems[1];
    throw InstallationError(text);
  }
}

}  // namespace

void _handle_target_dir(const std::string& target_dir, const std::string& target_temp_dir,
                        bool upgrade, const TargetMover& move) {
  const TargetMover mover = move ? move : [](const std::string& from, const std::string& to) {
    utils::move_path(from, to);
  };
  const std::string target = utils::normpath(target_dir);
  utils::ensure_dir(target);

  const std::string home = utils::normpath(target_temp_dir);
  const models::Scheme scheme = locations::get_scheme("", {.home = home});
  const SourceFolders folders = source_folders(scheme);
  const std::set<std::string> kept = kept_folders(scheme, home, target);

  Planner planner(target, below(scheme.purelib, home), upgrade);
  plan_entries(planner, scheme, folders, target);

  std::vector<std::string> kept_out, failed;
  for (const auto& group : planner.groups(kept_out))
    if (!move_group(group, target, mover, kept)) failed.push_back(group.label());
  report_problems(target_dir, kept_out, failed);
}

}  // namespace skarn::commands
