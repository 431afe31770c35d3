#include "skarn/wheel_builder.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skarn/cache.h"
#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/models/search_scope.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/network/session.h"
#include "skarn/operations/prepare.h"
#include "skarn/req/constructors.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_tracker.h"
#include "skarn/utils/compatibility_tags.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "standards/requirements.h"
#include "support/build_env_vars.h"
#include "support/env_var.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/zip_builder.h"
#include "unit/skarn/vcs/tool_env.h"

namespace skarn::wheel_builder {
namespace {

namespace fs = std::filesystem;
namespace lg = utils::logging;
using test::EnvVar;
using test::LogCapture;
using test::ScratchFolder;

constexpr const char* LOGGER = "skarn.wheel_builder";

using test::logged;
using test::messages;

// A wheel file whose METADATA says what the case asks, whatever its name says.
void write_wheel(const fs::path& path, const std::string& project, const std::string& version,
                 const std::optional<std::string>& metadata_version = "2.1") {
  std::string metadata;
  if (metadata_version) metadata += "Metadata-Version: " + *metadata_version + "\n";
  metadata += "Name: " + project + "\nVersion: " + version + "\n";
  std::string info = project + "-" + version + ".dist-info/";
  test::write_zip(path.string(), {{info + "METADATA", metadata},
                                  {info + "WHEEL", "Wheel-Version: 1.0\n"},
                                  {info + "RECORD", ""}});
}

TEST(VerifyOne, NameVersionAndMetadataVersion) {
  struct Case {
    const char* file;
    const char* project;  // in METADATA
    const char* version;  // in METADATA
    std::optional<std::string> metadata_version;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {"demo-1.0-py3-none-any.whl", "demo", "1.0", "2.1", ""},
      {"demo-1.0.0-py3-none-any.whl", "demo", "1.0", "2.1", ""},
      {"Demo_Pkg-1.0-py3-none-any.whl", "demo", "1.0", "2.1",
       "Wheel has unexpected file name: expected 'demo', got 'Demo-Pkg'"},
      {"other-1.0-py3-none-any.whl", "demo", "1.0", "2.1",
       "Wheel has unexpected file name: expected 'demo', got 'other'"},
      {"demo-2.0-py3-none-any.whl", "demo", "1.0", "2.1",
       "Wheel has unexpected file name: expected '1.0', got '2.0'"},
      {"demo-1.0-py3-none-any.whl", "demo", "1.0", std::nullopt, "Missing Metadata-Version"},
      {"demo-1.0-py3-none-any.whl", "demo", "1.0", "two", "Invalid Metadata-Version: two"},
      {"demo-2004d-py3-none-any.whl", "demo", "2004d", "1.2",
       "Metadata 1.2 mandates PEP 440 version, but '2004d' is not"},
      {"demo-2004d-py3-none-any.whl", "demo", "2004d", "1.1", ""},
      {"not-a-wheel.whl", "demo", "1.0", "2.1", "not-a-wheel.whl is not a valid wheel filename."},
  };
  auto req = req::install_req_from_line("demo");
  for (const auto& c : cases) {
    ScratchFolder folder;
    fs::path path = folder.path() / c.file;
    write_wheel(path, c.project, c.version, c.metadata_version);
    std::string got;
    try {
      _verify_one(*req, path.string());
    } catch (const InstallationError& e) {
      got = e.str();
      bool kind = dynamic_cast<const InvalidWheelFilename*>(&e) ||
                  dynamic_cast<const UnsupportedWheel*>(&e);
      EXPECT_TRUE(kind) << e.type_name();
    }
    EXPECT_EQ(got, c.error) << c.file << " " << c.metadata_version.value_or("-");
  }
}

// Each requirement source folder as a project of one kind.
std::shared_ptr<req::InstallRequirement> source_req(const std::string& line,
                                                    const std::string& source_dir,
                                                    bool pep517 = false) {
  auto r = req::install_req_from_line(line);
  r->source_dir = source_dir;
  r->use_pep517 = pep517;
  return r;
}

TEST(ShouldBuild, TheFirstRuleThatAppliesDecides) {
  ScratchFolder src;
  auto allow = [](const req::InstallRequirement&) { return true; };
  auto deny = [](const req::InstallRequirement&) { return false; };

  auto constraint = source_req("demo @ file:///x/demo-1.0.tar.gz", src.str());
  constraint->constraint = true;
  auto wheel = req::install_req_from_line("demo @ file:///x/demo-1.0-py3-none-any.whl");
  auto no_source = req::install_req_from_line("demo @ file:///x/demo-1.0.tar.gz");
  auto pep517 = source_req("demo @ file:///x/demo-1.0.tar.gz", src.str(), true);
  auto legacy = source_req("demo @ file:///x/demo-1.0.tar.gz", src.str());
  auto editable = req::install_req_from_editable(src.str());
  editable->use_pep517 = false;

  test::LoggerLevel level(LOGGER, lg::INFO);
  LogCapture logs(LOGGER);
  EXPECT_FALSE(should_build_for_install_command(*constraint, allow));
  EXPECT_FALSE(should_build_for_install_command(*wheel, allow));
  EXPECT_FALSE(should_build_for_install_command(*no_source, allow));
  EXPECT_FALSE(should_build_for_install_command(*editable, allow));
  EXPECT_TRUE(should_build_for_install_command(*pep517, deny));
  EXPECT_TRUE(should_build_for_install_command(*legacy, allow));
  EXPECT_TRUE(messages(logs).empty()) << messages(logs).front();
  EXPECT_FALSE(should_build_for_install_command(*legacy, deny));
  EXPECT_EQ(messages(logs), std::vector<std::string>{"Skipping wheel build for demo, due to "
                                                     "binaries being disabled for it."});

  EXPECT_TRUE(should_build_for_wheel_command(*no_source));
  EXPECT_FALSE(should_build_for_wheel_command(*wheel));
  EXPECT_TRUE(logged(logs, "Skipping demo, due to already being wheel."));
}

TEST(ShouldCache, ByLinkNameOrImmutableCheckout) {
  ScratchFolder src;
  struct Case {
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {"pkg @ file:///x/pkg-1.0.tar.gz", true},
      {"proj @ file:///x/proj", false},
      {"my-proj @ file:///x/my-proj", true},
      {"pkg @ https://127.0.0.1/archive/Pkg-2.1b1.zip", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_should_cache(*source_req(c.line, src.str())), c.want) << c.line;
  EXPECT_FALSE(_should_cache(*req::install_req_from_line("pkg @ file:///x/pkg-1.0.tar.gz")))
      << "no source folder";
  auto editable = req::install_req_from_editable(src.str());
  EXPECT_FALSE(_should_cache(*editable));
}

TEST(ShouldCache, GitCheckoutOfAFullCommitOnly) {
  test::ToolEnv tools;
  fs::path repo = tools.path() / "repo";
  std::string rev = tools.git_repo_with_one_commit(repo, "setup.py", "");
  std::string url = "git+" + utils::path_to_url(repo.string());
  auto checkout = [&](const std::string& at) {
    auto r = source_req("demo", repo.string());
    r->link = std::make_shared<models::Link>(url + "@" + at + "#egg=demo");
    return r;
  };
  EXPECT_TRUE(_should_cache(*checkout(rev)));
  EXPECT_FALSE(_should_cache(*checkout("main")));
}

// Back-ends that write the wheels a test asks for instead of building.
class FakeBackends : public BuildBackends {
 public:
  struct Plan {
    std::string file;  // empty: the build fails
    std::string project;
    std::string version = "1.0";
  };
  std::map<std::string, Plan> plans;  // by requirement name
  mutable std::vector<std::string> cleaned;
  bool clean_fails = false;

  std::shared_ptr<void> enter_build_env(req::InstallRequirement&) const override { return nullptr; }
  std::optional<std::string> build_pep517(req::InstallRequirement& req, const std::string& tempd,
                                          bool) const override {
    return make(req, tempd);
  }
  std::optional<std::string> build_legacy(req::InstallRequirement& req, const std::string& tempd,
                                          const std::vector<std::string>&,
                                          const std::vector<std::string>&) const override {
    return make(req, tempd);
  }
  void clean_legacy(req::InstallRequirement& req, const std::vector<std::string>&) const override {
    cleaned.push_back(*req.name());
    if (clean_fails) throw InstallationError("clean failed");
  }

 private:
  std::optional<std::string> make(req::InstallRequirement& req, const std::string& tempd) const {
    const Plan& plan = plans.at(*req.name());
    if (plan.file.empty()) return std::nullopt;
    fs::path path = fs::path(tempd) / plan.file;
    write_wheel(path, plan.project, plan.version);
    return path.string();
  }
};

class BuildTest : public ::testing::Test {
 protected:
  std::shared_ptr<req::InstallRequirement> sdist(const std::string& name) {
    fs::create_directories(tmp_.path() / "src" / name);
    return source_req(name + " @ file:///x/" + name + "-1.0.tar.gz",
                      (tmp_.path() / "src" / name).string());
  }
  // Every file below a folder, by name.
  static std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

  ScratchFolder tmp_;
  bool made_ = fs::create_directories(tmp_.path() / "tmp");
  EnvVar tmpdir_{"TMPDIR", (tmp_.path() / "tmp").c_str()};
  utils::TempDirRegistryScope registry_ = utils::tempdir_registry();
  utils::GlobalTempDirManager manager_ = utils::global_tempdir_manager();
  WheelCache cache_{(tmp_.path() / "cache").string(), nullptr};
  test::LoggerLevel level_{LOGGER, lg::INFO};
};

TEST_F(BuildTest, SuccessesAndFailuresAreListedAndLinksPointAtTheStoredWheels) {
  auto a = sdist("alpha");
  auto b = sdist("beta");
  auto c = sdist("gamma");
  FakeBackends backends;
  backends.plans = {{"alpha", {"alpha-1.0-py3-none-any.whl", "alpha"}},
                    {"beta", {"", "beta"}},
                    {"gamma", {"gamma-1.0-py3-none-any.whl", "gamma"}}};
  LogCapture logs(LOGGER);
  BuildResult result = build({a, b, c}, cache_, true, {}, {}, backends);
  ASSERT_EQ(result.built.size(), 2u);
  EXPECT_EQ(result.built[0], a);
  EXPECT_EQ(result.built[1], c);
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0], b);
  auto all = messages(logs, lg::INFO);
  EXPECT_EQ(all.front(), "Building wheels for collected packages: alpha, beta, gamma");
  EXPECT_EQ(all[all.size() - 2], "Successfully built alpha gamma");
  EXPECT_EQ(all.back(), "Failed to build beta");
  EXPECT_EQ(backends.cleaned, std::vector<std::string>{"beta"}) << "only the failed one";

