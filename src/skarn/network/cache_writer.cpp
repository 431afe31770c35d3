#include "skarn/network/cache_writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/scope_exit.h"

namespace skarn::network {

void write_entry(const std::string& path, const EntryBytes& bytes) {
  utils::ensure_dir(utils::dirname(path));
  utils::AdjacentTmpFile tmp(path);
  tmp.write(bytes.head);
  if (std::FILE* body = bytes.spool.get()) {
    std::rewind(body);
    std::string block(1 << 16, '\0');
    for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), body)) > 0;)
      tmp.write(std::string_view(block.data(), n));
    if (std::ferror(body)) throw OSError(EIO);
  } else {
    tmp.write(bytes.body);
  }
  tmp.write(bytes.tail);
  tmp.close();
  try {
    utils::replace(tmp.path(), path);
  } catch (const OSError&) {
    ::unlink(tmp.path().c_str());
    throw;
  }
}

namespace {

void write_entry_quietly(const std::string& path, const EntryBytes& bytes) {
  try {
    write_entry(path, bytes);
  } catch (const OSError&) {
    // An entry that cannot be stored only makes a later run slower.
  }
}

// What may wait for the writer before a store writes the oldest pending
// entries itself: bytes held in memory, and entries (a spooled one holds a
// descriptor open).
constexpr std::size_t MAX_PENDING_BYTES = 4 << 20;
constexpr std::size_t MAX_PENDING_ENTRIES = 64;

struct Job {
  std::uint64_t seq = 0;
  std::string path;
  EntryBytes bytes;
  std::size_t size = 0;  // the bytes it holds in memory
};

class Writer {
 public:
  // The process's writer: started by the first call that asks for it, absent
  // before.
  static Writer* get(bool start) {
    static std::atomic<Writer*> current{nullptr};
    if (!start) return current.load();
    static Writer* const started = [] {
      // Never destroyed: the thread may still wait for work while the
      // process's other objects go at exit.
      auto* w = new Writer();
      current = w;
      pthread_atfork(before_fork, after_fork, after_fork);
      std::atexit(at_exit);
      return w;
    }();
    return started;
  }

  // Whether this process's writes go through the writer: a forked child has
  // no writer thread, and its copy of the queue is never written.
  [[nodiscard]] bool serves_this_process() const { return serving_ && owner_ == ::getpid(); }

  void queue(std::string path, EntryBytes bytes) {
    Job job;
    job.size = bytes.head.size() + bytes.body.size() + bytes.tail.size();
    job.path = std::move(path);
    job.bytes = std::move(bytes);
    std::unique_lock lock(mutex_);
    // A writer that falls behind does not hold more and more: the caller
    // helps with the oldest entries, or waits for those being written.
    while (pending_bytes_ > 0 && (pending_bytes_ + job.size > MAX_PENDING_BYTES ||
                                  queue_.size() >= MAX_PENDING_ENTRIES)) {
      if (queue_.empty())
        changed_.wait(lock);
      else
        run(take_front(), lock);
    }
    job.seq = ++last_seq_;
    outstanding_[job.path].insert(job.seq);
    pending_bytes_ += job.size;
    queue_.push_back(std::move(job));
    changed_.notify_all();
  }

  void settle(const std::string& path, Pending what) {
    std::unique_lock lock(mutex_);
    if (!outstanding_.contains(path)) return;
    // Of the writes not started yet only the last counts: it replaces the
    // others.
    std::optional<Job> last;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->path != path) {
        ++it;
        continue;
      }
      if (last) forget(*last);
      last = std::move(*it);
      it = queue_.erase(it);
    }
    if (last && what == Pending::drop) {
      forget(*last);
      last.reset();
    }
    if (last) run(std::move(*last), lock);
    changed_.wait(lock, [&] { return !outstanding_.contains(path); });
  }

  void drain() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) run(take_front(), lock);
    changed_.wait(lock, [&] { return executing_ == 0; });
  }

  void pause() {
    std::unique_lock lock(mutex_);
    ++paused_;
    changed_.wait(lock, [&] { return executing_ == 0; });
  }

  void resume() {
    std::lock_guard lock(mutex_);
    --paused_;
    changed_.notify_all();
  }

 private:
  Writer() : owner_(::getpid()) {
    // Signals are the main thread's to handle: an interrupt that lands here
    // would go unseen, and none should cut a write short.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      std::thread([this] { serve(); }).detach();
      serving_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: every store writes on its caller's thread.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !queue_.empty() && paused_ == 0; });
      run(take_front(), lock);
    }
  }

  Job take_front() {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    return job;
  }

  // The job's path no longer waits for it.
  void forget(const Job& job) {
    auto it = outstanding_.find(job.path);
    it->second.erase(job.seq);
    if (it->second.empty()) outstanding_.erase(it);
    pending_bytes_ -= job.size;
  }

  // Writes one job taken out of the queue, the lock released meanwhile.
  void run(Job job, std::unique_lock<std::mutex>& lock) {
    ++executing_;
    // An earlier write of the same path, taken by another thread, lands
    // first, so the last one handed over is the one that stays.
    changed_.wait(lock, [&] { return *outstanding_.at(job.path).begin() == job.seq; });
    lock.unlock();
    utils::ScopeExit done([&] {
      job.bytes = {};  // freed before the lock is taken again
      lock.lock();
      forget(job);
      --executing_;
      changed_.notify_all();
    });
    write_entry_quietly(job.path, job.bytes);
  }

  // A fork waits until no write is under way and holds the lock across it,
  // so the child's copy is consistent and no lock (the writer's or one the C
  // library takes inside a write) is left held by a thread the child lacks.
  static void before_fork() {
    Writer* w = get(false);
    if (!w) return;
    w->mutex_.lock();
    while (w->executing_ > 0) {
      std::unique_lock lock(w->mutex_, std::adopt_lock);
      w->changed_.wait(lock);
      lock.release();
    }
    w->held_for_fork_ = true;
  }

  static void after_fork() {
    Writer* w = get(false);
    if (!w || !w->held_for_fork_) return;
    w->held_for_fork_ = false;
    w->mutex_.unlock();
  }

  static void at_exit() {
    Writer* w = get(false);
    if (w && w->serves_this_process()) w->drain();
  }

  const pid_t owner_;
  bool serving_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  // Per path, the jobs handed over and not finished, queued or being written.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> outstanding_;
  std::uint64_t last_seq_ = 0;
  std::size_t pending_bytes_ = 0;
  int executing_ = 0;
  int paused_ = 0;
  bool held_for_fork_ = false;
};

// The writer of this process, when one was started here.
Writer* running_writer() {
  Writer* w = Writer::get(false);
  return w && w->serves_this_process() ? w : nullptr;
}

}  // namespace

void queue_entry_write(std::string path, EntryBytes bytes) {
  Writer* w = Writer::get(true);
  if (!w->serves_this_process()) {
    write_entry_quietly(path, bytes);
    return;
  }
  w->queue(std::move(path), std::move(bytes));
}

void settle_entry_writes(const std::string& path, Pending what) {
  if (Writer* w = running_writer()) w->settle(path, what);
}

void drain_cache_writes() {
  if (Writer* w = running_writer()) w->drain();
}

CacheWriterPause::CacheWriterPause() {
  Writer::get(true)->pause();
}

CacheWriterPause::~CacheWriterPause() {
  Writer::get(true)->resume();
}

}  // namespace skarn::network
