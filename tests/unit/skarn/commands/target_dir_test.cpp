#include "skarn/commands/target_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "skarn/locations/locations.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "support/fs_faults.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn::commands {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;

// A --target staging folder with a library folder, a scripts folder and the
// target folder beside it.
struct TargetDir : ::testing::Test {
  test::ScratchFolder scratch;
  fs::path staging = scratch.path() / "staging";
  fs::path target = scratch.path() / "target";
  models::Scheme scheme = locations::get_scheme("", {.home = staging.string()});
  test::LogCapture log{"skarn.commands.install"};

  void stage(const std::string& entry, const std::string& text) {
    fs::create_directories(fs::path(scheme.purelib) / entry);
    test::write_file(fs::path(scheme.purelib) / entry / "__init__.py", text);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.levelno == utils::logging::WARNING) out.push_back(r.msg);
    return out;
  }

  // A file with its folders, in the target or anywhere else.
  static void make(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
  }
  // A staged project: its files, by paths relative to the library folder,
  // and its metadata folder listing them (RECORD for a .dist-info,
  // installed-files.txt relative to the folder for an .egg-info).
  void stage_project(const std::string& info, const Files& files) {
    const fs::path lib = scheme.purelib;
    const bool egg = info.ends_with(".egg-info");
    std::string list;
    for (const auto& [rel, text] : files) {
      make((lib / rel).lexically_normal(), text);
      list += (egg ? "../" + rel : rel + ",,") + "\n";
    }
    make(lib / info / "PKG-INFO", "Metadata-Version: 2.1\n");
    if (egg)
      test::write_file(lib / info / "installed-files.txt", list + "PKG-INFO\n");
    else
      test::write_file(lib / info / "RECORD", list + info + "/PKG-INFO,,\n" + info + "/RECORD,,\n");
  }
  // A path below the staging home (bin/tool, share/man/...) as RECORD gives it.
  std::string in_home(const std::string& rel) const {
    return (fs::path(scheme.data).lexically_relative(scheme.purelib) / rel).string();
  }
  static std::string exists_warning(const fs::path& path) {
    return "Target directory " + path.string() +
           " already exists. Specify --upgrade to force replacement.";
  }
  static Names names_in(const fs::path& folder) {
    Names names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string error_of(bool upgrade, const TargetMover& mover = nullptr) const {
    try {
      _handle_target_dir(target.string(), staging.string(), upgrade, mover);
    } catch (const InstallationError& e) {
      return e.str();
    }
    return "no error";
  }
  Names target_names() const { return names_in(target); }

  // A project installed in the target before, by the rows of its file list
  // as a staged install wrote them (RECORD for a .dist-info,
  // installed-files.txt for an .egg-info). Only the list is made.
  void installed(const std::string& info, const Names& rows) {
    std::string list;
    for (const auto& row : rows) list += row + (info.ends_with(".egg-info") ? "\n" : ",,\n");
    make(target / info / (info.ends_with(".egg-info") ? "installed-files.txt" : "RECORD"),
         list + info + "/RECORD,,\n");
  }
  // Every file and folder below `folder`, files with their text.
  static std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      out[e.path().lexically_relative(folder)] = e.is_directory() ? "/" : read(e.path());
    return out;
  }
};

TEST_F(TargetDir, MovesLibrariesAndDataButNotTheLibraryFolderItself) {
  stage("pkg", "new");
  fs::create_directories(scheme.scripts);
  test::write_file(fs::path(scheme.scripts) / "tool", "#!");
  // A data folder entry that only shares a text prefix with the library
  // folder ("lib" against "lib-data") is moved like any other.
  const fs::path lib_top =
      fs::path(scheme.data) /
      fs::path(scheme.purelib).lexically_relative(scheme.data).begin()->string();
  fs::create_directories(lib_top.string() + "-data");
  _handle_target_dir(target.string(), staging.string(), false);
  EXPECT_EQ(target_names(),
            (std::vector<std::string>{"bin", lib_top.filename().string() + "-data", "pkg"}));
  EXPECT_EQ(read(target / "pkg" / "__init__.py"), "new");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TargetDir, ExistingEntriesKeptWithoutUpgradeReplacedWithIt) {
  fs::create_directories(target / "pkg");
  test::write_file(target / "pkg" / "__init__.py", "old");
  test::write_file(target / "pkg" / "stale.py", "old");
  stage("pkg", "new");
  _handle_target_dir(target.string(), staging.string(), false);
  EXPECT_EQ(read(target / "pkg" / "__init__.py"), "old");
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"Target directory " + (target / "pkg").string() +
                                      " already exists. Specify --upgrade to force replacement."}));

  _handle_target_dir(target.string(), staging.string(), true);
  EXPECT_EQ(read(target / "pkg" / "__init__.py"), "new");
  EXPECT_FALSE(fs::exists(target / "pkg" / "stale.py"));
  EXPECT_EQ(target_names(), (std::vector<std::string>{"pkg"}));  // nothing left aside
}

