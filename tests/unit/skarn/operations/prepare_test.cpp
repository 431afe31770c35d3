#include "skarn/operations/prepare.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/metadata/metadata.h"
#include "skarn/metadata/reader_backend.h"
#include "skarn/models/search_scope.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/models/target_python.h"
#include "skarn/network/session.h"
#include "skarn/req/constructors.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_tracker.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "support/build_env_vars.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/test_server.h"
#include "support/zip_builder.h"
#include "unit/skarn/vcs/tool_env.h"

namespace skarn::operations {
namespace {

namespace fs = std::filesystem;
namespace lg = utils::logging;
using test::EnvVar;
using test::LogCapture;
using test::ScratchFolder;
using test::TestServer;

// LoggerLevel and the log captures share this name, so the level is set on the same logger whose
// records the tests read.
constexpr const char* LOGGER = "skarn.operations.prepare";

using test::read_file;

std::string sha256_of(const fs::path& path) {
  return utils::hash_file(path.string()).hexdigest();
}

// Writes a small wheel with one package and its dist-info folder. For alpha and 1.0 the metadata
// lands in alpha-1.0.dist-info/METADATA. The name and version there must agree with the wheel's
// file name, which the caller chooses.
void write_wheel(const fs::path& path, const std::string& name, const std::string& version) {
  std::string info = name + "-" + version + ".dist-info/";
  test::write_zip(path.string(), {{name + "/__init__.py", "# " + name + "\n"},
                                  {info + "METADATA", "Metadata-Version: 2.1\nName: " + name +
                                                          "\nVersion: " + version + "\n"},
                                  {info + "WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\n"},
                                  {info + "RECORD", ""}});
}

using test::logged;
using test::messages;

// Loopback index files, made once: three wheels and a source archive.
class PrepareTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The server is given root_ by path, so that
  // folder has to exist before the server is made.
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    root_ = new ScratchFolder();
    server_ = new TestServer(folder_->str(), {"--root", root_->str()});
    for (const char* name : {"alpha", "beta", "gamma", "demo"})
      write_wheel(root_->path() / (std::string(name) + "-1.0-py3-none-any.whl"), name, "1.0");
    // The only source archive on the server. Its files sit under a demo-1.0 folder, and tests that
    // unpack it expect setup.py directly in the build folder.
    test::write_zip((root_->path() / "demo-1.0.zip").string(),
                    {{"demo-1.0/setup.py",
                      "from setuptools import setup\n"
                      "setup(name='demo', version='1.0')\n"}});
  }
  // Deletes in the reverse order of creation: the server goes first, while the folders it was
  // given still exist.
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
    delete folder_;
  }

  void SetUp() override {
    session_.timeout = 10;
    // The target is fixed to CPython 3.11 on linux_x86_64, so the finder does not depend on the
    // interpreter or machine that runs the tests.
    finder_ = index::PackageFinder::create(
        index::LinkCollector(session_, models::SearchScope{}), models::SelectionPreferences(true),
        models::TargetPython(std::vector<std::string>{"linux_x86_64"}, std::vector<int>{3, 11},
                             std::vector<std::string>{"cp311"}, "cp"));
  }

  struct Options {
    std::optional<std::string> download_dir = std::nullopt;
    bool require_hashes = false;
    bool lazy_wheel = false;
    bool in_tree_build = true;
  };
  std::unique_ptr<RequirementPreparer> preparer(Options o) {
    return std::make_unique<RequirementPreparer>(
        tracker_, session_, *finder_,
        PreparerOptions{.build_dir = (tmp_.path() / "build").string(),
                        .download_dir = o.download_dir,
                        .src_dir = (tmp_.path() / "src").string(),
                        .build_isolation = false,
                        .progress_bar = "off",
                        .require_hashes = o.require_hashes,
                        .use_user_site = false,
                        .lazy_wheel = o.lazy_wheel,
                        .in_tree_build = o.in_tree_build});
  }
  std::unique_ptr<RequirementPreparer> preparer() { return preparer(Options{}); }

  static std::string url(const std::string& path) { return server_->url(path); }
  // Hashes the file on disk rather than a downloaded copy, which gives tests an expected value
  // that does not depend on the code under test.
  static std::string sha256_on_server(const std::string& file) {
    return sha256_of(root_->path() / file);
  }
  // The full (not ranged) GET requests for a path.
  static std::size_t full_gets(const std::string& path) {
    // Each request adds 1 when all three conditions hold and 0 otherwise. The list covers the
    // whole suite, so a path used by several tests needs a count from before the call to compare
    // with.
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      n += r["path"] == path && r["method"] == "GET" && !r["headers"].contains("Range");
    return n;
  }
  // Wheel files anywhere under the test's temporary folder.
  std::vector<fs::path> wheels_under_tmp() const {
    // Searches the folder that TMPDIR names, where temporary downloads are expected. The folder
    // must exist, since the iterator throws on a missing one; tmp_made_ sees to that.
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path() / "tmp"))
      if (e.path().extension() == ".whl") out.push_back(e.path());
    return out;
  }

  // Static, because the suite-wide setup and teardown have no fixture object to work on.
  static ScratchFolder* folder_;
  static ScratchFolder* root_;
  static TestServer* server_;

  ScratchFolder tmp_;
  bool tmp_made_ = fs::create_directories(tmp_.path() / "tmp");
  EnvVar tmpdir_{"TMPDIR", (tmp_.path() / "tmp").c_str()};
  utils::TempDirRegistryScope registry_ = utils::tempdir_registry();
  utils::GlobalTempDirManager manager_ = utils::global_tempdir_manager();
  network::SkarnSession session_;
  std::unique_ptr<index::PackageFinder> finder_;
  ScratchFolder tracker_root_;
  req::RequirementTracker tracker_{tracker_root_.str()};
  test::LoggerLevel level_{LOGGER, lg::DEBUG};
};
ScratchFolder* PrepareTest::folder_ = nullptr;
ScratchFolder* PrepareTest::root_ = nullptr;
TestServer* PrepareTest::server_ = nullptr;

