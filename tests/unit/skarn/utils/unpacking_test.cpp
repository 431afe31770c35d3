/*
 * Builds small tar and zip archives with libarchive and libzip, unpacks them into a private folder
 * and compares what lands on disk. The first tests call the path and mode helpers directly,
 * without files. The rest share a fixture that turns lists of members into archives, keeps them
 * beside the output folder and removes everything afterwards. They go from folder stripping,
 * format detection and file modes to members and links that point outside the target, where both
 * the exact error text and the untouched surroundings are checked.
 */
#include "skarn/utils/unpacking.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "skarn/utils/exceptions.h"

namespace skarn::utils {
namespace {

namespace fs = std::filesystem;

// One member of an archive made for a test.
struct Member {
  enum Kind { file, dir, symlink, hardlink, fifo } kind = file;
  std::string name;
  std::string content;  // file content, or the link target
  unsigned mode = 0644;
};

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/skarn-unpack-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Plain concatenation without normalising, because expected error messages are built from these
  // strings and compared exactly.
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes the members in the order given, with names unchanged and repeats allowed; the link
  // tests depend on that order. Returns the path of the finished archive.
  std::string make_tar(const std::string& name, const std::vector<Member>& members,
                       bool gzip = false) {
    std::string out = path(name);
    struct archive* a = archive_write_new();
    // Format and filter have to be chosen before the archive is opened.
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    EXPECT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, m.name.c_str());
      archive_entry_set_perm(e, m.mode);
      // A fixed time, so that TarKeepsMemberTimesAndExecuteBits can look for the same number after
      // extraction.
      archive_entry_set_mtime(e, 1600000000, 0);
      switch (m.kind) {
        case Member::file:
          archive_entry_set_filetype(e, AE_IFREG);
          // The size goes into the header, and libarchive accepts no more data for the entry than
          // it declares, so it must be set before archive_write_header.
          archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
          break;
        case Member::dir:
          archive_entry_set_filetype(e, AE_IFDIR);
          break;
        case Member::symlink:
          archive_entry_set_filetype(e, AE_IFLNK);
          archive_entry_set_symlink(e, m.content.c_str());
          break;
        case Member::hardlink:
          // A hard link is stored as a regular entry with a link target and no data of its own,
          // which is why the data call below is limited to Member::file.
          archive_entry_set_filetype(e, AE_IFREG);
          archive_entry_set_hardlink(e, m.content.c_str());
          break;
        case Member::fifo:
          archive_entry_set_filetype(e, AE_IFIFO);
          break;
      }
      archive_write_header(a, e);
      if (m.kind == Member::file) archive_write_data(a, m.content.data(), m.content.size());
      archive_entry_free(e);
    }
    // Closing writes the end of the archive; the file is not complete before this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }

  // Distinguishes folders from all other kinds: a link or fifo member would be stored as an
  // ordinary file holding its content string.
  std::string make_zip(const std::string& name, const std::vector<Member>& members) {
    std::string out = path(name);
    int err = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const auto& m : members) {
      zip_int64_t i;
      if (m.kind == Member::dir) {
        // libzip appends the slash itself, so the member's own is cut off: "pkg/" is passed as
        // "pkg". A folder name must therefore end in a slash.
        i = zip_dir_add(z, m.name.substr(0, m.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        // The final 0 leaves ownership of the buffer with the caller. libzip reads it as late as
        // zip_close, so the members must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
        i = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      }
      EXPECT_GE(i, 0) << m.name;
      // The Unix mode sits in the upper 16 bits, together with the file type. Mode 0 gives an
      // attribute of 0, meaning no mode recorded at all, and not a regular file without
      // permissions.
      unsigned attr = m.mode == 0 ? 0 : ((S_IFREG | m.mode) << 16);
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, attr);
    }
    // The archive is written here; the calls above just queue the changes.
    EXPECT_EQ(zip_close(z), 0);
    return out;
  }

  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Lists everything below dir as relative paths, with folders marked by a trailing slash. Sorted,
  // because directory iteration has no defined order.
  std::vector<std::string> tree(const std::string& dir) const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
};

