#include "skarn/operations/install/generated_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/scope_exit.h"

namespace skarn::operations::install {
namespace {

int sync_errno(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The sync of `fd` on a helper thread; here and now when no thread can be
// started.
std::future<int> start_sync(int fd) {
  try {
    return std::async(std::launch::async, sync_errno, fd);
  } catch (const std::system_error&) {
    std::promise<int> done;
    done.set_value(sync_errno(fd));
    return done.get_future();
  }
}

}  // namespace

GeneratedFiles::~GeneratedFiles() {
  for (auto& file : pending_) {
    // The helper must be done with the descriptor before it is closed.
    if (file.synced.valid()) file.synced.wait();
    file.file.reset();
    if (!file.placed) ::unlink(file.tmp.c_str());
  }
}

void GeneratedFiles::write(const std::string& target, std::string_view content, Sync sync) {
  utils::AdjacentTmpFile tmp(target);
  utils::ScopeExit remove_partial([&] { ::unlink(tmp.path().c_str()); });
  tmp.write(content);
  pending_.push_back({.target = target, .tmp = tmp.path(), .file = tmp.release(), .synced = {}});
  remove_partial.dismiss();
  if (sync == Sync::ahead) pending_.back().synced = start_sync(pending_.back().file.fd);
}

std::string GeneratedFiles::on_disk(const std::string& target) const {
  for (const auto& file : pending_)
    if (file.target == target && !file.placed) return file.tmp;
  return target;
}

void GeneratedFiles::commit(const std::function<void(const std::string&)>& placed) {
  // The files left to this thread first, while the helpers finish theirs.
  for (auto& file : pending_)
    if (!file.synced.valid())
      if (const int error = sync_errno(file.file.fd); error != 0) throw OSError(error, file.tmp);
  for (auto& file : pending_)
    if (file.synced.valid())
      if (const int error = file.synced.get(); error != 0) throw OSError(error, file.tmp);
  for (auto& file : pending_) {
    if (::close(file.file.release()) != 0) throw OSError(errno, file.tmp);
    if (::chmod(file.tmp.c_str(), mode_) != 0) throw OSError(errno, file.tmp);
    utils::replace(file.tmp, file.target);
    file.placed = true;
    placed(file.target);
  }
}

}  // namespace skarn::operations::install
