#include "skarn/network/cache_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "skarn/network/cache.h"

namespace skarn::network {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A child forked while the parent's writer holds entries writes its own
// stores at once, and its end never writes the parent's: they are the
// parent's to write, and the child has no writer thread.
TEST(CacheWriterFork, ChildWritesItsOwnAndNeverThoseItInherited) {
  char tmpl[] = "/tmp/skarn-cache-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  SafeFileCache cache(root + "/http", SafeFileCache::Writes::background);
  {
    CacheWriterPause pause;
    cache.set("parent", "pending");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      cache.set("child", "written");
      const bool seen_at_once = file_text(cache.get_cache_path("child")) == "written";
      drain_cache_writes();  // what the command's end does
      ::_exit(seen_at_once ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's store waited";
    EXPECT_EQ(file_text(cache.get_cache_path("parent")), std::nullopt)
        << "the child wrote the parent's pending entry";
  }
  drain_cache_writes();
  EXPECT_EQ(file_text(cache.get_cache_path("parent")), "pending");
  EXPECT_EQ(file_text(cache.get_cache_path("child")), "written");
  fs::remove_all(root);
}

}  // namespace
}  // namespace skarn::network
