#include "skarn/req/req_uninstall.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/zip_builder.h"

namespace skarn::req {
namespace {

namespace fs = std::filesystem;
using metadata::reader::Distribution;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::write_file(path, text);
}

// Everything below a folder with its content ("dir/" for folders, "a -> b"
// for links), so a restore can be compared byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = test::read_file(it->path());
  }
  return out;
}

// Stashes made beside a folder have names that start with "~", so a hit means that a stash is
// still in place.
bool has_tilde_entries(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with("~")) return true;
  return false;
}

// The records of one logger at every level, while it lives.
class Captured {
 public:
  explicit Captured(std::string_view name) : logger_(utils::logging::getLogger(name)), log_(name) {
    logger_.set_level(utils::logging::DEBUG);
  }
  // Without this the logger would stay at DEBUG for the tests that run later in the same process.
  ~Captured() { logger_.set_level(utils::logging::NOTSET); }
  const std::vector<utils::logging::LogRecord>& records() const { return log_.records(); }

 private:
  utils::logging::Logger& logger_;
  test::LogCapture log_;
};

// Matches the level exactly, so an ERROR record does not turn up among the warnings that a test
// counts.
std::vector<std::string> messages(const Captured& log, int level) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.levelno == level) out.push_back(r.msg);
  return out;
}

bool any_contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A fake installation: prefix with lib/site-packages, bin and include,
// described as a virtual environment so anything outside the prefix is
// refused; temporary stashes go to its own tmp folder.
class FakePrefix : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so scratch exists before root, and
  // root before the paths built from it. root is resolved with realpath() because the tests
  // compare whole path strings: with a link somewhere above the scratch folder, two spellings of
  // one file would compare unequal.
  FakePrefix()
      : root(utils::realpath(scratch.str())),
        prefix(root + "/env"),
        site(prefix + "/lib/site-packages"),
        bin(prefix + "/bin"),
        tmp(root + "/tmp"),
        tmpdir_("TMPDIR", tmp.c_str()) {
    fs::create_directories(site);
    fs::create_directories(bin);
    fs::create_directories(tmp);
  }

  UninstallEnvironment env() const {
    UninstallEnvironment e;
    e.prefix = prefix;
    e.in_virtualenv = true;
    e.stdlib_folders = {prefix + "/lib/python3"};
    e.egg_link_folders = {site};
    e.bin_prefix = bin;
    e.cache_tag = "cpython-311";
    // Copied into locals so that the lambda captures values and not the fixture: the returned
    // environment can be changed and handed on without pointing back here.
    const std::string p = prefix, s = site, b = bin;
    e.scheme_for_library = [p, s, b](const std::string& folder, std::string_view name,
                                     bool) -> std::optional<models::Scheme> {
      if (folder != s) return std::nullopt;
      return models::Scheme{s, s, p + "/include/" + std::string(name), b, p};
    };
    return e;
  }

  // An unknown key is recorded as a failure and gives null. ASSERT_ macros and FAIL() cannot be
  // used here, because they need a function that returns void.
  std::shared_ptr<Distribution> dist(std::string_view key, const std::string& folder = {}) const {
    for (auto& d : metadata::reader::find_distributions(folder.empty() ? site : folder))
      if (d->key() == key) return d;
    ADD_FAILURE() << "no distribution " << key;
    return nullptr;
  }

  // A wheel-installed "demo 1.0": a package, a top-level module, a script
  // wrapper and the RECORD naming them all.
  void install_demo(const std::string& extra_record = {}) {
    put(site + "/demo/__init__.py", "VERSION = '1.0'\n");
    put(site + "/demo/core.py", "def f(): pass\n");
    put(site + "/demo/__pycache__/core.cpython-311.pyc", "compiled");
    put(site + "/demo/data/table.txt", "1 2 3\n");
    put(site + "/demo_single.py", "x = 1\n");
    // The only file in bin. Once it is selected the whole folder can be renamed, which is why the
    // expected rename set names "bin/"; site is not folded in the same way because other.py stays
    // in it.
    put(bin + "/demo-cli", "#!/bin/sh\n");
    put(site + "/demo-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n");
    put(site + "/demo-1.0.dist-info/entry_points.txt", "[console_scripts]\ndemo-cli = demo:f\n");
    put(site + "/demo-1.0.dist-info/INSTALLER", "skarn\n");
    // The paths are relative to site: "../../bin/demo-cli" climbs from env/lib/site-packages to
    // env and means env/bin/demo-cli. The quotes around METADATA are CSV quoting and not part of
    // the name. gone.py is listed but never created.
    put(site + "/demo-1.0.dist-info/RECORD",
        "demo/__init__.py,sha256=x,16\n"
        "demo/core.py,,\n"
        "demo/__pycache__/core.cpython-311.pyc,,\n"
        "demo/data/table.txt,,\n"
        "demo_single.py,,\n"
        "\"demo-1.0.dist-info/METADATA\",,\n"
        "demo-1.0.dist-info/entry_points.txt,,\n"
        "demo-1.0.dist-info/INSTALLER,,\n"
        "demo-1.0.dist-info/RECORD,,\n"
        "../../bin/demo-cli,,\n"
        "demo/gone.py,,\n" +
            extra_record);
    // Something else that shares the folders and must stay.
    put(site + "/other.py", "y = 2\n");
  }

  test::ScratchFolder scratch;
  const std::string root, prefix, site, bin, tmp;

 private:
  test::EnvVar tmpdir_;
};

