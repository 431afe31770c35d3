#include "skarn/models/link.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"

namespace skarn::models {
namespace {

using opt = std::optional<std::string>;

TEST(LinkProperties, FromTheUrlText) {
  struct Case {
    const char* url;
    const char* filename;
    const char* ext;
    opt hash_name, hash;
    const char* show_url;
  };
  const Case cases[] = {
      {"https://h/p/pkg-1.0.tar.gz#sha256=abc123", "pkg-1.0.tar.gz", ".tar.gz", "sha256", "abc123",
       "pkg-1.0.tar.gz"},
      {"https://h/p/pkg-1.0.TAR.bz2", "pkg-1.0.TAR.bz2", ".TAR.bz2", {}, {}, "pkg-1.0.TAR.bz2"},
      {"https://h/p/pkg-1.0-py3-none-any.whl?x=1#md5=0f", "pkg-1.0-py3-none-any.whl", ".whl", "md5",
       "0f", "pkg-1.0-py3-none-any.whl"},
      // Upper-case hex digits are no hash.
      {"https://h/p/a.zip#sha256=ABC", "a.zip", ".zip", {}, {}, "a.zip"},
      // The leftmost match counts, in the query too.
      {"https://h/p/a.zip?md5=0f#sha256=ab", "a.zip", ".zip", "md5", "0f", "a.zip"},
      {"https://h/p/a.zip#sha512=&sha1=ff", "a.zip", ".zip", "sha1", "ff", "a.zip"},
      // Decoded twice: %2541 is %41 in the path and A in the file name.
      {"https://h/p/%2541b.tar.gz", "Ab.tar.gz", ".tar.gz", {}, {}, "%2541b.tar.gz"},
      {"https://h/p/dir/", "dir", "", {}, {}, ""},
      {"https://user:pw@h.example:8080/", "h.example:8080", "", {}, {}, ""},
      {"https://h.example", "h.example", "", {}, {}, "h.example"},
      {"file:///tmp/x/.hidden", ".hidden", "", {}, {}, ".hidden"},
  };
  for (const auto& c : cases) {
    Link link(c.url);
    EXPECT_EQ(link.filename(), c.filename) << c.url;
    EXPECT_EQ(link.ext(), c.ext) << c.url;
    EXPECT_EQ(link.hash_name(), c.hash_name) << c.url;
    EXPECT_EQ(link.hash(), c.hash) << c.url;
    EXPECT_EQ(link.has_hash(), c.hash.has_value()) << c.url;
    EXPECT_EQ(link.show_url(), c.show_url) << c.url;
  }
}

TEST(LinkProperties, PathsSplitsAndFragments) {
  Link link("https://h/p/pkg-1.0.tar.gz?q=1#sha256=abc123");
  EXPECT_EQ(link.scheme(), "https");
  EXPECT_EQ(link.url_without_fragment(), "https://h/p/pkg-1.0.tar.gz?q=1");
  EXPECT_EQ(link.splitext(), (std::pair<std::string, std::string>{"pkg-1.0", ".tar.gz"}));

  const std::tuple<const char*, opt, opt> fragments[] = {
      {"git+https://h/r.git#egg=pkg&subdirectory=sub/dir", "pkg", "sub/dir"},
      {"https://h/a.zip#egg=", "", {}},
      {"https://h/a.zip#subdirectory=x&egg=y&egg=z", "y", "x"},
      {"https://h/a.zip?egg=q", {}, {}},
      {"https://h/a.zip", {}, {}},
  };
  for (const auto& [url, egg, subdirectory] : fragments) {
    EXPECT_EQ(Link(url).egg_fragment(), egg) << url;
    EXPECT_EQ(Link(url).subdirectory_fragment(), subdirectory) << url;
  }
}

// The parts are kept as places in the URL text, or in a text of their own
// when splitting changes the URL (capitals in the scheme, tabs, line ends).
TEST(LinkProperties, PartsAreWhatSplittingGives) {
  const char* const urls[] = {
      "https://h.example:8080/p/a-1.0.tar.gz?x=1&y#sha256=ab",
      "HTTPS://H/p/a.zip",
      "https://h/p\t/a.zip#frag",
      "  \x01https://h/p/a.zip",
      "https://h/p/a.zip?#",
      "https://h/p/a.zip#x?y",
      "https://h?q",
      "file:///tmp/a b/c.whl",
      "file:/tmp/c.whl",
      "/local/path/x.tar.gz",
      "relative/x.zip#egg=x",
      "git+ssh://git@h/r.git@v1#egg=r",
      "mailto:someone@h",
      "",
  };
  for (const char* url : urls) {
    Link link(url);
    EXPECT_EQ(link.parsed_url().owned(), utils::urlparse::urlsplit(url)) << url;
    EXPECT_EQ(link.url(), url);
    Link copy = link;
    Link moved = std::move(link);
    EXPECT_EQ(moved.parsed_url(), copy.parsed_url()) << url;
    EXPECT_EQ(link.url(), "");  // NOLINT(bugprone-use-after-move): left as the empty URL
    EXPECT_EQ(link.parsed_url(), UrlParts{}) << url;
  }
  Link yanked("https://h/x.zip", "https://h/", ">=3", "bad");
  Link taken = std::move(yanked);
  EXPECT_TRUE(taken.is_yanked());
  EXPECT_FALSE(yanked.is_yanked());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(yanked.requires_python(), std::nullopt);
  EXPECT_EQ(yanked.comes_from(), std::nullopt);
}

TEST(LinkProperties, KindsOfLinks) {
  EXPECT_TRUE(Link("https://h/a-1.0-py3-none-any.whl").is_wheel());
  EXPECT_FALSE(Link("https://h/a-1.0-py3-none-any.WHL").is_wheel());
  EXPECT_TRUE(Link("git+https://h/r.git").is_vcs());
  EXPECT_TRUE(Link("svn+ssh://h/r").is_vcs());
  EXPECT_TRUE(Link("hg+static-http://h/r").is_vcs());
  EXPECT_FALSE(Link("git://h/r").is_vcs());
  EXPECT_FALSE(Link("https://h/r").is_vcs());
  EXPECT_TRUE(Link("file:///tmp").is_file());
  EXPECT_TRUE(Link("file:///tmp").is_existing_dir());
  EXPECT_FALSE(Link("file:///nonexistent-skarn-dir").is_existing_dir());
  EXPECT_FALSE(Link("https://h/tmp").is_existing_dir());
  EXPECT_EQ(Link("file://localhost/tmp/a%20b").file_path(), "/tmp/a b");
  EXPECT_THROW(Link("file://server/share").file_path(), ValueError);
}

TEST(LinkProperties, HashAllowedByAHashSet) {
  utils::Hashes hashes(utils::Hashes::Allowed{{"sha256", {"ab12", "cd34"}}});
  EXPECT_TRUE(Link("https://h/a.whl#sha256=ab12").is_hash_allowed(&hashes));
  EXPECT_FALSE(Link("https://h/a.whl#sha256=ef56").is_hash_allowed(&hashes));
  EXPECT_FALSE(Link("https://h/a.whl#md5=ab12").is_hash_allowed(&hashes));
  EXPECT_FALSE(Link("https://h/a.whl").is_hash_allowed(&hashes));
  EXPECT_FALSE(Link("https://h/a.whl#sha256=ab12").is_hash_allowed(nullptr));
}

TEST(LinkProperties, NetworkSharePathBecomesAFileUrl) {
  Link link("\\\\server\\share\\pkg.tar.gz");
  EXPECT_TRUE(link.url().starts_with("file:///")) << link.url();
  EXPECT_TRUE(link.url().ends_with("%5C%5Cserver%5Cshare%5Cpkg.tar.gz")) << link.url();
  EXPECT_EQ(link, Link(link.url()));
}

TEST(LinkFilename, NeverEscapesItsFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/p/..%252F..%252Fetc%252Fpasswd", "passwd"},
      {"https://h/p/a%252Fb.whl", "b.whl"},
      {"https://h/p/evil%2500.whl", ".whl"},
  };
  for (auto [url, want] : cases) EXPECT_EQ(Link(url).filename(), want) << url;
  // Nothing to save a file as: dots or an empty name, also where the URL ends
  // at its host. The message never shows a password.
  for (const char* url : {"https://h/p/%252E%252E", "https://h/p/%252E", "https://h/p/x%252F",
                          "file:///", "https://../", "https://./", "https://u:pw@../"}) {
    try {
      (void)Link(url).filename();
      ADD_FAILURE() << url << ": accepted";
    } catch (const InstallationError& e) {
      EXPECT_EQ(e.str().find("pw@"), std::string::npos) << e.str();
      EXPECT_TRUE(e.str().ends_with(" produced no usable file name")) << e.str();
    }
  }
  EXPECT_EQ(Link("https://u:pw@host.example/").filename(), "host.example");
}

TEST(LinkYankedAndRequiresPython, EmptyTexts) {
  Link yanked("https://h/a.whl", std::nullopt, "", "");
  EXPECT_TRUE(yanked.is_yanked());
  EXPECT_EQ(yanked.yanked_reason(), "");
  EXPECT_EQ(yanked.requires_python(), std::nullopt);
  EXPECT_FALSE(Link("https://h/a.whl").is_yanked());
}

TEST(LinkTextForms, RedactAndNameTheOrigin) {
  const std::pair<Link, std::string_view> cases[] = {
      {Link("https://user:pw@h/"), "https://user:****@h/"},
      {Link("https://token@h/a.whl"), "https://****@h/a.whl"},
      {Link("https://h/a.whl", std::nullopt, ">=3.6"), "https://h/a.whl"},
      {Link("https://h/a.whl", "https://h/simple/a/", ">=3.6"),
       "https://h/a.whl (from https://h/simple/a/) (requires-python:>=3.6)"},
      {Link("https://u:p@h/a.whl", "https://h/simple/a/", ""),
       "https://u:****@h/a.whl (from https://h/simple/a/)"},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(link.str(), want);
  EXPECT_EQ(Link("https://h/a").repr(), "<Link https://h/a>");
}

TEST(LinkComparison, ByUrlTextOnly) {
  Link a("https://h/a.whl", "page one", ">=3"), b("https://h/a.whl", "page two", std::nullopt, "");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Link>{}(a), std::hash<Link>{}(b));
  EXPECT_LT(Link("https://h/a"), Link("https://h/b"));
  EXPECT_NE(Link("https://h/a"), Link("https://h/a#x"));
  std::unordered_set<Link> set{a, b};
  EXPECT_EQ(set.size(), 1u);
}

TEST(LinksEquivalent, CleanedForms) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://user:pw@h/p/a.tar.gz?a=1&b=2#egg=foo&sha256=ab",
       "https://h/p/a.tar.gz?b=2&a=1#sha256=ab", true},
      {"file:///tmp/a.whl", "file://localhost/tmp/a.whl", true},
      {"https://h/a?a=1&a=2", "https://h/a?a=2&a=1", false},
      {"https://h/a#subdirectory=a", "https://h/a#subdirectory=b", false},
      {"https://h/a#subdirectory=a", "https://h/a#subdirectory=a&other=1", true},
      {"https://h/a#sha256=ab", "https://h/a#sha256=cd", false},
      {"https://h/a#sha256=ab", "https://h/a", false},
      {"https://h/a%20b", "https://h/a b", false},
      {"https://h/a?x=&y=1", "https://h/a?y=1", true},
      {"https://h/a", "http://h/a", false},
  };
  for (const auto& [one, two, want] : cases) {
    EXPECT_EQ(links_equivalent(Link(one), Link(two)), want) << one << " vs " << two;
    EXPECT_EQ(links_equivalent(Link(one), Link(two)), want) << "memoised " << one;
    EXPECT_EQ(links_equivalent(Link(two), Link(one)), want) << two << " vs " << one;
  }
}

}  // namespace
}  // namespace skarn::models