  // pkg-1.0.tar.gz names a version: the persistent cache.
  std::string folder = cache_.get_path_for_link(models::Link("file:///x/alpha-1.0.tar.gz"));
  EXPECT_EQ(*a->local_file_path, folder + "/alpha-1.0-py3-none-any.whl");
  EXPECT_EQ(a->link->url(), utils::path_to_url(*a->local_file_path));
  EXPECT_TRUE(fs::exists(*a->local_file_path));
  EXPECT_EQ(a->original_link->url(), "file:///x/alpha-1.0.tar.gz");
  bool created = false;
  for (const auto& m : all)
    created |= m.starts_with("Created wheel for alpha: filename=alpha-1.0-py3-none-any.whl size=");
  EXPECT_TRUE(created);
  EXPECT_TRUE(logged(logs, "Stored in directory: " + folder));
}

TEST_F(BuildTest, AWheelThatDisagreesWithItsRequirementNeverReachesTheCache) {
  auto r = sdist("demo");
  FakeBackends backends;
  backends.plans = {{"demo", {"demo-1.0-py3-none-any.whl", "demo", "2.0"}}};
  LogCapture logs(LOGGER);
  BuildResult result = build({r}, cache_, true, {}, {}, backends);
  EXPECT_TRUE(result.built.empty());
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_TRUE(logged(logs,
                     "Built wheel for demo is invalid: Wheel has unexpected file name: "
                     "expected '2.0', got '1.0'"));
  EXPECT_TRUE(files_below(tmp_.path() / "cache").empty());
  EXPECT_TRUE(files_below(tmp_.path() / "tmp").empty());
  EXPECT_TRUE(backends.cleaned.empty()) << "a built but invalid wheel is not a failed build";
  EXPECT_EQ(r->link->url(), "file:///x/demo-1.0.tar.gz");
}

TEST_F(BuildTest, WheelCopiedAcrossFileSystemsArrivesWhole) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  EnvVar on_tmpfs("TMPDIR", "/dev/shm");
  auto r = sdist("demo");
  FakeBackends backends;
  backends.plans = {{"demo", {"demo-1.0-py3-none-any.whl", "demo"}}};
  BuildResult result = build({r}, cache_, true, {}, {}, backends);
  ASSERT_EQ(result.built.size(), 1u);
  fs::path folder = fs::path(*r->local_file_path).parent_path();
  std::vector<std::string> want = {"demo-1.0-py3-none-any.whl"};
  EXPECT_EQ(files_below(folder), want) << "no temporary copy is left beside it";
  EXPECT_NO_THROW(_verify_one(*r, *r->local_file_path));
}