TEST(SplitLeadingDir, SplitsAtTheFirstSeparatorOfEitherKind) {
  // A leading separator is dropped before the cut, so "/pkg/a/b" gives "pkg" and "a/b". After the
  // first cut the rest keeps its separators as they are, of either kind.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"pkg-1.0/setup.py", "pkg-1.0", "setup.py"},
      {"/pkg/a/b", "pkg", "a/b"},
      {"\\pkg\\a", "pkg", "a"},
      {"a\\b/c", "a", "b/c"},
      {"a/b\\c", "a", "b\\c"},
      {"README", "README", ""},
      {"", "", ""},
  };
  for (auto [in, first, rest] : cases) {
    auto [f, r] = split_leading_dir(in);
    EXPECT_EQ(f, first) << in;
    EXPECT_EQ(r, rest) << in;
  }
}

TEST(HasLeadingDir, NeedsOneCommonNonEmptyFirstComponent) {
  // No names at all counts as sharing a folder.
  EXPECT_TRUE(has_leading_dir({}));
  EXPECT_TRUE(has_leading_dir({"pkg/", "pkg/setup.py", "pkg/src/x"}));
  EXPECT_FALSE(has_leading_dir({"a/x", "b/y"}));
  EXPECT_FALSE(has_leading_dir({"README", "pkg/x"}));
  // "/" has an empty first component, which can never be the common folder.
  EXPECT_FALSE(has_leading_dir({"/", "pkg/x"}));
}

TEST(IsWithinDirectory, ComparesWholeComponents) {
  EXPECT_TRUE(is_within_directory("/tmp/build", "/tmp/build"));
  EXPECT_TRUE(is_within_directory("/tmp/build", "/tmp/build/pkg/data.txt"));
  // Dots are resolved before comparing: "./a/../b" is "b" below the folder. In the same way
  // "/tmp/build/../build-x/a" below becomes "/tmp/build-x/a" and falls outside.
  EXPECT_TRUE(is_within_directory("/tmp/build/", "/tmp/build/./a/../b"));
  // The text starts with "/tmp/build", but the component "buildx" is a different one.
  EXPECT_FALSE(is_within_directory("/tmp/build", "/tmp/buildx/data.txt"));
  EXPECT_FALSE(is_within_directory("/tmp/build", "/tmp/build/../build-x/a"));
  EXPECT_FALSE(is_within_directory("/tmp/build", "/etc/passwd"));
}

TEST(ZipItemIsExecutable, LooksAtTheUnixModeOfRegularFiles) {
  EXPECT_TRUE(zip_item_is_executable((S_IFREG | 0755) << 16));
  EXPECT_FALSE(zip_item_is_executable((S_IFREG | 0644) << 16));
  // Execute bits alone are not enough; the type bits must say regular file. The attribute 0 below
  // fails for the same reason.
  EXPECT_FALSE(zip_item_is_executable((S_IFDIR | 0755) << 16));
  EXPECT_FALSE(zip_item_is_executable(0));
}

TEST(SupportedExtensions, ListsZipThenTarThenCompressedTars) {
  const auto& ext = SUPPORTED_EXTENSIONS();
  const std::vector<std::string> want = {".zip", ".whl",     ".tar.gz", ".tgz",
                                         ".tar", ".tar.bz2", ".tbz",    ".tar.xz",
                                         ".txz", ".tlz",     ".tar.lz", ".tar.lzma"};
  // The vectors are compared element by element, so a changed order fails as well as a missing or
  // added ending.
  EXPECT_EQ(ext, want);
}

using Unpacking = Scratch;