TEST_F(FakePrefix, DistInfoUninstallRollbackAndCommit) {
  install_demo();
  // Taken from root and not from site, so that bin and tmp are compared too and a stash left in
  // either shows up as a difference.
  const auto before = snapshot(root);
  Captured log("skarn.req.req_uninstall");

  UninstallPathSet set = UninstallPathSet::from_dist(dist("demo"), env());
  EXPECT_TRUE(set.paths().contains(site + "/demo/core.py"));
  EXPECT_TRUE(set.paths().contains(site + "/demo/__pycache__/core.cpython-311.pyc"));
  EXPECT_TRUE(set.paths().contains(bin + "/demo-cli"));
  EXPECT_FALSE(set.paths().contains(site + "/demo/gone.py"));  // listed, not there
  EXPECT_TRUE(set.refused().empty());

  // The package folder and the metadata folder move whole; single files go to tmp.
  EXPECT_EQ(compact(compress_for_rename(set.paths())),
            (std::set<std::string>{site + "/demo-1.0.dist-info/", site + "/demo/",
                                   site + "/demo_single.py", bin + "/"}));

  set.remove(true);
  EXPECT_FALSE(fs::exists(site + "/demo"));
  EXPECT_FALSE(fs::exists(site + "/demo_single.py"));
  EXPECT_FALSE(fs::exists(bin + "/demo-cli"));
  EXPECT_TRUE(fs::exists(site + "/other.py"));
  EXPECT_TRUE(has_tilde_entries(site));  // the stash beside the folders
  EXPECT_TRUE(any_contains(messages(log, utils::logging::INFO), "Uninstalling demo-1.0:"));
  EXPECT_TRUE(
      any_contains(messages(log, utils::logging::INFO), "Successfully uninstalled demo-1.0"));

  // A failed new install left a file where the package folder stood.
  put(site + "/demo", "not a package");
  // The rollback has to clear the way first: site/demo is now a file, and a folder cannot be
  // renamed onto a file. The comparison also fails if the text "not a package" survives anywhere.
  set.rollback();
  EXPECT_EQ(snapshot(root), before);
  EXPECT_TRUE(fs::is_empty(tmp));

  // demo can be found again only because the rollback brought its metadata folder back.
  UninstallPathSet again = UninstallPathSet::from_dist(dist("demo"), env());
  again.remove(true);
  again.commit();
  EXPECT_FALSE(has_tilde_entries(root));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(fs::exists(site + "/demo-1.0.dist-info"));
  EXPECT_TRUE(fs::exists(site + "/other.py"));
}