TEST_F(BuildTest, CacheFolderIsPerRunWithoutCacheOrForUnversionedFolders) {
  auto proj = source_req("proj @ file:///x/proj", (tmp_.path() / "proj").string());
  auto pkg = sdist("pkg");
  EXPECT_EQ(_get_cache_dir(*proj, cache_), cache_.get_ephem_path_for_link(*proj->link));
  EXPECT_EQ(_get_cache_dir(*pkg, cache_), cache_.get_path_for_link(*pkg->link));
  WheelCache none(std::nullopt, nullptr);
  EXPECT_EQ(_get_cache_dir(*pkg, none), none.get_ephem_path_for_link(*pkg->link));
}

TEST_F(BuildTest, PepFiveOneSevenBuildsIgnoreOptionsAndAreNotCleaned) {
  auto r = sdist("demo");
  r->use_pep517 = true;
  r->metadata_directory = (tmp_.path() / "meta").string();
  FakeBackends backends;
  backends.plans = {{"demo", {"", "demo"}}};
  LogCapture logs(LOGGER);
  BuildResult result = build({r}, cache_, true, {"--opt"}, {"--glob"}, backends);
  EXPECT_EQ(result.failed.size(), 1u);
  EXPECT_TRUE(logged(logs, "Ignoring --global-option when building demo using PEP 517"));
  EXPECT_TRUE(logged(logs, "Ignoring --build-option when building demo using PEP 517"));
  EXPECT_TRUE(backends.cleaned.empty());
}