TEST_F(Unpacking, StripsTheOneLeadingFolderOfASourceArchive) {
  auto tar = make_tar("pkg-1.0.tar.gz",
                      {{Member::dir, "pkg-1.0/", "", 0755},
                       {Member::file, "pkg-1.0/setup.py", "print(1)\n"},
                       {Member::file, "pkg-1.0/src/data.txt", "data"}},
                      /*gzip=*/true);
  // All names start with "pkg-1.0", so that component is removed: "pkg-1.0/src/data.txt" lands at
  // "src/data.txt", and the folder's own entry leaves nothing behind. The output folder does not
  // exist beforehand.
  untar_file(tar, path("out"));
  EXPECT_EQ(tree(path("out")), (std::vector<std::string>{"setup.py", "src/", "src/data.txt"}));
  EXPECT_EQ(read(path("out/setup.py")), "print(1)\n");
}

TEST_F(Unpacking, KeepsFoldersWhenMembersDoNotShareOne) {
  auto zip = make_zip("two.zip", {{Member::file, "a/x", "1"}, {Member::file, "b/y", "2"}});
  unzip_file(zip, path("out"));
  EXPECT_EQ(tree(path("out")), (std::vector<std::string>{"a/", "a/x", "b/", "b/y"}));
  // A file at the top level is enough to prevent stripping, since its first component "README"
  // differs from "pkg".
  auto mixed = make_zip("mixed.zip", {{Member::file, "README", "r"}, {Member::file, "pkg/x", "x"}});
  unzip_file(mixed, path("out2"));
  EXPECT_EQ(tree(path("out2")), (std::vector<std::string>{"README", "pkg/", "pkg/x"}));
}

TEST_F(Unpacking, KeepsTheOnlyTopLevelFileOfAnArchive) {
  // The one name is trivially its own common first component; stripping it would leave no name to
  // write to.
  auto tar = make_tar("single.tar", {{Member::file, "README", "hello"}});
  untar_file(tar, path("out"));
  EXPECT_EQ(read(path("out/README")), "hello");
}

TEST_F(Unpacking, WheelNamesAreNotStrippedButUpperCaseEndingIs) {
  std::vector<Member> members = {{Member::file, "pkg/__init__.py", ""},
                                 {Member::file, "pkg/mod.py", "x = 1\n"}};
  auto whl = make_zip("p-1.0-py3-none-any.whl", members);
  unpack_file(whl, path("whl"), "", "");
  EXPECT_TRUE(fs::exists(path("whl/pkg/mod.py")));
  // Same members, but the ending differs in case: the file is still read as a zip, yet "pkg" is
  // stripped and mod.py lands at the top.
  auto upper = make_zip("p-1.0-py3-none-any.WHL", members);
  unpack_file(upper, path("upper"), "", "");
  EXPECT_TRUE(fs::exists(path("upper/mod.py")));
}

TEST_F(Unpacking, DetectsTheFormatByContentWhenNameAndTypeSayNothing) {
  auto zip = make_zip("z.zip", {{Member::file, "d/x", "zipped"}});
  // Removes the ending, leaving the content to identify the format. The file then appears as
  // "out/x" because the shared folder "d" is stripped.
  fs::rename(zip, path("download"));
  unpack_file(path("download"), path("out"), "", "");
  EXPECT_EQ(read(path("out/x")), "zipped");

  auto tgz = make_tar("t.tar.gz", {{Member::file, "d/y", "tarred"}}, true);
  // The content type is a generic one here, so it cannot select the tar reader.
  unpack_file(tgz, path("out2"), "application/octet-stream", "");
  EXPECT_EQ(read(path("out2/y")), "tarred");

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // unpack_file reads it.
  std::ofstream(path("plain.txt")) << "not an archive";
  try {
    unpack_file(path("plain.txt"), path("out3"), "text/plain", "https://example.invalid/x");
    FAIL() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(), "Cannot determine archive format of " + path("plain.txt"));
  }
}

