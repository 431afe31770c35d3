// The files the wheel installer writes itself into a records folder
// (INSTALLER, direct_url.json, RECORD). Each goes to a temporary file beside
// its target. A sync costs a device flush: those written ahead of the end of
// an install are synced on a helper thread while the install goes on, rather
// than one after another on its path. `commit` waits for every sync, then
// sets each file's mode and renames it over its target in the order written,
// so no file reaches its name before its bytes are on disk, and all of them
// are on disk when `commit` returns.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/utils/filesystem.h"

namespace skarn::operations::install {

class GeneratedFiles {
 public:
  // `mode`: the files' permission bits once in place.
  explicit GeneratedFiles(mode_t mode) : mode_(mode) {}
  // Waits for the syncs still running and removes every temporary file not
  // committed; the targets keep what they held. Never throws.
  ~GeneratedFiles();
  GeneratedFiles(const GeneratedFiles&) = delete;
  GeneratedFiles& operator=(const GeneratedFiles&) = delete;

  // When a file is synced: ahead, on a helper thread started at once (the
  // commit runs the sync itself when the helper has not begun by then), or
  // by the commit (for the last file, which the commit would only wait for).
  enum class Sync { ahead, at_commit };

  // Writes `content` to a new temporary file beside `target`.
  void write(const std::string& target, std::string_view content, Sync sync);

  // Where the bytes meant for `target` lie until the commit: its temporary
  // file when one was written for it, otherwise `target` itself.
  [[nodiscard]] std::string on_disk(const std::string& target) const;

  // Waits for every sync (a failed one raises OSError naming its temporary
  // file, and nothing is renamed), then puts the files in place one by one,
  // telling `placed` each target as it lands.
  void commit(const std::function<void(const std::string&)>& placed);

 private:
  // One sync handed to a helper thread; whichever thread claims it first
  // runs it.
  struct SyncJob;

  struct Pending {
    std::string target;
    std::string tmp;
    utils::UniqueFd file;
    std::shared_ptr<SyncJob> job;  // none for Sync::at_commit
    bool placed = false;
  };

  // The errno of the sync of `file` (0: done), run here unless a helper
  // holds it already.
  static int finish_sync(Pending& file);

  mode_t mode_;
  std::vector<Pending> pending_;
};

}  // namespace skarn::operations::install
