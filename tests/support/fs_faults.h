// Fails the n-th file-system step below one folder, to prove that an
// operation interrupted at any step leaves its tree whole.
//
// A step is a call that changes the tree: creating or opening a file for
// writing, writing to such a file or syncing it, renaming, making or removing
// a folder, removing a file, making a link. The C library's entry points for these are
// replaced in the test executable (support/fs_faults.cpp): they forward to the
// real ones, and while a FileSystemFaults is alive they count each call on a
// path below its folder and make the chosen one fail, without touching the
// tree, as a full disk or a failing device would. The production
// code carries no seam and pays nothing for this.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace skarn::test {

// A step that fails alone (a device error), or a disk that stays full: from
// that step on, every step that takes space fails too, while renames and
// removals still work.
enum class Fault { once, disk_full };

class FileSystemFaults {
 public:
  // Counts the steps below `folder` (absolute, links resolved); with
  // `fail_at` n > 0 the n-th fails with `error` (ENOSPC, EIO, ...). With
  // `only_call` ("fsync", "rename", ...) only the steps of that call count.
  FileSystemFaults(std::string folder, long fail_at, int error, Fault fault = Fault::once,
                   std::string only_call = {});
  ~FileSystemFaults();
  FileSystemFaults(const FileSystemFaults&) = delete;
  FileSystemFaults& operator=(const FileSystemFaults&) = delete;

  // Steps seen so far, the failed one included.
  [[nodiscard]] long steps() const;
  // The failed step as "call path"; empty while none failed.
  [[nodiscard]] std::string failed_step() const;
};

// A tree as a test compares it: relative paths, each with its contents.
using Tree = std::map<std::string, std::string>;

// Runs `operation` once from what `start` lays down, counting its steps below
// `folder`; then again from `start` for every step and both kinds of fault,
// expecting `snapshot` to show the tree as `start` left it or as the clean run
// left it (that one, when the operation raised nothing). Returns the count.
long expect_old_or_new_tree_at_every_step(const std::string& folder,
                                          const std::function<void()>& start,
                                          const std::function<void()>& operation,
                                          const std::function<Tree()>& snapshot);

}  // namespace skarn::test
