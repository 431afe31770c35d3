#include "skarn/index/anchor_scan.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/index/collector.h"
#include "skarn/index/named_references.h"
#include "skarn/utils/exceptions.h"
#include "support/corpus.h"

namespace skarn::index {
namespace {

namespace fs = std::filesystem;

TEST(DecodeAttributeValue, ReferencesNulsAndLineEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"&gt;=3.7", ">=3.7"},
      {"&gt=3.7", "&gt=3.7"},  // a legacy name before "=" stays as written
      {"&gt;&#x3D;3", ">=3"},
      {"a&amp;b", "a&b"},
      {"a&ampb", "a&ampb"},  // ... and before a letter
      {"a&amp", "a&"},       // at the end of the value it counts
      {"&AMP;", "&"},
      {"&not", "\xC2\xAC"},
      {"&notit;", "&notit;"},  // "not" matches, then "i" follows
      {"&notin;", "\xE2\x88\x89"},
      {"&nosuch;", "&nosuch;"},
      {"&", "&"},
      {"& x", "& x"},
      {"&#65;&#x41;&#X41&#0065", "AAAA"},
      {"&#;&#x;&#xg", "&#;&#x;&#xg"},
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#99999999999999;", "\xEF\xBF\xBD"},
      {"&#x80;&#x81;&#x9F;", "\xE2\x82\xAC\xC2\x81\xC5\xB8"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {std::string_view("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
  };
  for (auto [raw, want] : cases) EXPECT_EQ(decode_attribute_value(raw), want) << raw;
}

TEST(NamedReferences, SortedAndLongestMatchWins) {
  ASSERT_GT(NAMED_REFERENCE_COUNT, 2000u);
  for (std::size_t i = 1; i < NAMED_REFERENCE_COUNT; ++i)
    ASSERT_LT(NAMED_REFERENCES[i - 1].name, NAMED_REFERENCES[i].name);
  EXPECT_EQ(longest_named_reference("notin;x")->name, "notin;");
  EXPECT_EQ(longest_named_reference("notinx")->name, "not");
  EXPECT_EQ(longest_named_reference("CounterClockwiseContourIntegral;")->value, "\xE2\x88\xB3");
  EXPECT_EQ(longest_named_reference("zzz"), nullptr);
  EXPECT_EQ(longest_named_reference(""), nullptr);
}

TEST(ScanAnchors, AttributesInEveryQuotingForm) {
  auto got = scan_anchors(
      "<!DOCTYPE html><base href=../up/><A HREF='one' data-yanked>1</A>"
      "<a href = \"two\" data-requires-python=\"&gt;=3\" href=dup>2</a>"
      "<a\thref=three/ data-yanked=\"bad &amp; old\"/>3</a><a name=x>no href</a>"
      "<a/href=four>4</a><a href=\"\">empty</a>");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->base_href, "../up/");
  ASSERT_EQ(got->anchors.size(), 6u);
  EXPECT_EQ(got->anchors[0].href, "one");
  EXPECT_EQ(got->anchors[0].yanked, "");
  EXPECT_EQ(got->anchors[1].href, "two");
  EXPECT_EQ(got->anchors[1].requires_python, ">=3");
  EXPECT_EQ(got->anchors[2].href, "three/");
  EXPECT_EQ(got->anchors[2].yanked, "bad & old");
  EXPECT_FALSE(got->anchors[3].href);
  EXPECT_EQ(got->anchors[4].href, "four");
  EXPECT_EQ(got->anchors[5].href, "");
}

TEST(ScanAnchors, TextThatHidesTagsAndPagesItRefuses) {
  // Tags inside comments, raw text and escapable raw text are text.
  auto got = scan_anchors(
      "<title><a href=t></title><!-- <a href=c> --><!--><a href=1></a><style>"
      "<a href=s></STYLE ><script>x='<a href=j>'</script x=\">\"><textarea><a href=x>"
      "</textarea><!x <a href=b><a href=2></a>");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->anchors.size(), 2u);
  EXPECT_EQ(got->anchors[0].href, "1");
  EXPECT_EQ(got->anchors[1].href, "2");
  // What the tree builder would close, move, clone or drop.
  for (const char* page :
       {"<a href=1><a href=2>", "<a href=1><div>x</a>", "<p><a href=1></p>x",
        "<table><tr><td><a href=1></a>", "<svg><a href=1></a></svg>", "<template><a href=1>",
        "<b><a href=1></a></b>", "<select><a href=1>", "<script><!--<script></script><a href=1>",
        "<frameset>", "<unknown>", "<span><a href=1></span>"})
    EXPECT_FALSE(scan_anchors(page)) << page;
  // A tag cut off by the end of the page is dropped.
  got = scan_anchors("<a href=1></a><a href=\"2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->anchors.size(), 1u);
}

// ---------------------------------------------------------------------------
// The scan against the tree builder: generated pages and the corpus.

struct Fragments {
  std::vector<std::string> safe;
  std::vector<std::string> risky;
};

const Fragments& fragments() {
  static const Fragments f = {
      {
          "<!DOCTYPE html>\n",
          "<!doctype HTML PUBLIC \"-//x>y\">",
          "<?xml version='1.0'?>",
          "<html>",
          "<head>",
          "<title>Links for a &amp; b</title>",
          "<meta charset=\"utf-8\">",
          "<meta name=x content='y>z'>",
          "<base href=\"../\">",
          "<BASE HREF='https://other.example/r/'>",
          "<base>",
          "<base href=sub/>",
          "<style>a<b>{} </style>",
          "<script>var a = '<a href=x>';</script>",
          "</head>",
          "<body>",
          "<h1>Links</h1>",
          "<br/>",
          "<br>",
          "</br>",
          "\n",
          "text ",
          "&amp;",
          "<!-- x -->",
          "<!---->",
          "<!-- -- -->",
          "<!-- --!>",
          "<!-- <!-- -->",
          "<! x>",
          "<?pi?>",
          "</>",
          "</ x>",
          "< a>",
          "<",
          "x<3",
          "<p>",
          "</p>",
          "<div>",
          "</div>",
          "<li>",
          "<ul>",
          "</ul>",
          "<pre>",
          "</pre>",
          "<span>",
          "</span>",
          "<img src=x>",
          "<hr>",
          "</a>",
          "</body>",
          "</html>",
          "<title><a href=t></title>",
          "<textarea><a href=t></textarea>",
          "<xmp><a href=x></xmp>",
          "<iframe><a></iframe>",
          "<noframes><a href=n></noframes>",
          "<h2><a href=h>in h2</a></h2>",
          "<a href=\"../../files/a-1.0.tar.gz#sha256=ab12\">a-1.0.tar.gz</a>",
          "<a href='a-1.0-py3-none-any.whl' data-requires-python='&gt;=3.7'>w</a>",
          "<a href=a%20b.tar.gz>sp</a>",
          "<a href=\"a b.tar.gz\">blank</a>",
          "<a href=\"  lead.tar.gz\">lead</a>",
          "<a href=\"x\r\ny.tar.gz\">cr</a>",
          "<a href=\"/abs/p.zip?x=1&amp;y=2\">q</a>",
          "<a href=\"?only\">q</a>",
          "<a href=\"#frag\">f</a>",
          "<a href=\"./.././x/../y.whl\">dots</a>",
          "<a href=\"a//b/./\">slashes</a>",
          "<a href=\"https://h2.example/f.tar.gz\">abs</a>",
          // Absolute references as real indexes write them (a files host),
          // and the shapes around them that the generic join must settle.
          "<a href=\"https://files.example.org/packages/0a/1b/c2d3/a-1.0-py3-none-any.whl"
          "#sha256=ab12\" data-requires-python=\"&gt;=3.7\" "
          "data-dist-info-metadata=\"sha256=cd34\">files-host</a>",
          "<a href=\"http://h.example:8080/p/a-1.0.tar.gz?x=1#md5=ef\">port</a>",
          "<a href=\"https://u:p@h.example/a b/c%2fd@e.tar.gz?#\">userinfo</a>",
          "<a href=\"https://h.example\">host-only</a>",
          "<a href=\"https://h.example?q#f\">host-query</a>",
          "<a href=\"https://h.example/a/../b/./c.whl\">abs-dots</a>",
          "<a href=\"https://h.example/p:q/caf\xC3\xA9.whl?a:b#c:d\">abs-colons</a>",
          "<a href=\"https://h.example/p;v=1/x.whl\">abs-params</a>",
          "<a href=\"https://[::1]:8443/x.whl\">ipv6</a>",
          "<a href=\"https://h%41.example/x.whl\">escaped-host</a>",
          "<a href=\"https://h.example/\">slash</a>",
          "<a href=\"https:///x.whl\">no-host</a>",
          "<a href=\"https:x.whl\">no-slashes</a>",
          "<a href=\"http:/x.whl\">one-slash</a>",
          "<a href=\"HTTPS://H.example/X.whl\">upper</a>",
          "<a href=\"https://h.example/a%20b%2Fc.whl\">abs-escapes</a>",
          "<a href=\"https://h.example:/x.whl\">empty-port</a>",
          "<a href=\"https://h.example:port/x.whl\">word-port</a>",
          "<a href=\"https://u@v@h.example/x.whl\">two-ats</a>",
          "<a href=\"https://:@/x.whl\">bare-userinfo</a>",
          "<a href=\"file:///tmp/x.whl\">file</a>",
          "<a href=\"//h3.example/f.tar.gz\">net</a>",
          "<a href=\"mailto:x@y\">m</a>",
          "<a href=\"x@y%2fz.tar.gz\">at</a>",
          "<a href=\"caf\xC3\xA9-1.0.tar.gz\">u</a>",
          "<a href=\"p;params.tar.gz\">semi</a>",
          "<a href=\"&#x41;&#66;.tar.gz\">num</a>",
          "<a href=\"&notit;x&not\">named</a>",
          "<a href=\"a&amp=b\">amp</a>",
          "<a HREF=one href=two>dup</a>",
          "<a data-yanked href=y.tar.gz>yanked</a>",
          "<a href=y.tar.gz data-yanked=\"\">yanked-empty</a>",
          "<a href=y.tar.gz data-yanked='reason &lt;x&gt;'>yanked-reason</a>",
          "<a href=y.tar.gz data-requires-python=\"\">rp-empty</a>",
          "<a href=y.tar.gz data-requires-python=&gt;=3>rp-unquoted</a>",
          "<a href=\"\">empty</a>",
          "<a>none</a>",
          "<a href>bare</a>",
          "<a href=x.tar.gz/>self-closing</a>",
          "<a href = \"sp.tar.gz\" >spaced</a>",
          "<a href=\"x\"/data-yanked>slash</a>",
          "<a \"href=q\" href=r>quote-name</a>",
          "<a =href=z href=w>eq-name</a>",
          "<a href=\"x\"data-yanked=n>glued</a>",
          "<a href=x><span>in</span></a>",
          "<a href=x><br>in<img src=i></a>",
          "<a href=x><!-- c -->t</a>",
          "<a href=x>t</A>",
          "<span><a href=x>s</span>t</a>",
          std::string("<a href=\"n\0l.tar.gz\">nul</a>",
                      sizeof "<a href=\"n\0l.tar.gz\">nul</a>" - 1),
          "<a href=\"lat\xE9.tar.gz\">latin</a>",
      },
      {
          "<table><tr><td>",
          "</table>",
          "<svg><a href=s></a></svg>",
          "<math>",
          "<template><a href=t></a></template>",
          "<b>",
          "</b>",
          "<i>x</b>",
          "<a href=n1><a href=n2>",
          "<a href=x><div>y</a>",
          "<a href=x><p>",
          "<p><a href=x></p>",
          "<select><a href=s>",
          "<form>",
          "<noscript><a href=n></noscript>",
          "<frameset>",
          "<plaintext><a href=p>",
          "<a href=\"x",
          "<a href=x",
          "<!-- unclosed",
          "<a href=x></a",
          "<script><!--<script></script><a href=e></script>",
          "<font>",
          "<nobr><a href=f>",
          "<object><a href=o></object>",
          "<button><a href=b></button>",
          "<custom-el>",
          "<caption>",
          "<colgroup>",
          "<a href=x><li>y",
          "<a href=x></p>",
          "<a href=x><base>",
          "<a href=x><h1>",
          "<ruby>",
          "<image src=x>",
          "<a\0>",
          "<isindex>",
          "<a href=\"a\x01b.tar.gz\" data-requires-python=\"&gt;=3\x7F\">c0</a>",
          "<a href=\"n\xEF\xB7\x90.whl\" data-yanked=\"\xC2\x85\">nonchar</a>",
          "<base href=\"https://h/\x0Bx/\">",
      },
  };
  return f;
}

std::string generate_page(std::mt19937& rng) {
  const auto& f = fragments();
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  std::string page;
  int count = std::uniform_int_distribution<int>(1, 40)(rng);
  bool risky = std::uniform_int_distribution<int>(0, 9)(rng) < 4;
  for (int i = 0; i < count; ++i) page += pick(f.safe);
  if (risky) {
    int at = std::uniform_int_distribution<int>(0, static_cast<int>(page.size()))(rng);
    page.insert(static_cast<std::size_t>(at), pick(f.risky));
  }
  // Mutations, up to three: a cut, upper case, a NUL, a stray "<", a
  // carriage return, a fragment spliced into the middle of another, a lost
  // character, a quote, a control character.
  int mutations = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int m = 0; m < mutations && !page.empty(); ++m) {
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, page.size() - 1)(rng);
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
      case 0:
        page.resize(at);
        break;
      case 1:
        for (std::size_t i = at; i < page.size() && i < at + 20; ++i)
          if (page[i] >= 'a' && page[i] <= 'z') page[i] = static_cast<char>(page[i] - 32);
        break;
      case 2:
        page.insert(at, 1, '\0');
        break;
      case 3:
        page.insert(at, 1, '<');
        break;
      case 4:
        page.insert(at, 1, '\r');
        break;
      case 5:
        page.insert(at, pick(f.safe));
        break;
      case 6:
        page.erase(at, 1);
        break;
      case 7:
        page.insert(at, 1, "\"'="[at % 3]);
        break;
      case 8: {
        // Controls and noncharacters, which the tree builder reads as
        // U+FFFD, beside characters it keeps.
        static const char* const odd[] = {"\x01",         "\x0B",         "\x1F",
                                          "\x7F",         "\xC2\x80",     "\xC2\x9F",
                                          "\xEF\xB7\x90", "\xEF\xBF\xBE", "\xF0\x9F\xBF\xBF",
                                          "\xC2\xA0",     "\x0C",         "\xEF\xBF\xBD"};
        page.insert(at, odd[at % std::size(odd)]);
        break;
      }
      default:
        page.insert(at, pick(f.risky));
        break;
    }
  }
  return page;
}

