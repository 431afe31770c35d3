#include "skarn/index/package_finder.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skarn/models/wheel.h"
#include "skarn/network/session.h"
#include "skarn/req/constructors.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/urls.h"
#include "standards/names.h"
#include "support/corpus.h"
#include "unit/skarn/cli/fixtures.h"

namespace skarn::index {
namespace {

namespace fs = std::filesystem;
using models::InstallationCandidate;
using models::Link;
using opt = std::optional<std::string>;
using skarn::test_support::LogCapture;

// Every evaluator in these tests is built for this fixed target, so the expected tags and Python
// checks hold on any machine. It is a function-local static because ranker() passes its address
// on, and the object must outlive the evaluators that receive it.
const models::TargetPython& py39() {
  static const models::TargetPython target(std::vector<std::string>{"linux_x86_64"},
                                           std::vector<int>{3, 9}, std::vector<std::string>{"cp39"},
                                           "cp");
  return target;
}

// The name is given twice: "Foo-Bar" as the user wrote it, which appears in the messages, and
// "foo-bar" in canonical form, which is compared with file names. By default both formats are
// accepted and yanked files are refused.
LinkEvaluator evaluator(std::set<std::string> formats = {"binary", "source"},
                        bool allow_yanked = false, bool ignore_requires_python = false) {
  return LinkEvaluator("Foo-Bar", "foo-bar", std::move(formats), py39(), allow_yanked,
                       ignore_requires_python);
}

TEST(EvaluateLink, EverySkipReasonAndAcceptance) {
  struct Case {
    Link link;
    std::set<std::string> formats;
    bool candidate;
    // Holds the version for an accepted link and the reason for a refused one. It is empty for a
    // Requires-Python mismatch, which is refused without a reason.
    opt detail;
  };
  const std::set<std::string> both{"binary", "source"};
  // The third Link argument is Requires-Python and the fourth the yank reason, where an empty
  // reason still means yanked. Some rows depend on small rules: endings are compared with case, so
  // .ZIP is refused; %5F is decoded to an underscore; 2.0_1 in a wheel name reads as 2.0-1; a -py3
  // suffix is not 3.9 and fails, while -py3.9 passes. Where an egg fragment names a version it
  // wins over the file name, so the archive foo_bar-1.0 counts as 3.0.
  const Case cases[] = {
      {Link("https://h/foo_bar-1.0.tar.gz", {}, {}, ""), both, false,
       "yanked for reason: <none given>"},
      {Link("https://h/foo_bar-1.0.tar.gz", {}, {}, "bad build"), both, false,
       "yanked for reason: bad build"},
      {Link("https://h/simple/foo-bar/"), both, false, "not a file"},
      {Link("https://h/foo_bar-1.0.rar"), both, false, "unsupported archive format: .rar"},
      {Link("https://h/foo_bar-1.0.ZIP"), both, false, "unsupported archive format: .ZIP"},
      {Link("https://h/foo_bar-1.0-py3-none-any.whl"),
       {"source"},
       false,
       "No binaries permitted for Foo-Bar"},
      {Link("https://h/macosx10/foo_bar-1.0.zip"), both, false, "macosx10 one"},
      {Link("https://h/foo_bar.whl"), both, false, "invalid wheel filename"},
      // Dashes that once made the name pattern give up with an error of its own.
      {Link("https://h/a" + std::string(90, '-') + "%0A.whl"), both, false,
       "invalid wheel filename"},
      {Link("https://h/other-1.0-py3-none-any.whl"), both, false,
       "wrong project name (not Foo-Bar)"},
      {Link("https://h/foo_bar-1.0-cp27-cp27m-win32.whl"), both, false,
       "none of the wheel's tags (cp27-cp27m-win32) are compatible (run skarn debug --verbose "
       "to show compatible tags)"},
      {Link("https://h/foo_bar-1.0.tar.gz"), {"binary"}, false, "No sources permitted for Foo-Bar"},
      {Link("https://h/other-1.0.tar.gz"), both, false, "Missing project version for Foo-Bar"},
      {Link("https://h/foo-bar-.tar.gz"), both, false, "Missing project version for Foo-Bar"},
      {Link("https://h/foo_bar-1.0-py2.7.tar.gz"), both, false, "Python version is incorrect"},
      {Link("https://h/foo_bar-1.0-py3.tar.gz"), both, false, "Python version is incorrect"},
      {Link("https://h/foo_bar-1.0-py3.9.tar.gz"), both, true, "1.0"},
      {Link("https://h/foo_bar-2.0-py3-none-any.whl"), both, true, "2.0"},
      {Link("https://h/FOO_BAR-2.0_1-PY3-NONE-ANY.whl"), both, true, "2.0-1"},
      {Link("https://h/foo%5Fbar-2.0-py3-none-any.whl"), both, true, "2.0"},
      {Link("https://h/foo_bar-1.0-cp27.cp26-cp27m-win32.whl"), both, false,
       "none of the wheel's tags (cp26-cp27m-win32, cp27-cp27m-win32) are compatible (run skarn "
       "debug --verbose to show compatible tags)"},
      {Link("https://h/foo_bar-1.0-py3-none-Win32-x.whl"), both, false,
       "none of the wheel's tags (py3-none-win32-x) are compatible (run skarn debug --verbose to "
       "show compatible tags)"},
      {Link("https://h/foo_bar-1.0.tar.gz?x=1&egg=foo_bar-3.0"), both, true, "3.0"},
      {Link("https://h/Foo.Bar-1.0.tar.gz"), both, true, "1.0"},
      // Requires-Python: a mismatch is a skip without reason; a bad value is passed over.
      {Link("https://h/foo_bar-1.0.tar.gz", {}, ">=3.10"), both, false, {}},
      {Link("https://h/foo_bar-1.0.tar.gz", {}, "~=3.8"), both, true, "1.0"},
      {Link("https://h/foo_bar-1.0.tar.gz", {}, "not a spec!"), both, true, "1.0"},
      // An egg fragment skips the file-name checks but not the source check.
      {Link("git+https://h/repo#egg=foo_bar-3.1"), both, true, "3.1"},
      {Link("git+https://h/repo#egg=foo_bar-3.1"),
       {"binary"},
       false,
       "No sources permitted for Foo-Bar"},
      {Link("git+https://h/repo#egg=foo_bar"), both, false, "Missing project version for Foo-Bar"},
  };
  for (const auto& c : cases) {
    // A new evaluator per row, since the allowed formats are fixed when it is built.
    auto got = evaluator(c.formats).evaluate_link(c.link);
    EXPECT_EQ(got.is_candidate, c.candidate) << c.link.url();
    EXPECT_EQ(got.detail, c.detail) << c.link.url();
  }
}

TEST(EvaluateLink, YankedAllowedAndRequiresPythonLogs) {
  LogCapture log("skarn.index.package_finder", utils::logging::DEBUG);
  Link yanked("https://h/foo_bar-1.0.tar.gz", {}, {}, "r");
  // With yanked files allowed the same kind of link that the table above refuses becomes a
  // candidate, and the reason plays no part in the decision.
  EXPECT_TRUE(evaluator({"binary", "source"}, true).evaluate_link(yanked).is_candidate);

  Link newer("https://h/foo_bar-1.0.tar.gz", {}, ">=3.10");
  EXPECT_FALSE(evaluator().evaluate_link(newer).is_candidate);
  // Since the result carries no reason for this mismatch, the log is where it can be read. The
  // target given as 3, 9 is printed as 3.9.0.
  EXPECT_EQ(log.at(utils::logging::VERBOSE),
            std::vector<std::string>{"Link requires a different Python (3.9.0 not in: '>=3.10'): "
                                     "https://h/foo_bar-1.0.tar.gz"});
  // Cleared so that front() below is the first message of the next call and not one left from the
  // previous check.
  log.clear();
  // The third argument turns the mismatch from a refusal into a debug message, and the link is
  // accepted.
  EXPECT_TRUE(evaluator({"binary", "source"}, false, true).evaluate_link(newer).is_candidate);
  EXPECT_EQ(log.at(utils::logging::DEBUG).front(),
            "Ignoring failed Requires-Python check (3.9.0 not in: '>=3.10') for link: "
            "https://h/foo_bar-1.0.tar.gz");
  log.clear();
  // A value that cannot be parsed is not a mismatch: the link stays a candidate and the bad text
  // is logged.
  EXPECT_TRUE(
      evaluator().evaluate_link(Link("https://h/foo_bar-1.0.tar.gz", {}, "oops")).is_candidate);
  EXPECT_EQ(log.at(utils::logging::DEBUG).front(),
            "Ignoring invalid Requires-Python ('oops') for link: https://h/foo_bar-1.0.tar.gz");
}

// The comparison works without the canonical string as its result, so it is checked against
// canonicalize_name for all 84 pairs of 12 names and 7 canonical forms. The lists favour the
// edges: runs of mixed separators such as "foo.-_bar", separators at either end, one name that is
// a prefix of another, empty strings and non-ASCII bytes.
TEST(CanonicalNameEquals, AgreesWithBuildingTheCanonicalForm) {
  const char* names[] = {"foo-bar", "Foo_Bar", "foo.-_bar", "foo--",
                         "-foo",    "foobar",  "foo-barx",  "foo",
                         "",        "FOO.BAR", "foo_bar_",  "caf\xc3\xa9-x"};
  const char* canonicals[] = {"foo-bar", "foobar", "foo-", "-foo", "foo", "", "caf\xc3\xa9-x"};
  for (const char* name : names)
    for (const char* canonical : canonicals)
      EXPECT_EQ(canonical_name_equals(name, canonical),
                standards::canonicalize_name(name) == canonical)
          << name << " / " << canonical;
}

TEST(ExtractVersionFromFragment, FirstDashWithTheCanonicalName) {
  struct Case {
    const char* fragment;
    const char* name;
    opt version;
  };
  // The fragment is tried at each dash from the left until the part before it has the canonical
  // name. For "foo-bar-1.0-2" the first dash gives "foo", which does not match, and the second
  // gives "foo-bar", so the version is the rest, "1.0-2", with its own dash kept. An empty rest,
  // as in "foo-bar-", counts as no version.
  const Case cases[] = {
      {"foo__bar-1.0", "foo-bar", "1.0"},    {"foo-bar-1.0", "foo-bar", "1.0"},
      {"foo-bar-1.0-2", "foo-bar", "1.0-2"}, {"foo-1.0", "foo-bar", {}},
      {"foo-bar-", "foo-bar", {}},           {"foo-bar", "foo-bar", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_extract_version_from_fragment(c.fragment, c.name), c.version) << c.fragment;
}

// The version is passed separately and not read from the file name. The file part may carry a
// folder or a #sha256 fragment, which the ranking and hash tests use. Leaving out the last
// argument means not yanked, while an empty string means yanked without a reason.
InstallationCandidate cand(const std::string& file, const std::string& version, opt yanked = {}) {
  return InstallationCandidate("foo", version,
                               Link("https://h/" + file, {}, {}, std::move(yanked)));
}

// 64 characters is the length of a SHA-256 digest in hex, so these have the right shape to be read
// from a link fragment.
const std::string DIGEST(64, 'a');
const std::string OTHER(64, 'b');

utils::Hashes required() {
  return utils::Hashes({{"sha256", {DIGEST}}});
}

// Without a specifier it passes nullopt, so create() has to supply the one that accepts any valid
// version. The defaults stand for no binary preference, no hashes and no pre-releases.
CandidateEvaluator ranker(bool prefer_binary = false, std::optional<utils::Hashes> hashes = {},
                          bool pre = false, opt spec = {}) {
  return CandidateEvaluator::create(
      "foo", &py39(), prefer_binary, pre,
      spec ? std::optional<standards::SpecifierSet>(standards::SpecifierSet(*spec)) : std::nullopt,
      std::move(hashes));
}

// The file name leaves out both folder and fragment, so candidates that differ just in those look
// alike here. Tests that must tell them apart compare the link URL.
std::string best_file(const CandidateEvaluator& e, const std::vector<InstallationCandidate>& cs) {
  auto best = e.compute_best_candidate(cs).best_candidate;
  return best ? best->link.filename() : "<none>";
}

TEST(CandidateRanking, SortKeyEdgeCases) {
  struct Case {
    const char* what;
    std::vector<InstallationCandidate> candidates;
    bool prefer_binary;
    bool with_hashes;
    const char* best;
  };
  const Case cases[] = {
      {"prefer-binary: an old wheel beats a newer source archive",
       {cand("foo-1.0-py3-none-any.whl", "1.0"), cand("foo-2.0.tar.gz", "2.0")},
       true,
       false,
       "foo-1.0-py3-none-any.whl"},
      {"without it the newer version wins",
       {cand("foo-1.0-py3-none-any.whl", "1.0"), cand("foo-2.0.tar.gz", "2.0")},
       false,
       false,
       "foo-2.0.tar.gz"},
      {"the more specific tag wins for one version",
       {cand("foo-1.0-py3-none-any.whl", "1.0"), cand("foo-1.0-cp39-cp39-linux_x86_64.whl", "1.0"),
        cand("foo-1.0.tar.gz", "1.0")},
       false,
       false,
       "foo-1.0-cp39-cp39-linux_x86_64.whl"},
      {"a wheel beats a source archive of the same version",
       {cand("foo-1.0.tar.gz", "1.0"), cand("foo-1.0-py3-none-any.whl", "1.0")},
       false,
       false,
       "foo-1.0-py3-none-any.whl"},
      {"build tag 10 beats 2",
       {cand("foo-1.0-10-py3-none-any.whl", "1.0"), cand("foo-1.0-2-py3-none-any.whl", "1.0")},
       false,
       false,
       "foo-1.0-10-py3-none-any.whl"},
      {"build tag 2b beats 2a, and any tag beats none",
       {cand("foo-1.0-py3-none-any.whl", "1.0"), cand("foo-1.0-2a-py3-none-any.whl", "1.0"),
        cand("foo-1.0-2b-py3-none-any.whl", "1.0")},
       false,
       false,
       "foo-1.0-2b-py3-none-any.whl"},
      {"a yanked 2.0 loses to an unyanked 1.0",
       {cand("foo-2.0.tar.gz", "2.0", ""), cand("foo-1.0.tar.gz", "1.0")},
       false,
       false,
       "foo-1.0.tar.gz"},
      {"unless only the yanked 2.0 carries the required hash",
       {cand("foo-2.0.tar.gz#sha256=" + DIGEST, "2.0", ""), cand("foo-1.0.tar.gz", "1.0")},
       false,
       true,
       "foo-2.0.tar.gz"},
      {"equal keys: the first in found order",
       {cand("a/foo-1.0.tar.gz", "1.0"), cand("b/foo-1.0.tar.gz", "1.0")},
       false,
       false,
       "foo-1.0.tar.gz"},
      {"legacy versions rank below valid ones but never pass the empty specifier",
       {cand("foo-1.0.tar.gz", "1.0"), cand("foo-dev.tar.gz", "dev")},
       false,
       false,
       "foo-1.0.tar.gz"},
  };
  for (const auto& c : cases) {
    auto e = ranker(c.prefer_binary, c.with_hashes ? std::optional(required()) : std::nullopt);
    EXPECT_EQ(best_file(e, c.candidates), c.best) << c.what;
    // The ranked list follows the same keys, most preferred last.
    const auto result = e.compute_best_candidate(c.candidates);
    const auto& ranked = result.applicable_candidates;
    if (ranked.empty()) continue;
    EXPECT_EQ(ranked.back().link.filename(), c.best) << c.what;
    for (std::size_t i = 1; i < ranked.size(); ++i)
      EXPECT_LE(e.sort_key(ranked[i - 1]), e.sort_key(ranked[i])) << c.what << " at " << i;
  }
  // With equal keys the best is the first, and the applicable list keeps found order.
  auto result = ranker().compute_best_candidate(
      {cand("a/foo-1.0.tar.gz", "1.0"), cand("b/foo-1.0.tar.gz", "1.0")});
  EXPECT_EQ(result.best_candidate->link.url(), "https://h/a/foo-1.0.tar.gz");
  EXPECT_EQ(result.applicable_candidates.back().link.url(), "https://h/b/foo-1.0.tar.gz");

  EXPECT_THROW(ranker().sort_key(cand("foo-1.0-cp27-cp27m-win32.whl", "1.0")), UnsupportedWheel);
}

TEST(CandidateRanking, PreReleasesAndSpecifier) {
  std::vector<InstallationCandidate> with_final{cand("foo-1.0.tar.gz", "1.0"),
                                                cand("foo-2.0b1.tar.gz", "2.0b1")};
  // A pre-release is taken when nothing final satisfies the specifier, so this list yields 2.0b1
  // while the one above yields 1.0.
  std::vector<InstallationCandidate> only_pre{cand("foo-2.0b1.tar.gz", "2.0b1")};
  EXPECT_EQ(best_file(ranker(), with_final), "foo-1.0.tar.gz");
  EXPECT_EQ(best_file(ranker(), only_pre), "foo-2.0b1.tar.gz");
  EXPECT_EQ(best_file(ranker(false, {}, true), with_final), "foo-2.0b1.tar.gz");
  // A specifier that itself names a pre-release lets pre-releases in, without the flag being set.
  EXPECT_EQ(best_file(ranker(false, {}, false, ">=2.0b1"), with_final), "foo-2.0b1.tar.gz");
  // Neither version is below 1.0, so the result has no best candidate. Callers must check for that
  // before using it.
  EXPECT_EQ(best_file(ranker(false, {}, false, "<1.0"), with_final), "<none>");
}

TEST(FilterUnallowedHashes, KeepsMatchesAndDigestless) {
  LogCapture log("skarn.index.package_finder", utils::logging::DEBUG);
  auto hashes = required();
  // One link of each kind: a digest that matches, a digest that does not, and no digest at all.
  // The last kind is kept, because its hash is unknown and not wrong.
  std::vector<InstallationCandidate> cs{cand("foo-1.0.tar.gz#sha256=" + DIGEST, "1.0"),
                                        cand("foo-1.1.tar.gz#sha256=" + OTHER, "1.1"),
                                        cand("foo-1.2.tar.gz", "1.2")};
  auto kept = filter_unallowed_hashes(cs, &hashes, "foo");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].version.str(), "1.0");
  EXPECT_EQ(kept[1].version.str(), "1.2");
  // The counts must add up to the number of links: 1 match, 1 without a digest and 1 discarded
  // make 3. Discarded links are listed in full, with their fragment.
  EXPECT_EQ(log.at(utils::logging::DEBUG).back(),
            "Checked 3 links for project 'foo' against 1 hashes (1 matches, 1 no digest): "
            "discarding 1 non-matches:\n  https://h/foo-1.1.tar.gz#sha256=" +
                OTHER);

