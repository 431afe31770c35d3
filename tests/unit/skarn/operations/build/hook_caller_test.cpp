/*
 * Exercises the caller that runs Python build backend hooks in a child process, and the wheel
 * builders on top of it. A call passes its arguments through input.json in a temporary folder, and
 * the answer comes back through output.json, to be returned as a value or thrown as a typed error.
 * Most tests start a real interpreter, with setuptools or a small module written on the spot as
 * the backend; one replaces the runner to inspect what the child would receive. The wheel builders
 * are checked for turning those errors into a log record and an empty result.
 */
#include "skarn/operations/build/hook_caller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "skarn/metadata/metadata.h"
#include "skarn/operations/build/wheel.h"
#include "skarn/operations/build/wheel_editable.h"
#include "skarn/utils/exceptions.h"
#include "support/build_env_vars.h"
#include "support/log_capture.h"

namespace skarn::operations::build {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Debian's own interpreter runs the in-process side here, with Debian's
// setuptools as a real backend; this executable refuses it (below).
constexpr const char* kPython = "/usr/bin/python3";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// content check in the caller.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HookCaller : public ::testing::Test {
 protected:
  // The name and version given here produce the "hooked-2.5" file names expected further down.
  void SetUp() override {
    src_ = env_.root() / "src";
    fs::create_directories(src_);
    write_file(src_ / "setup.py",
               "from setuptools import setup\nsetup(name='hooked', version='2.5')\n");
  }
  // An existing folder is accepted and not emptied, so a test must pass a name it has not used
  // yet.
  fs::path fresh(const char* name) {
    fs::path dir = env_.root() / name;
    fs::create_directories(dir);
    return dir;
  }
  // A backend module of our own in a backend-path folder.
  void write_backend(const std::string& code) {
    // Tests that use this module must pass "be" as the backend path, relative to the source
    // folder.
    fs::create_directories(src_ / "be");
    write_file(src_ / "be" / "mybackend.py", code);
  }
  test::BuildChildEnvironment env_;
  fs::path src_;
};

TEST_F(HookCaller, RunsTheStandardHooksOfARealBackend) {
  BuildBackendHookCaller caller(src_.string(), "setuptools.build_meta", {}, kPython);
  EXPECT_EQ(caller.get_requires_for_build_wheel(), std::vector<std::string>{"wheel"});
  EXPECT_EQ(caller.supported_features(), std::vector<std::string>{"build_editable"});
  const fs::path meta = fresh("meta");
  // The hook returns only the folder's name, so it has to be joined to the requested directory
  // before use.
  const std::string info = caller.prepare_metadata_for_build_wheel(meta.string());
  EXPECT_EQ(info, "hooked-2.5.dist-info");
  EXPECT_NE(read(meta / info / "METADATA").find("Version: 2.5"), std::string::npos);
  const fs::path out = fresh("out");
  const std::string wheel = caller.build_wheel(out.string(), (meta / info).string());
  EXPECT_EQ(wheel, "hooked-2.5-py3-none-any.whl");
  // Opening the built archive and reading its version shows that the wheel is usable, not merely
  // that a name came back.
  auto dist =
      metadata::get_wheel_distribution(metadata::FilesystemWheel((out / wheel).string()), "hooked");
  EXPECT_EQ(dist->version().str(), "2.5");
}

// What the child is given: the hook name and a fresh folder holding
// input.json, the source folder as working folder, the backend variables.
TEST_F(HookCaller, HandsTheHookItsInputAndBackendThroughTheRunner) {
  std::vector<std::string> cmd;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> environ;
  std::string input;
  BuildBackendHookCaller caller(src_.string(), "pkg.backend:obj", {"be", "other"}, "/no/python");
  // The replacement runner stands in for the child, so "/no/python" is never started. It must read
  // input.json during the call, since the folder is gone afterwards, and must leave an output.json
  // for the caller to take its answer from.
  auto scope = caller.subprocess_runner([&](const std::vector<std::string>& c,
                                            const std::optional<std::string>& d,
                                            const std::map<std::string, std::string>& e) {
    cmd = c;
    cwd = d;
    environ = e;
    input = read(fs::path(c.back()) / "input.json");
    write_file(fs::path(c.back()) / "output.json",
               R"({"unsupported": false, "return_val": "x-1.0-py3-none-any.whl"})");
  });
  const fs::path out = fresh("out");
  EXPECT_EQ(caller.build_wheel((env_.root() / "out").string(), std::nullopt),
            "x-1.0-py3-none-any.whl");
  // The checks below index into cmd, so a wrong size has to stop the test here.
  ASSERT_EQ(cmd.size(), 4u);
  EXPECT_EQ(cmd[0], "/no/python");
  EXPECT_EQ(fs::path(cmd[1]).filename(), "_in_process.py");
  EXPECT_EQ(cmd[2], "build_wheel");
  EXPECT_FALSE(fs::exists(cmd[3])) << "the hook folder goes with the call";
  EXPECT_EQ(cwd, src_.string());
  // Comparing the whole map also proves that no further variables are passed; the two path entries
  // are joined with a colon.
  EXPECT_EQ(environ,
            (std::map<std::string, std::string>{{"PEP517_BUILD_BACKEND", "pkg.backend:obj"},
                                                {"PEP517_BACKEND_PATH", "be:other"}}));
  // Arguments left out still appear, as null. The text is compared exactly, so key order and the
  // two-space indent count as well.
  EXPECT_EQ(input, nlohmann::json({{"kwargs",
                                    {{"wheel_directory", out.string()},
                                     {"config_settings", nullptr},
                                     {"metadata_directory", nullptr}}}})
                       .dump(2));
}

