#include "skarn/utils/prompts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "skarn/utils/exceptions.h"
#include "support/env_var.h"

namespace skarn::utils {
namespace {

// Typed answers in, the prompts and messages out.
struct Terminal {
  explicit Terminal(std::string_view typed) {
    std::fwrite(typed.data(), 1, typed.size(), in);
    std::rewind(in);
  }
  ~Terminal() {
    std::fclose(in);
    std::fclose(out);
  }
  std::string shown() const {
    std::fflush(out);
    std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    return text;
  }
  PromptStreams streams() const { return {in, out}; }
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
};

using skarn::test::EnvVar;

TEST(Ask, StripsLowerCasesAndAsksAgain) {
  EnvVar no_input("SKARN_NO_INPUT", nullptr);
  {
    Terminal t("maybe\n  Y  \n");
    EXPECT_EQ(ask("Proceed (y/n)? ", {"y", "n"}, t.streams()), "y");
    EXPECT_EQ(t.shown(),
              "Proceed (y/n)? Your response ('maybe') was not one of the expected responses: y, "
              "n\nProceed (y/n)? ");
  }
  {
    Terminal t("\n");
    EXPECT_EQ(ask("? ", {"y", "n", ""}, t.streams()), "");
  }
  {
    Terminal t("x\n");
    EXPECT_THROW(ask("? ", {"y"}, t.streams()), GeneralError);  // input ends
  }
}

TEST(Ask, RefusedWhenNoInputIsSet) {
  EnvVar no_input("SKARN_NO_INPUT", "1");
  Terminal t("y\n");
  try {
    ask("Proceed? ", {"y"}, t.streams());
    FAIL();
  } catch (const NoInputError& e) {
    EXPECT_EQ(e.str(), "No input was expected ($SKARN_NO_INPUT set); question: Proceed? ");
  }
  EXPECT_EQ(t.shown(), "");
  EXPECT_THROW(ask_input("Name: ", t.streams()), NoInputError);
  EXPECT_THROW(ask_password("Password: "), NoInputError);
  EnvVar empty("SKARN_NO_INPUT", "");
  EXPECT_EQ(ask_input("Name: ", t.streams()), "y");
}

TEST(AskPathExists, TakesTheFirstListedAnswer) {
  EnvVar no_input("SKARN_NO_INPUT", nullptr);
  const std::vector<std::string> options = {"i", "w", "b", "a"};
  {
    EnvVar action("SKARN_EXISTS_ACTION", "x  w b");
    Terminal t("");
    EXPECT_EQ(ask_path_exists("What to do? ", options, t.streams()), "w");
    EXPECT_EQ(t.shown(), "");
  }
  {
    EnvVar action("SKARN_EXISTS_ACTION", "x");
    Terminal t("a\n");
    EXPECT_EQ(ask_path_exists("What to do? ", options, t.streams()), "a");
    EXPECT_EQ(t.shown(), "What to do? ");
  }
}

TEST(AskInput, LineAsTyped) {
  EnvVar no_input("SKARN_NO_INPUT", nullptr);
  Terminal t("  Some Name \nrest");
  EXPECT_EQ(ask_input("User: ", t.streams()), "  Some Name ");
  EXPECT_EQ(ask_input("Again: ", t.streams()), "rest");
}

}  // namespace
}  // namespace skarn::utils
