#include "skarn/models/json_writer.h"

#include <gtest/gtest.h>

#include "support/python_oracle.h"

namespace skarn::models {
namespace {

using nlohmann::json;

TEST(JsonDumps, MatchesTheInterpretersSortedDumps) {
  json cases = json::array({
      json::object({{"b", 1}, {"a", json::array({true, false, nullptr})}, {"A", "x"}}),
      json::object({{"url", "https://h/caf\xc3\xa9 \"q\" \\ \n\t\r\b\f\x01\x7f"}}),
      json::object({{"emoji", "\xf0\x9f\x98\x80"}, {"\xc3\xa9", json::object()}, {"z", {}}}),
      json::object({{"nested", json::object({{"y", 2}, {"x", json::array()}})}}),
      json::array({-5, 0, 18446744073709551615ull, 1.5, 1.0, 1e16, 1e-5, 123456789012345.0}),
      "\xe2\x80\xa8 </script>",
  });
  const std::string script = R"(
import json, sys
cases = json.load(sys.stdin)
print(json.dumps([[json.dumps(c, sort_keys=True), json.dumps(c, sort_keys=True, separators=(',', ':'))]
                  for c in cases]))
)";
  json expected = skarn::test::run_python_oracle(script, cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json_dumps(cases[i]), expected[i][0].get<std::string>()) << i;
    EXPECT_EQ(json_dumps(cases[i], {",", ":"}), expected[i][1].get<std::string>()) << i;
  }
}

TEST(JsonDumps, WritesUndecodableBytesAsLoneSurrogates) {
  EXPECT_EQ(json_dumps(json(std::string("a\xff"
                                        "b\xc3"))),
            "\"a\\udcffb\\udcc3\"");
}

}  // namespace
}  // namespace skarn::models