TEST_F(Unpacking, ZipModesFollowTheUmaskAndAddExecuteBits) {
  // The expected modes depend on the process-wide umask, so it is fixed for the extraction and put
  // back before the checks.
  mode_t old = umask(022);
  auto zip = make_zip("modes.zip", {{Member::file, "d/run", "#!/bin/sh\n", 0755},
                                    {Member::file, "d/none", "", 0},
                                    {Member::file, "d/ro", "", 0444}});
  unzip_file(zip, path("out"));
  umask(old);
  auto mode = [&](const char* p) { return fs::status(path(p)).permissions(); };
  // New files start from 0666 without the umask bits, 0644 here, and a member with an execute bit
  // gains 0111: 0644 | 0111 = 0755.
  EXPECT_EQ(static_cast<unsigned>(mode("out/run")), 0755u);
  EXPECT_EQ(static_cast<unsigned>(mode("out/none")), 0644u);
  // The member's 0444 is not copied; the owner keeps write permission because the stored mode
  // contributes execute bits alone.
  EXPECT_EQ(static_cast<unsigned>(mode("out/ro")), 0644u);
}

TEST_F(Unpacking, EmptyZipMakesOnlyTheFolder) {
  // An end-of-central-directory record and nothing else.
  std::ofstream(path("empty.zip"), std::ios::binary)
      << std::string("PK\x05\x06", 4) << std::string(18, '\0');
  // The 4-byte signature and 18 zero bytes form the complete 22-byte record, so this opens as a
  // valid archive with no members.
  unzip_file(path("empty.zip"), path("out"));
  EXPECT_TRUE(fs::is_directory(path("out")));
  EXPECT_TRUE(tree(path("out")).empty());
}

// Members that try to leave the target: each must stop the extraction with
// the containment message and leave the sentinel outside untouched.
TEST_F(Unpacking, RefusesMembersThatLeaveTheTarget) {
  std::ofstream(path("sentinel")) << "original";
  fs::create_directories(path("build"));
  const std::string target = path("build");
  struct Case {
    const char* label;
    std::vector<Member> members;
    // Not normalised: the message shows the target and the member name as joined, dots included.
    // An absolute name replaces the target altogether.
    std::string joined;  // the path the message names
  };
  // The extra harmless members in most rows keep the first components different, so nothing is
  // stripped and the tested name arrives whole. "doubled separator" does the opposite: stripping
  // "pkg/" from "pkg//tmp/..." leaves an absolute path. In "link above", "../../etc" read from the
  // folder "a" climbs one level above the target.
  const Case cases[] = {
      {"dot-dot",
       {{Member::file, "b", ""}, {Member::file, "../sentinel", "evil"}},
       target + "/../sentinel"},
      {"absolute",
       {{Member::file, "a", "x"}, {Member::file, path("sentinel"), "evil"}},
       path("sentinel")},
      {"doubled separator",
       {{Member::file, "pkg/a", ""}, {Member::file, "pkg/" + path("sentinel"), "evil"}},
       path("sentinel")},
      {"sibling prefix",
       {{Member::file, "../build-x/a", "evil"}, {Member::file, "b", ""}},
       target + "/../build-x/a"},
      {"link above",
       {{Member::dir, "a/", "", 0755},
        {Member::symlink, "a/up", "../../etc"},
        {Member::file, "b", ""}},
       target + "/a/up"},
  };
  for (const auto& c : cases) {
    // Each row starts without a target, so members written before an earlier row's refusal cannot
    // affect the next.
    fs::remove_all(target);
    auto tar = make_tar("hostile.tar", c.members);
    try {
      untar_file(tar, target);
      // ADD_FAILURE records the failure and goes on, where FAIL would return and skip the
      // remaining rows.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const InstallationError& e) {
      EXPECT_EQ(e.str(), "The tar file (" + tar + ") has a file (" + c.joined +
                             ") trying to install outside target directory (" + target + ")")
          << c.label;
    }
    EXPECT_EQ(read(path("sentinel")), "original") << c.label;
    EXPECT_FALSE(fs::exists(path("build-x"))) << c.label;
  }
}