TEST_F(PrepareTest, RemoteWheelIsFetchedOnceAndReadWithoutTrackerLeftovers) {
  auto req = req::install_req_from_line("demo @ " + url("/files/demo-1.0-py3-none-any.whl"));
  LogCapture logs(LOGGER);
  // The preparer is a temporary that is gone after this statement, so the distribution and the
  // requirement's paths must stay usable without it.
  auto dist = preparer()->prepare_linked_requirement(*req);
  ASSERT_TRUE(dist);
  EXPECT_EQ(dist->canonical_name(), "demo");
  EXPECT_EQ(dist->version().str(), "1.0");
  // Stops the test if the path is unset, because the next line dereferences the optional.
  ASSERT_TRUE(req->local_file_path);
  EXPECT_EQ(fs::path(*req->local_file_path).filename(), "demo-1.0-py3-none-any.whl");
  EXPECT_FALSE(req->source_dir);  // wheels stay packed
  EXPECT_FALSE(req->needs_more_preparation);
  EXPECT_EQ(messages(logs, lg::INFO).front(), "Collecting " + req->req->str());
  EXPECT_TRUE(fs::is_empty(tracker_root_.path()));
}

TEST_F(PrepareTest, LocalWheelIsProcessedInPlace) {
  fs::path wheel = tmp_.path() / "demo-1.0-py3-none-any.whl";
  write_wheel(wheel, "demo", "1.0");
  auto req = req::install_req_from_line(wheel.string());
  LogCapture logs(LOGGER);
  auto dist = preparer()->prepare_linked_requirement(*req);
  EXPECT_EQ(dist->canonical_name(), "demo");
  // The path is the user's own wheel, which shows that a local file is used where it lies and not
  // copied to a temporary folder.
  EXPECT_EQ(*req->local_file_path, wheel.string());
  EXPECT_EQ(messages(logs, lg::INFO).front(), "Processing " + utils::display_path(wheel.string()));
}

