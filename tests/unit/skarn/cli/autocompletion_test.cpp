/*
 * Checks two completion helpers: one that says which kind of path the option before the current
 * word expects, and one that lists matching files and folders. The first is driven by a table of
 * word lists against a small option catalogue. The second runs inside a scratch folder made the
 * working folder for the test, so relative prefixes resolve there.
 */
#include "skarn/cli/autocompletion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "skarn/cli/cmdoptions.h"
#include "support/scratch_folder.h"

namespace skarn::cli {
namespace {

namespace fs = std::filesystem;

struct Options {
  std::vector<Option> owned;
  // The pointers refer into owned, so they hold only while this object lives and owned does not
  // grow.
  std::vector<const Option*> list() const {
    std::vector<const Option*> out;
    for (const auto& o : owned) out.push_back(&o);
    return out;
  }
};

Options install_like_options() {
  Options o;
  o.owned.push_back(cmdoptions::log());
  o.owned.push_back(cmdoptions::requirements());
  o.owned.push_back(cmdoptions::editable());
  o.owned.push_back(cmdoptions::target_dir());
  o.owned.push_back(cmdoptions::index_url());
  o.owned.emplace_back(std::vector<std::string>{"--hidden-dir"},
                       OptionSpec{.metavar = "dir", .help = std::string(SUPPRESS_HELP)});
  return o;
}

TEST(PathCompletionType, ByTheOptionBeforeTheCurrentWord) {
  const Options options = install_like_options();
  // cword counts the current word from 1, so the option sits at index cword - 2: with {"install",
  // "-r", "re"} and 3 that is index 1, "-r". With {"-r"} and 1 there is no such index.
  struct Case {
    std::vector<std::string> cwords;
    int cword;
    std::optional<std::string> want;
  } cases[] = {
      {{"install", "-r", "re"}, 3, "file"},
      {{"install", "--requirement=x", "re"}, 3, "file"},
      {{"install", "--log", "x"}, 3, "path"},
      {{"install", "-e", "x"}, 3, "path/url"},
      {{"install", "--target", "x"}, 3, "dir"},
      {{"install", "--index-url", "x"}, 3, std::nullopt},  // a URL, not a path
      {{"install", "x", "y"}, 3, std::nullopt},            // no option before
      {{"-r"}, 1, std::nullopt},                           // too early
      {{"install", "--no-such", "x"}, 3, std::nullopt},
      {{"install", "--hidden-dir", "x"}, 3, std::nullopt},  // hidden options never complete
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_path_completion_type(c.cwords, c.cword, options.list()), c.want) << c.cwords[1];
}

struct InFolder {
  test::ScratchFolder scratch;
  fs::path old = fs::current_path();
  InFolder() { fs::current_path(scratch.path()); }
  // This body runs before scratch is destroyed, so the process has left the folder by then.
  ~InFolder() { fs::current_path(old); }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(AutoCompletePaths, FilesAndFoldersByType) {
  InFolder here;
  const fs::path root = here.scratch.path();
  test::write_file(root / "requirements.txt", "");
  fs::create_directory(root / "reqs");
  test::write_file(root / "reqs" / "base.txt", "");
  test::write_file(root / "other.txt", "");
  fs::create_symlink("requirements.txt", root / "relink");
  ::mkfifo((root / "repipe").c_str(), 0600);

  // The pipe "repipe" matches the prefix but is left out, while the link to a regular file counts
  // as a file. Results are sorted because the listing order is not part of the check.
  EXPECT_EQ(sorted(auto_complete_paths("re", "file")),
            (std::vector<std::string>{"relink", "reqs/", "requirements.txt"}));
  EXPECT_EQ(auto_complete_paths("re", "dir"), (std::vector<std::string>{"reqs/"}));
  EXPECT_EQ(auto_complete_paths("reqs/b", "path"), (std::vector<std::string>{"reqs/base.txt"}));
  // An absolute prefix comes back as typed, in front of the match.
  EXPECT_EQ(auto_complete_paths(root.string() + "/reqs/", "file"),
            (std::vector<std::string>{root.string() + "/reqs/base.txt"}));
  EXPECT_TRUE(auto_complete_paths("missing/x", "file").empty());
}

}  // namespace
}  // namespace skarn::cli
