#include "skarn/operations/install/generated_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/scope_exit.h"

namespace skarn::operations::install {
namespace {

int sync_errno(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

// A helper thread may start long after it was asked for when every processor
// is busy (byte-compilation): the commit then runs the sync itself rather
// than wait for the helper to be scheduled. The helper holds the job, not
// the descriptor's owner, so it may start (and find nothing to do) after the
// files are gone.
struct GeneratedFiles::SyncJob {
  int fd;
  std::atomic<bool> taken{false};  // by the thread that runs the sync
  std::promise<int> done;          // set by the helper when it took the sync
  std::future<int> result = done.get_future();

  explicit SyncJob(int descriptor) : fd(descriptor) {}

  // Starts a helper that runs the sync unless the commit takes it first.
  static std::shared_ptr<SyncJob> start(int fd) {
    auto job = std::make_shared<SyncJob>(fd);
    try {
      std::thread([job] {
        if (!job->taken.exchange(true)) job->done.set_value(sync_errno(job->fd));
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the commit runs the sync.
    }
    return job;
  }
};

int GeneratedFiles::finish_sync(Pending& file) {
  const std::shared_ptr<SyncJob> job = std::exchange(file.job, nullptr);
  if (!job || !job->taken.exchange(true)) return sync_errno(file.file.fd);
  return job->result.get();
}

GeneratedFiles::~GeneratedFiles() {
  for (auto& file : pending_) {
    // A helper running the sync must be done with the descriptor before it
    // is closed; taking the job here keeps one that has not started off it.
    if (file.job && file.job->taken.exchange(true)) file.job->result.wait();
    file.file.reset();
    if (!file.placed) ::unlink(file.tmp.c_str());
  }
}

void GeneratedFiles::write(const std::string& target, std::string_view content, Sync sync) {
  utils::AdjacentTmpFile tmp(target);
  utils::ScopeExit remove_partial([&] { ::unlink(tmp.path().c_str()); });
  tmp.write(content);
  pending_.push_back({.target = target, .tmp = tmp.path(), .file = tmp.release(), .job = {}});
  remove_partial.dismiss();
  if (sync == Sync::ahead) pending_.back().job = SyncJob::start(pending_.back().file.fd);
}

std::string GeneratedFiles::on_disk(const std::string& target) const {
  for (const auto& file : pending_)
    if (file.target == target && !file.placed) return file.tmp;
  return target;
}

void GeneratedFiles::commit(const std::function<void(const std::string&)>& placed) {
  // The syncs left to this thread first, while the helpers finish theirs.
  std::vector<Pending*> order;
  for (auto& file : pending_)
    if (!file.job) order.push_back(&file);
  for (auto& file : pending_)
    if (file.job) order.push_back(&file);
  for (Pending* file : order)
    if (const int error = finish_sync(*file); error != 0) throw OSError(error, file->tmp);
  for (auto& file : pending_) {
    if (::close(file.file.release()) != 0) throw OSError(errno, file.tmp);
    if (::chmod(file.tmp.c_str(), mode_) != 0) throw OSError(errno, file.tmp);
    utils::replace(file.tmp, file.target);
    file.placed = true;
    placed(file.target);
  }
}

}  // namespace skarn::operations::install