  // No match at all: everything stays, so the later check can report a digest.
  std::vector<InstallationCandidate> none{cand("foo-1.1.tar.gz#sha256=" + OTHER, "1.1"),
                                          cand("foo-1.2.tar.gz", "1.2")};
  EXPECT_EQ(filter_unallowed_hashes(none, &hashes, "foo").size(), 2u);
  EXPECT_EQ(log.at(utils::logging::DEBUG).back(),
            "Checked 2 links for project 'foo' against 1 hashes (0 matches, 1 no digest): "
            "discarding no candidates");
  // A null pointer means that no hashes were given, so all three stay, including the one whose
  // digest was discarded above.
  EXPECT_EQ(filter_unallowed_hashes(cs, nullptr, "foo").size(), 3u);
  EXPECT_EQ(log.at(utils::logging::DEBUG).back(),
            "Given no hashes to check 3 links for project 'foo': discarding no candidates");
}

// Creates a folder of its own on construction and removes it with everything in it on destruction,
// so tests cannot see each other's files.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // The template has to be a writable string, because mkdtemp puts the final name in place of
    // the X characters.
    std::string tmpl = (fs::temp_directory_path() / "finder-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // Passing an error_code keeps a failed removal from throwing, which inside a destructor would
    // end the program.
    fs::remove_all(path, ec);
  }
  // The text may be left out because the finder judges archives by name, so empty files will do.
  // Missing parent folders are created first, since opening the stream would not do that.
  void write(const std::string& rel, const std::string& text = "") const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
  }
};

