#include "skarn/operations/build/wheel_legacy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "skarn/metadata/base.h"
#include "skarn/metadata/metadata.h"
#include "skarn/operations/build/metadata_legacy.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/setuptools_build.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/unpacking.h"
#include "skarn/utils/urls.h"
#include "support/build_env_vars.h"
#include "support/log_capture.h"
#include "support/python_cmd_role.h"

namespace skarn::operations::build {
namespace {

using test::LoggerLevel;

namespace fs = std::filesystem;
using test::write_file;

// A setup.py whose bdist_wheel writes the given file names (and nothing else).
std::string setup_writing(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += "'" + n + "', ";
  return "import os\n"
         "from setuptools import setup, Command\n"
         "class Write(Command):\n"
         "    user_options = [('dist-dir=', 'd', '')]\n"
         "    def initialize_options(self): self.dist_dir = None\n"
         "    def finalize_options(self): pass\n"
         "    def run(self):\n"
         "        print('writing wheels')\n"
         "        for name in [" +
         list +
         "]:\n"
         "            open(os.path.join(self.dist_dir, name), 'w').close()\n"
         "setup(name='odd', version='1.0', cmdclass={'bdist_wheel': Write})\n";
}

class LegacyBuild : public ::testing::Test {
 protected:
  fs::path project(const std::string& setup_py) {
    fs::path dir = env_.root() / "src" / std::to_string(count_++);
    fs::create_directories(dir);
    write_file(dir / "setup.py", setup_py);
    return dir;
  }
  fs::path out_dir() {
    fs::path dir = env_.root() / "out" / std::to_string(count_++);
    fs::create_directories(dir);
    return dir;
  }
  test::BuildChildEnvironment env_;
  utils::GlobalTempDirManager temp_dirs_ = utils::global_tempdir_manager();
  req::NoOpBuildEnvironment no_env_;
  int count_ = 0;
};

TEST_F(LegacyBuild, BuildsAWheelWithTheProjectsMetadata) {
  fs::path src = project(
      "from setuptools import setup\n"
      "setup(name='Demo_Pkg', version='1.2', py_modules=['demo'], install_requires=['six>=1'])\n");
  write_file(src / "demo.py", "X = 1\n");
  auto wheel = build_wheel_legacy("demo-pkg", (src / "setup.py").string(), src.string(), {}, {},
                                  out_dir().string());
  ASSERT_TRUE(wheel);
  EXPECT_EQ(fs::path(*wheel).filename(), "Demo_Pkg-1.2-py3-none-any.whl");
  auto dist = metadata::get_wheel_distribution(metadata::FilesystemWheel(*wheel), "demo-pkg");
  EXPECT_EQ(dist->version().str(), "1.2");
  ASSERT_EQ(dist->iter_dependencies().size(), 1u);
  EXPECT_EQ(dist->iter_dependencies()[0].str(), "six>=1");
}

TEST_F(LegacyBuild, AFailingSetupScriptLogsAndGivesNothing) {
  fs::path src = project("import sys\nprint('boom: no compiler')\nsys.exit(3)\n");
  // Child output hidden (above VERBOSE), so a failure dumps it.
  LoggerLevel quiet_child("skarn.subprocessor", utils::logging::INFO);
  test::LogCapture wheel_log("skarn.operations.build.wheel_legacy");
  test::LogCapture child_log("skarn.subprocessor");
  auto wheel = build_wheel_legacy("broken", (src / "setup.py").string(), src.string(), {}, {},
                                  out_dir().string());
  EXPECT_FALSE(wheel);
  ASSERT_FALSE(wheel_log.records().empty());
  EXPECT_EQ(wheel_log.records().back().msg, "Failed building wheel for broken");
  EXPECT_EQ(wheel_log.records().back().levelno, utils::logging::ERROR);
  bool dumped = false;
  for (const auto& r : child_log.records())
    if (r.msg.starts_with("Command errored out with exit status 3:") &&
        r.msg.find("boom: no compiler") != std::string::npos)
      dumped = true;
  EXPECT_TRUE(dumped) << "the failure dump with the child's output";
}

TEST_F(LegacyBuild, NoFileOrSeveralFilesOnlyWarn) {
  LoggerLevel no_debug("skarn.operations.build.wheel_legacy", utils::logging::INFO);
  test::LogCapture log("skarn.operations.build.wheel_legacy");
  fs::path none = project(setup_writing({}));
  EXPECT_FALSE(build_wheel_legacy("odd", (none / "setup.py").string(), none.string(), {}, {},
                                  out_dir().string()));
  ASSERT_EQ(log.records().size(), 1u);
  const std::string& warned = log.records()[0].msg;
  EXPECT_TRUE(
      warned.starts_with("Legacy build of wheel for 'odd' created no files.\nCommand arguments: "))
      << warned;
  EXPECT_TRUE(warned.ends_with("\nCommand output: [use --verbose to show]")) << warned;

  fs::path two = project(setup_writing({"b.whl", "a.whl"}));
  fs::path out = out_dir();
  auto chosen =
      build_wheel_legacy("odd", (two / "setup.py").string(), two.string(), {}, {}, out.string());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (out / "a.whl").string());
  ASSERT_EQ(log.records().size(), 2u);
  EXPECT_TRUE(log.records()[1].msg.starts_with(
      "Legacy build of wheel for 'odd' created more than one file.\n"
      "Filenames (choosing first): ['a.whl', 'b.whl']\nCommand arguments: "))
      << log.records()[1].msg;
}

TEST(FormatCommandResult, ThreeForms) {
  const utils::CommandArgs args =
      utils::make_command("prog", utils::hide_url("https://u:secret@host/x"));
  auto& logger = utils::logging::getLogger("skarn.operations.build.wheel_legacy");
  LoggerLevel restore("skarn.operations.build.wheel_legacy", utils::logging::INFO);
  EXPECT_EQ(format_command_result(args, ""),
            "Command arguments: prog 'https://u:****@host/x'\nCommand output: None");
  EXPECT_EQ(
      format_command_result(args, "out\n"),
      "Command arguments: prog 'https://u:****@host/x'\nCommand output: [use --verbose to show]");
  logger.set_level(utils::logging::DEBUG);
  EXPECT_EQ(format_command_result(args, "a\nb"),
            "Command arguments: prog 'https://u:****@host/x'\nCommand output:\na\nb\n" +
                std::string(utils::LOG_DIVIDER));
}

TEST_F(LegacyBuild, EggInfoMetadataAndItsFolderCount) {
  fs::path src = project("from setuptools import setup\nsetup(name='Meta.Demo', version='0.3')\n");
  std::string info = generate_metadata_legacy(no_env_, (src / "setup.py").string(), src.string(),
                                              true, "meta-demo");
  EXPECT_EQ(fs::path(info).filename(), "Meta.Demo.egg-info");
  EXPECT_TRUE(fs::is_regular_file(fs::path(info) / "PKG-INFO"));

  fs::path folder = out_dir();
  EXPECT_THROW(
      {
        try {
          (void)_find_egg_info(folder.string());
        } catch (const InstallationError& e) {
          EXPECT_EQ(e.str(), "No .egg-info directory found in " + folder.string());
          throw;
        }
      },
      InstallationError);
  fs::create_directories(folder / "a.egg-info");
  EXPECT_EQ(_find_egg_info(folder.string()), (folder / "a.egg-info").string());
  fs::create_directories(folder / "b.egg-info");
  try {
    (void)_find_egg_info(folder.string());
    ADD_FAILURE() << "two folders accepted";
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(), "More than one .egg-info directory found in " + folder.string());
  }
}

