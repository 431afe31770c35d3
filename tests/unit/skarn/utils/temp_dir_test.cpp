/*
 * Checks that temporary folders get the right name, mode and lifetime. Deletion is decided by a
 * folder's own flag, by whether its path was given, and by the registry current at the time, so
 * the tests open registries and managers in nested scopes and look at the disk after the scopes
 * end. The fixture redirects TMPDIR to a scratch folder, which lets a test examine everything
 * created there. The last tests cover folders made beside an existing path: first the sequence of
 * candidate names, then the choice of a free one on disk.
 */
#include "skarn/utils/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "skarn/utils/filesystem.h"
#include "support/env_var.h"
#include "support/scratch_folder.h"

namespace skarn::utils {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a fresh folder for the test.
class TempDirTest : public ::testing::Test {
 protected:
  test::ScratchFolder scratch;
  // Resolved through symlinks because tests compare it with parent_path() by text. The declaration
  // order matters: root is computed from scratch, and tmpdir from root.
  fs::path root = fs::canonical(scratch.path());
  test::EnvVar tmpdir{"TMPDIR", root.c_str()};
};

TEST_F(TempDirTest, NamedByKindWithMode0700InTheSystemTemporaryFolder) {
  TempDirectory t({.kind = "unpack"});
  const fs::path p = t.path();
  EXPECT_EQ(p.parent_path(), root);
  const std::string name = p.filename().string();
  // "skarn-unpack-" has 13 characters, so the whole name must have 21. The character check below
  // starts at index 13, the first character of the suffix.
  ASSERT_EQ(name.size(), std::string("skarn-unpack-").size() + 8) << name;
  EXPECT_TRUE(name.starts_with("skarn-unpack-"));
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", 13), std::string::npos);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(t.repr(), "<TempDirectory '" + p.string() + "'>");
  t.cleanup();
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(t.deleted());
  EXPECT_THROW((void)t.path(), std::logic_error);
}

TEST_F(TempDirTest, FailingScopeLeavesNothingBehind) {
  fs::path p;
  try {
    TempDirectory t({.kind = "wheel"});
    // Copied out because t is destroyed during unwinding, before the handler runs.
    p = t.path();
    fs::create_directories(p / "sub");
    std::ofstream(p / "sub/file") << "x";
    throw std::runtime_error("build failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(p.empty());
  EXPECT_FALSE(fs::exists(p));
  // The whole root is checked, so a leftover beside p would fail the test too.
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(TempDirTest, DeleteDecisionOrder) {
  struct Case {
    Delete delete_;
    bool given_path;
    bool registry_open;
    // May hold a value only in rows where registry_open is true, since the flag is set through the
    // optional registry below.
    std::optional<bool> registry_flag;  // for the kind
    bool removed;
  };
  const Case cases[] = {
      {Delete::unset, false, false, std::nullopt, true},  // no registry: delete
      {Delete::unset, false, true, std::nullopt, true},   // registry default: delete
      {Delete::unset, false, true, false, false},         // registry keeps the kind
      {Delete::yes, false, true, false, true},            // own flag first
      {Delete::no, false, true, true, false},
      {Delete::unset, true, true, true, false},  // a given path is kept
      {Delete::yes, true, false, std::nullopt, true},
      {Delete::registry, true, true, false, false},  // a given path left to the registry
      {Delete::registry, true, true, std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // n already points past the current row once this line has run, so the sixth row is labelled
    // "case 5" but uses the folder "given6".
    const std::string where = "case " + std::to_string(n++);
    std::optional<TempDirRegistryScope> registry;
    if (c.registry_open) registry.emplace();
    if (c.registry_flag) registry->registry().set_delete("req-build", *c.registry_flag);
    std::string path;
    {
      std::optional<std::string> given;
      if (c.given_path) {
        given = (root / ("given" + std::to_string(n))).string();
        fs::create_directories(*given);
      }
      // The enclosing block destroys t while the row's registry is still open, so its fate is
      // settled before exists() is asked.
      TempDirectory t({.path = given, .delete_ = c.delete_, .kind = "req-build"});
      path = t.path();
    }
    EXPECT_EQ(!fs::exists(path), c.removed) << where;
  }
  // Each row's registry ended with its loop pass, so none may still be current.
  EXPECT_EQ(current_tempdir_registry(), nullptr);
}

TEST_F(TempDirTest, RegistryScopesNest) {
  auto outer = tempdir_registry();
  outer.registry().set_delete(tempdir_kinds::BUILD_ENV, false);
  {
    auto inner = tempdir_registry();
    EXPECT_EQ(current_tempdir_registry(), &inner.registry());
    // The inner registry does not inherit the outer one's false for this kind; it starts from the
    // default, which is to delete.
    EXPECT_TRUE(current_tempdir_registry()->get_delete(tempdir_kinds::BUILD_ENV));
  }
  EXPECT_EQ(current_tempdir_registry(), &outer.registry());
  EXPECT_FALSE(current_tempdir_registry()->get_delete(tempdir_kinds::BUILD_ENV));
  EXPECT_TRUE(current_tempdir_registry()->get_delete("unpack"));
}

TEST_F(TempDirTest, GlobalManagerEndsFoldersWhileTheRegistryIsOpen) {
  std::string kept, removed, scoped;
  {
    auto registry = tempdir_registry();
    registry.registry().set_delete(tempdir_kinds::REQ_BUILD, false);
    // Declared after the registry, so it is destroyed first and can still find the flag that keeps
    // "req-build".
    auto manager = global_tempdir_manager();
    {
      TempDirectory build({.kind = "req-build", .globally_managed = true});
      TempDirectory unpack({.kind = "unpack", .globally_managed = true});
      kept = build.path();
      removed = unpack.path();
    }
    // Globally managed folders outlive their handles.
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(removed));
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(removed));
  // With no manager open, a globally managed folder is refused.
  EXPECT_THROW(TempDirectory({.kind = "unpack", .globally_managed = true}), std::logic_error);
  // The one remaining entry is the kept folder, so the refused construction above left nothing on
  // disk.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// Stops early if the generator runs out, so the result can be shorter than count.
std::vector<std::string> first_names(std::string_view name, std::size_t count) {
  AdjacentTempDirectory::NameGenerator gen(name);
  std::vector<std::string> out;
  while (out.size() < count)
    if (auto n = gen.next())
      out.push_back(*n);
    else
      break;
  return out;
}

TEST(AdjacentNames, FirstCandidates) {
  // The 19 names are one with the first character replaced, 15 with the first two replaced, and
  // the first three that put a prefix before the full name.
  auto pkg = first_names("pkg", 19);
  ASSERT_EQ(pkg.size(), 19u);
  EXPECT_EQ(pkg[0], "~kg");
  const std::string_view leading = AdjacentTempDirectory::LEADING_CHARS;
  for (std::size_t i = 0; i < 15; ++i)
    EXPECT_EQ(pkg[1 + i], "~" + std::string(1, leading[i]) + "g") << i;
  EXPECT_EQ(pkg[16], "~pkg");
  EXPECT_EQ(pkg[17], "~-pkg");
  EXPECT_EQ(pkg[18], "~~pkg");

  // A one-character name has nothing to replace beyond its first character, so the prefixed forms
  // start at once.
  EXPECT_EQ(first_names("a", 3), (std::vector<std::string>{"~a", "~-a", "~~a"}));
  // "~x" would give itself first: skipped.
  EXPECT_EQ(first_names("~xy", 2), (std::vector<std::string>{"~-y", "~~y"}));
  EXPECT_EQ(first_names("~x", 2), (std::vector<std::string>{"~~x", "~-~x"}));
  // Two-character combinations come in non-decreasing index order.
  auto four = first_names("abcd", 1 + 15 + 3);
  // Indices 0 to 15 are "~bcd" and the 15 forms "~?cd"; from 16 on, two characters after the tilde
  // are replaced and just "d" remains.
  EXPECT_EQ(four[16], "~--d");
  EXPECT_EQ(four[17], "~-~d");
  EXPECT_EQ(four[18], "~-.d");
  // Characters, not bytes, are replaced.
  EXPECT_EQ(first_names("\xc3\xa9t\xc3\xa9", 1), (std::vector<std::string>{"~t\xc3\xa9"}));
}

TEST_F(TempDirTest, AdjacentFolderBesideOriginal) {
  fs::create_directories(root / "pkg");
  // Occupies the first candidate for "pkg", which forces the choice on to "~-g".
  fs::create_directories(root / "~kg");
  std::string made;
  {
    AdjacentTempDirectory t((root / "pkg/").string());
    // The trailing slash of the argument is dropped.
    EXPECT_EQ(t.original(), (root / "pkg").string());
    made = t.path();
    EXPECT_EQ(made, (root / "~-g").string());
    EXPECT_EQ(t.repr(), "<AdjacentTempDirectory '" + made + "'>");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(root / "~kg"));
  {
    AdjacentTempDirectory kept((root / "pkg").string(), Delete::no);
    made = kept.path();
  }
  EXPECT_TRUE(fs::exists(made));
  // A missing parent ends in an error instead of a try at further names.
  EXPECT_THROW(AdjacentTempDirectory((root / "missing-parent/pkg").string()), OSError);
}

}  // namespace
}  // namespace skarn::utils
