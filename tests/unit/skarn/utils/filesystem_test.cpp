#include "skarn/utils/filesystem.h"

#include "skarn/utils/appdirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace skarn::utils {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards (with whatever modes tests left).
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the string must be writable and afterwards holds
    // the real name.
    std::string tmpl = ::testing::TempDir() + "skarn-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temp folder may itself lie behind a link; left unresolved, it would make the realpath
    // and display_path results differ from path().
    dir = fs::canonical(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // The walk steps into a folder at the ++, after its mode was widened, so even one left at 0000
    // can be entered. Links are skipped because fs::permissions would follow them to their target.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink())
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  std::string path(std::string_view rel) const { return (dir / rel).string(); }
  void write(std::string_view rel, std::string_view text) const {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  // A file that cannot be opened reads as an empty string, so a match with non-empty text also
  // proves that the file exists.
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir;
};

// Works on the text alone, by the rules of Python's normpath. Exactly two leading slashes are kept
// while three shrink to one. A ".." cancels the name before it, is dropped at the root, and stays
// at the start of a relative path, so a/../.. becomes "..".
TEST(Normpath, InterpreterRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "//"},
      {"///", "/"},
      {"//a//b", "//a/b"},
      {"a/./b/", "a/b"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../../c", "c"},
      {"./", "."},
      {"a//b///c", "a/b/c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normpath(in), want) << in;
}

TEST(PathParts, DirnameBasenameJoin) {
  // Trailing slashes are cut from the folder part unless it is nothing but slashes: /a/b//c gives
  // /a/b, but //x keeps both.
  EXPECT_EQ(dirname("/a/b//c"), "/a/b");
  EXPECT_EQ(dirname("/a"), "/");
  EXPECT_EQ(dirname("a"), "");
  EXPECT_EQ(dirname("//x"), "//");
  EXPECT_EQ(basename("/a/b"), "b");
  EXPECT_EQ(basename("/a/"), "");
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("a", "/b"), "/b");
}

TEST(Splitext, KeepsTarWithExtension) {
  struct Case {
    std::string_view in, base, ext;
  };
  // A .tar before the last extension joins it, in either letter case. Dots in a folder name or at
  // the start of the file name begin no extension, so ..x.gz splits into ..x and .gz.
  const Case cases[] = {
      {"x.tar.gz", "x", ".tar.gz"}, {"x.tgz", "x", ".tgz"},
      {"x.zip", "x", ".zip"},       {"x.TAR.BZ2", "x", ".TAR.BZ2"},
      {"dir.d/x", "dir.d/x", ""},   {".bashrc", ".bashrc", ""},
      {"..x.gz", "..x", ".gz"},     {"x.tar", "x", ".tar"},
      {"noext", "noext", ""},       {"/p/pkg-1.0.tar.xz", "/p/pkg-1.0", ".tar.xz"},
  };
  for (const auto& c : cases) {
    auto [base, ext] = splitext(c.in);
    EXPECT_EQ(base, c.base) << c.in;
    EXPECT_EQ(ext, c.ext) << c.in;
  }
}

TEST(IsArchiveFile, Extensions) {
  const std::pair<std::string_view, bool> cases[] = {
      {"x.TAR.GZ", true}, {"x.tar.lzma", true}, {"x.whl", true},  {"x.tbz", true},
      {"x.tar", true},    {"x.gz", false},      {"x.rar", false}, {"x", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(is_archive_file(name), want) << name;
  // Fixes the size of the list, so adding an extension means changing this number too.
  EXPECT_EQ(ARCHIVE_EXTENSIONS.size(), 12u);
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhoeverHoldsItLast) {
  int fd = -1;
  {
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    fd = first.fd;
    UniqueFd moved(std::move(first));
    EXPECT_EQ(first.fd, -1);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.fd, fd);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  UniqueFd given_up(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = given_up.release();
  { UniqueFd empty(std::move(given_up)); }
  EXPECT_TRUE(is_open(raw));
  UniqueFd replaced(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int old = replaced.fd;
  replaced = UniqueFd(raw);
  EXPECT_FALSE(is_open(old));
  replaced.reset();
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(replaced.fd, -1);
}

TEST(NulBytes, RefusedBeforeTheSystemSeesThem) {
  // The explicit length 8 keeps the zero byte and the b after it; built from the bare literal, the
  // string would end at /tmp/a.
  const std::string bad("/tmp/a\0b", 8);
  EXPECT_THROW(ensure_dir(bad), ValueError);
  EXPECT_THROW(rmtree(bad), ValueError);
  EXPECT_THROW(replace(bad, "/tmp/x"), ValueError);
  // Braces are needed: with parentheses this statement would declare a variable named bad instead
  // of building a temporary.
  EXPECT_THROW(AdjacentTmpFile{bad}, ValueError);
  EXPECT_THROW(check_path_owner(bad), ValueError);
  EXPECT_THROW(copy2_fixed(bad, "/tmp/x"), ValueError);
  EXPECT_THROW(hash_file(bad), ValueError);
  try {
    realpath(bad);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(), "embedded null byte");
  }
}

TEST_F(FsTest, ListDirGivesEveryEntryButTheDotsAndNamesAFolderItCannotOpen) {
  write("a/file", "x");
  fs::create_directory(path("a/sub"));
  fs::create_symlink("sub", path("a/link"));
  std::map<std::string, unsigned char> types;
  for (const DirEntry& e : list_dir(path("a"))) types[e.name] = e.type;
  const std::map<std::string, unsigned char> want = {
      {"file", DT_REG}, {"link", DT_LNK}, {"sub", DT_DIR}};
  // Some file systems do not say what an entry is; the names still count.
  for (auto& [name, type] : types)
    if (type == DT_UNKNOWN) type = want.at(name);
  EXPECT_EQ(types, want);

  int error = 0;
  EXPECT_FALSE(try_list_dir(path("missing"), &error).has_value());
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(try_list_dir(path("a/file")).has_value());
  try {
    list_dir(path("missing"));
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.errno_value, ENOENT);
    EXPECT_EQ(e.filename, path("missing"));
  }
}

TEST_F(FsTest, EnsureDirAndBackupDir) {
  ensure_dir(path("a/b/c"));
  ensure_dir(path("a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  fs::create_directories(dir / "src.bak");
  fs::create_directories(dir / "src.bak2");
  // Both src.bak and src.bak2 are taken, and numbering starts at 2, so the next free name ends in
  // 3.
  EXPECT_EQ(backup_dir(path("src")), path("src.bak3"));
  EXPECT_EQ(backup_dir(path("other")), path("other.bak"));
  EXPECT_EQ(backup_dir(path("src"), ".old"), path("src.old"));
}

TEST_F(FsTest, DisplayPathRelativeToWorkingFolder) {
  // The working folder must be put back before TearDown deletes dir, or later tests would run in a
  // folder that is gone.
  const fs::path old = fs::current_path();
  fs::create_directories(dir / "a");
  fs::current_path(dir);
  EXPECT_EQ(display_path(path("a")), "./a");
  EXPECT_EQ(display_path("a/../a"), "./a");
  EXPECT_EQ(display_path("/usr/bin"), "/usr/bin");
  EXPECT_EQ(display_path(dir.string()), dir.string());
  fs::current_path(old);
}

TEST_F(FsTest, RealpathAndNormalizePath) {
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(realpath(path("link/sub")), path("real/sub"));
  // Links in the existing part are resolved and the missing rest is appended. A link that points
  // at itself, as in the loop case, stays in the result without an error.
  EXPECT_EQ(realpath(path("link/missing/x")), path("real/missing/x"));
  EXPECT_EQ(realpath(path("link/sub/../..")), dir.string());
  EXPECT_EQ(realpath(path("loop/x")), path("loop/x"));
  EXPECT_EQ(normalize_path(path("link/sub")), path("real/sub"));
  EXPECT_EQ(normalize_path(path("link/sub"), false), path("link/sub"));
  const char* old_home = std::getenv("HOME");
  // Copied before setenv runs, which may invalidate the pointer from getenv.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", path("link").c_str(), 1);
  // Expanding the tilde leaves the link in HOME as it is; normalize_path, in the next check,
  // resolves it too.
  EXPECT_EQ(expanduser("~/x"), path("link") + "/x");
  EXPECT_EQ(normalize_path("~/sub"), path("real/sub"));
  EXPECT_EQ(expanduser("~root/x"), "/root/x");
  EXPECT_EQ(expanduser("~no-such-user-here/x"), "~no-such-user-here/x");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(FsTest, RmtreeKeepsSymlinkTargetsAndTolaratesMissing) {
  write("outside/keep.txt", "keep");
  fs::permissions(dir / "outside/keep.txt", fs::perms::owner_read);
  write("tree/a/file", "x");
  fs::create_symlink(dir / "outside/keep.txt", dir / "tree/a/link");
  fs::create_directory_symlink(dir / "outside", dir / "tree/dirlink");
  rmtree(path("tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read(path("outside/keep.txt")), "keep");
  // Changing modes to make entries removable must not reach through a link, or this read-only
  // target would end up with another mode.
  EXPECT_EQ(fs::status(dir / "outside/keep.txt").permissions(), fs::perms::owner_read);
  rmtree(path("missing"));  // nothing to do
  fs::create_directory_symlink(dir / "outside", dir / "toplink");
  // A link as the top path is refused. With the second argument true the same call raises nothing,
  // and the target survives either way.
  EXPECT_THROW(rmtree(path("toplink")), OSError);
  rmtree(path("toplink"), true);
  EXPECT_TRUE(fs::exists(dir / "outside/keep.txt"));
}

// Permissions only bite without root: the removal runs in a child that has
// given up root for the owner of the tree.
TEST_F(FsTest, RmtreeRemovesReadOnlyFoldersAsOrdinaryUser) {
  write("tree/ro/inner/file", "x");
  write("tree/ro/file2", "y");
  fs::create_directories(dir / "tree/locked");
  write("tree/locked/f", "z");
  write("shut/inner/f", "z");
  const uid_t nobody = 65534;
  // lchown acts on a link itself, not on its target. dir is handed over as well, because mkdtemp
  // made it with mode 0700 and the child could not enter it otherwise.
  for (auto& e : fs::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), nobody, nobody);
  ::chown(dir.c_str(), nobody, nobody);
  ::chmod(path("tree/ro/inner").c_str(), 0555);
  ::chmod(path("tree/ro").c_str(), 0555);
  ::chmod(path("tree/locked").c_str(), 0000);
  ::chmod(path("shut").c_str(), 0555);
  // Dropping root with setuid cannot be undone, so a child does it and the parent keeps root for
  // TearDown.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. The exit code
    // tells the parent what failed: 3 for dropping root, 1 for removing the tree, 2 for a removal
    // that should have been refused. _exit skips the exit handlers and buffers inherited from the
    // parent.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    try {
      rmtree(path("tree"));
    } catch (...) {
      ::_exit(1);
    }
    // The folder that holds a tree is not the tree's to change.
    try {
      // Removing inner needs write permission on shut, which has mode 0555. rmtree may widen modes
      // inside the tree but not here, so it has to fail.
      rmtree(path("shut/inner"));
      ::_exit(2);
    } catch (const OSError&) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(fs::status(dir / "shut").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
}

TEST_F(FsTest, ReplaceIsAtomicAndRetriesForOneSecond) {
  write("new", "new");
  write("target", "old");
  replace(path("new"), path("target"));
  EXPECT_EQ(read(path("target")), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  const auto start = std::chrono::steady_clock::now();
  // The source stays missing, so the time taken shows how long the retries last: at least 1000 ms,
  // with 600 ms of slack above that.
  EXPECT_THROW(replace(path("missing"), path("target")), OSError);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(1600));
}

TEST_F(FsTest, AdjacentTmpFileBesideTargetSyncedAndKept) {
  std::string tmp;
  {
    AdjacentTmpFile f(path("state.json"));
    tmp = f.path();
    f.write("{}");
    f.close();
  }
  EXPECT_EQ(dirname(tmp), dir.string());
  const std::string name(basename(tmp));
  EXPECT_TRUE(name.starts_with("state.json")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  // The target's name, eight more characters and .tmp make 10 + 8 + 4 = 22.
  EXPECT_EQ(name.size(), std::string("state.json").size() + 8 + 4);
  EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(tmp), "{}");
  // The temporary file outlives its object; moving it over the target is a separate step left to
  // the caller.
  replace(tmp, path("state.json"));
  EXPECT_EQ(read(path("state.json")), "{}");
  {
    AdjacentTmpFile unclosed(path("other"));
    unclosed.write("data");
    tmp = unclosed.path();
  }
  // Data written without close() is in the file once the object is destroyed.
  EXPECT_EQ(read(tmp), "data");
}

TEST_F(FsTest, OwnerAndWritableProbes) {
  ASSERT_EQ(::geteuid(), 0u) << "the ownership cases assume root";
  EXPECT_TRUE(check_path_owner(path("not/yet/there")));
  write("theirs", "x");
  ::chown(path("theirs").c_str(), 65534, 65534);
  EXPECT_FALSE(check_path_owner(path("theirs")));
  EXPECT_FALSE(check_path_owner(path("theirs/below")));  // nearest existing path decides
  fs::create_symlink(dir, dir / "link");
  // Root owns both the link and its target here, and the link is refused all the same.
  EXPECT_FALSE(check_path_owner(path("link")));
  fs::create_symlink(dir / "gone", dir / "broken");
  EXPECT_FALSE(check_path_owner(path("broken")));  // a broken link exists too
  EXPECT_THROW(check_path_owner("relative"), ValueError);
  EXPECT_TRUE(test_writable_dir(path("deep/er/path")));
}

TEST_F(FsTest, Copy2FixedKeepsModeAndTimesAndRefusesSpecialFiles) {
  write("src", "content");
  ::chmod(path("src").c_str(), 0640);
  // Access time comes first, then modification time; both lie far in the past, so a copy stamped
  // with the current time would stand out.
  const timespec times[2] = {{1000000, 0}, {2000000, 0}};
  ::utimensat(AT_FDCWD, path("src").c_str(), times, 0);
  fs::create_directories(dir / "destdir");
  copy2_fixed(path("src"), path("destdir"));
  struct stat st {};
  ASSERT_EQ(::stat(path("destdir/src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(read(path("destdir/src")), "content");

  // Opening a FIFO for reading normally blocks until a writer appears, so the copy has to refuse
  // it by file type before opening it, or this test would hang.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  try {
    copy2_fixed(path("fifo"), path("out"));
    FAIL();
  } catch (const SpecialFileError& e) {
    EXPECT_EQ(e.str(), "`" + path("fifo") + "` is a named pipe");
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = path("sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // bind creates the socket's entry in the folder, without any listen. sun_path is a short fixed
  // array, so the temp path has to fit into it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(is_socket(sock));
  EXPECT_FALSE(is_socket(path("src")));
  try {
    copy2_fixed(sock, path("out"));
    FAIL();
  } catch (const SpecialFileError& e) {
    EXPECT_EQ(e.str(), "`" + sock + "` is a socket");
  }
  ::close(s);
  EXPECT_THROW(copy2_fixed(path("missing"), path("out")), OSError);
}

// A destination that is a link, or a file with a second name, is replaced:
// what it pointed at or shared stays as it was.
TEST_F(FsTest, Copy2FixedNeverWritesThroughTheDestination) {
  write("src", "new");
  write("outside", "keep");
  fs::create_symlink(path("outside"), dir / "linked");
  copy2_fixed(path("src"), path("linked"));
  EXPECT_EQ(read(path("outside")), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(read(path("linked")), "new");

  write("shared", "keep");
  // Both names share one inode, so overwriting second in place would change shared too.
  fs::create_hard_link(dir / "shared", dir / "second");
  copy2_fixed(path("src"), path("second"));
  EXPECT_EQ(read(path("shared")), "keep");
  EXPECT_EQ(read(path("second")), "new");
}

TEST_F(FsTest, RenamesCreatesParentAndPrunesEmptiedOnes) {
  write("old/deep/er/file", "x");
  write("old/keep", "k");
  // Folders emptied by the move are removed upwards, er and then deep, stopping at old because
  // keep is still in it.
  renames(path("old/deep/er/file"), path("new/a/b/file"));
  EXPECT_EQ(read(path("new/a/b/file")), "x");
  EXPECT_FALSE(fs::exists(dir / "old/deep"));
  EXPECT_TRUE(fs::exists(dir / "old/keep"));
  fs::create_directories(dir / "into");
  write("moveme/f", "m");
  // An existing folder as destination takes the source inside it.
  renames(path("moveme"), path("into"));
  EXPECT_EQ(read(path("into/moveme/f")), "m");
}

TEST_F(FsTest, HashFileAndInstallableDir) {
  write("empty", "");
  FileHash h = hash_file(path("empty"));
  EXPECT_EQ(h.hexdigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(h.length, 0u);
  write("hello", "hello");
  // With the extra argument 2 the result must still be the plain SHA-256 of hello and its full
  // length.
  h = hash_file(path("hello"), 2);
  EXPECT_EQ(h.hexdigest(), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(h.length, 5u);

  EXPECT_FALSE(is_installable_dir(path("proj")));
  write("proj/setup.py", "");
  EXPECT_TRUE(is_installable_dir(path("proj")));
  write("proj2/pyproject.toml", "");
  EXPECT_TRUE(is_installable_dir(path("proj2")));
  fs::create_directories(dir / "proj3/setup.py");
  EXPECT_FALSE(is_installable_dir(path("proj3")));
}

TEST_F(FsTest, FindFilesAndSizes) {
  write("a/x.txt", "12345");
  write("a/b/y.txt", "123");
  write("a/b/z.bin", "1");
  fs::create_symlink(dir / "a/x.txt", dir / "a/link.txt");
  auto found = find_files(path("a"), "*.txt");
  // Directory order is unspecified, so the results are sorted before the comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<std::string>{path("a/b/y.txt"), path("a/link.txt"), path("a/x.txt")}));
  // The files add up to 5 + 3 + 1 bytes; the link counts as 0, although find_files lists it.
  EXPECT_EQ(directory_size(path("a")), 9u);
  EXPECT_EQ(file_size(path("a/link.txt")), 0u);
  EXPECT_EQ(format_directory_size(path("a")), "9 bytes");
}

TEST_F(FsTest, ReadAtMostStopsAtTheBound) {
  write("exact", std::string(1000, 'e'));
  write("longer", std::string(1001, 'l'));
  {
    std::ofstream(dir / "sparse");  // a size past the bound, read not at all
    fs::resize_file(dir / "sparse", std::uintmax_t{1} << 40);
  }
  struct Case {
    std::string file;
    bool whole;
    std::size_t read;  // a regular file past the bound is refused by its size, unread
  };
  const Case cases[] = {
      {path("exact"), true, 1000}, {path("longer"), false, 0},
      {path("sparse"), false, 0},  {"/dev/zero", false, 1001},  // no size, no end
      {"/dev/null", true, 0},
  };
  for (const auto& c : cases) {
    const int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.file;
    std::string out;
    EXPECT_EQ(read_at_most(fd, 1000, out), c.whole) << c.file;
    EXPECT_EQ(out.size(), c.read) << c.file;
    ::close(fd);
  }
}

}  // namespace
}  // namespace skarn::utils
