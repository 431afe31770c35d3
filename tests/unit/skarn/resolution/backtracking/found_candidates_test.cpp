/*
 * Tests the lazy sequence that merges index files with an installed candidate, checking both the
 * order of candidates and which files get built. A small in-memory index supplies two callbacks:
 * one lists the entries from best to worst, the other turns an entry into a candidate or null and
 * records the attempt. Tests fill the index, create a sequence with found() and walk it, then
 * compare the build record with the expected laziness. The callbacks point into the index, so it
 * must outlive the sequence and must not gain files while one is in use.
 */
#include "skarn/resolution/backtracking/found_candidates.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace skarn::resolution::backtracking {
namespace {

// A candidate known by its version and whether it is the installed one.
class Fake final : public Candidate {
 public:
  Fake(std::string version, bool installed)
      : version_(standards::parse(version)), installed_(installed) {}
  const std::string& project_name() const override { return name_; }
  const std::string& name() const override { return name_; }
  const standards::AnyVersion& version() const override { return version_; }
  bool is_installed() const override { return installed_; }
  bool is_editable() const override { return false; }
  std::shared_ptr<const models::Link> source_link() const override { return nullptr; }
  std::vector<RequirementPtr> iter_dependencies(bool) const override { return {}; }
  InstallReqPtr get_install_requirement() const override { return nullptr; }
  std::string format_for_error() const override { return str(); }
  // The suffix lets expected orders written as plain strings tell the installed copy from an index
  // file of the same version.
  std::string str() const override { return version_.str() + (installed_ ? " (installed)" : ""); }
  std::string repr() const override { return str(); }
  // Identity, not version, decides equality, and the constant hash agrees with that.
  bool equals(const Candidate& other) const override { return this == &other; }
  std::size_t hash() const override { return 0; }

 private:
  std::string name_ = "foo";
  standards::AnyVersion version_;
  bool installed_;
};

// An index of files (version, yanked, builds) and the candidates built from it.
struct Index {
  std::vector<models::InstallationCandidate> files;  // ascending preference, as the finder gives
  // Runs parallel to files: fails[i] says whether building files[i] gives null. Only add()
  // appends, and it appends to both.
  std::vector<bool> fails;
  std::map<std::string, CandidatePtr> built;  // by file URL
  std::vector<std::string> builds;            // file names, in build order

  // Files must be added from least to most preferred, because found() reads them backwards. The
  // suffix allows two files of one version.
  void add(const std::string& version, bool yanked = false, bool failing = false,
           const std::string& suffix = ".tar.gz") {
    std::optional<std::string> reason;
    // A set reason marks the link as yanked; leaving it unset means the file is not yanked.
    if (yanked) reason = "";
    files.emplace_back(
        "foo", version,
        models::Link("https://h/foo-" + version + suffix, std::nullopt, std::nullopt, reason));
    fails.push_back(failing);
  }