// Unlike the server tests, the folder is built anew for every test, so a test may add pages of its
// own before it creates a finder.
class FinderOnFolders : public ::testing::Test {
 protected:
  // The folder mixes good files with ones that must drop out: bar-9.0 belongs to another project,
  // 2.1 is yanked with an empty reason and 1.9 asks for Python 4. The index page points back to
  // the same foo-1.0 archive that the links folder holds, which gives one duplicate.
  void SetUp() override {
    tmp.write("links/foo-1.0.tar.gz");
    tmp.write("links/foo-3.0b1.tar.gz");
    tmp.write("links/foo-1.5-py3-none-any.whl");
    tmp.write("links/bar-9.0.tar.gz");
    tmp.write("links/page.html",
              "<a href='foo-2.0.zip'>f</a><a href='foo-2.1.zip' "
              "data-yanked=''>y</a>");
    tmp.write("index/foo/index.html",
              "<a href='../../links/foo-1.0.tar.gz'>dup</a>"
              "<a href='foo-1.9.tar.gz' data-requires-python='>=4'>x</a>");
  }
  // Both locations are plain paths, not file URLs, so the finder has to handle local folders given
  // that way. Yanked files are refused and the target is the fixed one from py39().
  std::unique_ptr<PackageFinder> finder(bool prefer_binary = false) {
    models::SearchScope scope;
    scope.find_links = {(tmp.path / "links").string()};
    scope.index_urls = {(tmp.path / "index").string()};
    models::SelectionPreferences prefs(false, false, nullptr, prefer_binary);
    return PackageFinder::create(LinkCollector(session, scope), prefs, py39());
  }
  TempFolder tmp;
  network::SkarnSession session;
};

