/*
 * Creates temporary folders and decides when they are removed. A TempDirectory keeps its facts in
 * a TempDirState, which it shares with the open GlobalTempDirManager when the folder is globally
 * managed. The end of the scope runs once: the folder's own flag decides, or else the registry in
 * force at that moment. Registry and manager are reached through process-wide pointers that their
 * scope objects save and restore, so scopes have to close in reverse order, and a manager must be
 * open before a globally managed folder is made.
 */
#include "skarn/utils/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/core.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"

namespace skarn::utils {

namespace detail {
struct TempDirState {
  std::string path;
  std::optional<bool> delete_;
  std::string kind;
  bool deleted = false;
  bool globally_managed = false;
  // Set by the first end_of_scope even when the folder is kept, whereas `deleted` makes path()
  // throw.
  bool exited = false;

  void cleanup() {
    // Set before the removal, so path() already refuses if rmtree fails halfway. A second call
    // finds nothing with stat and returns quietly.
    deleted = true;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    rmtree(path);
  }

  // Deletes unless the folder's own flag, or else the registry, keeps it.
  void end_of_scope() {
    if (exited) return;
    exited = true;
    // With neither a flag nor a registry the folder goes. If the registry holds false for
    // "req-build" and the flag is absent, the folder stays and path() keeps working.
    bool decision = true;
    if (delete_)
      decision = *delete_;
    else if (const auto* registry = current_tempdir_registry())
      decision = registry->get_delete(kind);
    if (decision) cleanup();
  }
};
}  // namespace detail

namespace {

logging::Logger& logger() {
  return logging::getLogger("skarn.utils.temp_dir");
}

TempDirectoryTypeRegistry* g_registry = nullptr;
GlobalTempDirManager* g_manager = nullptr;

// A NUL would cut the path short at c_str(), so it is ruled out first. Creating an entry in a
// folder takes both write and search permission.
bool usable_dir(const std::string& dir) {
  struct stat st {};
  return dir.find('\0') == std::string::npos && ::stat(dir.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// The first usable of $TMPDIR, $TEMP, $TMP, /tmp, /var/tmp, /usr/tmp and the working folder.
std::string system_temp_dir() {
  for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(var);
    if (value && *value && usable_dir(value)) return abspath(value);
  }
  for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"})
    if (usable_dir(dir)) return dir;
  return abspath(".");
}

// Creates "{prefix}XXXXXXXX" with mode 0700 in the system's temporary folder.
std::string make_temp_dir(const std::string& prefix) {
  const std::string dir = system_temp_dir();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string candidate = join_path(dir, prefix + random_name_chars(8));
    check_path(candidate);
    // mkdir itself claims the name, so two processes cannot get the same folder. Only a taken name
    // is retried, with new random characters.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) throw OSError(errno, candidate);
  }
  throw OSError(EEXIST, "No usable temporary directory name found", dir);
}

std::string create_kind_dir(std::string_view kind) {
  const std::string path = realpath(make_temp_dir("skarn-" + std::string(kind) + "-"));
  logger().debug("Created temporary directory: {}", path);
  return path;
}

// A byte of the form 10xxxxxx belongs to the character before it, so "é" (C3 A9) is one element of
// two bytes. A stray one at the start opens an element of its own, and no byte is lost.
std::vector<std::string> utf8_chars(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

void TempDirectoryTypeRegistry::set_delete(std::string_view kind, bool value) {
  should_delete_.insert_or_assign(std::string(kind), value);
}

bool TempDirectoryTypeRegistry::get_delete(std::string_view kind) const {
  auto it = should_delete_.find(kind);
  return it == should_delete_.end() ? true : it->second;
}

TempDirRegistryScope::TempDirRegistryScope() : previous_(g_registry) {
  g_registry = &registry_;
}
TempDirRegistryScope::~TempDirRegistryScope() {
  g_registry = previous_;
}

TempDirectoryTypeRegistry* current_tempdir_registry() {
  return g_registry;
}

GlobalTempDirManager::GlobalTempDirManager() : previous_(g_manager) {
  g_manager = this;
}

GlobalTempDirManager::~GlobalTempDirManager() {
  // Destructors are noexcept, so an exception leaving here would end the program. Callers who need
  // the failure call close() themselves.
  try {
    close();
  } catch (const std::exception& e) {
    logger().warning("Failed to remove temporary directory: {}", e.what());
  }
}

void GlobalTempDirManager::close() {
  if (closed_) return;
  closed_ = true;
  if (g_manager == this) g_manager = previous_;
  // Keeps the first failure while the loop goes on, so one folder that cannot be removed does not
  // hold back the others.
  std::exception_ptr first;
  for (auto it = registered_.rbegin(); it != registered_.rend(); ++it) {
    try {
      (*it)->end_of_scope();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  registered_.clear();
  if (first) std::rethrow_exception(first);
}

TempDirectory::TempDirectory(Deferred, TempDirectoryOptions options)
    : state_(std::make_shared<detail::TempDirState>()) {
  // Both `registry` and `unset` without a path leave the flag absent, which makes end_of_scope ask
  // the registry.
  switch (options.delete_) {
    case Delete::yes:
      state_->delete_ = true;
      break;
    case Delete::no:
      state_->delete_ = false;
      break;
    case Delete::registry:
      break;
    // A folder the caller names is never deleted unless asked.
    case Delete::unset:
      if (options.path) state_->delete_ = false;
      break;
  }
  state_->kind = std::move(options.kind);
  state_->globally_managed = options.globally_managed;
  if (options.path) state_->path = std::move(*options.path);
}

TempDirectory::TempDirectory(TempDirectoryOptions options)
    : TempDirectory(Deferred{}, std::move(options)) {
  // A folder the caller names is neither created nor checked here.
  if (state_->path.empty()) state_->path = create_kind_dir(state_->kind);
  register_globally();
}

void TempDirectory::register_globally() {
  if (!state_->globally_managed) return;
  if (!g_manager) {
    // Nobody would ever remove it: leave nothing behind and refuse.
    if (state_->delete_.value_or(true)) state_->cleanup();
    throw std::logic_error("a globally managed temporary directory needs an open manager");
  }
  g_manager->registered_.push_back(state_);
}

void TempDirectory::set_path(std::string path) {
  state_->path = std::move(path);
}

TempDirectory::~TempDirectory() {
  // Moving empties the shared_ptr, and a moved-from object must not end the folder its successor
  // holds.
  if (!state_ || state_->globally_managed) return;
  try {
    state_->end_of_scope();
  } catch (const std::exception& e) {
    logger().warning("Failed to remove temporary directory {}: {}", state_->path, e.what());
  }
}

const std::string& TempDirectory::path() const {
  if (state_->deleted) throw std::logic_error("Attempted to access deleted path: " + state_->path);
  return state_->path;
}

const std::string& TempDirectory::kind() const {
  return state_->kind;
}
std::optional<bool> TempDirectory::delete_flag() const {
  return state_->delete_;
}
bool TempDirectory::deleted() const {
  return state_->deleted;
}

std::string TempDirectory::repr() const {
  const char* name =
      dynamic_cast<const AdjacentTempDirectory*>(this) ? "AdjacentTempDirectory" : "TempDirectory";
  return fmt::format("<{} {}>", name, skarn::repr(path()));
}

void TempDirectory::cleanup() {
  // Ignores the flag and the registry, unlike exit().
  state_->cleanup();
}

void TempDirectory::exit() {
  state_->end_of_scope();
}

// --- adjacent folders --------------------------------------------------------

AdjacentTempDirectory::NameGenerator::NameGenerator(std::string_view name)
    : chars_(utf8_chars(name)), name_(name) {}

bool AdjacentTempDirectory::NameGenerator::advance() {
  const std::size_t last = LEADING_CHARS.size() - 1;
  // Raises the rightmost index that can still grow and sets those after it to the same value, so
  // each mix of characters comes up once. With 15 leading characters, {0, 14} becomes {1, 1}, and
  // {14, 14} ends the round.
  for (std::size_t j = comb_.size(); j-- > 0;) {
    if (comb_[j] < last) {
      ++comb_[j];
      for (std::size_t k = j + 1; k < comb_.size(); ++k) comb_[k] = comb_[j];
      return true;
    }
  }
  return false;
}

std::optional<std::string> AdjacentTempDirectory::NameGenerator::next() {
  while (!done_) {
    if (!started_) {
      // For "abc" the first phase gives "~bc", then "~-c" to "~9c". The second puts the characters
      // before the whole name: "~abc", "~-abc" and so on, up to 14 added characters.
      if (same_length_ && i_ >= chars_.size()) {
        same_length_ = false;
        i_ = 0;
      }
      if (!same_length_ && i_ >= LEADING_CHARS.size()) {
        done_ = true;
        break;
      }
      comb_.assign(same_length_ ? i_ - 1 : i_, 0);
      started_ = true;
    } else if (!advance()) {
      ++i_;
      started_ = false;
      continue;
    }
    std::string candidate = "~";
    for (std::size_t c : comb_) candidate += LEADING_CHARS[c];
    if (same_length_) {
      for (std::size_t k = i_; k < chars_.size(); ++k) candidate += chars_[k];
    } else {
      candidate += name_;
    }
    // A name that already starts with "~" can come out unchanged, as "~bc" does at once, and is
    // passed over.
    if (candidate != name_) return candidate;
  }
  return std::nullopt;
}

AdjacentTempDirectory::AdjacentTempDirectory(std::string_view original, Delete delete_)
    : TempDirectory(Deferred{}, TempDirectoryOptions{.delete_ = delete_}) {
  while (!original.empty() && (original.back() == '/' || original.back() == '\\'))
    original.remove_suffix(1);
  original_ = std::string(original);
  check_path(original_);
  const std::string root = dirname(original_);
  NameGenerator names(basename(original_));
  while (auto candidate = names.next()) {
    const std::string path = join_path(root, *candidate);
    if (::mkdir(path.empty() ? "." : path.c_str(), 0777) == 0) {
      set_path(realpath(path));
      logger().debug("Created temporary directory: {}", state_->path);
      return;
    }
    if (errno != EEXIST) throw OSError(errno, path);
  }
  // Reached only when every candidate is taken; the folder then no longer lies beside the
  // original.
  set_path(realpath(make_temp_dir("skarn-" + kind() + "-")));
  logger().debug("Created temporary directory: {}", state_->path);
}

}  // namespace skarn::utils
