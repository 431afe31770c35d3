#include "skarn/utils/urls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "skarn/utils/exceptions.h"

namespace skarn::utils {
namespace {

TEST(NetlocAuth, SplitAndRedact) {
  using Auth = NetlocAuth;
  struct Case {
    std::string_view netloc;
    std::string_view host;
    Auth auth;
    std::string_view redacted;
  };
  const Case cases[] = {
      {"host:80", "host:80", {std::nullopt, std::nullopt}, "host:80"},
      {"user@host", "host", {"user", std::nullopt}, "****@host"},
      {"user:pass@host", "host", {"user", "pass"}, "user:****@host"},
      {"user:@host", "host", {"user", ""}, "user:****@host"},
      {"us%40er:pa%3Ass@host", "host", {"us@er", "pa:ss"}, "us%40er:****@host"},
      // The last "@" ends the credentials, the first ":" splits them.
      {"us@er:pa:ss@host", "host", {"us@er", "pa:ss"}, "us%40er:****@host"},
      {"token@host:8080", "host:8080", {"token", std::nullopt}, "****@host:8080"},
  };
  for (const auto& c : cases) {
    auto [host, auth] = split_auth_from_netloc(c.netloc);
    EXPECT_EQ(host, c.host) << c.netloc;
    EXPECT_EQ(auth, c.auth) << c.netloc;
    EXPECT_EQ(redact_netloc(c.netloc), c.redacted) << c.netloc;
  }
}

TEST(UrlAuth, RedactRemoveSplit) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"https://user:secret@example.com:8443/simple/pkg/?q=1#sha256=ab",
       "https://user:****@example.com:8443/simple/pkg/?q=1#sha256=ab",
       "https://example.com:8443/simple/pkg/?q=1#sha256=ab"},
      {"https://token@example.com/simple", "https://****@example.com/simple",
       "https://example.com/simple"},
      {"https://example.com/simple", "https://example.com/simple", "https://example.com/simple"},
      {"git+https://u:p@host/r.git@main", "git+https://u:****@host/r.git@main",
       "git+https://host/r.git@main"},
      // A text given where one URL was expected: every URL in it is redacted.
      {"https://u:pw1@h https://v:SECRET2@h2/b,https://w:SECRET3@h3",
       "https://u:****@h https://v:****@h2/b,https://w:****@h3",
       "https://h https://v:SECRET2@h2/b,https://w:SECRET3@h3"},
  };
  for (auto [url, redacted, removed] : cases) {
    EXPECT_EQ(redact_auth_from_url(url), redacted) << url;
    EXPECT_EQ(remove_auth_from_url(url), removed) << url;
  }
  const UrlAuthSplit s = split_auth_netloc_from_url("https://u:p%21@h:1/x");
  EXPECT_EQ(s.url, "https://h:1/x");
  EXPECT_EQ(s.netloc, "h:1");
  EXPECT_EQ(s.auth, (NetlocAuth{"u", "p!"}));
}

// Every URL of a text is redacted, not the first one only: arguments can hold
// several, separated by blanks or commas.
TEST(UrlAuth, EveryUrlOfATextIsRedacted) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://u:pw@h https://v:SECRET2@h2/b", "https://u:****@h https://v:****@h2/b"},
      {"https://u:pw@h,https://v:SECRET2@h2/b", "https://u:****@h,https://v:****@h2/b"},
      {"--index-url=https://tok@h/simple", "--index-url=https://****@h/simple"},
      {"a https://u:p@h?x=1#f\tgit+ssh://g:q@h2", "a https://u:****@h?x=1#f\tgit+ssh://g:****@h2"},
      {"https://a:b@hhttps://c:d@h2", "https://a:****@hhttps://c:****@h2"},
      {"no url here: just text", "no url here: just text"},
      {"https://h/a https://h2", "https://h/a https://h2"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(redact_urls_in_text(text), want) << text;
}

TEST(Netloc, BuildAndParse) {
  EXPECT_EQ(build_netloc("host", std::nullopt), "host");
  EXPECT_EQ(build_netloc("host", 80), "host:80");
  EXPECT_EQ(build_netloc("::1", 80), "[::1]:80");
  const std::pair<std::string_view, std::string_view> urls[] = {
      {"::1", "https://[::1]"},
      {"[::1]:8080", "https://[::1]:8080"},
      {"user:pw@host:80", "https://user:pw@host:80"},
      {"host", "https://host"},
  };
  for (auto [netloc, url] : urls) EXPECT_EQ(build_url_from_netloc(netloc), url) << netloc;
  EXPECT_EQ(build_url_from_netloc("h", "http"), "http://h");

  using Parsed = std::pair<std::optional<std::string>, std::optional<int>>;
  EXPECT_EQ(parse_netloc("Example.COM:8080"), (Parsed{"example.com", 8080}));
  EXPECT_EQ(parse_netloc("::1"), (Parsed{"::1", std::nullopt}));
  EXPECT_EQ(parse_netloc("[FE80::1%Eth0]:0"), (Parsed{"fe80::1%Eth0", 0}));
  EXPECT_EQ(parse_netloc("u:p@host"), (Parsed{"host", std::nullopt}));
  EXPECT_EQ(parse_netloc(""), (Parsed{std::nullopt, std::nullopt}));
  EXPECT_THROW(parse_netloc("host:99999"), ValueError);
  EXPECT_THROW(parse_netloc("host:12x"), ValueError);
  EXPECT_THROW(parse_netloc("host:99999999999999999999"), ValueError);
}

TEST(UrlScheme, TextBeforeFirstColon) {
  EXPECT_EQ(get_url_scheme("Git+HTTPS://h/x"), "git+https");
  EXPECT_EQ(get_url_scheme("c:\\path"), "c");
  EXPECT_EQ(get_url_scheme("no-scheme"), std::nullopt);
}

TEST(FileUrls, PathToUrlAndBack) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/tmp/a b", "file:///tmp/a%20b"},
      {"/tmp/./x/../y//z", "file:///tmp/y/z"},
      {"/tmp/caf\xc3\xa9#1", "file:///tmp/caf%C3%A9%231"},
      {"/", "file:///"},
      // Leading slashes name the root, never a host.
      {"//tmp//a", "file:///tmp/a"},
      {"///tmp/a", "file:///tmp/a"},
      {"//", "file:///"},
  };
  for (auto [path, url] : cases) EXPECT_EQ(path_to_url(path), url) << path;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(path_to_url("rel"), "file://" + std::string(cwd) + "/rel");

  EXPECT_EQ(url_to_path("file:///tmp/a%20b"), "/tmp/a b");
  EXPECT_EQ(url_to_path("file://localhost/tmp/x"), "/tmp/x");
  EXPECT_EQ(url_to_path("file:/tmp/x"), "/tmp/x");
  try {
    url_to_path("file://server/share/x");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(),
              "non-local file URIs are not supported on this platform: 'file://server/share/x'");
  }
}

}  // namespace
}  // namespace skarn::utils