// Four calls on one preparer give four INFO lines. The first logs its header and the second, with
// the same header, logs nothing. The third logs a new header and the cached wheel, and the fourth
// logs the cached wheel alone. So the header is suppressed when repeated, but the cache notice is
// not.
TEST_F(PrepareTest, HeaderIsNotRepeatedAndCachedWheelsAreAnnounced) {
  auto p = preparer();
  fs::path wheel = tmp_.path() / "demo-1.0-py3-none-any.whl";
  write_wheel(wheel, "demo", "1.0");
  LogCapture logs(LOGGER);
  // Two requirements with the same header, one after the other.
  auto first = req::install_req_from_line("demo @ " + url("/files/demo-1.0-py3-none-any.whl"));
  auto second = req::install_req_from_line("demo @ " + url("/files/demo-1.0-py3-none-any.whl"));
  p->prepare_linked_requirement(*first);
  p->prepare_linked_requirement(*second);
  // A requirement whose link was swapped for a wheel of the persistent cache.
  auto cached = req::install_req_from_line("demo==1.0");
  // The link is a local file while the requirement is still demo==1.0. The expected header is
  // therefore "Collecting demo==1.0" and not the "Processing" line of a plain local wheel.
  cached->link = std::make_shared<models::Link>(utils::path_to_url(wheel.string()));
  cached->original_link_is_in_wheel_cache = true;
  p->prepare_linked_requirement(*cached);
  p->prepare_linked_requirement(*cached);
  std::vector<std::string> want = {"Collecting " + first->req->str(), "Collecting demo==1.0",
                                   "Using cached demo-1.0-py3-none-any.whl",
                                   "Using cached demo-1.0-py3-none-any.whl"};
  EXPECT_EQ(messages(logs, lg::INFO), want);
}

// Two of the refusals are checked by asking for the hashes directly, which needs no checkout or
// build. The unpinned one goes through the full preparation to show that the check comes before
// the download.
TEST_F(PrepareTest, HashPolicyInHashCheckingMode) {
  auto p = preparer({.require_hashes = true});
  ScratchFolder project;
  test::write_file(project.path() / "setup.py", "");
  auto vcs = req::install_req_from_line("git+https://127.0.0.1/repo.git#egg=demo");
  auto dir = req::install_req_from_line(project.str());
  // A range does not fix one version, so it counts as unpinned even though a link to an exact file
  // is set by hand on the next line.
  auto unpinned = req::install_req_from_line("demo>=1.0");
  unpinned->link = std::make_shared<models::Link>(url("/files/demo-1.0-py3-none-any.whl"));
  // Other tests fetch this same wheel from the shared server, so the count is taken now and
  // compared after the refusals.
  std::size_t before = full_gets("/files/demo-1.0-py3-none-any.whl");
  EXPECT_THROW(p->_get_linked_req_hashes(*vcs), VcsHashUnsupported);
  EXPECT_THROW(p->_get_linked_req_hashes(*dir), DirectoryUrlHashUnsupported);
  EXPECT_THROW(p->prepare_linked_requirement(*unpinned), HashUnpinned);
  EXPECT_EQ(full_gets("/files/demo-1.0-py3-none-any.whl"), before) << "nothing is fetched";

  // Outside hash-checking mode the found link's own hash counts.
  auto loose = req::install_req_from_line("demo>=1.0");
  // No x.whl exists on the server. That does not matter, as the link is only asked for its hashes
  // and is not fetched.
  loose->link = std::make_shared<models::Link>(url("/files/x.whl#sha256=ab"));
  EXPECT_TRUE(preparer()->_get_linked_req_hashes(*loose).is_hash_allowed("sha256", "ab"));
}

TEST_F(PrepareTest, HashMissingGivesTheLineToPasteEvenWhenTheIndexLinkHasAHash) {
  auto p = preparer({.require_hashes = true});
  std::string file = "demo-1.0-py3-none-any.whl";
  // Pinned with ==, so the unpinned check lets it pass and the missing hash is what stops it.
  auto req = req::install_req_from_line("demo==1.0");
  // The link carries the correct hash, yet the error is still expected: in hash-checking mode a
  // hash from an index link does not stand in for one given with the requirement.
  req->link =
      std::make_shared<models::Link>(url("/files/" + file) + "#sha256=" + sha256_on_server(file));
  try {
    p->prepare_linked_requirement(*req);
    FAIL() << "no error";
  } catch (const HashMissing& e) {
    // The suggested line holds the hash of the real file, so the file has to be downloaded before
    // this error can be raised.
    EXPECT_EQ(e.body(), "    demo==1.0 --hash=sha256:" + sha256_on_server(file));
  }
  EXPECT_FALSE(req->local_file_path);
  EXPECT_TRUE(wheels_under_tmp().empty()) << "the failed file is not kept";
}