TEST_F(BuildTest, AFailedCleanIsLoggedAndChangesNothingElse) {
  auto r = sdist("demo");
  FakeBackends backends;
  backends.plans = {{"demo", {"", "demo"}}};
  backends.clean_fails = true;
  LogCapture logs(LOGGER);
  BuildResult result = build({r}, cache_, true, {}, {}, backends);
  EXPECT_EQ(result.failed.size(), 1u);
  EXPECT_TRUE(logged(logs, "Running setup.py clean for demo"));
  EXPECT_TRUE(logged(logs, "Failed cleaning build dir for demo"));
}

TEST_F(BuildTest, AnOutputFolderThatCannotBeMadeFailsTheBuild) {
  auto r = sdist("demo");
  test::write_file(tmp_.path() / "blocker", "a file, not a folder");
  FakeBackends backends;
  backends.plans = {{"demo", {"demo-1.0-py3-none-any.whl", "demo"}}};
  for (bool editable : {false, true}) {
    LogCapture logs(LOGGER);
    EXPECT_FALSE(_build_one(*r, (tmp_.path() / "blocker" / "out").string(), true, {}, {}, editable,
                            backends));
    auto warnings = messages(logs, lg::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    std::string want =
        std::string("Building ") + (editable ? "editable" : "wheel") + " for demo failed: ";
    EXPECT_TRUE(warnings[0].starts_with(want)) << warnings[0];
  }
}

TEST_F(BuildTest, AnEditableThatPermitsWheelsIsBuiltAsAnEditable) {
  fs::create_directories(tmp_.path() / "src");
  test::write_file(tmp_.path() / "src" / "pyproject.toml", "");
  auto r = req::install_req_from_editable((tmp_.path() / "src").string(), {}, true, false, nullptr,
                                          false, false, true);
  r->metadata_directory = (tmp_.path() / "meta").string();
  r->req = standards::Requirement("demo");
  FakeBackends backends;
  backends.plans = {{"demo", {"other-1.0-py3-none-any.whl", "other"}}};
  LogCapture logs(LOGGER);
  BuildResult result = build({r}, cache_, true, {}, {}, backends);
  EXPECT_EQ(result.failed.size(), 1u);
  EXPECT_TRUE(logged(logs,
                     "Built editable for demo is invalid: Wheel has unexpected file name: "
                     "expected 'demo', got 'other'"));
}

TEST_F(BuildTest, NothingToBuildLogsNothing) {
  LogCapture logs(LOGGER);
  BuildResult result = build({}, cache_, true, {}, {});
  EXPECT_TRUE(result.built.empty() && result.failed.empty());
  EXPECT_TRUE(messages(logs).empty());
}

// Counts the builds that reach the real back-ends.
class CountingBackends : public BuildBackends {
 public:
  mutable int builds = 0;
  std::shared_ptr<void> enter_build_env(req::InstallRequirement& req) const override {
    return default_backends().enter_build_env(req);
  }
  std::optional<std::string> build_pep517(req::InstallRequirement& req, const std::string& tempd,
                                          bool editable) const override {
    ++builds;
    return default_backends().build_pep517(req, tempd, editable);
  }
  std::optional<std::string> build_legacy(
      req::InstallRequirement& req, const std::string& tempd,
      const std::vector<std::string>& global_options,
      const std::vector<std::string>& build_options) const override {
    ++builds;
    return default_backends().build_legacy(req, tempd, global_options, build_options);
  }
  void clean_legacy(req::InstallRequirement& req,
                    const std::vector<std::string>& global_options) const override {
    default_backends().clean_legacy(req, global_options);
  }
};

TEST_F(BuildTest, CorpusSourceArchivesAreBuiltOnceAndUsedFromTheCacheAfter) {
  const fs::path corpus = SKARN_CORPUS_DIR;
  SKARN_REQUIRE_CORPUS_OR_SKIP(corpus);
  test::BuildChildEnvironment child_env;
  const std::pair<const char*, const char*> sdists[] = {
      {"six", "six-1.16.0.tar.gz"}, {"toml", "toml-0.10.2.tar.gz"}, {"idna", "idna-3.3.tar.gz"}};
  network::SkarnSession session;
  auto finder = index::PackageFinder::create(index::LinkCollector(session, models::SearchScope{}),
                                             models::SelectionPreferences(true));
  req::RequirementTracker tracker((tmp_.path() / "tracker").string());
  fs::create_directories(tmp_.path() / "tracker");
  auto tags = utils::get_supported();
  auto allow = [](const req::InstallRequirement&) { return true; };

  // One install run: prepare each archive (or its cached wheel), build what needs it.
  auto run = [&](const std::string& build_dir) {
    operations::RequirementPreparer preparer(tracker, session, *finder,
                                             {.build_dir = build_dir,
                                              .src_dir = (tmp_.path() / "src").string(),
                                              .build_isolation = false,
                                              .progress_bar = "off"});
    std::vector<std::shared_ptr<req::InstallRequirement>> to_build;
    for (auto [name, file] : sdists) {
      auto r = req::install_req_from_line(std::string(name) + " @ " +
                                          utils::path_to_url((corpus / "files" / file).string()));
      if (auto entry = cache_.get_cache_entry(*r->link, std::string(name), tags)) {
        r->link = std::make_shared<models::Link>(entry->link);
        r->original_link_is_in_wheel_cache = entry->persistent;
      }
      auto dist = preparer.prepare_linked_requirement(*r);
      EXPECT_EQ(dist->canonical_name(), name);
      if (should_build_for_install_command(*r, allow)) to_build.push_back(r);
    }
    CountingBackends counting;
    BuildResult result = build(to_build, cache_, true, {}, {}, counting);
    EXPECT_TRUE(result.failed.empty());
    return counting.builds;
  };

  EXPECT_EQ(run((tmp_.path() / "build1").string()), 3);
  LogCapture logs("skarn.operations.prepare");
  lg::Logger& prepare_logger = lg::getLogger("skarn.operations.prepare");
  int old_level = prepare_logger.level();
  prepare_logger.set_level(lg::INFO);
  EXPECT_EQ(run((tmp_.path() / "build2").string()), 0) << "the second run builds nothing";
  prepare_logger.set_level(old_level);
  for (auto [name, file] : sdists) {
    std::string base = std::string(file).substr(0, std::string(file).size() - 7);
    bool used = false;
    for (const auto& m : messages(logs)) used |= m.starts_with("Using cached " + base + "-py");
    EXPECT_TRUE(used) << name;
  }
}

}  // namespace
}  // namespace skarn::wheel_builder