// Equal versions written differently (0, 0.0, 0.0.0 ...) keep the order in
// which the candidates came: the list is sorted stably, as the served
// language sorts, however many such spellings there are.
TEST_F(FinderOnFolders, EqualVersionsKeepTheirOrderInTheVersionList) {
  std::vector<std::string> zeros, ones;
  // Builds 40 spellings each of version zero and version one. For n = 3 they are "0.0.0" and
  // "1.0.0", so each group holds strings that differ but compare equal.
  for (int n = 1; n <= 40; ++n) {
    std::string zero = "0", one = "1";
    for (int k = 1; k < n; ++k) zero += ".0", one += ".0";
    zeros.push_back(zero);
    ones.push_back(one);
  }
  // A fixed shuffle: the first-seen order is neither the length order nor its reverse.
  std::vector<std::string> seen;
  // 17 and 23 share no factor with 40, so the products modulo 40 visit every index exactly once.
  // With 17 the order begins 0, 17, 34, 11.
  for (std::size_t i = 0; i < zeros.size(); ++i) {
    seen.push_back(ones[(i * 17) % ones.size()]);
    seen.push_back(zeros[(i * 23) % zeros.size()]);
  }
  std::string page;
  for (const auto& v : seen) page += "<a href='many-" + v + ".tar.gz'>x</a>";
  tmp.write("links/many.html", page);
  // All zeros sort before all ones, and inside each group the order of the page is kept. Each zero
  // is followed by a comma, and so is each one except the last.
  std::string want;
  for (std::size_t i = 0; i < zeros.size(); ++i) want += zeros[(i * 23) % zeros.size()] + ", ";
  for (std::size_t i = 0; i < ones.size(); ++i)
    want += ones[(i * 17) % ones.size()] + (i + 1 < ones.size() ? ", " : "");
  auto f = finder();
  LogCapture log("skarn.index.package_finder", utils::logging::DEBUG);
  // No version is above 5, so the search fails and the error message lists what was found. That
  // message is how the sorted order becomes visible.
  RequirementQuery missing{"many", standards::SpecifierSet(">5"), std::nullopt, std::nullopt,
                           "many>5"};
  EXPECT_THROW(f->find_requirement(missing, false), DistributionNotFound);
  EXPECT_EQ(log.at(utils::logging::CRITICAL),
            std::vector<std::string>{
                "Could not find a version that satisfies the requirement many>5 (from versions: " +
                want + ")"});
}