// A file member whose joined path is the target folder itself ("." or "pkg/."
// after stripping) cannot be written: a plain error naming the folder, and
// nothing outside the target is touched.
TEST_F(Unpacking, FileMemberAtTheTargetItselfIsAnErrorNamingIt) {
  const std::string target = path("build");
  // The first archive names the target directly; the second does so after the shared "pkg/" has
  // been removed from "pkg/.".
  const std::vector<Member> tar_cases[] = {
      {{Member::file, ".", "x"}},
      {{Member::dir, "pkg/", ""}, {Member::file, "pkg/.", "x"}},
  };
  for (const auto& members : tar_cases) {
    fs::remove_all(target);
    auto tar = make_tar("self.tar", members);
    try {
      untar_file(tar, target);
      ADD_FAILURE() << members.back().name << ": no error";
    } catch (const OSError& e) {
      EXPECT_EQ(e.errno_value, EISDIR) << members.back().name;
    }
    EXPECT_TRUE(fs::is_directory(target));
    // Listing the whole scratch folder shows that nothing was written beside the target.
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"build/", "self.tar"}));
  }
  // A link there is only a warning, like any link that cannot be made.
  fs::remove_all(target);
  EXPECT_NO_THROW(untar_file(make_tar("self.tar", {{Member::symlink, ".", "elsewhere"}}), target));
  // symlink_status does not follow links, so this proves that the target is still a real folder
  // and was not replaced by the link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
  fs::remove_all(target);
  auto zip = make_zip("self.zip", {{Member::file, ".", "x"}});
  try {
    unzip_file(zip, target);
    ADD_FAILURE() << "zip: no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.errno_value, EISDIR);
  }
}

TEST_F(Unpacking, DamagedArchivesFailWithTheReadersError) {
  // Both files begin with the signature of their format and continue with text that does not fit
  // it. The failure must surface as OSError, not as the InstallationError used for unrecognised
  // formats.
  std::ofstream(path("bad.tar.gz"), std::ios::binary) << "\x1f\x8b garbage";
  EXPECT_THROW(untar_file(path("bad.tar.gz"), path("out")), OSError);
  std::ofstream(path("bad.zip"), std::ios::binary) << "PK\x03\x04 garbage";
  EXPECT_THROW(unzip_file(path("bad.zip"), path("out2")), OSError);
}

TEST_F(Unpacking, AllowsLinksThatStayInside) {
  // The first components "a" and "b" differ, so nothing is stripped. From "out/a" the link's ".."
  // is "out", which leads to "out/b/data".
  auto tar = make_tar("ok.tar", {{Member::dir, "a/", "", 0755},
                                 {Member::file, "b/data", "payload"},
                                 {Member::symlink, "a/link", "../b/data"}});
  untar_file(tar, path("out"));
  // The link text is stored exactly as the archive gives it; the read below then follows it.
  EXPECT_EQ(fs::read_symlink(path("out/a/link")), "../b/data");
  EXPECT_EQ(read(path("out/a/link")), "payload");
}

