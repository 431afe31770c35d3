/*
 * Checks the path helpers of skarn::locations by their results. normpath is held against the
 * answers of a real Python interpreter, while join_path and is_within run through tables of
 * literal cases. normalize_path needs the file system, so its test builds a folder and a symbolic
 * link and points HOME at the folder for a while. The display_path cases are built from the
 * working folder of the running process.
 */
#include "skarn/locations/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/python_oracle.h"
#include "support/scratch_folder.h"

namespace skarn::locations {
namespace {

TEST(Normpath, FollowsTheInterpretersPosixRules) {
  const std::vector<std::string> inputs = {
      "",      ".",        "/",     "//",   "///",       "a/b/../c", "/../a", "../a/..",
      "a//b/", "./a/./b/", "//a/b", "///a", "a/../../b", "/a/b/..",  "a/..",  "../../x/.."};
  // One interpreter run answers the whole batch, so want[i] belongs to inputs[i] only while the
  // order is kept.
  nlohmann::json want = test::run_python_oracle(
      "import json, os, sys\n"
      "print(json.dumps([os.path.normpath(p) for p in json.load(sys.stdin)]))\n",
      inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(normpath(inputs[i]), want[i].get<std::string>()) << '"' << inputs[i] << '"';
}

TEST(JoinPath, AbsoluteTailReplacesHead) {
  const std::tuple<const char*, const char*, const char*> cases[] = {{"/a", "b", "/a/b"},
                                                                     {"/a/", "b", "/a/b"},
                                                                     {"/a", "/b", "/b"},
                                                                     {"/a", "", "/a/"},
                                                                     {"", "b", "b"}};
  for (auto [head, tail, want] : cases) EXPECT_EQ(join_path(head, tail), want);
}

TEST(IsWithin, ComparesWholeComponents) {
  // /opt/env2/x shares the text /opt/env but not the component env, and /opt/env/../other really
  // names /opt/other, so both must be refused.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/opt/env/lib/x", "/opt/env", true},
      {"/opt/env2/x", "/opt/env", false},
      {"/opt/env", "/opt/env", true},
      {"/opt/env/", "/opt/env", true},
      {"/opt", "/opt/env", false},
      {"/opt/env/../other", "/opt/env", false},
      {"/anything", "/", true},
      {"opt/env/x", "/opt/env", false}};
  for (auto [path, base, want] : cases) EXPECT_EQ(is_within(path, base), want) << path;
}

TEST(NormalizePath, ExpandsHomeAndResolvesLinks) {
  test::ScratchFolder tmp;
  std::filesystem::create_directory(tmp.path() / "real");
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The scratch folder may itself lie behind a link, and normalize_path resolves links, so the
  // expected text has to be canonical too.
  auto real = std::filesystem::canonical(tmp.path() / "real").string();
  EXPECT_EQ(normalize_path((tmp.path() / "link" / "x").string()), real + "/x");
  EXPECT_EQ(normalize_path((tmp.path() / "link").string(), false), (tmp.path() / "link").string());
  const char* old = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", real.c_str(), 1);
  EXPECT_EQ(normalize_path("~/a/../b"), real + "/b");
  EXPECT_EQ(normalize_path("~"), real);
  // A HOME that was unset goes back to unset, which is not the same as empty.
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace skarn::locations

namespace skarn::locations {
namespace {

TEST(DisplayPath, IsRelativeToTheWorkingFolderOnlyUnderIt) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(display_path(cwd + "/a/b"), "./a/b");
  EXPECT_EQ(display_path("a/../c"), "./c");
  EXPECT_EQ(display_path(cwd), cwd);
  EXPECT_EQ(display_path(cwd + "x/y"), cwd + "x/y");  // a sibling sharing the text prefix
}

}  // namespace
}  // namespace skarn::locations
