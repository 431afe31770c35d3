#include "skarn/cli/parser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "skarn/utils/exceptions.h"

namespace skarn::cli {
namespace {

// A parser whose output is captured.
struct Captured {
  std::ostringstream out, err;
  void attach(OptionParser& p) { p.set_streams(out, err); }
};

TEST(OptionParser, ParsesTheBasicForms) {
  OptionParser parser({.prog = "prog"});
  parser.add_option({"-v", "--verbose"}, {.action = Action::count, .default_value = 0});
  parser.add_option({"-i", "--index-url"}, {.default_value = "https://x/simple"});
  parser.add_option({"--retries"}, {.type = "int", .default_value = 5});
  auto [values, args] =
      parser.parse_args({"-vv", "--index=-u", "pos", "--retries", "0x10", "--", "-v"});
  EXPECT_EQ(values.get("verbose").as_int(), 2);
  EXPECT_EQ(values.get("index_url").as_text(), "-u");
  EXPECT_EQ(values.get("retries").as_int(), 16);
  EXPECT_EQ(args, (std::vector<std::string>{"pos", "-v"}));
  EXPECT_TRUE(values.get("absent").is_none());
}

TEST(OptionParser, ErrorPrintsUsageAndEndsWithStatusTwo) {
  OptionParser parser({.prog = "prog"});
  Captured io;
  io.attach(parser);
  try {
    parser.parse_args({"--nope"});
    FAIL();
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code, 2);
  }
  EXPECT_EQ(io.err.str(), "Usage: prog [options]\n\nprog: error: no such option: --nope\n");
}

}  // namespace
}  // namespace skarn::cli