// Links that chain through links the archive planted earlier: the text of
// each looks harmless, but on disk the ".." steps climb from where the links
// really lead. Each archive is refused with the message naming the link, and
// no link it leaves behind leads outside the target.
TEST_F(Unpacking, CannotReachOutsideByChainingLinks) {
  fs::create_directories(path("build"));
  std::ofstream(path("sentinel")) << "original";
  const std::string target = path("build");
  struct Case {
    const char* label;
    std::vector<Member> members;
    const char* refused;  // the member the message names
  };
  // In the first row x is the target itself, so x/x is too, and the two ".." steps of y climb two
  // levels above it, although by text they merely cancel the two x. In the second row "a/b" is
  // really created as "b" in the target, where ".." is the folder above.
  const Case cases[] = {
      {"up through a link to the folder itself",
       {{Member::symlink, "x", "."},
        {Member::symlink, "y", "x/x/../.."},
        {Member::file, "y/sentinel", "evil"}},
       "y"},
      {"a link below a link",
       {{Member::symlink, "a", "."}, {Member::symlink, "a/b", ".."}, {Member::file, "b/f", "e"}},
       "a/b"},
      {"many steps",
       {{Member::symlink, "x", "."}, {Member::symlink, "y", "x/x/x/x/../../../../../etc"}},
       "y"},
      // y was inside when it was made; replacing x moves it.
      {"a link replaced later",
       {{Member::dir, "sub/", ""},
        {Member::symlink, "x", "sub"},
        {Member::symlink, "y", "x/.."},
        {Member::symlink, "x", "."}},
       "y"},
      // z named a folder that did not exist yet; a later link stands there.
      {"a name planted later",
       {{Member::symlink, "z", "n/.."}, {Member::symlink, "x", "."}, {Member::symlink, "n", "x"}},
       "z"},
      {"a loop", {{Member::symlink, "l1", "l2"}, {Member::symlink, "l2", "l1/x"}}, "l1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    auto tar = make_tar("chain.tar", c.members);
    try {
      untar_file(tar, target);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const InstallationError& e) {
      EXPECT_EQ(e.str(), "The tar file (" + tar + ") has a file (" + target + "/" + c.refused +
                             ") trying to install outside target directory (" + target + ")")
          << c.label;
    }
    EXPECT_EQ(read(path("sentinel")), "original") << c.label;
    // Links are resolved to canonical paths below, so the target must be in the same form for the
    // comparison.
    const fs::path inside = fs::canonical(target);
    // The iterator does not descend through symlinks by default, so the walk stays in the target
    // and cannot run in circles.
    for (auto& e : fs::recursive_directory_iterator(target)) {
      if (!e.is_symlink()) continue;
      std::error_code ec;
      fs::path leads_to = fs::weakly_canonical(e.path(), ec);
      if (ec) continue;  // a loop or a dangling chain leads nowhere
      auto rel = leads_to.lexically_relative(inside);
      // An empty relative path means the two have no common base, and a first component ".." means
      // outside. A link to the target itself gives "." and passes.
      EXPECT_FALSE(rel.empty() || *rel.begin() == "..")
          << c.label << ": " << e.path() << " leads to " << leads_to;
    }
  }
}

TEST_F(Unpacking, HardLinksCopyEarlierMembersOnly) {
  // The link target "d/orig" is a member name, and it still finds the file after "d" has been
  // stripped from both.
  auto tar = make_tar("links.tar", {{Member::file, "d/orig", "content"},
                                    {Member::hardlink, "d/copy", "d/orig"},
                                    {Member::hardlink, "d/passwd", "/etc/passwd"},
                                    {Member::fifo, "d/pipe", ""}});
  untar_file(tar, path("out"));
  EXPECT_EQ(read(path("out/copy")), "content");
  // No earlier member has this name, so nothing is created. Neither this entry nor the fifo stops
  // the extraction.
  EXPECT_FALSE(fs::exists(path("out/passwd")));
  EXPECT_FALSE(fs::exists(path("out/pipe")));
}

TEST_F(Unpacking, TarKeepsMemberTimesAndExecuteBits) {
  mode_t old = umask(022);
  auto tar =
      make_tar("t.tar", {{Member::file, "d/run", "x", 0700}, {Member::file, "d/f", "y", 0600}});
  untar_file(tar, path("out"));
  umask(old);
  // The stored 0700 and 0600 are not copied: the umask gives 0644 to both, and the execute bit of
  // the first raises it to 0755.
  EXPECT_EQ(static_cast<unsigned>(fs::status(path("out/run")).permissions()), 0755u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(path("out/f")).permissions()), 0644u);
  // stat gives seconds since the Unix epoch, directly comparable with the time set in make_tar.
  struct stat st;
  ASSERT_EQ(stat(path("out/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
}

}  // namespace
}  // namespace skarn::utils