  FoundCandidates found(CandidatePtr installed, bool prefers_installed,
                        std::vector<const void*> incompatible = {}) {
    auto entries = [this] {
      // Yanked files are dropped unless there is nothing else, which repeats the rule the tests
      // rely on: with 1.0 good and 2.0 yanked, only 1.0 is listed.
      const bool all_yanked =
          std::all_of(files.begin(), files.end(), [](const auto& f) { return f.link.is_yanked(); });
      IndexEntries out;
      // Reversed to give the best file first. The entries are pointers into files, so growing that
      // vector would invalidate them.
      for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (all_yanked || !it->link.is_yanked()) out.push_back(&*it);
      return out;
    };
    auto build = [this](const models::InstallationCandidate& entry) -> CandidatePtr {
      // Recorded before the failure check, so that failed attempts appear in the build order too.
      builds.push_back(entry.link.filename());
      // The position comes from the entry's address, so the entry must be the element of files
      // itself and not a copy.
      const std::size_t at = static_cast<std::size_t>(&entry - files.data());
      if (fails[at]) return nullptr;
      // One candidate is kept per URL. A second sequence over the same index gets the same pointer
      // back, which is what lets a test name a candidate as incompatible.
      auto& slot = built[entry.link.url()];
      if (!slot) slot = std::make_shared<const Fake>(entry.version.str(), false);
      return slot;
    };
    // The incompatible candidates are handed over in address order, so callers may list them in
    // any order.
    std::sort(incompatible.begin(), incompatible.end());
    return FoundCandidates(entries, build, std::move(installed), prefers_installed,
                           std::move(incompatible));
  }
};

std::vector<std::string> walk(const FoundCandidates& found) {
  std::vector<std::string> out;
  // The iteration is a callable that fills in the next candidate and returns false at the end.
  auto next = found.iterate();
  CandidatePtr candidate;
  while (next(candidate)) out.push_back(candidate->str());
  return out;
}

using Strings = std::vector<std::string>;

TEST(FoundCandidates, InstalledCandidatePlacement) {
  struct Case {
    Strings index;
    std::string installed;
    bool preferred;
    Strings order;
  };
  // An installed version replaces the index file of equal version, and goes first when preferred.
  // Otherwise it takes its place by version: 2.5 lands between 3.0 and 2.0, while 4.0 leads and
  // 1.0 comes last.
  const std::vector<Case> cases = {
      {{"1.0", "2.0", "3.0"}, "2.0", true, {"2.0 (installed)", "3.0", "1.0"}},
      {{"1.0", "2.0", "3.0"}, "2.0", false, {"3.0", "2.0 (installed)", "1.0"}},
      {{"2.0", "3.0"}, "2.5", false, {"3.0", "2.5 (installed)", "2.0"}},
      {{"2.0", "3.0"}, "4.0", false, {"4.0 (installed)", "3.0", "2.0"}},
      {{"2.0", "3.0"}, "1.0", false, {"3.0", "2.0", "1.0 (installed)"}},
      {{"2.0", "3.0"}, "", false, {"3.0", "2.0"}},
  };
  for (const Case& c : cases) {
    Index index;
    for (const auto& version : c.index) index.add(version);
    CandidatePtr installed;
    if (!c.installed.empty()) installed = std::make_shared<const Fake>(c.installed, true);
    const FoundCandidates found = index.found(installed, c.preferred);
    EXPECT_EQ(walk(found), c.order) << c.installed << " " << c.preferred;
    // The index entry of the installed version is never built.
    for (const auto& name : index.builds) {
      if (c.installed.empty()) break;
      // The dash and the dot enclose the whole version, so looking for 2.0 finds foo-2.0.tar.gz
      // but not foo-12.0.tar.gz.
      EXPECT_EQ(name.find("-" + c.installed + "."), std::string::npos) << name;
    }
  }
}

TEST(FoundCandidates, YankedFilesAreOfferedOnlyWhenEveryFileIs) {
  Index only_yanked;
  only_yanked.add("1.0", true);
  only_yanked.add("2.0", true);
  EXPECT_EQ(walk(only_yanked.found(nullptr, false)), (Strings{"2.0", "1.0"}));
  Index mixed;
  mixed.add("1.0");
  // 2.0 would come first by version, but one file that is not yanked is enough to hide it.
  mixed.add("2.0", true);
  EXPECT_EQ(walk(mixed.found(nullptr, false)), (Strings{"1.0"}));
}

TEST(FoundCandidates, AFailingFileGivesWayToTheNextFileOfItsVersion) {
  Index index;
  index.add("1.0");
  index.add("2.0", false, false, ".zip");
  index.add("2.0", false, true);  // preferred, fails
  EXPECT_EQ(walk(index.found(nullptr, false)), (Strings{"2.0", "1.0"}));
  // The build order shows the fallback: the 2.0 tarball fails, the 2.0 zip takes over, and 1.0 is
  // built only when the walk goes on.
  EXPECT_EQ(index.builds, (Strings{"foo-2.0.tar.gz", "foo-2.0.zip", "foo-1.0.tar.gz"}));
}

TEST(FoundCandidates, IncompatibleVersionsAreNotTriedInAnotherFile) {
  Index index;
  index.add("1.0");
  index.add("2.0", false, false, ".zip");
  index.add("2.0");
  const FoundCandidates first = index.found(nullptr, false);
  ASSERT_EQ(walk(first), (Strings{"2.0", "1.0"}));
  // The first walk had to run to create this candidate; its address marks it as incompatible in
  // the next sequence.
  const CandidatePtr two = index.built.at("https://h/foo-2.0.tar.gz");
  // Clears the record but keeps the built candidates, so the next check sees only the second walk.
  index.builds.clear();
  EXPECT_EQ(walk(index.found(nullptr, false, {two.get()})), (Strings{"1.0"}));
  // The tarball is still built, since only the result can be recognised as incompatible. The zip
  // of 2.0 is then skipped, unlike after a failed build.
  EXPECT_EQ(index.builds, (Strings{"foo-2.0.tar.gz", "foo-1.0.tar.gz"}));
  // An incompatible installed candidate is left out as well.
  auto installed = std::make_shared<const Fake>("3.0", true);
  EXPECT_EQ(walk(index.found(installed, true, {installed.get(), two.get()})), (Strings{"1.0"}));
}

TEST(FoundCandidates, TruthIsRememberedAndAPreferredInstalledOneBuildsNothing) {
  Index index;
  index.add("1.0", false, true);
  index.add("2.0");
  const FoundCandidates preferred = index.found(std::make_shared<const Fake>("1.5", true), true);
  // The preferred installed candidate comes first, so the question is answered before any file is
  // touched.
  EXPECT_TRUE(preferred.non_empty());
  EXPECT_TRUE(index.builds.empty());

  const FoundCandidates plain = index.found(nullptr, false);
  EXPECT_TRUE(plain.non_empty());
  // The first success settles the answer: 2.0 builds, so the failing 1.0 is not reached.
  EXPECT_EQ(index.builds, (Strings{"foo-2.0.tar.gz"}));
  EXPECT_TRUE(plain.non_empty());
  EXPECT_EQ(index.builds.size(), 1u);

  Index failing;
  failing.add("1.0", false, true);
  const FoundCandidates none = failing.found(nullptr, false);
  EXPECT_FALSE(none.non_empty());
  // A negative answer is remembered as well; without that, the failing file would be built a
  // second time.
  EXPECT_FALSE(none.non_empty());
  EXPECT_EQ(failing.builds.size(), 1u);
}

TEST(FoundCandidates, RefusesIndexingAndLength) {
  Index index;
  const FoundCandidates found = index.found(nullptr, false);
  try {
    (void)found[0];
    ADD_FAILURE() << "indexing worked";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "don't do this");
  }
  // Knowing the length would mean building every candidate, so it is refused like indexing.
  EXPECT_THROW((void)found.size(), std::logic_error);
}

}  // namespace
}  // namespace skarn::resolution::backtracking