TEST_F(PrepareTest, HashMismatchNamesExpectedAndGotAndNothingIsKept) {
  std::string file = "demo-1.0-py3-none-any.whl";
  // A SHA-256 digest is 64 hex digits long, so this is well formed and fails by comparison, not by
  // its shape.
  std::string wrong(64, 'a');
  auto req = req::install_req_from_line("demo @ " + url("/files/" + file) + "#sha256=" + wrong);
  try {
    preparer()->prepare_linked_requirement(*req);
    FAIL() << "no error";
  } catch (const HashMismatch& e) {
    std::string text = e.str();
    EXPECT_NE(text.find("Expected sha256 " + wrong), std::string::npos) << text;
    EXPECT_NE(text.find("Got        " + sha256_on_server(file)), std::string::npos) << text;
    EXPECT_NE(text.find("    demo@"), std::string::npos) << "names the requirement: " << text;
  }
  // After a failed check the requirement must not point to the rejected file, and neither the
  // temporary folder nor the tracker may keep a trace of it.
  EXPECT_FALSE(req->local_file_path);
  EXPECT_TRUE(wheels_under_tmp().empty());
  EXPECT_TRUE(fs::is_empty(tracker_root_.path()));
}

// The hash in the link decides whether a file already in the download folder may be used. The
// first half gives it wrong content under the right name, the second half a true copy.
TEST_F(PrepareTest, DownloadFolderCopyIsReusedWhenIntactAndReplacedWhenStale) {
  std::string file = "beta-1.0-py3-none-any.whl";
  std::string link_url = url("/files/" + file) + "#sha256=" + sha256_on_server(file);
  ScratchFolder downloads;
  auto p = preparer({.download_dir = downloads.str()});

  // A stale copy: announced, deleted, fetched again.
  test::write_file(downloads.path() / file, "stale bytes");
  auto stale = req::install_req_from_line("beta @ " + link_url);
  std::size_t before = full_gets("/files/" + file);
  {
    // The capture has its own scope, so it ends before the second half starts.
    LogCapture logs(LOGGER);
    p->prepare_linked_requirement(*stale);
    std::string shown = (downloads.path() / file).string();
    EXPECT_TRUE(logged(logs, "File was already downloaded " + shown));
    EXPECT_TRUE(
        logged(logs, "Previously-downloaded file " + shown + " has bad hash. Re-downloading."));
  }
  // The stale copy is gone and the new one is not in the download folder either: preparation
  // fetches the file but does not save it there.
  EXPECT_FALSE(fs::exists(downloads.path() / file));
  EXPECT_EQ(full_gets("/files/" + file), before + 1);

  // An intact copy: used as it is, nothing fetched.
  fs::copy_file(root_->path() / file, downloads.path() / file);
  auto intact = req::install_req_from_line("beta @ " + link_url);
  // A new preparer on the same folder, so the reuse can't come from anything the first one
  // remembered.
  auto q = preparer({.download_dir = downloads.str()});
  q->prepare_linked_requirement(*intact);
  EXPECT_EQ(*intact->local_file_path, (downloads.path() / file).string());
  // Still one more than at the start, which means the intact copy added no download.
  EXPECT_EQ(full_gets("/files/" + file), before + 1);
}