TEST_F(FinderOnFolders, FindAllCandidatesOrderAndMemo) {
  auto f = finder();
  const auto& all = f->find_all_candidates("foo");
  std::vector<std::string> got;
  for (const auto& c : all) got.push_back(c.link.filename() + " " + c.version.str());
  // File links first, by URL descending, then the pages: find-links, then index.
  EXPECT_EQ(got, (std::vector<std::string>{"foo-3.0b1.tar.gz 3.0b1", "foo-1.5-py3-none-any.whl 1.5",
                                           "foo-1.0.tar.gz 1.0", "foo-2.0.zip 2.0",
                                           "foo-1.0.tar.gz 1.0"}));
  EXPECT_EQ(&f->find_all_candidates("foo"), &all);

  const auto& best = f->find_best_candidate("foo");
  EXPECT_EQ(best.best_candidate->version.str(), "2.0");
  EXPECT_EQ(&f->find_best_candidate("foo"), &best);
  const auto& pinned = f->find_best_candidate("foo", standards::SpecifierSet("<2"));
  EXPECT_EQ(pinned.best_candidate->version.str(), "1.5");
  // Every ranking holds the project's one list, not a copy of it: a page can
  // name millions of files.
  for (const auto* result : {&best, &pinned}) {
    EXPECT_EQ(&result->iter_all(), &all);
    for (const auto& c : result->iter_applicable())
      EXPECT_TRUE(&c >= all.data() && &c < all.data() + all.size()) << c.link.url();
  }

  f->format_control->only_binary.insert("foo");
  auto binary_only = finder();
  binary_only->format_control->only_binary.insert("foo");
  EXPECT_EQ(binary_only->find_best_candidate("foo").best_candidate->link.filename(),
            "foo-1.5-py3-none-any.whl");
}