TEST_F(TargetDir, LinksAreNeverReplaced) {
  fs::create_directories(target);
  fs::create_directories(scratch.path() / "elsewhere");
  fs::create_directory_symlink(scratch.path() / "elsewhere", target / "pkg");
  fs::create_symlink(scratch.path() / "dangling", target / "mod.py");
  stage("pkg", "new");
  test::write_file(fs::path(scheme.purelib) / "mod.py", "new");
  _handle_target_dir(target.string(), staging.string(), true);
  EXPECT_TRUE(fs::is_symlink(target / "pkg"));
  EXPECT_TRUE(fs::is_symlink(target / "mod.py"));
  EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere" / "__init__.py"));
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(TargetDir, FailedMoveLeavesTheOldEntryAndSaysSo) {
  fs::create_directories(target / "pkg");
  test::write_file(target / "pkg" / "__init__.py", "old");
  stage("pkg", "new");
  stage("other", "new");
  auto failing = [](const std::string& from, const std::string& to) {
    if (fs::path(from).filename() == "pkg") {
      fs::create_directories(to);  // a half-made copy
      throw OSError(ENOSPC, to);
    }
    utils::move_path(from, to);
  };
  try {
    _handle_target_dir(target.string(), staging.string(), true, failing);
    ADD_FAILURE() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(), "Could not move into the target directory " + target.string() + ": pkg");
  }
  EXPECT_EQ(read(target / "pkg" / "__init__.py"), "old");
  EXPECT_EQ(read(target / "other" / "__init__.py"), "new");
  EXPECT_EQ(target_names(), (std::vector<std::string>{"other", "pkg"}));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("the installed version is left in place"), std::string::npos);
}

TEST_F(TargetDir, WithoutUpgradeAProjectWithAnyEntryKeptStaysOutWhole) {
  // Installed before: greeting 1.0, the metadata of Renamed 0.9 (whose new
  // version brings a module of another name) and legacy's module.
  make(target / "greeting" / "__init__.py", "old");
  make(target / "greeting-1.0.dist-info" / "RECORD", "");
  make(target / "Renamed-0.9.dist-info" / "RECORD", "");
  make(target / "legacy.py", "old");
  stage_project("greeting-1.1.dist-info",
                {{"greeting/__init__.py", "new"}, {in_home("bin/greet"), "new"}});
  stage_project("renamed-1.0.dist-info", {{"renamed_mod.py", "new"}});
  stage_project("legacy-2.0-py3.11.egg-info", {{"legacy.py", "new"}});
  stage_project("free-2.0.dist-info", {{"free.py", "new"}, {in_home("bin/free"), "new"}});

  EXPECT_EQ(error_of(false), "Not installed into the target directory " + target.string() +
                                 ", which already holds some of their entries: greeting, legacy, "
                                 "renamed. Specify --upgrade to force replacement.");
  EXPECT_EQ(target_names(), (Names{"Renamed-0.9.dist-info", "bin", "free-2.0.dist-info", "free.py",
                                   "greeting", "greeting-1.0.dist-info", "legacy.py"}));
  EXPECT_EQ(read(target / "greeting" / "__init__.py"), "old");
  EXPECT_EQ(read(target / "legacy.py"), "old");
  // The staged scripts folder held both projects' scripts: only the
  // installed one's came in.
  EXPECT_EQ(names_in(target / "bin"), (Names{"free"}));
  auto got = warnings();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Names{exists_warning(target / "Renamed-0.9.dist-info"),
                        exists_warning(target / "greeting"),
                        exists_warning(target / "greeting-1.0.dist-info"),
                        exists_warning(target / "legacy.py")}));
}