// The first pass reads just the metadata of each wheel and marks it as needing more. The batch
// call then downloads the files and clears the mark. The /ranged/ paths are counted apart from the
// /files/ paths of other tests.
TEST_F(PrepareTest, LazyWheelsReadMetadataByRangesThenOneBatchFetchesEachOnce) {
  auto p = preparer({.lazy_wheel = true});
  std::vector<std::shared_ptr<req::InstallRequirement>> reqs;
  std::map<std::string, std::size_t> gets_before;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    std::string file = std::string(name) + "-1.0-py3-none-any.whl";
    gets_before[file] = full_gets("/ranged/" + file);
    reqs.push_back(req::install_req_from_line(std::string(name) + " @ " + url("/ranged/" + file) +
                                              "#sha256=" + sha256_on_server(file)));
  }
  for (auto& r : reqs) {
    auto dist = p->prepare_linked_requirement(*r);
    EXPECT_EQ(dist->canonical_name(), r->req->name);
    // A set mark together with an empty local_file_path is the state between the two passes: the
    // distribution is known, but no wheel is on disk for the requirement.
    EXPECT_TRUE(r->needs_more_preparation);
    EXPECT_FALSE(r->local_file_path);
  }
  // Requests with a Range header are left out of full_gets, so an unchanged count shows that no
  // wheel was downloaded whole.
  for (const auto& [file, before] : gets_before)
    EXPECT_EQ(full_gets("/ranged/" + file), before) << file << " is read by ranges only";

  // Takes all three requirements at once and must come after the loop above, which sets the marks
  // it acts on.
  p->prepare_linked_requirements_more(reqs);
  for (auto& r : reqs) {
    EXPECT_FALSE(r->needs_more_preparation);
    ASSERT_TRUE(r->local_file_path);
    EXPECT_TRUE(fs::exists(*r->local_file_path));
    // Has to equal a key of gets_before, because operator[] would otherwise add the name with a
    // count of 0.
    std::string file = fs::path(*r->local_file_path).filename().string();
    EXPECT_EQ(full_gets("/ranged/" + file), gets_before[file] + 1) << file;
  }
}

// The first pass succeeds in spite of the wrong hash, since it reads only parts of the file and
// has no whole to compare. The mismatch comes out when the batch downloads the wheel.
TEST_F(PrepareTest, LazyBatchChecksEachFileAgainstItsLinkHash) {
  auto p = preparer({.lazy_wheel = true});
  std::string file = "gamma-1.0-py3-none-any.whl";
  auto req = req::install_req_from_line("gamma @ " + url("/ranged/" + file) +
                                        "#sha256=" + std::string(64, 'b'));
  p->prepare_linked_requirement(*req);
  ASSERT_TRUE(req->needs_more_preparation);
  EXPECT_THROW(p->prepare_linked_requirements_more({req}), HashMismatch);
  EXPECT_TRUE(wheels_under_tmp().empty());
}

// With this query the lazy read is expected to find no range support. The preparer must then
// download the wheel in the same call and leave nothing for the batch step.
TEST_F(PrepareTest, LazyWheelFallsBackToADownloadWithoutRanges) {
  auto p = preparer({.lazy_wheel = true});
  auto req =
      req::install_req_from_line("demo @ " + url("/ranged/demo-1.0-py3-none-any.whl?accept=-"));
  LogCapture logs(LOGGER);
  auto dist = p->prepare_linked_requirement(*req);
  EXPECT_EQ(dist->canonical_name(), "demo");
  EXPECT_FALSE(req->needs_more_preparation);
  ASSERT_TRUE(req->local_file_path);
  // Both messages are needed: the first shows that the lazy way was tried, the second why it was
  // given up.
  EXPECT_TRUE(logged(logs, "Obtaining dependency information from demo 1.0"));
  EXPECT_TRUE(logged(logs, url("/ranged/demo-1.0-py3-none-any.whl?accept=-") +
                               " does not support range requests"));
}

TEST_F(PrepareTest, LazyWheelIsNotUsedForHashesOrLocalFiles) {
  fs::path wheel = tmp_.path() / "demo-1.0-py3-none-any.whl";
  write_wheel(wheel, "demo", "1.0");
  auto local = req::install_req_from_line(wheel.string());
  LogCapture logs(LOGGER);
  // Lazy reading is switched on, but the link is a local file. The wheel is already on disk, so
  // nothing is put off and the mark stays clear.
  preparer({.lazy_wheel = true})->prepare_linked_requirement(*local);
  EXPECT_FALSE(local->needs_more_preparation);
  EXPECT_TRUE(logged(logs, "Lazy wheel is not used as " + local->link->repr() +
                               " does not points to a remote wheel"));
}