TEST_F(FinderOnFolders, FindRequirement) {
  auto f = finder();
  LogCapture log("skarn.index.package_finder", utils::logging::DEBUG);
  RequirementQuery req{"foo", standards::SpecifierSet(">=1.0"), std::nullopt, std::nullopt,
                       "foo>=1.0"};
  EXPECT_EQ(f->find_requirement(req, false)->version.str(), "2.0");

  // The installed version now equals the best one. With the second argument false the call returns
  // nothing, and with true it throws, so a caller that asks for an upgrade can tell that there was
  // nothing newer.
  req.installed_version = standards::parse("2.0");
  EXPECT_FALSE(f->find_requirement(req, false));
  EXPECT_THROW(f->find_requirement(req, true), BestVersionAlreadyInstalled);
  // These are the applicable versions, so 3.0b1 is missing, and 1.0 is named once although it was
  // found twice.
  EXPECT_EQ(log.at(utils::logging::DEBUG).back(),
            "Installed version (2.0) is most up-to-date (past versions: 1.0, 1.5, 2.0)");
  // With an older version installed and the second argument true, the newer candidate is returned
  // and nothing is thrown.
  req.installed_version = standards::parse("1.0");
  EXPECT_EQ(f->find_requirement(req, true)->version.str(), "2.0");

  RequirementQuery missing{"foo", standards::SpecifierSet(">5"), std::nullopt, std::nullopt,
                           "foo>5"};
  // A try block is used and not EXPECT_THROW because the text of the exception is checked too.
  // FAIL covers the case where nothing is thrown.
  try {
    f->find_requirement(missing, false);
    FAIL() << "no DistributionNotFound";
  } catch (const DistributionNotFound& e) {
    EXPECT_STREQ(e.what(), "No matching distribution found for foo>5");
  }
  // This list is drawn from all candidates, not just the applicable ones, so it includes 3.0b1,
  // which the message about the installed version leaves out.
  EXPECT_EQ(log.at(utils::logging::CRITICAL),
            std::vector<std::string>{"Could not find a version that satisfies the requirement "
                                     "foo>5 (from versions: 1.0, 1.5, 2.0, 3.0b1)"});
  // No file and no index page exists for this name. The missing page is passed over, and the
  // message says "none" where the versions would stand.
  RequirementQuery nothing{"nope", {}, std::nullopt, std::nullopt, "nope"};
  EXPECT_THROW(f->find_requirement(nothing, false), DistributionNotFound);
  EXPECT_EQ(log.at(utils::logging::CRITICAL).back(),
            "Could not find a version that satisfies the requirement nope (from versions: none)");
}

