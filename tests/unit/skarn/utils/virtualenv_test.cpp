#include "skarn/utils/virtualenv.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "skarn/utils/logging.h"
#include "support/log_capture.h"
#include "support/python_oracle.h"
#include "support/scratch_folder.h"

namespace skarn::utils {
namespace {

TEST(PyvenvCfg, OnlyALowerCaseFalseAtTheLineStartHidesTheGlobalSite) {
  const std::pair<const char*, bool> cases[] = {
      {"include-system-site-packages = false\n", true},
      {"include-system-site-packages=false", true},
      {"home = /usr/bin\ninclude-system-site-packages\t=  false\nversion = 3.11.2\n", true},
      {"include-system-site-packages = False\n", false},
      {"include-system-site-packages = true\n", false},
      {"  include-system-site-packages = false\n", false},
      {"include-system-site-packages = falsey\n", true},  // the value is matched as a prefix
      {"include-system-site-packages : false\n", false},
      {"x = 1\rinclude-system-site-packages = false", true},
      {"x = 1\xe2\x80\xa8include-system-site-packages = false", true},  // U+2028 ends a line
      {"include-system-site-packages\xc2\xa0=\xe3\x80\x80"
       "false",
       true},  // Unicode spaces
      {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(pyvenv_cfg_hides_global(text), want) << text;
  EXPECT_EQ(pyvenv_cfg_hides_global("include-system-site-packages = false\n\xff"), std::nullopt);
}

VirtualenvFacts facts_for(const std::string& prefix, const std::string& base,
                          std::optional<std::string> real = std::nullopt,
                          const std::string& site = "/nowhere") {
  return VirtualenvFacts{prefix, base, std::move(real), site};
}

TEST(Virtualenv, DetectsBothKindsOfEnvironment) {
  EXPECT_FALSE(running_under_virtualenv(facts_for("/usr", "/usr")));
  EXPECT_TRUE(running_under_virtualenv(facts_for("/venv", "/usr")));
  EXPECT_TRUE(running_under_virtualenv(facts_for("/usr", "/usr", "/usr")));
  // The test binary runs the embedded interpreter outside any environment.
  EXPECT_FALSE(running_under_virtualenv());
  EXPECT_FALSE(virtualenv_no_global());
}

TEST(Virtualenv, ReadsPyvenvCfgOfAPep405Environment) {
  test::ScratchFolder venv;
  auto facts = facts_for(venv.str(), "/usr");
  test::write_file(venv.path() / "pyvenv.cfg", "include-system-site-packages = false\n");
  EXPECT_TRUE(virtualenv_no_global(facts));
  test::write_file(venv.path() / "pyvenv.cfg", "include-system-site-packages = true\n");
  EXPECT_FALSE(virtualenv_no_global(facts));
}

TEST(Virtualenv, AnUnreadablePyvenvCfgHidesTheGlobalSiteWithAWarning) {
  test::ScratchFolder venv;
  auto facts = facts_for(venv.str(), "/usr");
  const char* warning =
      "Could not access 'pyvenv.cfg' despite a virtual environment being active. Assuming global "
      "site-packages is not accessible in this environment.";
  test::LogCapture capture("skarn.utils.virtualenv");
  EXPECT_TRUE(virtualenv_no_global(facts));  // missing
  std::filesystem::create_directory(venv.path() / "pyvenv.cfg");
  EXPECT_TRUE(virtualenv_no_global(facts));  // a folder
  std::filesystem::remove(venv.path() / "pyvenv.cfg");
  test::write_file(venv.path() / "pyvenv.cfg", "include-system-site-packages = true\n\xff");
  EXPECT_TRUE(virtualenv_no_global(facts));  // not UTF-8
  ASSERT_EQ(capture.records().size(), 3u);
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.levelno, logging::WARNING);
    EXPECT_EQ(r.msg, warning);
  }
}

TEST(Virtualenv, LegacyEnvironmentsUseTheMarkerFileBesideSite) {
  test::ScratchFolder site;
  auto facts = facts_for("/usr", "/usr", "/usr", site.str());
  EXPECT_FALSE(virtualenv_no_global(facts));
  test::write_file(site.path() / "no-global-site-packages.txt", "");
  EXPECT_TRUE(virtualenv_no_global(facts));
  EXPECT_FALSE(virtualenv_no_global(facts_for("/usr", "/usr", std::nullopt, site.str())));
}

}  // namespace
}  // namespace skarn::utils
