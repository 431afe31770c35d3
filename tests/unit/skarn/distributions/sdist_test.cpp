#include "skarn/distributions/sdist.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "skarn/build_env.h"
#include "skarn/distributions/installed.h"
#include "skarn/distributions/wheel.h"
#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/metadata/reader.h"
#include "skarn/models/search_scope.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/network/session.h"
#include "skarn/operations/build/hook_caller.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "standards/version.h"
#include "support/build_env_vars.h"
#include "support/log_capture.h"
#include "support/zip_builder.h"

namespace skarn::distributions {
namespace {

namespace fs = std::filesystem;
using test::write_file;

constexpr const char* kBackendToml =
    "[build-system]\nrequires = ['setuptools>=40.8.0', 'wheel']\n"
    "build-backend = 'setuptools.build_meta'\n";

std::string setup_py(const std::string& name, const std::string& version) {
  if (!standards::Version::try_parse(version))
    // setuptools refuses such versions; write the metadata egg_info would.
    return "import os, sys\n"
           "base = sys.argv[sys.argv.index('--egg-base') + 1]\n"
           "os.makedirs(os.path.join(base, '" +
           name +
           ".egg-info'))\n"
           "with open(os.path.join(base, '" +
           name +
           ".egg-info', 'PKG-INFO'), 'w') as f:\n"
           "    f.write('Metadata-Version: 1.1\\nName: " +
           name + "\\nVersion: " + version + "\\n')\n";
  return "from setuptools import setup\nsetup(name='" + name + "', version='" + version + "')\n";
}

// The messages of the spinners that started, in order.
std::vector<std::string> started_steps(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.msg.ends_with(": started")) out.push_back(r.msg.substr(0, r.msg.size() - 9));
  return out;
}

class SourceDist : public ::testing::Test {
 protected:
  SourceDist()
      : finder_(index::PackageFinder::create(index::LinkCollector(session_, models::SearchScope{}),
                                             models::SelectionPreferences(false))) {}
  void SetUp() override { spinners_.set_level(utils::logging::INFO); }
  void TearDown() override { spinners_.set_level(spinner_level_); }

  fs::path project(const std::string& setup, const char* toml = nullptr) {
    fs::path dir = env_.root() / ("p" + std::to_string(count_++));
    fs::create_directories(dir);
    if (!setup.empty()) write_file(dir / "setup.py", setup);
    if (toml) write_file(dir / "pyproject.toml", toml);
    return dir;
  }
  std::unique_ptr<req::InstallRequirement> requirement(const char* text, const fs::path& dir,
                                                       std::optional<bool> use_pep517 = {},
                                                       bool editable = false) {
    req::InstallRequirementArgs args;
    args.link = std::make_shared<models::Link>(utils::path_to_url(dir.string()));
    args.use_pep517 = use_pep517;
    args.editable = editable;
    args.permit_editable_wheels = editable;
    std::optional<standards::Requirement> parsed;
    if (text) parsed.emplace(text);
    auto r = std::make_unique<req::InstallRequirement>(parsed, std::monostate{}, std::move(args));
    r->source_dir = dir.string();
    return r;
  }

