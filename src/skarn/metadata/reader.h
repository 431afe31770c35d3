// The installed-distribution reader: finds the distributions of a list of
// library folders (".dist-info", ".egg-info" folders and files, ".egg"
// folders and zip files, ".egg-link" files), and reads what each one
// declares: name, version, metadata files, dependencies per extra and entry
// points. The metadata layer's backend wraps it; nothing else should need to
// talk to it directly.
//
// Everything is read lazily: a scan looks at folder listings and names only,
// and a distribution reads a metadata file the first time it is asked for
// what that file says.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/misc_env.h"
#include "standards/requirements.h"

namespace skarn::metadata::reader {

// -- Errors of the reader's own resolution and parsing --

// A requirement that nothing on the searched folders provides.
class DistributionNotFound : public GeneralError {
 public:
  using GeneralError::GeneralError;
  const char* type_name() const override { return "DistributionNotFound"; }
};
// A found distribution whose version a requirement refuses.
class VersionConflict : public GeneralError {
 public:
  using GeneralError::GeneralError;
  const char* type_name() const override { return "VersionConflict"; }
};
// A requirement asking for an extra the distribution does not declare.
class UnknownExtra : public GeneralError {
 public:
  using GeneralError::GeneralError;
  const char* type_name() const override { return "UnknownExtra"; }
};

// The lines of a metadata text, each trimmed, without blank lines and lines
// that begin with "#".
std::vector<std::string> yield_lines(std::string_view text);

// "[section]" headed parts of a text: the lines before the first heading
// come under the absent section. Throws ValueError for a heading without "]".
std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> split_sections(
    std::string_view text);

// A version text as the reader stores it: the normalised standard form when it
// is one, else blanks as "." and runs of other characters than letters,
// digits and "." as "-".
std::string safe_version(std::string_view version);

// Where a distribution's metadata files are read from.
class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  [[nodiscard]] virtual bool has_metadata(std::string_view name) const = 0;
  // The file's text, strict UTF-8 (a decoding error names the file). Throws
  // LookupError or OSError when there is no such file.
  [[nodiscard]] virtual std::string get_metadata(std::string_view name) const = 0;
  [[nodiscard]] virtual std::vector<std::string> get_metadata_lines(std::string_view name) const {
    return yield_lines(get_metadata(name));
  }
  [[nodiscard]] virtual bool metadata_isdir(std::string_view name) const = 0;
  [[nodiscard]] virtual std::vector<std::string> metadata_listdir(std::string_view name) const = 0;
  // Metadata scripts are never run by this installer; kept for the interface.
  virtual void run_script(std::string_view /*script_name*/) const {}
  // The metadata folder on disk, when there is one.
  [[nodiscard]] virtual std::optional<std::string> egg_info() const { return std::nullopt; }
};

// The files of a metadata folder on disk.
class PathMetadata : public MetadataProvider {
 public:
  explicit PathMetadata(std::string egg_info) : egg_info_(std::move(egg_info)) {}
  bool has_metadata(std::string_view name) const override;
  std::string get_metadata(std::string_view name) const override;
  bool metadata_isdir(std::string_view name) const override;
  std::vector<std::string> metadata_listdir(std::string_view name) const override;
  std::optional<std::string> egg_info() const override { return egg_info_; }

 private:
  std::string egg_info_;
};

// A single ".egg-info" file, which is the distribution's PKG-INFO. Bytes that
// are not UTF-8 are replaced, with a warning, as old tools wrote such files.
class FileMetadata : public MetadataProvider {
 public:
  explicit FileMetadata(std::string path) : path_(std::move(path)) {}
  bool has_metadata(std::string_view name) const override;
  std::string get_metadata(std::string_view name) const override;
  bool metadata_isdir(std::string_view) const override { return false; }
  std::vector<std::string> metadata_listdir(std::string_view) const override { return {}; }
  std::optional<std::string> egg_info() const override { return path_; }

 private:
  std::string path_;
};

// The EGG-INFO folder inside a zipped egg; the archive's member list is read
// once, members when asked for.
class EggZipMetadata : public MetadataProvider {
 public:
  explicit EggZipMetadata(std::string egg_path);
  ~EggZipMetadata() override;
  bool has_metadata(std::string_view name) const override;
  std::string get_metadata(std::string_view name) const override;
  bool metadata_isdir(std::string_view name) const override;
  std::vector<std::string> metadata_listdir(std::string_view name) const override;
  std::optional<std::string> egg_info() const override { return egg_path_ + "/EGG-INFO"; }
  // Whether the archive holds EGG-INFO/PKG-INFO.
  [[nodiscard]] bool is_egg() const { return has_metadata("PKG-INFO"); }

 private:
  struct Archive;
  std::string egg_path_;
  std::unique_ptr<Archive> archive_;
};

// A requirement line of a distribution's metadata that does not parse; the
// library's refusal, with the line it refused.
class InvalidRequirementLine : public standards::InvalidRequirement {
 public:
  InvalidRequirementLine(std::string line, const standards::InvalidRequirement& refusal)
      : standards::InvalidRequirement(refusal), line(std::move(line)) {}
  std::string line;
};

enum class DistKind { egg, egg_info, dist_info };