TEST_F(FinderOnFolders, FindRequirementOfAnInstallRequirement) {
  auto f = finder();
  // The same search started from a parsed requirement line. Its specifier <2 leaves 1.0 and 1.5,
  // and the error further down must name the requirement as it was written.
  auto req = req::install_req_from_line("foo<2");
  EXPECT_EQ(f->find_requirement(*req, false)->version.str(), "1.5");
  auto missing = req::install_req_from_line("foo>9");
  try {
    f->find_requirement(*missing, false);
    FAIL() << "no DistributionNotFound";
  } catch (const DistributionNotFound& e) {
    EXPECT_STREQ(e.what(), "No matching distribution found for foo>9");
  }
}

TEST_F(FinderOnFolders, SkipReasonsLoggedOncePerLink) {
  LogCapture log("skarn.index.package_finder", utils::logging::DEBUG);
  auto f = finder();
  // One evaluator serves both passes below, so the second pass judges the same links under the
  // same conditions.
  auto e = f->make_link_evaluator("foo");
  // The bar link is given twice to show that equal links share one message. The egg link stands
  // before the plain archive on purpose, so that its move to the end can be seen.
  std::vector<Link> links{Link("https://h/bar-1.0.tar.gz"), Link("https://h/bar-1.0.tar.gz"),
                          Link("https://h/repo#egg=foo-1.0"), Link("https://h/foo-2.0.tar.gz")};
  auto found = f->evaluate_links(e, links);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].version.str(), "2.0");  // egg links come last
  f->evaluate_links(e, links);
  int skips = 0;
  for (const auto& m : log.at(utils::logging::DEBUG))
    if (m.starts_with("Skipping link: ")) ++skips;
  // The bar link is refused four times, twice in each pass, yet its reason is logged once. Without
  // this, a project with many links would fill the log with repeats.
  EXPECT_EQ(skips, 1);
}

TEST_F(FinderOnFolders, RepeatedLinksGiveOneCandidateAlsoWhenTheLinksAreGivenAway) {
  auto f = finder();
  auto e = f->make_link_evaluator("foo");
  // Short and long URLs: a short text lives inside its string, a long one apart.
  const std::string long_url = "https://files.example.org/packages/ab/cd/" + std::string(80, 'e') +
                               "/foo-3.0-py3-none-any.whl";
  std::vector<Link> links{Link("https://h/foo-1.0.tar.gz"), Link(long_url),
                          Link("https://h/foo-1.0.tar.gz"), Link(long_url)};
  for (bool given_away : {false, true}) {
    auto copy = links;
    auto found = given_away ? f->evaluate_links(e, std::move(copy)) : f->evaluate_links(e, copy);
    std::vector<std::string> urls;
    for (const auto& c : found) urls.push_back(c.link.url());
    EXPECT_EQ(urls, (std::vector<std::string>{"https://h/foo-1.0.tar.gz", long_url})) << given_away;
  }
}

