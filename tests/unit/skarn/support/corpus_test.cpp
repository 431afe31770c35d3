// The rule for tests that need the corpus of real projects: run where it is,
// skip with a message naming it where it is not, fail instead when CI says
// the corpus must be there.
#include "support/corpus.h"

#include <gtest/gtest.h>

#include "support/env_var.h"
#include "support/scratch_folder.h"

namespace skarn::test {
namespace {

TEST(CorpusRule, SkipsWithItsNameOrFailsWhenRequired) {
  ScratchFolder tmp;
  const std::string absent = (tmp.path() / "real-dev").string();
  const struct {
    const char* required;  // SKARN_REQUIRE_CORPUS, or none
    bool present;
    CorpusCheck::Outcome outcome;
    std::string message;
  } cases[] = {
      {nullptr, true, CorpusCheck::present, ""},
      {"1", true, CorpusCheck::present, ""},
      {nullptr, false, CorpusCheck::skip,
       "the corpus of real projects " + absent +
           " is absent (skipped; SKARN_REQUIRE_CORPUS=1 makes this a failure)"},
      {"0", false, CorpusCheck::skip,
       "the corpus of real projects " + absent +
           " is absent (skipped; SKARN_REQUIRE_CORPUS=1 makes this a failure)"},
      {"1", false, CorpusCheck::fail,
       "the corpus of real projects " + absent + " is absent and SKARN_REQUIRE_CORPUS=1"},
  };
  for (const auto& c : cases) {
    EnvVar required("SKARN_REQUIRE_CORPUS", c.required);
    CorpusCheck got = check_corpus(c.present ? tmp.path().string() : absent);
    EXPECT_EQ(got.outcome, c.outcome) << (c.required ? c.required : "unset") << c.present;
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(CorpusRule, TheEnvironmentCanNameAnotherFolder) {
  {
    EnvVar named("SKARN_CORPUS_DIR", "/elsewhere/real-dev");
    EXPECT_EQ(corpus_dir(), "/elsewhere/real-dev");
  }
  EnvVar unset("SKARN_CORPUS_DIR", nullptr);
  EXPECT_EQ(corpus_dir(), SKARN_CORPUS_DIR);
}

}  // namespace
}  // namespace skarn::test