  test::BuildChildEnvironment env_;
  utils::GlobalTempDirManager temp_dirs_ = utils::global_tempdir_manager();
  network::SkarnSession session_;
  std::unique_ptr<index::PackageFinder> finder_;
  utils::logging::Logger& spinners_ = utils::logging::getLogger("skarn.cli.spinners");
  int spinner_level_ = spinners_.level();
  int count_ = 0;
};

// A setup.py project takes the setup-script path, also with isolation on,
// and is named and versioned from what egg_info wrote.
TEST_F(SourceDist, SetupScriptProjectsNeverGetAnIsolatedEnvironment) {
  const auto dir = project(setup_py("Foo", "1.0"));
  auto ireq = requirement(nullptr, dir);
  SourceDistribution sdist(*ireq);
  sdist.prepare_distribution_metadata(*finder_, true);
  EXPECT_EQ(ireq->use_pep517, false);
  EXPECT_TRUE(dynamic_cast<req::NoOpBuildEnvironment*>(ireq->build_env.get()));
  ASSERT_TRUE(ireq->req);
  EXPECT_EQ(ireq->req->str(), "Foo==1.0");
  auto dist = sdist.get_metadata_distribution();
  EXPECT_EQ(dist->canonical_name(), "foo");
  EXPECT_EQ(dist->version().str(), "1.0");
  EXPECT_EQ(ireq->metadata().get("Name"), "Foo");
}

// The hooks cannot be served by this executable: without isolation the
// project fails at its metadata step, with isolation while its build
// dependencies are installed.
TEST_F(SourceDist, PyprojectProjectsFailWhereTheHooksOrChildInstallerRun) {
  test::LogCapture steps("skarn.cli.spinners");
  {
    auto ireq = requirement(nullptr, project(setup_py("pp", "1.0"), kBackendToml));
    SourceDistribution sdist(*ireq);
    EXPECT_THROW(sdist.prepare_distribution_metadata(*finder_, false), InstallationSubprocessError);
    EXPECT_EQ(ireq->use_pep517, true);
    EXPECT_EQ(started_steps(steps),
              std::vector<std::string>{"Preparing metadata (pyproject.toml)"});
  }
  {
    auto ireq = requirement(nullptr, project(setup_py("pp", "1.0"), kBackendToml));
    SourceDistribution sdist(*ireq);
    EXPECT_THROW(sdist.prepare_distribution_metadata(*finder_, true), InstallationSubprocessError);
    EXPECT_TRUE(dynamic_cast<BuildEnvironment*>(ireq->build_env.get()));
    EXPECT_EQ(started_steps(steps), (std::vector<std::string>{"Preparing metadata (pyproject.toml)",
                                                              "Installing build dependencies"}));
  }
}

TEST_F(SourceDist, NoUsePep517BuildsThroughTheSetupScriptWhereAllowed) {
  auto ireq = requirement(nullptr, project(setup_py("Legacy.Ok", "3.0"), "[tool.black]\n"), false);
  SourceDistribution sdist(*ireq);
  sdist.prepare_distribution_metadata(*finder_, true);
  EXPECT_EQ(ireq->use_pep517, false);
  EXPECT_EQ(ireq->req->str(), "Legacy.Ok==3.0");
  EXPECT_TRUE(ireq->metadata_directory->ends_with(".egg-info"));

  auto refused = requirement(nullptr, project(setup_py("x", "1"), kBackendToml), false);
  SourceDistribution refused_sdist(*refused);
  EXPECT_THROW(refused_sdist.prepare_distribution_metadata(*finder_, true), InstallationError);
}

TEST_F(SourceDist, NamesAndVersionsFromTheGeneratedMetadata) {
  test::LogCapture log("skarn.req.req_install");
  struct Case {
    const char* asked;  // null: an unnamed requirement
    const char* name;
    const char* version;
    const char* want_req;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {nullptr, "Foo", "1.0", "Foo==1.0", nullptr},
      {nullptr, "Odd", "2004d", "Odd===2004d", nullptr},
      {"bar[x]>=1", "foo", "1.0", "foo",
       "Generating metadata for package bar produced metadata for project name foo. Fix your "
       "#egg=bar fragments."},
      {"pkg>=2", "pkg", "1.5", "pkg>=2", "Requested pkg>=2 from {url}, but installing version 1.5"},
      {"pkg>=2", "pkg", "2.1b1", "pkg>=2",
       "Requested pkg>=2 from {url}, but installing version 2.1b1"},
      {"pkg>=2.0b1", "pkg", "2.1b1", "pkg>=2.0b1", nullptr},
  };
  for (const Case& c : cases) {
    const auto dir = project(setup_py(c.name, c.version));
    auto ireq = requirement(c.asked, dir);
    const std::size_t before = log.records().size();
    ireq->load_pyproject_toml();
    ireq->prepare_metadata();
    EXPECT_EQ(ireq->req->str(), c.want_req) << c.name;
    std::vector<std::string> warnings;
    for (std::size_t i = before; i < log.records().size(); ++i)
      if (log.records()[i].levelno == utils::logging::WARNING)
        warnings.push_back(log.records()[i].msg);
    if (!c.warning) {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings[0]);
      continue;
    }
    std::string want = c.warning;
    if (auto at = want.find("{url}"); at != std::string::npos)
      want.replace(at, 5, utils::path_to_url(dir.string()));
    EXPECT_EQ(warnings, std::vector<std::string>{want}) << c.name;
  }
}

