// Owned temporary folders: named by kind, removed when their scope ends
// unless deletion is switched off for the kind, or kept until the command ends
// when globally managed.
//
//   auto registry = tempdir_registry();       // the command base, first
//   auto manager = global_tempdir_manager();  // then this; closes first
//   TempDirectory build({.kind = "unpack", .globally_managed = true});
//   { TempDirectory scratch({.kind = "wheel"}); ... }  // removed here
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::utils {

// The kinds whose deletion a command can switch off (`--no-clean`).
namespace tempdir_kinds {
inline constexpr std::string_view BUILD_ENV = "build-env";
inline constexpr std::string_view EPHEM_WHEEL_CACHE = "ephem-wheel-cache";
inline constexpr std::string_view REQ_BUILD = "req-build";
}  // namespace tempdir_kinds

// Whether folders of each kind are deleted; a kind not set is deleted.
class TempDirectoryTypeRegistry {
 public:
  void set_delete(std::string_view kind, bool value);
  [[nodiscard]] bool get_delete(std::string_view kind) const;

 private:
  std::map<std::string, bool, std::less<>> should_delete_;
};

// Installs a fresh registry for as long as it lives; the previous one comes back after.
class [[nodiscard]] TempDirRegistryScope {
 public:
  TempDirRegistryScope();
  ~TempDirRegistryScope();
  TempDirRegistryScope(const TempDirRegistryScope&) = delete;
  TempDirRegistryScope& operator=(const TempDirRegistryScope&) = delete;
  TempDirectoryTypeRegistry& registry() { return registry_; }

 private:
  TempDirectoryTypeRegistry registry_;
  TempDirectoryTypeRegistry* previous_;
};
[[nodiscard]] inline TempDirRegistryScope tempdir_registry() {
  return {};
}
// The registry in force, or null outside every registry scope.
TempDirectoryTypeRegistry* current_tempdir_registry();

namespace detail {
struct TempDirState;
}

// Holds the globally managed folders of one command; when it closes (also on
// error) their end-of-scope steps run, last registered first.
class [[nodiscard]] GlobalTempDirManager {
 public:
  GlobalTempDirManager();
  ~GlobalTempDirManager();  // `close` without raising
  GlobalTempDirManager(const GlobalTempDirManager&) = delete;
  GlobalTempDirManager& operator=(const GlobalTempDirManager&) = delete;
  // Restores the previous manager, then ends every registered folder; the
  // first failure is raised after all of them were tried.
  void close();

 private:
  friend class TempDirectory;
  std::vector<std::shared_ptr<detail::TempDirState>> registered_;
  GlobalTempDirManager* previous_;
  bool closed_ = false;
};
[[nodiscard]] inline GlobalTempDirManager global_tempdir_manager() {
  return {};
}

// Whether a temporary folder is removed when its scope ends.
enum class Delete {
  unset,  // `no` for a folder the caller names, else `registry`
  yes,
  no,
  registry,  // the registry in force decides by kind (deleted without one)
};

struct TempDirectoryOptions {
  std::optional<std::string> path = std::nullopt;  // a folder the caller names
  Delete delete_ = Delete::unset;
  std::string kind = "temp";
  bool globally_managed = false;  // ended by the open global manager instead
};

class TempDirectory {
 public:
  // Without a path, creates "skarn-{kind}-XXXXXXXX" (mode 0700) in the
  // system's temporary folder.
  explicit TempDirectory(TempDirectoryOptions options = {});
  // The end-of-scope step, unless globally managed; failures are logged.
  virtual ~TempDirectory();
  TempDirectory(TempDirectory&&) noexcept = default;
  TempDirectory& operator=(TempDirectory&&) = delete;

  // The folder; throws std::logic_error once it was cleaned up.
  [[nodiscard]] const std::string& path() const;
  [[nodiscard]] const std::string& kind() const;
  // True or false when decided, absent when the registry decides.
  [[nodiscard]] std::optional<bool> delete_flag() const;
  [[nodiscard]] bool deleted() const;
  // "<TempDirectory '/tmp/...'>".
  [[nodiscard]] std::string repr() const;

  // Marks the folder deleted and removes it when it still exists.
  void cleanup();
  // The end-of-scope step now, raising its failure (the destructor then does nothing).
  void exit();

 protected:
  struct Deferred {};
  TempDirectory(Deferred, TempDirectoryOptions options);
  void set_path(std::string path);
  std::shared_ptr<detail::TempDirState> state_;

 private:
  void register_globally();
};

// A temporary folder beside `original`, named by replacing leading characters
// with "~" and `LEADING_CHARS`, so it never reads as an installed project.
class AdjacentTempDirectory : public TempDirectory {
 public:
  static constexpr std::string_view LEADING_CHARS = "-~.=%0123456789";

  explicit AdjacentTempDirectory(std::string_view original, Delete delete_ = Delete::registry);
  [[nodiscard]] const std::string& original() const { return original_; }

  // The candidate names for a base name, in order, made lazily: the later
  // candidates are too many to list.
  class NameGenerator {
   public:
    explicit NameGenerator(std::string_view name);
    std::optional<std::string> next();

   private:
    bool advance();
    std::vector<std::string> chars_;  // the name's characters (UTF-8 sequences)
    std::string name_;
    bool same_length_ = true;
    std::size_t i_ = 1;              // same length: characters replaced; longer: added
    std::vector<std::size_t> comb_;  // indices into LEADING_CHARS, never decreasing
    bool started_ = false;
    bool done_ = false;
  };

 private:
  std::string original_;
};

}  // namespace skarn::utils