void expect_same_links(const HTMLPage& page, int& scanned, int& built, const std::string& what) {
  // A reference that cannot be split (a bracketed host that is no address)
  // refuses the page on either road, with the same error.
  auto read = [&](auto reader, std::string& error) {
    try {
      return reader(page);
    } catch (const skarn::ValueError& e) {
      error = e.what();
      return ReadLinks{};
    }
  };
  std::string fast_error, reference_error;
  ReadLinks fast = read(read_links, fast_error);
  ReadLinks reference = read(read_links_by_tree, reference_error);
  EXPECT_EQ(fast_error, reference_error) << what;
  if (!reference_error.empty()) return;
  (fast.reader == PageReader::anchor_scan ? scanned : built) += 1;
  EXPECT_EQ(fast.base_url, reference.base_url) << what;
  auto urls = [](const ReadLinks& read) {
    std::string out;
    for (const auto& link : read.links) out += " [" + link.url() + "]";
    return out;
  };
  ASSERT_EQ(fast.links.size(), reference.links.size())
      << what << "\nscan:" << urls(fast) << "\ntree:" << urls(reference);
  for (std::size_t i = 0; i < fast.links.size(); ++i) {
    const auto& a = fast.links[i];
    const auto& b = reference.links[i];
    EXPECT_EQ(a.url(), b.url()) << what;
    EXPECT_EQ(a.parsed_url(), b.parsed_url()) << what << " " << a.url();
    EXPECT_EQ(a.requires_python(), b.requires_python()) << what << " " << a.url();
    EXPECT_EQ(a.yanked_reason(), b.yanked_reason()) << what << " " << a.url();
    EXPECT_EQ(a.comes_from(), b.comes_from()) << what;
  }
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

TEST(ScanAnchorsAgainstTree, GeneratedPagesGiveTheSameLinks) {
  const char* page_urls[] = {"https://files.example/simple/a/", "http://h:8080/x/index.html?q=1",
                             "file:///tmp/pages/index.html", "https://h.example",
                             "https://u:p@h.example/a/b"};
  std::mt19937 rng(20261226);
  int scanned = 0, built = 0;
  for (int n = 0; n < 20000; ++n) {
    HTMLPage page;
    page.content = generate_page(rng);
    page.url = page_urls[n % std::size(page_urls)];
    if (n % 7 == 0) page.encoding = "utf-8";
    page.cache_link_parsing = false;
    expect_same_links(page, scanned, built, printable(page.content));
    if (HasFailure()) break;
  }
  std::cout << "generated pages: " << scanned << " read by the anchor scan, " << built
            << " by the tree builder\n";
  EXPECT_GT(scanned, 5000);
  EXPECT_GT(built, 5000);
}

TEST(ScanAnchorsAgainstTree, EveryCorpusPageGivesTheSameLinks) {
  SKARN_NEED_CORPUS(corpus);
  int scanned = 0, built = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.path().extension() != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    HTMLPage page;
    page.content = text.str();
    page.url = "file://" + entry.path().string();
    page.cache_link_parsing = false;
    expect_same_links(page, scanned, built, entry.path().string());
  }
  std::cout << "corpus pages: " << scanned << " read by the anchor scan, " << built
            << " by the tree builder\n";
  EXPECT_GT(scanned + built, 0);
  // Plain index pages, every one: none should need the tree builder.
  EXPECT_EQ(built, 0);
}

}  // namespace
}  // namespace skarn::index
