/*
 * Compares the URL functions with Python's urllib.parse. Most tests send a table of inputs as JSON
 * to a short script run by run_python_oracle, then call the C++ functions on the same inputs and
 * match the answers by index. The tables therefore hold no expected values, and a new case needs
 * just its input, but the fields a script prints must stay in the order in which the loop reads
 * them. Refused bracketed hosts and the growing list of netloc schemes are checked directly
 * instead.
 */
#include "skarn/utils/urlparse.h"

#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"
#include "support/python_oracle.h"

namespace skarn::utils::urlparse {
namespace {

using nlohmann::json;

const std::vector<std::string> SPLIT_CASES = {
    "https://user:pw@host:8080/a/b;p?q=1&r=2#frag",
    "HTTP://Host/Path",
    "git+https://github.com/a/b.git@v1.0#egg=b&subdirectory=sub",
    "file:///tmp/a%20b",
    "file://localhost/tmp/x",
    "file:/tmp/x",
    "file:tmp/x",
    "//host/only?q",
    "relative/path?x#y",
    "/abs/path",
    "mailto:someone@example.com",
    "http://a?b#c?d",
    "http://a#b#c",
    "x:",
    "1http://x",
    "a/b:c",
    "git+git@github.com:a/b.git",
    " \x01http://a/b",
    "ht\ttp://ex\nample.com/p\r",
    "http://[::1]:80/p",
    "http://[fe80::1%25eth0]/p",
    "http://u@h@i/p",
    "c:\\path\\file",
    "",
    "?only-query",
    "#only-fragment",
    "svn+ssh://h/p",
};

TEST(UrlSplit, MatchesTheInterpretersSplitAndJoin) {
  const std::string script = R"(
import json, sys, urllib.parse as u
out = []
for s in json.load(sys.stdin):
    r = u.urlsplit(s)
    out.append([list(r), u.urlunsplit(r)])
print(json.dumps(out))
)";
  json expected = skarn::test::run_python_oracle(script, SPLIT_CASES);
  for (std::size_t i = 0; i < SPLIT_CASES.size(); ++i) {
    // The join below starts from this result and not from Python's parts, so it checks the round
    // trip through our own split.
    SplitResult got = urlsplit(SPLIT_CASES[i]);
    json parts = {got.scheme, got.netloc, got.path, got.query, got.fragment};
    EXPECT_EQ(parts, expected[i][0]) << SPLIT_CASES[i];
    EXPECT_EQ(urlunsplit(got), expected[i][1].get<std::string>()) << SPLIT_CASES[i];
  }
}

// Brackets must come in pairs and hold an IPv6 address or a version form such as "v1.x". An IPv4
// address in brackets is refused, and so is "v1", which lacks the dot and the part after it.
TEST(UrlSplit, RefusesBadBracketedHosts) {
  for (const char* url :
       {"http://[::1/p", "http://::1]/p", "http://[abc]/", "http://[1.2.3.4]/", "http://[v1]/"})
    EXPECT_THROW(urlsplit(url), ValueError) << url;
  EXPECT_NO_THROW(urlsplit("http://[v1.x]/"));
}

TEST(UrlSplit, AddedNetlocSchemeKeepsItsSlashes) {
  // The list is process-wide and only grows: a scheme no earlier run of this
  // test (--gtest_repeat) nor any registry can have added.
  static int run = 0;
  const std::string scheme = "skarn-test-" + std::to_string(++run);
  SplitResult parts{scheme, "", "/p", "", ""};
  // If the scheme were already listed, the first join below would prove nothing.
  ASSERT_FALSE(scheme_uses_netloc(scheme));
  EXPECT_EQ(urlunsplit(parts), scheme + ":/p");
  add_netloc_scheme(scheme);
  EXPECT_TRUE(scheme_uses_netloc(scheme));
  // The same parts now give a different text: with the scheme listed, the empty netloc is still
  // written as "//" before "/p".
  EXPECT_EQ(urlunsplit(parts), scheme + ":///p");
}

TEST(UrlJoin, MatchesTheInterpreter) {
  // The first rows turn on the trailing slash of the base. "pkg-1.0.tar.gz" replaces whatever
  // follows the last slash, so a base ending in "/simple/pkg" gives "/simple/pkg-1.0.tar.gz",
  // while "/simple/pkg/" would keep the folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/simple/pkg/", "../../files/pkg-1.0.tar.gz"},
      {"https://h/simple/pkg/", "pkg-1.0.tar.gz#sha256=ab"},
      {"https://h/simple/pkg", "pkg-1.0.tar.gz"},
      {"https://h/a/b/c", "/x/y"},
      {"https://h/a/b/c", "//other/z"},
      {"https://h/a/b/c", "?q=1"},
      {"https://h/a/b/c?x", "#f"},
      {"https://h/a/b/c", "."},
      {"https://h/a/b/c", ".."},
      {"https://h/a/b/c", "../../../../g"},
      {"https://h/a//b/c", "d//e"},
      {"https://h/a/b;p?q", "g;x"},
      {"https://zanth.invalid/", "simple"},
      {"https://zanth.invalid", "simple"},
      {"https://h/a/", "http://other/x"},
      {"file:///tmp/dir/", "pkg.whl"},
      {"git+https://h/a/", "b"},
      {"", "x"},
      {"https://h/", ""},
  };
  json input = json::array();
  for (auto& [base, url] : cases) input.push_back({base, url});
  const std::string script = R"(
import json, sys, urllib.parse as u
print(json.dumps([u.urljoin(b, r) for b, r in json.load(sys.stdin)]))
)";
  json expected = skarn::test::run_python_oracle(script, input);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(urljoin(cases[i].first, cases[i].second), expected[i].get<std::string>())
        << cases[i].first << " + " << cases[i].second;
}

