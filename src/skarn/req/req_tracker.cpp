#include "skarn/req/req_tracker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "skarn/models/link.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/hashes.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/scope_exit.h"

namespace skarn::req {
namespace {

constexpr const char* TRACKER_VARIABLE = "SKARN_REQ_TRACKER";

utils::logging::Logger& logger() {
  static auto& l = utils::logging::getLogger("skarn.req.req_tracker");
  return l;
}

const models::Link& link_of(const InstallRequirement& req) {
  if (!req.link) throw std::logic_error("a tracked requirement needs a link");
  return *req.link;
}

// At most this much of an entry is shown: it holds one requirement text.
constexpr std::size_t MAX_ENTRY_BYTES = 1 << 16;

std::string read_entry(const std::string& path) {
  const utils::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) throw OSError(errno, path);
  std::string text;
  utils::read_chunks(file.fd, [&](std::string_view chunk) {
    if (text.size() < MAX_ENTRY_BYTES) text.append(chunk.substr(0, MAX_ENTRY_BYTES - text.size()));
  });
  return text;
}

// One write may take only part of the data: if 60 of 100 bytes go out, the next round sends the
// other 40. An interrupted call is repeated.
void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

EnvUpdate::EnvUpdate(const std::vector<std::pair<std::string, std::string>>& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable is kept apart from an empty one, so that it can be unset again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

EnvUpdate::~EnvUpdate() {
  // Reverse order matters when a name is listed twice: for an unset A changed to 1 and then 2,
  // this restores 1 first and unsets A last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

// The directory must exist already; add creates files in it but not the directory itself.
RequirementTracker::RequirementTracker(std::string root) : root_(std::move(root)) {
  logger().debug("Created build tracker: {}", root_);
  logger().debug("Entered build tracker: {}", root_);
}

RequirementTracker::~RequirementTracker() {
  try {
    cleanup();
  } catch (const std::exception& e) {
    logger().warning("Could not clean up build tracker {}: {}", root_, e.what());
  }
}

// The digest turns a URL of any length into a flat file name of 56 hex digits. Links that differ
// only in their fragment share one entry.
std::string RequirementTracker::entry_path(std::string_view url_without_fragment) const {
  utils::Digest digest("sha224");
  digest.update(url_without_fragment);
  return utils::join_path(root_, digest.hexdigest());
}

void RequirementTracker::add(const InstallRequirement& req) {
  const models::Link& link = link_of(req);
  std::string path = entry_path(link.url_without_fragment());
  // Creating exclusively makes the test and the claim one step: two
  // processes can never both believe they hold the link.
  utils::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) {
    int err = errno;
    if (err != EEXIST) throw OSError(err, path);
    throw LookupError(fmt::format("{} is already being built: {}", link.str(), read_entry(path)));
  }
  {
    utils::ScopeExit remove_partial([&] {
      file.reset();
      ::unlink(path.c_str());
    });
    write_all(file.fd, req.str(), path);
    remove_partial.dismiss();
  }
  if (::close(file.release()) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw OSError(err, path);
  }
  entries_.emplace(&req, path);
  logger().debug("Added {} to build tracker {}", req.str(), repr(root_));
}

void RequirementTracker::remove(const InstallRequirement& req) {
  auto it = entries_.find(&req);
  std::string path =
      it != entries_.end() ? it->second : entry_path(link_of(req).url_without_fragment());
  // A file that is already gone counts as removed. On another error the exception leaves the entry
  // in entries_.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path);
  if (it != entries_.end()) entries_.erase(it);
  logger().debug("Removed {} from build tracker {}", req.str(), repr(root_));
}

void RequirementTracker::cleanup() {
  // remove erases from entries_, so the loop has to run over a copy.
  auto held = entries_;
  for (const auto& [req, path] : held) remove(*req);
  logger().debug("Removed build tracker: {}", repr(root_));
}

RequirementTracker::Track RequirementTracker::track(const InstallRequirement& req) {
  // If add throws, no Track exists, so the entry of whoever holds the link is not deleted.
  add(req);
  return Track(*this, req);
}

RequirementTracker::Track::~Track() {
  if (!tracker_) return;
  try {
    tracker_->remove(*req_);
  } catch (const std::exception& e) {
    logger().warning("Could not remove the build tracker entry of {}: {}", req_->str(), e.what());
  }
}

RequirementTrackerScope::RequirementTrackerScope() {
  std::string root;
  // An inherited directory is used without owning it: root_ and env_ stay empty, so the destructor
  // leaves both directory and variable alone. An empty value counts as unset.
  if (const char* shared = std::getenv(TRACKER_VARIABLE); shared && *shared) {
    root = shared;
  } else {
    root_.emplace(
        utils::TempDirectoryOptions{.delete_ = utils::Delete::yes, .kind = "req-tracker"});
    root = root_->path();
    env_ = std::make_unique<EnvUpdate>(
        std::vector<std::pair<std::string, std::string>>{{TRACKER_VARIABLE, root}});
    logger().debug("Initialized build tracking at {}", root);
  }
  tracker_ = std::make_unique<RequirementTracker>(root);
}

RequirementTrackerScope::~RequirementTrackerScope() {
  // The order matters: the tracker deletes its entry files while the directory still exists, then
  // the variable is restored, and the directory goes last.
  tracker_.reset();
  env_.reset();
  root_.reset();
}

}  // namespace skarn::req