// An editable project without setup.py or setup.cfg needs the editable hook.
TEST_F(SourceDist, EditableSanityCheckNeedsTheHookOrASetupScript) {
  const auto dir = project("",
                           "[build-system]\nrequires = []\nbuild-backend = 'mybackend'\n"
                           "backend-path = ['.']\n");
  write_file(dir / "mybackend.py", "def build_wheel(*a, **k):\n    raise SystemExit(1)\n");
  auto ireq = requirement(nullptr, dir, std::nullopt, true);
  ireq->load_pyproject_toml();
  // Debian's interpreter runs the feature query, which this executable would refuse.
  ireq->pep517_backend = std::make_shared<operations::build::BuildBackendHookCaller>(
      dir.string(), "mybackend", std::vector<std::string>{"."}, "/usr/bin/python3");
  try {
    ireq->isolated_editable_sanity_check();
    ADD_FAILURE() << "accepted";
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(), "Project " + ireq->str() +
                           " has a 'pyproject.toml' and its build backend is missing the "
                           "'build_editable' hook. Since it does not have a 'setup.py' nor a "
                           "'setup.cfg', it cannot be installed in editable mode. Consider using "
                           "a build backend that supports PEP 660.");
  }
  write_file(dir / "setup.cfg", "[metadata]\nname = x\n");
  EXPECT_NO_THROW(ireq->isolated_editable_sanity_check());
}

TEST_F(SourceDist, KindsByRequirement) {
  const auto dir = project(setup_py("a", "1"));
  const fs::path wheel_file = env_.root() / "demo-1.0-py3-none-any.whl";
  test::write_zip(wheel_file.string(), {{"demo-1.0.dist-info/METADATA",
                                         "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n"},
                                        {"demo-1.0.dist-info/WHEEL", "Wheel-Version: 1.0\n"},
                                        {"demo-1.0.dist-info/RECORD", ""}});
  auto sdist_req = requirement(nullptr, dir);
  auto editable_req = requirement(nullptr, dir, std::nullopt, true);
  req::InstallRequirementArgs wheel_args;
  wheel_args.link = std::make_shared<models::Link>(utils::path_to_url(wheel_file.string()));
  req::InstallRequirement wheel_req(standards::Requirement("demo"), std::monostate{},
                                    std::move(wheel_args));
  EXPECT_TRUE(dynamic_cast<SourceDistribution*>(
      make_distribution_for_install_requirement(*sdist_req).get()));
  EXPECT_TRUE(dynamic_cast<SourceDistribution*>(
      make_distribution_for_install_requirement(*editable_req).get()));
  auto wheel_dist = make_distribution_for_install_requirement(wheel_req);
  ASSERT_TRUE(dynamic_cast<WheelDistribution*>(wheel_dist.get()));
  wheel_dist->prepare_distribution_metadata(*finder_, true);
  EXPECT_EQ(wheel_dist->get_metadata_distribution()->version().str(), "1.0");

  InstalledDistribution installed(wheel_req);
  EXPECT_THROW((void)installed.get_metadata_distribution(), std::logic_error);
  const fs::path site = env_.root() / "site";
  fs::create_directories(site / "demo-1.0.dist-info");
  write_file(site / "demo-1.0.dist-info" / "METADATA",
             "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n");
  wheel_req.satisfied_by = metadata::reader::find_distributions(site.string()).at(0);
  EXPECT_EQ(installed.get_metadata_distribution()->canonical_name(), "demo");
}

}  // namespace
}  // namespace skarn::distributions