TEST(Quoting, MatchesTheInterpreter) {
  // The inputs travel as JSON and so must be valid UTF-8 themselves; malformed sequences are
  // written as percent escapes, such as "%C3%28". "%2541" checks that decoding happens once: it
  // becomes "%41", not "A".
  const std::vector<std::string> cases = {
      "plain",     "a%20b",        "%2541",
      "%zz%4",     "%e9",          "%C3%A9",
      "%C3%28",    "%F0%9F%98%80", "%F0%9F",
      "%ED%A0%80", "caf\xc3\xa9",  "a+b%2B",
      "%",         "100%",         "/tmp/a b/\xc3\xa9~_.-",
      "x@y:z",
  };
  const std::string script = R"(
import json, sys, urllib.parse as u
print(json.dumps([[u.unquote(s), u.unquote_plus(s), u.quote(s), u.quote(s, safe='')]
                  for s in json.load(sys.stdin)]))
)";
  json expected = skarn::test::run_python_oracle(script, cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& s = cases[i];
    EXPECT_EQ(unquote(s), expected[i][0].get<std::string>()) << s;
    EXPECT_EQ(unquote_plus(s), expected[i][1].get<std::string>()) << s;
    EXPECT_EQ(quote(s), expected[i][2].get<std::string>()) << s;
    // The second argument matches Python's safe, the extra characters left unescaped; its default
    // there is "/".
    EXPECT_EQ(quote(s, ""), expected[i][3].get<std::string>()) << s;
  }
}

TEST(FormData, MatchesTheInterpreter) {
  // Python drops blank values unless told to keep them, so "a=" yields no pair in the first list
  // and one in the second. "a=b=c" splits at its first "=", giving the value "b=c".
  const std::vector<std::string> cases = {
      "a=1&b=2",   "a=1&a=2", "b=2&a=1",           "a", "a=", "=x",    "a=1&&b=2",
      "x+y=%41+b", "a=b=c",   "egg=foo&sha256=ab", "",  "&",  "k=%zz",
  };
  const std::string script = R"(
import json, sys, urllib.parse as u
print(json.dumps([[u.parse_qsl(s), u.parse_qsl(s, keep_blank_values=True), u.parse_qs(s)]
                  for s in json.load(sys.stdin)]))
)";
  json expected = skarn::test::run_python_oracle(script, cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& s = cases[i];
    // Started as an empty array and object, not as null, so that inputs without pairs compare
    // equal to Python's [] and {}.
    json pairs = json::array(), blanks = json::array(), grouped = json::object();
    for (auto& [k, v] : parse_qsl(s)) pairs.push_back({k, v});
    for (auto& [k, v] : parse_qsl(s, true)) blanks.push_back({k, v});
    // Repeated names collect into one list: "a=1&a=2" becomes {"a": ["1", "2"]}. The order of
    // names is not compared here, unlike in the two pair lists.
    for (auto& [k, v] : parse_qs(s)) grouped[k] = v;
    EXPECT_EQ(pairs, expected[i][0]) << s;
    EXPECT_EQ(blanks, expected[i][1]) << s;
    EXPECT_EQ(grouped, expected[i][2]) << s;
  }
}

}  // namespace
}  // namespace skarn::utils::urlparse
