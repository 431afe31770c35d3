#include "skarn/utils/rfc822.h"

#include <gtest/gtest.h>

#include "support/python_oracle.h"

namespace skarn::utils::rfc822 {
namespace {

// The interpreter's own mail parser, run outside our process, reads the same texts.
constexpr const char* kMailOracle = R"PY(
import json, sys
from email.parser import FeedParser
out = []
for text in json.load(sys.stdin):
    p = FeedParser()
    p.feed(text)
    m = p.close()
    out.append({"headers": [[k, v] for k, v in m._headers], "unixfrom": m.get_unixfrom(),
                "body": m.get_payload()})
print(json.dumps(out))
)PY";

TEST(Rfc822, ReadsTextsAsTheInterpretersMailParserDoes) {
  const std::vector<std::string> texts = {
      "",
      "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n",
      "Name: demo\nRequires-Dist: a\nRequires-Dist: b (>=1)\n\nLong\n\ndescription\n",
      // Folded values keep their line ends and indentation.
      "Name: demo\nDescription: first\n        second\n\tthird\nVersion: 2\n",
      "Name:demo\r\nSummary:   spaced  \r\n\r\nbody\r\n",
      "Name: demo\rVersion: 1\r\rbody",
      // A line that is not a field starts the body without a blank line.
      "Name: demo\nnot a header\nVersion: 1\n",
      "Name: demo\nBad Name: x\n",
      "Name: demo\n\xc3\xa9: x\n",
      // Continuations without a field, and fields without a name, are dropped.
      "  orphan\nName: demo\n",
      "Name: demo\n: nameless\n  cont\nVersion: 1\n",
      // Envelope lines: first is kept apart, last goes to the body, others vanish.
      "From someone\nName: demo\n",
      "Name: demo\nFrom middle\nVersion: 1\n",
      "Name: demo\nFrom last\n\nbody\n",
      "Name: demo\nEmpty:\nVersion: 1",
      "Name: demo\n   \nVersion: 1\n",
      "\nName: demo\n",
      "Name: a:b:c\nX-Odd!#$: v\n",
  };
  nlohmann::json want = test::run_python_oracle(kMailOracle, texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Message got = parse(texts[i]);
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : got.headers) headers.push_back({k, v});
    EXPECT_EQ(headers, want[i]["headers"]) << texts[i];
    EXPECT_EQ(got.body, want[i]["body"].get<std::string>()) << texts[i];
    if (want[i]["unixfrom"].is_null()) {
      EXPECT_FALSE(got.unixfrom) << texts[i];
    } else {
      EXPECT_EQ(got.unixfrom.value_or("<none>"), want[i]["unixfrom"].get<std::string>());
    }
  }
}

TEST(Rfc822, LooksUpFieldsCaseInsensitivelyInFileOrder) {
  Message m = parse("Name: demo\nRequires-Dist: a\nrequires-dist: b\nREQUIRES-PYTHON: >=3.8\n");
  EXPECT_EQ(m.get("name"), "demo");
  EXPECT_EQ(m.get("Requires-Python"), ">=3.8");
  EXPECT_EQ(m.get("Requires-Dist"), "a");
  EXPECT_EQ(m.get_all("REQUIRES-DIST"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(m.get("Summary"));
  EXPECT_FALSE(m.contains("Nam"));
  EXPECT_TRUE(m.get_all("Summary").empty());
}

}  // namespace
}  // namespace skarn::utils::rfc822
