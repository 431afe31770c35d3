// The environment a test gives the child processes of a build: a private
// HOME, XDG folders and TMPDIR inside a scratch folder, no user site, no
// byte-code files, and the KAIRN_INSTALL_PATH the executable's entry needs.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "skarn/interpreter/interpreter.h"
#include "support/env_var.h"
#include "support/scratch_folder.h"

namespace skarn::test {

class BuildChildEnvironment {
 public:
  BuildChildEnvironment() {
    // The interpreter reads HOME once, at its start: start it first, so the
    // process keeps the facts every other test expects.
    interpreter::ensure_started();
    const auto root = scratch_.path();
    for (const char* sub : {"home", "config", "cache", "data", "tmp", "kairn"})
      std::filesystem::create_directories(root / sub);
    set("HOME", root / "home");
    set("XDG_CONFIG_HOME", root / "config");
    set("XDG_CACHE_HOME", root / "cache");
    set("XDG_DATA_HOME", root / "data");
    set("TMPDIR", root / "tmp");
    set("KAIRN_INSTALL_PATH", root / "kairn");
    vars_.push_back(std::make_unique<EnvVar>("PYTHONNOUSERSITE", "1"));
    vars_.push_back(std::make_unique<EnvVar>("PYTHONDONTWRITEBYTECODE", "1"));
    // Children of this test binary act as the executable (python_cmd_role.h).
    vars_.push_back(std::make_unique<EnvVar>("SKARN_TEST_CHILD", "1"));
  }
  const std::filesystem::path& root() const { return scratch_.path(); }

 private:
  void set(const char* name, const std::filesystem::path& value) {
    vars_.push_back(std::make_unique<EnvVar>(name, value.c_str()));
  }
  ScratchFolder scratch_;
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

// The corpus of real projects beside the repository; absent in a bare clone.
inline bool corpus_available(const std::filesystem::path& corpus) {
  std::error_code ec;
  return std::filesystem::is_directory(corpus / "files", ec);
}

}  // namespace skarn::test

// Skips (or, with SKARN_REQUIRE_CORPUS=1, fails) a test that needs the corpus.
#define SKARN_REQUIRE_CORPUS_OR_SKIP(corpus)                                               \
  do {                                                                                     \
    if (!skarn::test::corpus_available(corpus)) {                                          \
      const char* required = std::getenv("SKARN_REQUIRE_CORPUS");                          \
      if (required && std::string(required) == "1")                                        \
        FAIL() << "needs ../shared/corpus/real-dev, which is missing at " << (corpus);     \
      GTEST_SKIP() << "needs ../shared/corpus/real-dev, which is missing at " << (corpus); \
    }                                                                                      \
  } while (0)