TEST_F(HookCaller, AnswersBecomeTheirErrorKinds) {
  // The exception class is local to the hook function, so it is not an attribute of the backend
  // module, yet the call must still end in UnsupportedOperation.
  write_backend(
      "def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):\n"
      "    class UnsupportedOperation(Exception): pass\n"
      "    raise UnsupportedOperation('no')\n");
  const fs::path out = fresh("out");
  BuildBackendHookCaller missing_backend(src_.string(), "no_such_backend_module", {}, kPython);
  EXPECT_THROW((void)missing_backend.build_wheel(out.string()), BackendUnavailable);
  // Found, but not in backend-path: refused.
  BuildBackendHookCaller elsewhere(src_.string(), "setuptools.build_meta", {"be"}, kPython);
  EXPECT_THROW((void)elsewhere.build_wheel(out.string()), BackendInvalid);
  BuildBackendHookCaller own(src_.string(), "mybackend", {"be"}, kPython);
  EXPECT_THROW((void)own.build_wheel(out.string()), UnsupportedOperation);
  // A plain try block is used because the hook name carried by the exception is checked too.
  try {
    (void)own.build_editable(out.string());
    ADD_FAILURE() << "no build_editable hook, yet it built";
  } catch (const HookMissing& e) {
    EXPECT_EQ(e.hook_name, "build_editable");
  }
  // Optional hooks have their standard answers.
  EXPECT_TRUE(own.get_requires_for_build_wheel().empty());
  EXPECT_TRUE(own.supported_features().empty());
}

// This executable serves only -c: the hook's child reaches the command
// parser, which refuses it, and the runner raises its error.
TEST_F(HookCaller, TheExecutableRefusesTheHookChild) {
  // Leaving out the interpreter argument is what makes the caller start this executable; the other
  // tests name one.
  BuildBackendHookCaller caller(src_.string(), "setuptools.build_meta");
  EXPECT_THROW((void)caller.get_requires_for_build_wheel(), InstallationSubprocessError);
}

TEST_F(HookCaller, WheelBuildsLogTheirFailure) {
  // SystemExit does not derive from Exception, so a Python handler for Exception lets it pass and
  // the child can end without an answer.
  write_backend("def build_wheel(*a):\n    raise SystemExit(1)\n");
  BuildBackendHookCaller own(src_.string(), "mybackend", {"be"}, kPython);
  test::LogCapture wheel_log("skarn.operations.build.wheel");
  test::LogCapture editable_log("skarn.operations.build.wheel_editable");
  EXPECT_FALSE(build_wheel_pep517("mine", own, "", fresh("a").string()));
  ASSERT_FALSE(wheel_log.records().empty());
  EXPECT_EQ(wheel_log.records().back().msg, "Failed building wheel for mine");
  // The module defines no build_editable, so this takes the missing hook path and its own message,
  // not the general failure seen above.
  EXPECT_FALSE(build_wheel_editable("mine", own, "", fresh("b").string()));
  ASSERT_FALSE(editable_log.records().empty());
  EXPECT_EQ(editable_log.records().back().msg,
            "Cannot build editable mine because the build backend does not have the "
            "build_editable hook");

  // On success the builder returns the full path, joining the output folder with the bare file
  // name the hook reports.
  BuildBackendHookCaller real(src_.string(), "setuptools.build_meta", {}, kPython);
  const fs::path out = fresh("c");
  auto wheel = build_wheel_pep517("hooked", real, "", out.string());
  ASSERT_TRUE(wheel);
  EXPECT_EQ(*wheel, (out / "hooked-2.5-py3-none-any.whl").string());
}

}  // namespace
}  // namespace skarn::operations::build