// Links in blocks, each freed once read, give what the same links give in
// one list: a repeat is dropped even when its first copy lay in a block
// already freed, whether that copy became a candidate, was skipped (here
// for its Requires-Python, which the repeat lacks) or waited as an egg link.
TEST_F(FinderOnFolders, LinksInBlocksGiveWhatOneListGives) {
  auto f = finder();
  auto e = f->make_link_evaluator("foo");
  const std::string long_url = "https://files.example.org/packages/ab/cd/" + std::string(80, 'e') +
                               "/foo-3.0-py3-none-any.whl";
  const std::vector<Link> links{Link("https://h/foo-1.0.tar.gz", std::nullopt, ">=4"),
                                Link("https://h/repo#egg=foo-0.5"),
                                Link(long_url),
                                Link("https://h/foo-2.0.tar.gz"),
                                Link("https://h/bar-1.0.tar.gz"),
                                Link("https://h/foo-1.0.tar.gz"),
                                Link("https://h/repo#egg=foo-0.5"),
                                Link(long_url),
                                Link("https://h/foo-2.0.tar.gz"),
                                Link("https://h/foo-4.0.tar.gz")};
  auto candidate_urls = [](const std::vector<models::InstallationCandidate>& found) {
    std::vector<std::string> urls;
    for (const auto& c : found) urls.push_back(c.link.url());
    return urls;
  };
  const auto one_list = f->evaluate_links(e, links);
  // One name for all of a project's candidates, not a copy each.
  EXPECT_EQ(&one_list.front().name(), &one_list.back().name());
  const auto want = candidate_urls(one_list);
  ASSERT_EQ(want,
            (std::vector<std::string>{long_url, "https://h/foo-2.0.tar.gz",
                                      "https://h/foo-4.0.tar.gz", "https://h/repo#egg=foo-0.5"}));
  for (std::size_t size : {1, 2, 3, 4, 10}) {
    LinkBlocks blocks;
    for (std::size_t i = 0; i < links.size(); i += size)
      blocks.emplace_back(
          links.begin() + static_cast<std::ptrdiff_t>(i),
          links.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, links.size())));
    EXPECT_EQ(candidate_urls(f->evaluate_links(e, std::move(blocks))), want) << size;
  }
}

}  // namespace
}  // namespace skarn::index

namespace skarn::index {
namespace {

// The corpus is a real index: for every project the best candidate must be
// the newest compatible file its manifest lists (the wheel where there is one).
TEST(CorpusIndex, BestCandidateIsTheNewestCompatibleFile) {
  // Supplies the path variable corpus that the rest of the test reads from.
  SKARN_NEED_CORPUS(corpus);
  std::ifstream in(corpus / "MANIFEST.json");
  ASSERT_TRUE(in) << corpus;
  auto manifest = nlohmann::json::parse(in);
  network::SkarnSession session;
  // The same files are reached once through the simple index and once through a single find-links
  // page, and both ways must give the same answer for every project.
  for (bool via_find_links : {false, true}) {
    models::SearchScope scope;
    if (via_find_links)
      scope.find_links = {(corpus / "find-links/index.html").string()};
    else
      scope.index_urls = {utils::path_to_url((corpus / "simple").string())};
    // No target is passed here, so the finder settles on its own. The expected file below is
    // therefore worked out with the tags of finder->target_python(), which keeps both sides in
    // step on any platform.
    auto finder =
        PackageFinder::create(LinkCollector(session, scope), models::SelectionPreferences(false));
    for (const auto& project : manifest["projects"]) {
      // A compatible wheel always replaces what was chosen so far, while a source archive counts
      // just as long as nothing has been chosen. A wheel therefore wins whether it is listed
      // before or after the archive, and among several compatible wheels the last one listed is
      // expected.
      std::string expected;
      for (const auto& file : project["files"]) {
        if (file["kind"] == "wheel" && models::Wheel(file["filename"].get<std::string>())
                                           .supported(finder->target_python().get_tags()))
          expected = file["filename"];
        else if (file["kind"] == "sdist" && expected.empty())
          expected = file["filename"];
      }
      const auto& result = finder->find_best_candidate(project["name"].get<std::string>());
      // An assertion and not an expectation, because the lines that follow use the candidate and
      // must not run without one.
      ASSERT_TRUE(result.best_candidate) << project["name"];
      EXPECT_EQ(result.best_candidate->link.filename(), expected) << project["name"];
      EXPECT_EQ(result.best_candidate->version.str(), project["version"].get<std::string>());
      // The link keeps the digest the page gave, and it is the manifest's.
      auto hash = result.best_candidate->link.hash();
      // Looks up the manifest entry of the chosen file by name. The comparison also fails if the
      // link has lost its digest, since an empty optional never equals a filled one.
      for (const auto& file : project["files"])
        if (file["filename"] == expected) {
          EXPECT_EQ(hash, std::optional<std::string>(file["sha256"].get<std::string>()));
        }
    }
  }
}

}  // namespace
}  // namespace skarn::index