TEST_F(PrepareTest, PreviousBuildDirIsNeverOverwritten) {
  // The folder a plain build of demo would use: the preparer's build folder plus the requirement's
  // name.
  fs::path left = tmp_.path() / "build" / "demo";
  fs::create_directories(left);
  test::write_file(left / "setup.py", "# left from an earlier run\n");
  // The server has no such archive, so the expected error can arise only if the folder is checked
  // before the fetch.
  auto req = req::install_req_from_line("demo @ " + url("/files/demo-1.0.tar.gz"));
  try {
    preparer()->prepare_linked_requirement(*req);
    FAIL() << "no error";
  } catch (const PreviousBuildDirError& e) {
    EXPECT_EQ(e.str(),
              "skarn can't proceed with requirements '" + req->str() +
                  "' due to apre-existing build directory (" + left.string() +
                  "). This is likely due to a previous installation that failed . skarn is "
                  "being responsible and not assuming it can delete this. Please delete it and "
                  "try again.");
  }
  EXPECT_EQ(read_file(left / "setup.py"), "# left from an earlier run\n");
  // Zero can be checked without an earlier count, because no other test asks for this path.
  EXPECT_EQ(full_gets("/files/demo-1.0.tar.gz"), 0u);
}

TEST_F(PrepareTest, EditableInHashModeIsRefused) {
  ScratchFolder project;
  test::write_file(project.path() / "setup.py", "");
  auto req = req::install_req_from_editable(project.str());
  try {
    preparer({.require_hashes = true})->prepare_editable_requirement(*req);
    FAIL() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(), "The editable requirement " + req->str() +
                           " cannot be installed when requiring hashes, because there is no "
                           "single file to hash.");
  }
}

TEST_F(PrepareTest, LocalEditableIsPreparedInItsOwnFolder) {
  // Stays in scope while the preparer runs the project's setup.py in a child process to read its
  // metadata.
  test::BuildChildEnvironment child_env;
  ScratchFolder project;
  // Version 2.0 sets this project apart from the demo 1.0 files on the server.
  test::write_file(project.path() / "setup.py",
                   "from setuptools import setup\nsetup(name='demo', version='2.0')\n");
  auto req = req::install_req_from_editable(project.str());
  std::string shown = req->str();  // the name is known only once the metadata is read
  LogCapture logs(LOGGER);
  auto dist = preparer()->prepare_editable_requirement(*req);
  EXPECT_EQ(dist->canonical_name(), "demo");
  EXPECT_EQ(dist->version().str(), "2.0");
  EXPECT_EQ(*req->source_dir, project.str());
  // This is the checkout folder passed to the preparer. A local editable has its source already,
  // so the folder must not even be created.
  EXPECT_FALSE(fs::exists(tmp_.path() / "src")) << "nothing is checked out";
  EXPECT_EQ(messages(logs, lg::INFO).front(), "Obtaining " + shown);
  EXPECT_TRUE(fs::is_empty(tracker_root_.path()));
}

TEST_F(PrepareTest, InstalledRequirementIsTrustedWithoutFetching) {
  ScratchFolder site;
  fs::create_directories(site.path() / "demo-1.0.dist-info");
  test::write_file(site.path() / "demo-1.0.dist-info" / "METADATA",
                   "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n");
  auto env = metadata::get_environment(std::vector<std::string>{site.str()});
  // The environment hands out a general distribution type. The cast gives null if it is of another
  // kind, and the assertion stops the test before it is used.
  auto installed = std::dynamic_pointer_cast<const metadata::reader_backend::Distribution>(
      env->get_distribution("demo"));
  ASSERT_TRUE(installed);
  auto req = req::install_req_from_line("demo");
  req->satisfied_by = installed->reader_distribution();
  LogCapture logs(LOGGER);
  // Hash checking is on and the requirement has neither a pin nor a hash, yet nothing is thrown,
  // as there is no file to check. The second argument becomes the start of the logged text, and
  // 1.0 comes from the METADATA file above.
  auto dist =
      preparer({.require_hashes = true})->prepare_installed_requirement(*req, "already satisfied");
  EXPECT_EQ(dist->canonical_name(), "demo");
  EXPECT_TRUE(logged(logs, "Requirement already satisfied: " + req->str() + " (1.0)"));
}

// -- Fetching by link kind --