TEST_F(FakePrefix, RecordNamingPathsOutsideIsRefusedWithAWarning) {
  put(root + "/elsewhere/victim.txt", "keep me");
  put(prefix + "/share/demo/readme.txt", "data of the scheme");
  install_demo("../../../elsewhere/victim.txt,,\n/" + root.substr(1) +
               "/elsewhere/victim.txt,,\n../../share/demo/readme.txt,,\n");
  Captured log("skarn.req.req_uninstall");
  UninstallPathSet set = UninstallPathSet::from_dist(dist("demo"), env());
  EXPECT_EQ(set.refused(), (std::set<std::string>{root + "/elsewhere/victim.txt"}));
  EXPECT_TRUE(set.paths().contains(prefix + "/share/demo/readme.txt"));  // the data folder
  set.remove(true);
  set.commit();
  EXPECT_EQ(test::read_file(root + "/elsewhere/victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(prefix + "/share/demo/readme.txt"));
  const auto warnings = messages(log, utils::logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(any_contains(warnings, "Not removing " + root + "/elsewhere/victim.txt"));
}

TEST_F(FakePrefix, SchemeFoldersAreNeverMovedThemselves) {
  // demo alone fills the library and scripts folders, and its record names
  // both folders, and the library folder again as "." and as an empty row.
  install_demo("./,,\n,,\n../../bin,,\n");
  fs::remove(site + "/other.py");
  const auto before = snapshot(root);
  struct stat site_before {
  }, bin_before{};
  ASSERT_EQ(::stat(site.c_str(), &site_before), 0);
  ASSERT_EQ(::stat(bin.c_str(), &bin_before), 0);
  Captured log("skarn.req.req_uninstall");

  UninstallPathSet set = UninstallPathSet::from_dist(dist("demo"), env());
  EXPECT_EQ(set.refused(), (std::set<std::string>{site, bin}));
  set.remove(true);
  struct stat site_after {
  }, bin_after{};
  ASSERT_EQ(::stat(site.c_str(), &site_after), 0);
  ASSERT_EQ(::stat(bin.c_str(), &bin_after), 0);
  EXPECT_EQ(site_after.st_ino, site_before.st_ino);
  EXPECT_EQ(bin_after.st_ino, bin_before.st_ino);
  EXPECT_TRUE(fs::is_empty(bin));
  EXPECT_TRUE(any_contains(messages(log, utils::logging::WARNING),
                           "Not removing " + site + ": it is or holds a folder"));
  set.rollback();
  EXPECT_EQ(snapshot(root), before);
}

TEST_F(FakePrefix, VirtualEnvironmentRefusesPathsOutsideItsPrefixByComponents) {
  UninstallEnvironment e = env();
  e.scheme_for_library = nullptr;
  UninstallPathSet set(nullptr, e);
  put(prefix + "2/x.txt", "sibling environment");
  put(prefix + "/x.txt", "inside");
  // The path "env2/x.txt" begins with the text "env" but lies in another folder, so a plain string
  // comparison would let it through. missing.txt ends up in neither set, because a path that does
  // not exist is passed over before it can count as refused or accepted.
  set.add(prefix + "2/x.txt");
  set.add(prefix + "/x.txt");
  set.add(prefix + "/missing.txt");
  EXPECT_EQ(set.paths(), (std::set<std::string>{prefix + "/x.txt"}));
  EXPECT_EQ(set.refused(), (std::set<std::string>{prefix + "2/x.txt"}));
}

TEST_F(FakePrefix, AddKeepsLinksAndBringsCompiledFiles) {
  UninstallPathSet set(nullptr, env());
  put(site + "/real/target.txt", "t");
  fs::create_directory_symlink(site + "/real", site + "/link");
  fs::create_symlink(site + "/nowhere", site + "/dangling");
  put(site + "/mod.py", "");
  put(site + "/__pycache__/mod.cpython-311.pyc", "");
  set.add(site + "/link");
  set.add(site + "/dangling");
  set.add(site + "/mod.py");
  // The link is recorded under its own path and not as real, so removing it leaves the target
  // alone. The dangling link is left out, as nothing exists behind it. mod.py brings the file in
  // __pycache__ whose name carries the cache_tag from env().
  EXPECT_EQ(set.paths(), (std::set<std::string>{site + "/link", site + "/mod.py",
                                                site + "/__pycache__/mod.cpython-311.pyc"}));
}

TEST_F(FakePrefix, EggInfoWithInstalledFilesAndWithTopLevel) {
  // A setup-script install with its list of files.
  const std::string info = site + "/legacy-2.0-py3.11.egg-info";
  put(info + "/PKG-INFO", "Metadata-Version: 1.1\nName: legacy\nVersion: 2.0\n");
  // These entries are relative to the egg-info folder: "../legacy/__init__.py" is
  // site/legacy/__init__.py, and "../../../bin/legacy-tool" climbs through site and lib to env.
  // The egg-info folder itself is expected in the set as well, though the list does not name it.
  put(info + "/installed-files.txt", "../legacy/__init__.py\nPKG-INFO\n../../../bin/legacy-tool\n");
  put(site + "/legacy/__init__.py", "");
  put(bin + "/legacy-tool", "#!/bin/sh\n");
  UninstallPathSet listed = UninstallPathSet::from_dist(dist("legacy"), env());
  EXPECT_EQ(listed.paths(), (std::set<std::string>{info, info + "/PKG-INFO", bin + "/legacy-tool",
                                                   site + "/legacy/__init__.py"}));

  // Without installed-files.txt: the top-level names, less namespace packages.
  const std::string ns_info = site + "/nsdemo-1.0-py3.11.egg-info";
  put(ns_info + "/PKG-INFO", "Metadata-Version: 1.1\nName: nsdemo\nVersion: 1.0\n");
  // nsroot is in both lists and is left alone, since other distributions can install into a
  // namespace package. nsroot_extra merely begins with the same text, so names have to be compared
  // whole. It exists as a folder and as a module, and both are taken.
  put(ns_info + "/top_level.txt", "nsroot\nnsroot_extra\n");
  put(ns_info + "/namespace_packages.txt", "nsroot\n");
  put(site + "/nsroot/__init__.py", "");
  put(site + "/nsroot_extra/__init__.py", "");
  put(site + "/nsroot_extra.py", "");
  UninstallPathSet top = UninstallPathSet::from_dist(dist("nsdemo"), env());
  EXPECT_EQ(top.paths(),
            (std::set<std::string>{ns_info, site + "/nsroot_extra", site + "/nsroot_extra.py"}));
}

TEST_F(FakePrefix, EggsAndDevelopLinksEditEasyInstallPthExactly) {
  // A folder egg and a zipped egg, both registered in easy-install.pth with
  // Windows line ends and no final line end.
  const std::string egg = site + "/eggy-1.0-py3.11.egg";
  put(egg + "/EGG-INFO/PKG-INFO", "Metadata-Version: 1.1\nName: eggy\nVersion: 1.0\n");
  put(egg + "/eggy.py", "");
  const std::string pth = site + "/easy-install.pth";
  const std::string pth_text = "import sys\r\n./eggy-1.0-py3.11.egg\r\n./keep.egg";
  put(pth, pth_text);
  ::chmod(pth.c_str(), 0644);

  UninstallPathSet eggs = UninstallPathSet::from_dist(dist("eggy"), env());
  EXPECT_EQ(eggs.paths(), (std::set<std::string>{egg}));
  ASSERT_EQ(eggs.pth().size(), 1u);
  eggs.remove(true);
  EXPECT_EQ(test::read_file(pth), "import sys\r\n./keep.egg\r\n");
  eggs.rollback();
  EXPECT_EQ(test::read_file(pth), pth_text);
  EXPECT_TRUE(fs::exists(egg + "/eggy.py"));
  struct stat st {};
  ASSERT_EQ(::stat(pth.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A zipped egg: the file itself goes, with its line.
  const std::string zegg = site + "/zegg-2.0-py3.11.egg";
  test::write_zip(zegg, {{"EGG-INFO/PKG-INFO", "Metadata-Version: 1.1\nName: zegg\nVersion: 2.0\n"},
                         {"zegg.py", ""}});
  put(pth, "./zegg-2.0-py3.11.egg\n./keep.egg\n");
  UninstallPathSet zipped = UninstallPathSet::from_dist(dist("zegg"), env());
  EXPECT_EQ(zipped.paths(), (std::set<std::string>{zegg}));
  zipped.remove(true);
  zipped.commit();
  EXPECT_FALSE(fs::exists(zegg));
  EXPECT_EQ(test::read_file(pth), "./keep.egg\n");

  // A development install: the link file and its line in easy-install.pth.
  const std::string project = root + "/src/devproj";
  put(project + "/devproj.egg-info/PKG-INFO",
      "Metadata-Version: 1.1\nName: devproj\nVersion: 0.1\n");
  put(project + "/devproj.py", "");
  put(site + "/devproj.egg-link", project + "\n.");
  put(pth, "import sys\n" + project + "\n./keep.egg\n");
  UninstallPathSet dev = UninstallPathSet::from_dist(dist("devproj"), env());
  EXPECT_EQ(dev.paths(), (std::set<std::string>{site + "/devproj.egg-link"}));
  dev.remove(true);
  dev.commit();
  EXPECT_EQ(test::read_file(pth), "import sys\n./keep.egg\n");
  EXPECT_TRUE(fs::exists(project + "/devproj.py"));  // the source stays
  EXPECT_FALSE(fs::exists(site + "/devproj.egg-link"));

  // A link that points elsewhere stops before anything moves.
  put(site + "/devproj.egg-link", root + "/src/other\n.");
  EXPECT_THROW(
      {
        try {
          (void)UninstallPathSet::from_dist(dist("devproj", project), env());
        } catch (const UninstallationError& e) {
          EXPECT_NE(e.str().find("does not match installed location of devproj"), std::string::npos)
              << e.str();
          throw;
        }
      },
      UninstallationError);
}

TEST_F(FakePrefix, FormsThatCannotBeUninstalledExactly) {
  // Here the egg-info is a single file and not a folder, so there is no place in it for a list of
  // installed files and no way to tell which ones belong to the project.
  put(site + "/oldtool-1.0-py3.11.egg-info",
      "Metadata-Version: 1.0\nName: oldtool\nVersion: 1.0\n");
  try {
    (void)UninstallPathSet::from_dist(dist("oldtool"), env());
    ADD_FAILURE() << "no error";
  } catch (const UninstallationError& e) {
    // With position 0, rfind() can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(e.str().rfind("Cannot uninstall 'oldtool'. It is a distutils installed project", 0),
              0u);
  }

  // An INSTALLER naming skarn itself leads to the advice to reinstall, whereas another tool such
  // as conda is named in the hint. The line end before "conda" checks that a blank first line is
  // skipped.
  const std::pair<const char*, const char*> installers[] = {
      {"",
       " You might be able to recover from this via: 'skarn install --force-reinstall "
       "--no-deps norecord==3.0'."},
      {"skarn\n", " You might be able to recover from this via"},
      {"\nconda\n", " Hint: The package was installed by conda."}};
  for (auto [installer, hint] : installers) {
    const std::string info = site + "/norecord-3.0.dist-info";
    // Each round starts without the folder, so that an INSTALLER file from the round before cannot
    // decide the hint.
    fs::remove_all(info);
    put(info + "/METADATA", "Metadata-Version: 2.1\nName: norecord\nVersion: 3.0\n");
    if (*installer) put(info + "/INSTALLER", installer);
    try {
      (void)UninstallPathSet::from_dist(dist("norecord"), env());
      ADD_FAILURE() << "no error";
    } catch (const UninstallationError& e) {
      EXPECT_EQ(e.str().rfind("Cannot uninstall norecord 3.0, RECORD file not found.", 0), 0u);
      EXPECT_NE(e.str().find(hint), std::string::npos) << e.str();
    }
  }
}

TEST_F(FakePrefix, OutsideTheEnvironmentOrInTheStandardLibraryNothingIsFound) {
  install_demo();
  Captured log("skarn.req.req_uninstall");
  UninstallEnvironment elsewhere = env();
  elsewhere.prefix = root + "/other-env";
  UninstallPathSet outside = UninstallPathSet::from_dist(dist("demo"), elsewhere);
  EXPECT_TRUE(outside.paths().empty());
  // Removing an empty set is allowed: it does not throw but logs the "No files were found to
  // uninstall" line checked below.
  outside.remove(true);
  UninstallEnvironment stdlib = env();
  stdlib.stdlib_folders = {site};
  EXPECT_TRUE(UninstallPathSet::from_dist(dist("demo"), stdlib).paths().empty());
  const auto info = messages(log, utils::logging::INFO);
  EXPECT_TRUE(any_contains(info, "Not uninstalling demo at " + site + ", outside environment"));
  EXPECT_TRUE(any_contains(info, "as it is in the standard library."));
  EXPECT_TRUE(any_contains(info, "Can't uninstall 'demo'. No files were found to uninstall."));
  EXPECT_TRUE(fs::exists(site + "/demo/core.py"));
}

// Sets the immutable attribute of a file for as long as it lives: even root
// can then neither move nor delete it.
class Immutable {
 public:
  // Reads the present flags first, so that they can be put back. If opening the file or either
  // ioctl fails, set_ stays false and nothing has changed; callers must check set() before they
  // rely on the file being stuck.
  explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    // The new bit goes into a copy, so flags_ keeps the original value for the destructor.
    int flags = flags_ | FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Has to run before the scratch folder is deleted, since an immutable file cannot be unlinked.
  // The descriptor is kept open until then, so the restore does not depend on the path.
  ~Immutable() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

TEST_F(FakePrefix, FailingRemoveRollsBackWhatItMoved) {
  install_demo();
  const std::string pth = site + "/easy-install.pth";
  put(pth, "./keep.egg\n");
  const auto before = snapshot(root);
  UninstallPathSet set = UninstallPathSet::from_dist(dist("demo"), env());
  // Adds a .pth edit to the same transaction. The line "./keep.egg" must still be there after the
  // failure, because the snapshot compares the file's text too.
  set.add_pth(pth, "./keep.egg");
  // Sorted, the folders move first; the single module then refuses to move.
  Immutable stuck(site + "/demo_single.py");
  if (!stuck.set()) GTEST_SKIP() << "this file system has no immutable attribute";
  // In byte order "-" comes before "/" and "/" before "_", so demo-1.0.dist-info/ and demo/ have
  // already moved when demo_single.py fails. Those moves must be undone before the error leaves
  // remove().
  EXPECT_THROW(set.remove(true), OSError);
  EXPECT_EQ(snapshot(root), before);
  EXPECT_FALSE(has_tilde_entries(root));
}

TEST_F(FakePrefix, StashUsesTwoFoldersAndKeepsLinksAsLinks) {
  put(site + "/pkg/a.py", "a");
  put(site + "/sibling/b.txt", "b");
  put(site + "/sibling/c.txt", "c");
  put(root + "/target/t.txt", "target");
  fs::create_directory_symlink(root + "/target", site + "/linked");
  const auto before = snapshot(root);

  StashedUninstallPathSet stash;
  const std::string folder_stash = stash.stash(site + "/pkg");
  const std::string file_stash = stash.stash(site + "/sibling/b.txt");
  const std::string link_stash = stash.stash(site + "/linked");
  EXPECT_EQ(utils::dirname(folder_stash), site);  // beside the folder
  EXPECT_TRUE(utils::basename(folder_stash).starts_with("~"));
  EXPECT_TRUE(file_stash.starts_with(tmp + "/"));
  EXPECT_TRUE(fs::is_symlink(link_stash));
  EXPECT_EQ(test::read_file(root + "/target/t.txt"), "target");
  EXPECT_EQ(stash.moves().size(), 3u);

  stash.rollback();
  EXPECT_EQ(snapshot(root), before);
  EXPECT_FALSE(stash.can_rollback());
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(FakePrefix, RollbackKeepsWhatItCouldNotRestore) {
  put(site + "/pkg/a.py", "a");
  put(site + "/lone.txt", "lone");
  StashedUninstallPathSet stash;
  stash.stash(site + "/pkg");
  const std::string lone = stash.stash(site + "/lone.txt");
  // The home of lone.txt cannot be written: its parent is now a file.
  fs::rename(site, root + "/site-moved");
  put(site, "blocker");
  Captured log("skarn.req.req_uninstall");
  stash.rollback();
  const auto errors = messages(log, utils::logging::ERROR);
  EXPECT_TRUE(any_contains(errors, "Failed to restore " + site + "/lone.txt"));
  EXPECT_EQ(test::read_file(lone), "lone");  // still in the stash, and said so
  EXPECT_TRUE(any_contains(messages(log, utils::logging::WARNING), lone));
}

TEST(UninstallPthEntries, LineEndsAndRollback) {
  test::ScratchFolder tmp;
  const std::string pth = (tmp.path() / "easy-install.pth").string();
  struct Case {
    std::string before;
    std::vector<std::string> entries;
    std::string after;
  };
  const Case cases[] = {
      {"a\nb\nc\n", {"b"}, "a\nc\n"},       {"a\nb", {"b"}, "a\n"},  // last line end added first
      {"a\r\nb\nc\r\n", {"c"}, "a\r\nb\n"},                          // one CRLF: CRLF everywhere
      {"a\nb\na\n", {"a"}, "b\na\n"},                                // the first match only
      {"a\nb\n", {"zz"}, "a\nb\n"},                                  // passed over
      {"/p/ünï\nx\n", {"/p/ünï"}, "x\n"},                            // UTF-8 entries
  };
  for (const auto& c : cases) {
    test::write_file(pth, c.before);
    UninstallPthEntries entries(pth);
    for (const auto& e : c.entries) entries.add(e);
    entries.remove();
    EXPECT_EQ(test::read_file(pth), c.after) << c.before;
    EXPECT_TRUE(entries.rollback());
    EXPECT_EQ(test::read_file(pth), c.before);
  }
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename(), "easy-install.pth");  // no temporary file left

  Captured log("skarn.req.req_uninstall");
  UninstallPthEntries untouched(pth);
  EXPECT_FALSE(untouched.rollback());
  UninstallPthEntries missing((tmp.path() / "absent.pth").string());
  missing.add("x");
  missing.remove();
  EXPECT_FALSE(missing.removed());
  EXPECT_TRUE(any_contains(messages(log, utils::logging::ERROR), "none were made"));
  EXPECT_TRUE(any_contains(messages(log, utils::logging::WARNING),
                           "Cannot remove entries from nonexistent file"));
}

TEST(UninstallPaths, CompactAndCompressForRename) {
  const std::pair<std::set<std::string>, std::set<std::string>> compact_cases[] = {
      {{"/a/b", "/a/b/c", "/a/bc"}, {"/a/b", "/a/bc"}},
      {{"/a/b/", "/a/b/c/d", "/a/b"}, {"/a/b"}},
      {{"/a/b/", "/a/b/c/d"}, {"/a/b/"}},
      {{"/x"}, {"/x"}},
  };
  for (const auto& [in, want] : compact_cases) EXPECT_EQ(compact(in), want);

  test::ScratchFolder tmp;
  const std::string r = utils::realpath(tmp.str());
  put(r + "/pkg/a.py", "");
  put(r + "/pkg/sub/b.py", "");
  fs::create_directories(r + "/pkg/empty");
  put(r + "/mixed/mine.py", "");
  put(r + "/mixed/theirs.py", "");
  put(r + "/withlink/mine.py", "");
  fs::create_directory_symlink(r + "/pkg", r + "/withlink/elsewhere");
  const std::set<std::string> paths = {r + "/pkg/a.py", r + "/pkg/sub/b.py", r + "/mixed/mine.py",
                                       r + "/withlink/mine.py"};
  EXPECT_EQ(compress_for_rename(paths),
            (std::set<std::string>{r + "/pkg/", r + "/mixed/mine.py", r + "/withlink/mine.py"}));
  // A kept folder, or one holding it, is never taken whole.
  EXPECT_EQ(compress_for_rename({r + "/pkg/a.py", r + "/pkg/sub/b.py"}, {r + "/pkg/sub"}),
            (std::set<std::string>{r + "/pkg/a.py", r + "/pkg/sub/b.py"}));
}

TEST(StashAcrossFileSystems, CopiesFilesAndLinksToAnotherDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  test::ScratchFolder disk;
  test::ScratchFolder mount_point;
  if (::mount("tmpfs", mount_point.str().c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    // unmount is declared after mount_point and so destroyed first, which takes the tmpfs away
    // before the scratch folder is deleted. MNT_DETACH detaches it even if something still has a
    // file open there.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point.str()};
  struct stat a {
  }, b{};
  ::stat(disk.str().c_str(), &a);
  ::stat(mount_point.str().c_str(), &b);
  // A rename cannot cross devices, so the stash has to copy and then delete. On a single device a
  // plain rename would do, and the test would prove nothing about copying.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "the tmpfs is on the same device";

  const std::string site = utils::realpath(disk.str()) + "/site";
  put(site + "/mod.py", "print('hi')\n");
  ::chmod((site + "/mod.py").c_str(), 0750);
  fs::create_symlink("mod.py", site + "/alias.py");
  put(site + "/other.py", "");
  const auto before = snapshot(site);
  test::EnvVar tmpdir("TMPDIR", mount_point.str().c_str());

  StashedUninstallPathSet stash;
  const std::string moved = stash.stash(site + "/mod.py");
  // By now mod.py has left site, so alias.py is dangling. It must still be stashed, and with its
  // relative target "mod.py" unchanged, or the restored link would differ from the snapshot.
  const std::string moved_link = stash.stash(site + "/alias.py");
  EXPECT_TRUE(moved.starts_with(utils::realpath(mount_point.str())));
  EXPECT_FALSE(fs::exists(site + "/mod.py"));
  EXPECT_TRUE(fs::is_symlink(moved_link));
  EXPECT_EQ(fs::read_symlink(moved_link), "mod.py");
  stash.rollback();
  EXPECT_EQ(snapshot(site), before);
  struct stat st {};
  ::stat((site + "/mod.py").c_str(), &st);
  // snapshot() does not record modes, so this is checked separately: 0750 has to survive the copy
  // to the tmpfs and the copy back.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(fs::is_empty(mount_point.path()));
}

}  // namespace
}  // namespace skarn::req