TEST_F(TargetDir, UpgradeRemovesTheProjectsOtherMetadataAndMergesDataFolders) {
  make(target / "Flask-2.2.2.dist-info" / "RECORD", "");  // the staged one, spelt otherwise
  make(target / "flask" / "__init__.py", "old");
  make(target / "normalizer-1.0.dist-info" / "RECORD", "");
  make(target / "Normalizer-0.9-py3.11.egg-info" / "PKG-INFO", "");
  make(target / "other-1.0.dist-info" / "RECORD", "");  // a project not in this run
  make(target / "bin" / "other", "other's");
  make(target / "bin" / "normalizer", "old");
  make(target / "share" / "man" / "man1" / "other.1", "other's");
  stage_project("flask-2.2.2.dist-info", {{"flask/__init__.py", "new"}});
  stage_project("normalizer-2.0.dist-info", {{"normalizer/__init__.py", "new"},
                                             {in_home("bin/normalizer"), "new"},
                                             {in_home("share/man/man1/normalizer.1"), "new"}});

  _handle_target_dir(target.string(), staging.string(), true);
  EXPECT_EQ(target_names(), (Names{"bin", "flask", "flask-2.2.2.dist-info", "normalizer",
                                   "normalizer-2.0.dist-info", "other-1.0.dist-info", "share"}));
  EXPECT_EQ(read(target / "flask" / "__init__.py"), "new");
  EXPECT_EQ(names_in(target / "bin"), (Names{"normalizer", "other"}));
  EXPECT_EQ(read(target / "bin" / "normalizer"), "new");
  EXPECT_EQ(read(target / "bin" / "other"), "other's");
  EXPECT_EQ(names_in(target / "share" / "man" / "man1"), (Names{"normalizer.1", "other.1"}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TargetDir, FailedMovePutsTheProjectBackWithoutItsNewMetadata) {
  make(target / "greeting" / "__init__.py", "old");
  make(target / "greeting-1.0.dist-info" / "RECORD", "");
  make(target / "bin" / "greet", "old");
  stage_project("greeting-1.1.dist-info", {{"greeting/__init__.py", "new"},
                                           {"greeting_extra.py", "new"},
                                           {in_home("bin/greet"), "new"}});
  stage_project("free-2.0.dist-info", {{"free.py", "new"}});
  // Scripts move after the libraries: everything else of the project is in
  // when the file system fills up.
  auto failing = [](const std::string& from, const std::string& to) {
    const fs::path p(to);
    if (p.filename() == "bin" || p.parent_path().filename() == "bin") {
      test::write_file(p, "part");
      throw OSError(ENOSPC, to);
    }
    utils::move_path(from, to);
  };
  EXPECT_EQ(error_of(true, failing),
            "Could not move into the target directory " + target.string() + ": greeting");
  EXPECT_EQ(target_names(),
            (Names{"bin", "free-2.0.dist-info", "free.py", "greeting", "greeting-1.0.dist-info"}));
  EXPECT_EQ(read(target / "greeting" / "__init__.py"), "old");
  EXPECT_EQ(names_in(target / "bin"), (Names{"greet"}));
  EXPECT_EQ(read(target / "bin" / "greet"), "old");
}

TEST_F(TargetDir, UpgradeRemovesWhatOnlyTheOldVersionListedAndNothingElse) {
  const fs::path outside = scratch.path() / "outside.txt", abs = scratch.path() / "abs.txt",
                 elsewhere = scratch.path() / "elsewhere";
  for (const auto& path : {outside, abs, elsewhere / "file.py"}) make(path, "not ours");
  fs::create_directories(target);
  fs::create_directory_symlink(elsewhere, target / "linked");
  for (const char* rel :
       {"greeting/__init__.py", "greeting_old.py", "greeting_data/only/file.txt", "greeting_abs.py",
        "shared.py", "other.py", "bin/greet-old", "legacy.py", "legacy_old.py", "bin/legacy-old"})
    make(target / rel, "old");
  installed("greeting-1.0.dist-info",
            {"greeting/__init__.py", "greeting_old.py", "greeting_data/only/file.txt",
             (target / "greeting_abs.py").string(), in_home("bin/greet-old"), "shared.py",
             // Outside the target, seen from the library folder or the home,
             // through a link, or by an absolute path.
             "../outside.txt", "../../../outside.txt", "linked/file.py", abs.string()});
  installed("other-1.0.dist-info", {"shared.py", "other.py"});
  installed("Legacy-1.0-py3.11.egg-info",
            {"../legacy.py", "../legacy_old.py", "../../../bin/legacy-old"});
  stage_project("greeting-1.1.dist-info", {{"greeting/__init__.py", "new"}});
  stage_project("legacy-2.0.dist-info", {{"legacy.py", "new"}});

  _handle_target_dir(target.string(), staging.string(), true);
  EXPECT_EQ(target_names(),
            (Names{"bin", "greeting", "greeting-1.1.dist-info", "legacy-2.0.dist-info", "legacy.py",
                   "linked", "other-1.0.dist-info", "other.py", "shared.py"}));
  EXPECT_EQ(read(target / "legacy.py"), "new");
  EXPECT_EQ(read(target / "shared.py"), "old");
  EXPECT_EQ(names_in(target / "bin"), Names{});  // the scripts folder itself stays
  for (const auto& path : {outside, abs, elsewhere / "file.py"})
    EXPECT_EQ(read(path), "not ours") << path;
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TargetDir, FailedUpgradePutsBackTheFilesOnlyTheOldVersionHad) {
  make(target / "greeting" / "__init__.py", "old");
  make(target / "greeting_old.py", "old");
  make(target / "greeting_data" / "only" / "file.txt", "old");
  installed("greeting-1.0.dist-info",
            {"greeting/__init__.py", "greeting_old.py", "greeting_data/only/file.txt"});
  stage_project("greeting-1.1.dist-info", {{"greeting/__init__.py", "new"}});
  const auto before = snapshot(target);
  // The metadata folder moves last: everything else is done when it fails.
  auto failing = [](const std::string& from, const std::string& to) {
    if (from.ends_with(".dist-info")) throw OSError(ENOSPC, to);
    utils::move_path(from, to);
  };
  EXPECT_EQ(error_of(true, failing),
            "Could not move into the target directory " + target.string() + ": greeting");
  EXPECT_EQ(snapshot(target), before);
}

TEST_F(TargetDir, UpgradeMergesAFolderAnotherProjectHasFilesIn) {
  // A namespace package: other's module beside demo's; demo_sub is demo's
  // alone (with a file no record names), loose no project's.
  for (const char* rel : {"ns/other.py", "ns/demo.py", "ns/demo_old.py", "ns/demo_sub/x.py",
                          "ns/demo_sub/user.txt", "ns/loose/notes.txt"})
    make(target / rel, "old");
  installed("other-1.0.dist-info", {"ns/other.py"});
  installed("demo-1.0.dist-info", {"ns/demo.py", "ns/demo_old.py", "ns/demo_sub/x.py"});
  stage_project("demo-2.0.dist-info", {{"ns/demo.py", "new"}, {"ns/demo_sub/y.py", "new"}});

  _handle_target_dir(target.string(), staging.string(), true);
  EXPECT_EQ(target_names(), (Names{"demo-2.0.dist-info", "ns", "other-1.0.dist-info"}));
  EXPECT_EQ(names_in(target / "ns"), (Names{"demo.py", "demo_sub", "loose", "other.py"}));
  EXPECT_EQ(read(target / "ns" / "other.py"), "old");
  EXPECT_EQ(read(target / "ns" / "demo.py"), "new");
  EXPECT_EQ(names_in(target / "ns" / "demo_sub"), (Names{"y.py"}));
  EXPECT_EQ(read(target / "ns" / "loose" / "notes.txt"), "old");
}

TEST_F(TargetDir, AFailureAtAnyFileSystemStepLeavesTheOldTargetOrTheNewOne) {
  // The old version shares a namespace folder and the scripts folder with
  // another project; the new one adds files to both and replaces its own.
  const auto start = [&] {
    fs::remove_all(target);
    fs::remove_all(staging);
    for (const char* rel : {"greeting/__init__.py", "greeting_old.py", "ns/greeting_old.py",
                            "bin/greet", "ns/other.py", "bin/other"})
      make(target / rel, "old");
    installed("greeting-1.0.dist-info", {"greeting/__init__.py", "greeting_old.py",
                                         "ns/greeting_old.py", in_home("bin/greet")});
    installed("other-1.0.dist-info", {"ns/other.py", in_home("bin/other")});
    stage_project("greeting-1.1.dist-info", {{"greeting/__init__.py", "new"},
                                             {"greeting_extra.py", "new"},
                                             {"ns/greeting_new.py", "new"},
                                             {in_home("bin/greet"), "new"}});
  };
  const auto upgrade = [&] { _handle_target_dir(target.string(), staging.string(), true); };
  EXPECT_GT(test::expect_old_or_new_tree_at_every_step(scratch.str(), start, upgrade,
                                                       [&] { return snapshot(target); }),
            10);
}

}  // namespace
}  // namespace skarn::commands