// One entry point as the reader parses it from entry_points.txt.
struct ReaderEntryPoint {
  std::string name;
  std::string module_name;
  std::vector<std::string> attrs;
  std::vector<std::string> extras;
  // The text after the "=", kept as it stands when it does not read as a
  // target: the wrapper writer, not the reader, decides what it makes of it.
  std::optional<std::string> unread_target;
  // name " = " module [":" attrs joined by "."] [" [" extras joined by "," "]"],
  // or name " = " and the unread target.
  [[nodiscard]] std::string str() const;
  // Throws ValueError "EntryPoint must be in 'name=module:attrs [extras]' format".
  static ReaderEntryPoint parse(std::string_view line);
  // As `parse`, but a line with a name before its first "=" and a target
  // that does not read is kept with that target unread.
  static ReaderEntryPoint parse_keeping_target(std::string_view line);
};

// Group, then entry name, then entry; both levels in file order.
using EntryMap = std::vector<std::pair<std::string, std::vector<ReaderEntryPoint>>>;

class Distribution : public utils::MetadataSource {
 public:
  // `project_name` is made safe (runs of other characters than letters,
  // digits and "." as "-"; "Unknown" when empty); `version`, when given, is
  // stored through `safe_version`.
  Distribution(std::string location, std::shared_ptr<const MetadataProvider> metadata,
               std::string_view project_name, std::optional<std::string> version, DistKind kind);

  // A distribution from a metadata path's base name ("name-version[-pyX.Y]"
  // with ".egg", ".egg-info" or ".dist-info"), located in `location`.
  static std::shared_ptr<Distribution> from_location(
      std::string location, std::string_view basename,
      std::shared_ptr<const MetadataProvider> metadata);

  [[nodiscard]] const std::string& project_name() const { return project_name_; }
  // The project key: the safe name in lower case.
  [[nodiscard]] const std::string& key() const { return key_; }
  // The canonical name of the package standards.
  [[nodiscard]] const std::string& canonical_name() const { return canonical_name_; }
  [[nodiscard]] DistKind kind() const { return kind_; }
  // The interpreter version an egg or metadata folder name says it is for ("3.11").
  [[nodiscard]] const std::optional<std::string>& py_version() const { return py_version_; }
  // The version text; throws ValueError when neither the name nor the
  // metadata gives one.
  [[nodiscard]] const std::string& version() const;
  [[nodiscard]] std::optional<std::string> egg_info() const { return metadata_->egg_info(); }
  [[nodiscard]] const MetadataProvider& provider() const { return *metadata_; }

  // MetadataSource
  std::string str() const override;
  bool is_dist_info() const override { return kind_ == DistKind::dist_info; }
  bool has_metadata(std::string_view name) const override;
  std::optional<std::string> get_metadata(std::string_view name) const override;
  std::string location() const override { return location_; }
  [[nodiscard]] std::vector<std::string> get_metadata_lines(std::string_view name) const;

  // The declared extras in the reader's normalised form, in declaration order.
  [[nodiscard]] std::vector<std::string> extras() const;
  // The base requirements, then those of each extra (markers evaluated in the
  // running interpreter's environment). Throws UnknownExtra.
  [[nodiscard]] std::vector<standards::Requirement> requirements(
      const std::vector<std::string>& extras = {}) const;
  [[nodiscard]] const EntryMap& get_entry_map() const;
  // Whether `req` names this project and its specifier admits this version
  // (pre-releases included).
  [[nodiscard]] bool satisfies(const standards::Requirement& req) const;

 private:
  using DepMap =
      std::vector<std::pair<std::optional<std::string>, std::vector<standards::Requirement>>>;
  const DepMap& dep_map() const;
  DepMap dist_info_dep_map() const;
  DepMap egg_info_dep_map() const;
  std::optional<std::string> version_from_metadata() const;

  std::string location_;
  std::shared_ptr<const MetadataProvider> metadata_;
  std::string project_name_, key_, canonical_name_;
  DistKind kind_;
  std::optional<std::string> py_version_;
  mutable std::optional<std::string> version_;
  mutable bool version_from_name_ = false;
  mutable std::optional<DepMap> dep_map_;
  mutable std::optional<EntryMap> entry_map_;
};

using DistributionPtr = std::shared_ptr<Distribution>;

// The distributions in one folder. With `only`, just its metadata folders
// and files (and the folder itself when it is an egg); without, also the
// eggs in it and the projects its egg-links point to.
std::vector<DistributionPtr> find_distributions(const std::string& path_item, bool only = false);

// The distributions found on a list of folders, one per project key; where
// several folders hold one project, the first folder added wins.
class WorkingSet {
 public:
  WorkingSet() = default;
  explicit WorkingSet(const std::vector<std::string>& entries);

  void add_entry(const std::string& entry);
  // Adds unless the project is already present.
  void add(const DistributionPtr& dist, std::optional<std::string> entry = std::nullopt);

  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }
  // Each distribution once per project key, in the order its folder was added.
  [[nodiscard]] const std::vector<DistributionPtr>& distributions() const;
  [[nodiscard]] DistributionPtr find_key(std::string_view key) const;
  // Rises every time the set changes.
  [[nodiscard]] std::uint64_t generation() const { return generation_; }

  // Finds `requirement` and, recursively, its dependencies on the folders as
  // they are on disk now, adds what was found and returns it. Throws
  // DistributionNotFound, VersionConflict or UnknownExtra.
  std::vector<DistributionPtr> require(std::string_view requirement);

  // Called for every distribution added after construction.
  std::function<void(const Distribution&)> on_add;

 private:
  std::vector<DistributionPtr> resolve(const standards::Requirement& root);

  std::vector<std::string> entries_;
  std::unordered_map<std::string, std::vector<std::string>> entry_keys_;
  std::unordered_map<std::string, DistributionPtr> by_key_;
  mutable std::vector<DistributionPtr> ordered_;
  mutable bool ordered_valid_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace skarn::metadata::reader