TEST_F(PrepareTest, LocalArchiveIsUnpackedAndItsTypeGuessed) {
  fs::path archive = tmp_.path() / "proj-1.0.zip";
  test::write_zip(archive.string(), {{"proj-1.0/setup.py", "# setup\n"}});
  fs::path location = tmp_.path() / "unpacked";
  network::Downloader download(session_, "off");
  // Called directly, with no download folder and no hashes, so the result depends on the link and
  // the location alone.
  auto file = unpack_url(models::Link(utils::path_to_url(archive.string())), location.string(),
                         download, std::nullopt, utils::Hashes());
  ASSERT_TRUE(file);
  // The archive is read where it lies. No server supplies a content type here, so it has to come
  // from the file itself.
  EXPECT_EQ(file->path, archive.string());
  EXPECT_EQ(file->content_type, "application/zip");
  // The archive's single top folder is dropped: proj-1.0/setup.py becomes setup.py in the
  // location.
  EXPECT_EQ(read_file(location / "setup.py"), "# setup\n");
}

// Covers what a copy must skip, keep and replace: tox and nox folders at the top, a nested .tox, a
// symbolic link, a named pipe, old content in the target, and the target itself when it lies
// inside the source.
TEST_F(PrepareTest, LocalFolderIsCopiedWithoutToxAndNoxAtTheTop) {
  ScratchFolder project;
  fs::create_directories(project.path() / ".tox" / "env");
  fs::create_directories(project.path() / ".nox");
  fs::create_directories(project.path() / "pkg" / ".tox");
  test::write_file(project.path() / "setup.py", "# setup\n");
  test::write_file(project.path() / "pkg" / ".tox" / "kept", "deep");
  // A relative target, so the link still resolves within the copy if it is copied as a link.
  fs::create_symlink("setup.py", project.path() / "link.py");
  ::mkfifo((project.path() / "pipe").c_str(), 0600);
  // The build folder inside the project is not copied into itself.
  fs::path location = project.path() / "build" / "demo";
  fs::create_directories(location);
  test::write_file(location / "old", "removed first");

  network::Downloader download(session_, "off");
  LogCapture logs(LOGGER);
  auto file = unpack_url(models::Link(utils::path_to_url(project.str())), location.string(),
                         download, std::nullopt, utils::Hashes());
  // A folder gives no single file to report, so the result is empty even though the copy
  // succeeded.
  EXPECT_FALSE(file);
  EXPECT_EQ(read_file(location / "setup.py"), "# setup\n");
  EXPECT_EQ(read_file(location / "pkg" / ".tox" / "kept"), "deep");
  EXPECT_FALSE(fs::exists(location / ".tox"));
  EXPECT_FALSE(fs::exists(location / ".nox"));
  EXPECT_FALSE(fs::exists(location / "old"));
  EXPECT_FALSE(fs::exists(location / "build" / "demo"));
  // The parent build folder is copied like any other. Just the demo folder in it is left out,
  // which keeps the copy from going into itself without end.
  EXPECT_TRUE(fs::exists(location / "build"));
  EXPECT_TRUE(fs::is_symlink(location / "link.py"));
  EXPECT_EQ(fs::read_symlink(location / "link.py"), "setup.py");
  // Opening a named pipe for reading waits for a writer, so a copy that treated it as a plain file
  // would hang. It is skipped with a warning instead.
  EXPECT_FALSE(fs::exists(location / "pipe"));
  bool warned = false;
  // The text between the two quoted ends is left open, so that the wording of the inner error does
  // not matter.
  for (const auto& m : messages(logs, lg::WARNING))
    warned |= m.starts_with("Ignoring special file error '") &&
              m.ends_with("encountered copying " + (project.path() / "pipe").string() + " to " +
                          (location / "pipe").string() + ".");
  EXPECT_TRUE(warned);
}

