// The writing of HTTP cache entries off the requesting thread.
//
// Storing an entry syncs a file to disk, which costs more than the request
// that produced it; one writer per process does it in the background, in the
// order the entries were handed over. Whatever the process reads or deletes
// by path waits for (or does itself) the writes of that path still pending,
// so the process always sees its own stores; other processes see the old or
// the new complete entry, as with a write on the caller's thread.
//
// The writer starts with the first entry handed over. Every pending write is
// finished by `drain_cache_writes`, which the command calls at its end and
// which also runs when the process exits; a forked child never waits for the
// writer and never reaches its exit hook.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace skarn::network {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// An entry's bytes, owned, so that they can be written later: `head`, then
// the body (the whole content of `spool` when one is given, else `body`),
// then `tail`.
struct EntryBytes {
  std::string head{};
  std::string body{};
  std::unique_ptr<std::FILE, FileCloser> spool{};
  std::string tail{};
};

// Writes the entry at `path` now: the parent folders made, a temporary file
// beside it filled and synced, then renamed onto it. Throws OSError.
void write_entry(const std::string& path, const EntryBytes& bytes);

// Hands the entry over to the writer; writes it on this thread when no writer
// can be had. Operating-system errors of the write are swallowed.
void queue_entry_write(std::string path, EntryBytes bytes);

// Before `path` is read or written directly: its pending writes finished,
// the last one on this thread when the writer has not started it yet
// (`Pending::finish`), or dropped (`Pending::drop`, for a delete or a write
// that replaces them).
enum class Pending { finish, drop };
void settle_entry_writes(const std::string& path, Pending what);

// Every pending write finished; nothing to do when no writer was started.
void drain_cache_writes();

// While one exists, the writer starts no write, so that what is still pending
// can be seen. Writes that this thread asks for still happen.
class CacheWriterPause {
 public:
  CacheWriterPause();
  ~CacheWriterPause();
  CacheWriterPause(const CacheWriterPause&) = delete;
  CacheWriterPause& operator=(const CacheWriterPause&) = delete;
};

}  // namespace skarn::network
