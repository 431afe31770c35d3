// The local index of real projects (wheels, source archives, index pages) that
// lies beside the repository in ../shared/corpus/real-dev. A clone on its own
// has no such folder: a test that needs it skips with a message naming it,
// unless SKARN_REQUIRE_CORPUS=1 (set by CI, which has the folder) turns the
// skip into a failure so that those tests can never be skipped unseen there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace skarn::test {

// SKARN_CORPUS_DIR in the environment names another folder; otherwise the one
// beside the source tree.
inline std::filesystem::path corpus_dir() {
  if (const char* dir = std::getenv("SKARN_CORPUS_DIR"); dir && *dir) return dir;
  return SKARN_CORPUS_DIR;
}

inline bool corpus_required() {
  const char* value = std::getenv("SKARN_REQUIRE_CORPUS");
  return value && std::string_view(value) == "1";
}

// What a test that needs the corpus at `dir` does: go on, skip or fail, and why.
struct CorpusCheck {
  enum Outcome { present, skip, fail } outcome;
  std::string message;
};

inline CorpusCheck check_corpus(const std::filesystem::path& dir) {
  if (std::filesystem::is_directory(dir)) return {CorpusCheck::present, ""};
  const std::string absent = "the corpus of real projects " + dir.string() + " is absent";
  if (corpus_required()) return {CorpusCheck::fail, absent + " and SKARN_REQUIRE_CORPUS=1"};
  return {CorpusCheck::skip, absent + " (skipped; SKARN_REQUIRE_CORPUS=1 makes this a failure)"};
}

}  // namespace skarn::test

// Declares `var` as the corpus folder, or ends the test here: skipped when the
// folder is absent, failed when it is absent and required.
#define SKARN_NEED_CORPUS(var)                                                              \
  const std::filesystem::path var = ::skarn::test::corpus_dir();                            \
  do {                                                                                      \
    const ::skarn::test::CorpusCheck check_ = ::skarn::test::check_corpus(var);             \
    if (check_.outcome == ::skarn::test::CorpusCheck::fail) FAIL() << check_.message;       \
    if (check_.outcome == ::skarn::test::CorpusCheck::skip) GTEST_SKIP() << check_.message; \
  } while (false)
