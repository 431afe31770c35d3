#include "skarn/operations/install/legacy.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/utils/filesystem.h"
#include "support/scratch_folder.h"

namespace skarn::operations::install {
namespace {

namespace fs = std::filesystem;

TEST(InstalledFilesFromRecord, RelativeToTheEggInfoFolderSortedAndRooted) {
  test::ScratchFolder tmp;
  const std::string base = utils::realpath(tmp.str());
  const std::string site = base + "/usr/lib/python3.9/site-packages";
  const std::vector<std::string> record = {
      site + "/demo/core.py", site + "/demo-1.0-py3.9.egg-info/PKG-INFO",
      "  " + site + "/demo  ",  // a folder, trimmed, written like a file
  };
  write_installed_files_from_setuptools_record(record, std::nullopt, "demo==1.0");
  EXPECT_EQ(test::read_file(site + "/demo-1.0-py3.9.egg-info/installed-files.txt"),
            "../demo\n../demo/core.py\nPKG-INFO\n");

  // With a root the record holds the paths without it, as the script writes them.
  const std::string stage = base + "/stage";
  const std::vector<std::string> unrooted = {
      "/usr/lib/python3.9/site-packages/demo/core.py",
      "/usr/lib/python3.9/site-packages/demo-1.0-py3.9.egg-info/PKG-INFO"};
  write_installed_files_from_setuptools_record(unrooted, stage, "demo==1.0");
  EXPECT_EQ(
      test::read_file(
          stage + "/usr/lib/python3.9/site-packages/demo-1.0-py3.9.egg-info/installed-files.txt"),
      "../demo/core.py\nPKG-INFO\n");
}

TEST(InstalledFilesFromRecord, NoEggInfoFolderIsAnError) {
  try {
    write_installed_files_from_setuptools_record({"/x/site-packages/demo/core.py"}, std::nullopt,
                                                 "demo==1.0");
    ADD_FAILURE() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(),
              "demo==1.0 did not indicate that it installed an .egg-info directory. Only setup.py "
              "projects generating .egg-info directories are supported.");
  }
}

}  // namespace
}  // namespace skarn::operations::install
