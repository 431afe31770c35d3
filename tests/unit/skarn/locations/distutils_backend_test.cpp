/*
 * Runs the real distutils install command of the embedded interpreter and checks the folders it
 * gives for home, prefix and root installs. Each test enters a scratch folder first, because a
 * setup.cfg in the working folder changes the answer. Two tests write such a file, one with a
 * valid setting and one that cannot be decoded.
 */
#include "skarn/locations/distutils_backend.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "skarn/utils/filesystem.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn::locations::distutils_backend {
namespace {

// Runs the body with the working folder moved into `folder`, where the
// install command looks for setup.cfg.
class InFolder {
 public:
  // The old folder is saved in the initialiser, before the body moves away from it.
  explicit InFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  // The tests declare this object after the scratch folder, so it is destroyed first and the
  // process has left that folder by the time the folder object goes.
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(DistutilsSchemeOnTheEmbeddedInterpreter, HomePrefixAndRoot) {
  test::ScratchFolder cwd;
  InFolder in(cwd.path());
  auto home = distutils_scheme("demo", {.home = "/tmp/h"});
  EXPECT_EQ(home.at("purelib"), "/tmp/h/lib/python");
  EXPECT_EQ(home.at("scripts"), "/tmp/h/bin");
  EXPECT_EQ(home.at("data"), "/tmp/h");

  auto prefixed = distutils_scheme("demo", {.prefix = "/tmp/p"});
  // Debian's interpreter puts a prefix install under its "local" folder.
  const std::string scripts = prefixed.at("scripts");
  EXPECT_TRUE(scripts.starts_with("/tmp/p/") && scripts.ends_with("/bin")) << scripts;

  auto rooted = distutils_scheme("demo", {.root = "/tmp/r", .prefix = "/tmp/p"});
  // The root is put in front of the complete prefix path, whatever subfolder the interpreter added
  // to it.
  EXPECT_EQ(rooted.at("scripts"), "/tmp/r" + scripts);
  EXPECT_EQ(get_prefixed_libs("/tmp/p", DistutilsSource::current()).first.rfind("/tmp/p/", 0), 0u);
}

TEST(DistutilsSchemeOnTheEmbeddedInterpreter, ConfiguredInstallLibHoldsBothLibraries) {
  test::ScratchFolder cwd;
  test::write_file(cwd.path() / "setup.cfg", "[install]\ninstall-lib = /tmp/cfg-lib\n");
  InFolder in(cwd.path());
  auto scheme = distutils_scheme("demo", {.prefix = "/tmp/p"});
  // The configured folder wins over the prefix for both libraries, while scripts stay under
  // /tmp/p.
  EXPECT_EQ(utils::normpath(scheme.at("purelib")), "/tmp/cfg-lib");
  EXPECT_EQ(scheme.at("platlib"), scheme.at("purelib"));
  EXPECT_TRUE(scheme.at("scripts").starts_with("/tmp/p/")) << scheme.at("scripts");

  // The third argument leaves configuration files out, so the same setup.cfg no longer has an
  // effect.
  auto ignored = distutils_scheme("demo", {.prefix = "/tmp/p"}, true);
  EXPECT_NE(utils::normpath(ignored.at("purelib")), "/tmp/cfg-lib");
}

TEST(DistutilsSchemeOnTheEmbeddedInterpreter, UndecodableConfigurationIsWarnedAbout) {
  test::ScratchFolder cwd;
  // The bytes ff fe fd are not valid UTF-8, so decoding fails even though they sit in a comment
  // line.
  test::write_file(cwd.path() / "setup.cfg", "[install]\n# \xff\xfe\xfd\ninstall-lib = /x\n");
  InFolder in(cwd.path());
  test::LogCapture capture("skarn.locations.distutils_backend");
  auto scheme = distutils_scheme("demo", {.home = "/tmp/h"});
  EXPECT_EQ(scheme.at("scripts"), "/tmp/h/bin");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].msg.starts_with("Ignore distutils configs in "));
  EXPECT_NE(capture.records()[0].msg.find("setup.cfg"), std::string::npos);
}

}  // namespace
}  // namespace skarn::locations::distutils_backend
