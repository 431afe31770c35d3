#include "skarn/entry/skarn_installer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/log_capture.h"

namespace skarn::entry {
namespace {

namespace fs = std::filesystem;

class AnalyzePythonCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("skarn-entry-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "pkg");
    fs::create_directories(root_ / "it's");
    fs::create_directories(root_ / "back\\slash");
    for (auto dir : {"pkg", "it's", "back\\slash"}) std::ofstream(root_ / dir / "setup.py") << "";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string path(const char* dir) const { return (root_ / dir / "setup.py").string(); }
  std::string dir(const char* d) const { return (root_ / d).string(); }
  fs::path root_;
};

TEST_F(AnalyzePythonCmd, FindsTheOneFileStatement) {
  const std::string pkg = path("pkg");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      // The shim's form: argv[0] assignment first, then __file__ without blanks.
      {"import sys, setuptools; sys.argv[0] = '" + pkg + "'; __file__='" + pkg +
           "';f = open(__file__)",
       dir("pkg")},
      {"__file__ = \"" + pkg + "\"", dir("pkg")},
      {"x=1 ;\t__file__\t=\t'" + pkg + "'  ; y=2", dir("pkg")},
      {"__file__ = '" + pkg + "\"", dir("pkg")},  // unlike quotes still match
      // Two statements, none, or a file that does not exist: no folder.
      {"__file__='" + pkg + "'; __file__='" + pkg + "'", std::nullopt},
      {"import sys; print(1)", std::nullopt},
      {"__file__='" + root_.string() + "/missing/setup.py'", std::nullopt},
      {"__file__='" + dir("pkg") + "'", std::nullopt},  // a folder, not a file
      {"__file__ == '" + pkg + "'", std::nullopt},
      // Escapes are read as the language reads them.
      {"__file__=\"" + path("it's") + "\"", dir("it's")},
      {"__file__='" + dir("it\\'s") + "/setup.py'", dir("it's")},
      {"__file__='" + dir("back\\\\slash") + "/setup.py'", dir("back\\slash")},
  };
  for (const auto& [script, want] : cases) EXPECT_EQ(analyze_python_cmd(script), want) << script;
}

TEST_F(AnalyzePythonCmd, RelativeNamesAgainstTheCurrentFolder) {
  const auto cwd = fs::current_path();
  fs::current_path(root_);
  auto found = analyze_python_cmd("__file__='pkg/setup.py'");
  fs::current_path(cwd);
  EXPECT_EQ(found, dir("pkg"));
}

class FakeHost final : public Host {
 public:
  explicit FakeHost(bool frozen) : frozen_(frozen) {}
  bool is_frozen_env() const override { return frozen_; }

 private:
  bool frozen_;
};

TEST(InstallPackage, RefusesToRunOutsideTheFrozenInstaller) {
  ::testing::internal::CaptureStderr();
  int status = install_package({"skarn", "--version"}, FakeHost(false));
  std::string err = ::testing::internal::GetCapturedStderr();
  test::reset_root_logging();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "This script should only be used from inside a frozen installer\n");
}

TEST(InstallPackage, RequiresTheKairnFolder) {
  const char* old = std::getenv("KAIRN_INSTALL_PATH");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value)
      ::setenv("KAIRN_INSTALL_PATH", value, 1);
    else
      ::unsetenv("KAIRN_INSTALL_PATH");
    ::testing::internal::CaptureStderr();
    int status = install_package({"skarn", "-c", "pass"}, FakeHost(true));
    std::string err = ::testing::internal::GetCapturedStderr();
    test::reset_root_logging();
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("KAIRN_INSTALL_PATH"), std::string::npos) << err;
  }
  if (saved) ::setenv("KAIRN_INSTALL_PATH", saved->c_str(), 1);
}

}  // namespace
}  // namespace skarn::entry