// Real projects of the corpus: the requirement decides the setup-script
// path, egg_info names it and gives its version, and bdist_wheel builds a
// wheel whose metadata says the same.
TEST_F(LegacyBuild, CorpusSdistsBuildToWheels) {
  const fs::path corpus = SKARN_CORPUS_DIR;
  SKARN_REQUIRE_CORPUS_OR_SKIP(corpus);
  const std::pair<const char*, const char*> sdists[] = {
      {"six-1.16.0.tar.gz", "1.16.0"}, {"idna-3.3.tar.gz", "3.3"}, {"click-8.1.3.tar.gz", "8.1.3"}};
  for (const auto& [file, version] : sdists) {
    fs::path unpacked = env_.root() / "unpacked" / file;
    utils::unpack_file((corpus / "files" / file).string(), unpacked.string(), "", "");
    auto link =
        std::make_shared<models::Link>(utils::path_to_url((corpus / "files" / file).string()));
    req::InstallRequirementArgs args;
    args.link = link;
    req::InstallRequirement ireq(std::nullopt, std::monostate{}, std::move(args));
    ireq.source_dir = unpacked.string();
    ireq.load_pyproject_toml();
    EXPECT_EQ(ireq.use_pep517, false) << file;
    ireq.prepare_metadata();
    ASSERT_TRUE(ireq.req) << file;
    EXPECT_EQ(ireq.req->specifier.str(), std::string("==") + version) << file;
    auto dist = ireq.get_dist();
    EXPECT_EQ(dist->version().str(), version) << file;

    auto wheel = build_wheel_legacy(*ireq.name(), ireq.setup_py_path(),
                                    ireq.unpacked_source_directory(), {}, {}, out_dir().string());
    ASSERT_TRUE(wheel) << file;
    auto built =
        metadata::get_wheel_distribution(metadata::FilesystemWheel(*wheel), dist->canonical_name());
    EXPECT_EQ(built->version().str(), version) << file;
    EXPECT_EQ(built->raw_name(), dist->raw_name()) << file;
  }
}

}  // namespace
}  // namespace skarn::operations::build