TEST_F(PrepareTest, LocalFolderIsPreparedInTreeByDefaultAndCopiedOutOfTree) {
  test::BuildChildEnvironment child_env;
  ScratchFolder project;
  test::write_file(project.path() / "setup.py",
                   "from setuptools import setup\nsetup(name='demo', version='1.0')\n");
  fs::create_directories(project.path() / ".tox");

  auto in_tree = req::install_req_from_line(project.str());
  auto dist = preparer()->prepare_linked_requirement(*in_tree);
  EXPECT_EQ(dist->canonical_name(), "demo");
  EXPECT_EQ(*in_tree->source_dir, project.str()) << "built where it is";
  // Must be checked before the second half, which does create a folder there.
  EXPECT_FALSE(fs::exists(tmp_.path() / "build"));

  auto copied = req::install_req_from_line(project.str());
  dist = preparer({.in_tree_build = false})->prepare_linked_requirement(*copied);
  EXPECT_EQ(dist->version().str(), "1.0");
  // Unnamed until its metadata is read: a fresh build folder of its own.
  fs::path copy = *copied->source_dir;
  EXPECT_TRUE(copy.filename().string().starts_with("skarn-req-build-")) << copy;
  EXPECT_TRUE(fs::exists(copy / "setup.py"));
  EXPECT_FALSE(fs::exists(copy / ".tox"));
  EXPECT_TRUE(fs::is_empty(tracker_root_.path()));
}

// Both calls ask for parallel builds, so each gets a folder named demo_ plus a suffix. With the
// plain name build/demo, the second would meet the first one's folder and be refused as a previous
// build.
TEST_F(PrepareTest, RemoteSourceArchiveIsUnpackedAndParallelBuildsGetTheirOwnFolders) {
  test::BuildChildEnvironment child_env;
  auto p = preparer();
  auto first = req::install_req_from_line("demo @ " + url("/files/demo-1.0.zip"));
  auto second = req::install_req_from_line("demo @ " + url("/files/demo-1.0.zip"));
  EXPECT_EQ(p->prepare_linked_requirement(*first, true)->canonical_name(), "demo");
  EXPECT_EQ(p->prepare_linked_requirement(*second, true)->canonical_name(), "demo");
  ASSERT_TRUE(first->source_dir && second->source_dir);
  EXPECT_NE(*first->source_dir, *second->source_dir);
  for (const auto& r : {first, second}) {
    EXPECT_EQ(fs::path(*r->source_dir).parent_path(), tmp_.path() / "build");
    EXPECT_TRUE(fs::path(*r->source_dir).filename().string().starts_with("demo_"));
    EXPECT_TRUE(fs::exists(fs::path(*r->source_dir) / "setup.py"));
    // The unpacked source and the archive it came from are both recorded, so local_file_path is
    // set here as well as source_dir.
    ASSERT_TRUE(r->local_file_path);
    EXPECT_EQ(fs::path(*r->local_file_path).filename(), "demo-1.0.zip");
  }
}

TEST_F(PrepareTest, AnHttpErrorNamesTheRequirementAndTheUrl) {
  auto req = req::install_req_from_line("demo @ " + url("/status/404"));
  try {
    preparer()->prepare_linked_requirement(*req);
    FAIL() << "no error";
  } catch (const InstallationError& e) {
    std::string text = e.str();
    // The start and the end of the message are compared, which leaves the server's own reason text
    // in between free.
    EXPECT_TRUE(text.starts_with("Could not install requirement " + req->str() +
                                 " because of HTTP error 404"))
        << text;
    EXPECT_TRUE(text.ends_with(" for URL " + url("/status/404"))) << text;
  }
  // The tracker must be empty after a failed download too, not just after success.
  EXPECT_TRUE(fs::is_empty(tracker_root_.path()));
}

TEST_F(PrepareTest, VersionControlLinkIsCheckedOut) {
  test::ToolEnv tools;
  fs::path repo = tools.path() / "repo";
  std::string rev = tools.git_repo_with_one_commit(repo, "setup.py", "# from git\n");
  fs::path location = tmp_.path() / "checkout";
  network::Downloader download(session_, "off");
  auto file =
      unpack_url(models::Link("git+" + utils::path_to_url(repo.string()) + "@" + rev + "#egg=demo"),
                 location.string(), download, std::nullopt, utils::Hashes());
  EXPECT_FALSE(file);
  EXPECT_EQ(read_file(location / "setup.py"), "# from git\n");
  EXPECT_EQ(tools.run(location, "git", {"rev-parse", "HEAD"}), rev);
}

}  // namespace
}  // namespace skarn::operations
