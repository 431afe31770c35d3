#include "skarn/operations/install/generated_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace skarn::operations::install {
namespace {

namespace fs = std::filesystem;
using Sync = GeneratedFiles::Sync;

// Name -> content of every file in `folder`.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out[e.path().filename().string()] = test::read_file(e.path());
  return out;
}

// Until the commit the targets keep what they held and the new bytes lie
// beside them; without a commit nothing of the new bytes stays. The commit
// puts every file in place, in the order written, with the mode asked.
TEST(GeneratedFiles, NothingReachesItsNameBeforeTheCommit) {
  test::ScratchFolder scratch;
  const fs::path dir = scratch.path();
  const std::string installer = (dir / "INSTALLER").string(), record = (dir / "RECORD").string();
  test::write_file(record, "the wheel's own\n");
  const std::map<std::string, std::string> before = files_in(dir);
  {
    GeneratedFiles files(0640);
    files.write(installer, "skarn\n", Sync::ahead);
    files.write(record, "a,b,c\r\n", Sync::at_commit);
    EXPECT_NE(files.on_disk(installer), installer);
    EXPECT_EQ(test::read_file(files.on_disk(installer)), "skarn\n");
    EXPECT_EQ(test::read_file(files.on_disk(record)), "a,b,c\r\n");
    EXPECT_EQ(files.on_disk((dir / "other").string()), (dir / "other").string());
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_EQ(test::read_file(record), "the wheel's own\n");
  }
  EXPECT_EQ(files_in(dir), before);

  GeneratedFiles files(0640);
  files.write(installer, "skarn\n", Sync::ahead);
  files.write(record, "a,b,c\r\n", Sync::at_commit);
  std::vector<std::string> placed;
  files.commit([&](const std::string& path) { placed.push_back(path); });
  EXPECT_EQ(placed, (std::vector<std::string>{installer, record}));
  EXPECT_EQ(files_in(dir), (std::map<std::string, std::string>{{"INSTALLER", "skarn\n"},
                                                               {"RECORD", "a,b,c\r\n"}}));
  EXPECT_EQ(files.on_disk(installer), installer);
  for (const auto& path : placed) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
  }
}

}  // namespace
}  // namespace skarn::operations::install
