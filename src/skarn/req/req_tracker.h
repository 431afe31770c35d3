// The build tracker: refuses to build one link twice at the same time, in
// this process or in the child installers it starts to fill isolated build
// environments. Every build holds one entry file, named by the SHA-224 of the
// link's URL without fragment, in a folder that children find through
// SKARN_REQ_TRACKER.
//
//   auto scope = get_requirement_tracker();  // for the whole command
//   { auto entry = scope.tracker().track(req); ... build ... }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn/utils/temp_dir.h"

namespace skarn::req {

class InstallRequirement;

// Sets environment variables for as long as it lives; afterwards each one has
// its old value again, or is absent again when it was absent.
class [[nodiscard]] EnvUpdate {
 public:
  explicit EnvUpdate(const std::vector<std::pair<std::string, std::string>>& changes);
  ~EnvUpdate();
  EnvUpdate(const EnvUpdate&) = delete;
  EnvUpdate& operator=(const EnvUpdate&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class RequirementTracker {
 public:
  explicit RequirementTracker(std::string root);
  ~RequirementTracker();  // `cleanup`, never throwing
  RequirementTracker(const RequirementTracker&) = delete;
  RequirementTracker& operator=(const RequirementTracker&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }

  // Creates the link's entry file (exclusively, mode 0600, never through a
  // symbolic link) holding the requirement's text. Throws LookupError
  // "{link} is already being built: {holder}" when the entry exists.
  void add(const InstallRequirement& req);
  // Deletes the entry the requirement holds.
  void remove(const InstallRequirement& req);
  // Deletes every entry this tracker still holds.
  void cleanup();

  // Holds the requirement's entry while it lives; it is removed however the
  // scope ends, so a failed build never blocks a later attempt at the link.
  class [[nodiscard]] Track {
   public:
    Track(Track&& other) noexcept
        : tracker_(std::exchange(other.tracker_, nullptr)), req_(other.req_) {}
    Track& operator=(Track&&) = delete;
    ~Track();

   private:
    friend class RequirementTracker;
    Track(RequirementTracker& tracker, const InstallRequirement& req)
        : tracker_(&tracker), req_(&req) {}
    RequirementTracker* tracker_;
    const InstallRequirement* req_;
  };
  Track track(const InstallRequirement& req);

  // The entry file of a URL: the tracking folder joined with the SHA-224 of
  // the URL without fragment.
  [[nodiscard]] std::string entry_path(std::string_view url_without_fragment) const;

 private:
  std::string root_;
  // The requirements with an entry, with the file each one created.
  std::map<const InstallRequirement*, std::string> entries_;
};

// The run's tracker: the folder named by SKARN_REQ_TRACKER when set (a child
// run shares its parent's), otherwise a new temporary folder announced to
// children through that variable while the scope lives. When the scope ends
// the tracker is cleaned up, the variable restored and a folder created here
// deleted.
class [[nodiscard]] RequirementTrackerScope {
 public:
  RequirementTrackerScope();
  ~RequirementTrackerScope();
  RequirementTrackerScope(const RequirementTrackerScope&) = delete;
  RequirementTrackerScope& operator=(const RequirementTrackerScope&) = delete;

  RequirementTracker& tracker() { return *tracker_; }

 private:
  std::optional<utils::TempDirectory> root_;
  std::unique_ptr<EnvUpdate> env_;
  std::unique_ptr<RequirementTracker> tracker_;
};

[[nodiscard]] inline std::unique_ptr<RequirementTrackerScope> get_requirement_tracker() {
  return std::make_unique<RequirementTrackerScope>();
}

}  // namespace skarn::req
