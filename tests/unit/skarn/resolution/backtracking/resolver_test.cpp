// The default resolver end to end over local indexes of generated wheels.
#include "skarn/resolution/backtracking/resolver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "skarn/operations/prepare.h"
#include "skarn/req/req_tracker.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "support/build_env_vars.h"
#include "support/test_server.h"
#include "tessary/resolvers.h"
#include "unit/skarn/resolution/backtracking/local_index.h"

namespace skarn::resolution::backtracking::test {
namespace {

using Strings = std::vector<std::string>;
namespace lg = utils::logging;

// Turns a generated file into the URL form that "name @ url" requirements and the log messages
// use.
std::string url_of(const fs::path& path) {
  return utils::path_to_url(path.string());
}

// What `resolve` throws, as "Kind: text".
template <class F>
std::string error_of(F&& call) {
  // Only the project's own Exception is turned into text. Anything else, such as a
  // std::logic_error, passes through and fails the calling test. A call that returns normally
  // yields "no error", so a missing failure shows up as a plain text mismatch.
  try {
    call();
  } catch (const Exception& e) {
    return std::string(e.type_name()) + ": " + e.str();
  }
  return "no error";
}

TEST(ResolverRun, PicksTheNewestVersionsThatFitTogether) {
  LocalIndex index;
  index.add({"a", "1.0", {"b>=2"}});
  index.add({"a", "2.0", {"b<2", "c"}});
  index.add({"b", "1.5"});
  index.add({"b", "2.5"});
  index.add({"c", "1.0"});
  // The newest a is 2.0, whose b<2 rules out b 2.5 and leaves 1.5, and which also brings in c.
  EXPECT_EQ(index.resolve(LocalIndex::users({"a"})), (Strings{"a==2.0", "b==1.5", "c==1.0"}));
  // With b>=2 as a second root, a 2.0 can no longer fit, so a falls back to 1.0. Then c is absent
  // from the pins, because only a 2.0 depends on it.
  EXPECT_EQ(index.resolve(LocalIndex::users({"a", "b>=2"})), (Strings{"a==1.0", "b==2.5"}));
}

TEST(ResolverRun, PreparesOnlyTheCandidatesTheEngineReaches) {
  LocalIndex index;
  // Thirty versions make eager preparation visible: if candidates were built before they are
  // needed, the prepared list would hold more than one file.
  for (int v = 1; v <= 30; ++v) index.add({"foo", std::to_string(v) + ".0"});
  EXPECT_EQ(index.resolve(LocalIndex::users({"foo"})), (Strings{"foo==30.0"}));
  EXPECT_EQ(index.preparer->prepared, (Strings{"foo-30.0-py3-none-any.whl"}));
  EXPECT_EQ(index.resolve(LocalIndex::users({"foo<3"})), (Strings{"foo==2.0"}));
  // The list holds nothing from the run before, so it describes the latest resolve() alone. Of the
  // versions below 3, 2.0 is the newest.
  EXPECT_EQ(index.preparer->prepared, (Strings{"foo-2.0-py3-none-any.whl"}));
}

// a 15..2 need c>=k, b needs c<2: every a but the oldest is undone once.
TEST(ResolverRun, BacktrackingTellsTheUserAtTheFirstEighthAndThirteenthUndo) {
  LocalIndex index;
  for (int k = 1; k <= 15; ++k) {
    // Version k of a demands c of at least k, and the same c version exists, so a and its c always
    // agree with each other. The conflict comes from b alone.
    index.add({"a", std::to_string(k) + ".0", {"c>=" + std::to_string(k)}});
    index.add({"c", std::to_string(k) + ".0"});
  }
  index.add({"b", "1.0", {"c<2"}});
  // The log has to exist before resolve() is called, since the messages are emitted during the
  // run.
  ResolutionLog log;
  EXPECT_EQ(index.resolve(LocalIndex::users({"a", "b"})), (Strings{"a==1.0", "b==1.0", "c==1.0"}));
  const std::string looking =
      "INFO: skarn is looking at multiple versions of a to determine which version is compatible "
      "with other requirements. This could take a while.";
  const std::string longer =
      "INFO: This is taking longer than usual. You might need to provide the dependency resolver "
      "with stricter constraints to reduce runtime. See "
      "https://skarn.tolmar.invalid/warnings/backtracking for guidance. If you want to abort this "
      "run, press Ctrl + C.";
  // Going from a 15 down to a 1 undoes fourteen candidates, enough to pass the first, eighth and
  // thirteenth. The first two marks repeat the same text and the third switches to the longer one;
  // no further message follows for the fourteenth.
  EXPECT_EQ(log.messages(lg::INFO), (Strings{looking, looking, longer}));
}

TEST(ResolverRun, RequiresPythonOfOneCandidateNamesItsPackage) {
  LocalIndex index;
  index.add({"foo", "1.0", {}, ">=3.10"});
  Options options;
  options.python = std::vector<int>{3, 9, 4};
  // With a single candidate behind the conflict, the message names the package and quotes the full
  // Python version next to the range it misses.
  EXPECT_EQ(error_of([&] { index.resolve(LocalIndex::users({"foo"}), options); }),
            "UnsupportedPythonVersion: Package 'foo' requires a different Python: 3.9.4 not in "
            "'>=3.10'");
  // Ignoring Requires-Python lets the same wheel resolve under the same Python 3.9.4, so the
  // failure above came from that check and nothing else.
  options.ignore_requires_python = true;
  EXPECT_EQ(index.resolve(LocalIndex::users({"foo"}), options), (Strings{"foo==1.0"}));
}

TEST(ResolverRun, RequiresPythonOfSeveralCandidatesListsEach) {
  LocalIndex index;
  const fs::path one = index.add({"foo", "1.0", {}, ">=3.10"});
  const fs::path two = index.add({"foo", "2.0", {}, ">=3.11"});
  Options options;
  // Two components are given here, yet the message reads 3.9.0: a short version is padded to three
  // parts.
  options.python = std::vector<int>{3, 9};
  // Several rejected candidates switch the message to its plural form, with one line per
  // candidate. The newest version is listed first, in the order in which the candidates were
  // tried.
  EXPECT_EQ(error_of([&] { index.resolve(LocalIndex::users({"foo"}), options); }),
            "UnsupportedPythonVersion: Packages require a different Python. 3.9.0 not in:\n"
            "'>=3.11' (required by foo 2.0 (from " +
                two.string() + "))\n'>=3.10' (required by foo 1.0 (from " + one.string() + "))");
}

TEST(ResolverRun, AFailingFileIsDiscardedOnceAndTheNextFileOfItsVersionTried) {
  LocalIndex index;
  // The more specific tag is preferred; its metadata lies about the version.
  WheelSpec liar{"foo", "2.0"};
  liar.tag = "cp311-none-any";
  liar.metadata_version = "2.0.1";
  index.add(liar);
  index.add({"foo", "2.0"});
  // Being the highest version, this sdist is tried first. Its metadata cannot be generated, so it
  // must be dropped before any 2.0 file is looked at.
  index.add_sdist("foo", "3.0");
  index.add({"foo", "1.0"});
  ResolutionLog log;
  EXPECT_EQ(index.resolve(LocalIndex::users({"foo"})), (Strings{"foo==2.0"}));
  // One message for the sdist and one for the wheel with the wrong version. A higher count would
  // mean that a failed file was tried again.
  EXPECT_EQ(log.count("Discarding"), 2u);
  EXPECT_EQ(log.count("Discarding " + url_of(index.links() / "foo-3.0.tar.gz") + ". "), 1u);
  EXPECT_EQ(
      log.count("Discarding " + url_of(index.links() / "foo-2.0-cp311-none-any.whl") +
                ". Requested foo from " + url_of(index.links() / "foo-2.0-cp311-none-any.whl") +
                " has inconsistent version: filename has '2.0', but metadata has '2.0.1'"),
      1u);
  // The list shows the whole path: the 3.0 sdist fails, the specific 2.0 wheel fails, the
  // universal 2.0 wheel works. Version 1.0 is not touched, because a bad file removes itself and
  // not its version.
  EXPECT_EQ(index.preparer->prepared,
            (Strings{"foo-3.0.tar.gz", "foo-2.0-cp311-none-any.whl", "foo-2.0-py3-none-any.whl"}));
}

TEST(ResolverRun, AFailingNamedLinkIsUnsatisfiableAndAnUnnamedOneEndsTheRun) {
  LocalIndex index;
  const fs::path sdist = index.add_sdist("foo", "1.0");
  ResolutionLog log;
  // The name is known from the requirement text, so the failed build can be turned into a
  // requirement for foo that nothing satisfies.
  EXPECT_EQ(error_of([&] { index.resolve({LocalIndex::user("foo @ " + url_of(sdist))}); }),
            "DistributionNotFound: No matching distribution found for foo (unavailable)");
  // A bare path has no name until its metadata is read. When that fails there is no identifier to
  // hang a requirement on, and the build error itself reaches the caller.
  EXPECT_EQ(error_of([&] { index.resolve({LocalIndex::user(sdist.string())}); }),
            "InstallationSubprocessError: " +
                InstallationSubprocessError(1, "metadata generation of foo-1.0.tar.gz").str());
}

TEST(ResolverRun, ExtrasBringTheirDependenciesAndPinTheBaseWithThem) {
  LocalIndex index;
  index.add({"foo", "1.0", {"bar; extra == 'x'", "baz"}, "", {"x"}});
  // Version 2.0 is a trap: it needs baz<1 while the index has only baz 1.0, so the resolver has to
  // try it, fail and return to foo 1.0.
  index.add({"foo", "2.0", {"bar; extra == 'x'", "baz<1"}, "", {"x"}});
  index.add({"bar", "1.0"});
  index.add({"baz", "1.0"});
  ResolutionLog log;
  // The project with extras is pinned under an identifier of its own, next to the plain project
  // and at the same version. The written Y appears as y there, and bar comes in through extra x.
  EXPECT_EQ(index.resolve(LocalIndex::users({"foo[x,Y]"})),
            (Strings{"bar==1.0", "baz==1.0", "foo==1.0", "foo[x,y]==1.0"}));
  // Asked again for every candidate tried: foo 2.0 first, which fails on baz.
  EXPECT_EQ(log.messages(lg::WARNING), (Strings{"foo 2.0 does not provide the extra 'y'",
                                                "foo 1.0 does not provide the extra 'y'"}));
  // The base's own pin holds its extras' candidate too.
  EXPECT_EQ(index.resolve(LocalIndex::users({"foo[x]", "foo==1.0"})),
            (Strings{"bar==1.0", "baz==1.0", "foo==1.0", "foo[x]==1.0"}));
}

TEST(ResolverRun, TwoSpellingsOfOneExtraShareOneIdentifier) {
  LocalIndex index;
  index.add({"foo", "1.0", {"bar; extra == 'a-b'"}, "", {"a-b"}});
  index.add({"bar", "1.0"});
  // Both a_b and A-B canonicalize to a-b, so the two roots meet in one pin. Treated as separate
  // identifiers they would produce two entries for the same thing.
  EXPECT_EQ(index.resolve(LocalIndex::users({"foo[a_b]", "foo[A-B]"})),
            (Strings{"bar==1.0", "foo==1.0", "foo[a-b]==1.0"}));
}

TEST(ResolverRun, ConstraintsNarrowVersionsAndPinLinks) {
  LocalIndex index;
  index.add({"foo", "1.0"});
  const fs::path two = index.add({"foo", "2.0"});
  index.add({"foo", "3.0"});
  // The constraint removes 3.0 from the choice, and the newest remaining version wins.
  EXPECT_EQ(index.resolve({LocalIndex::constraint("foo<3"), LocalIndex::user("foo")}),
            (Strings{"foo==2.0"}));
  // A link constraint fixes the file itself: foo 3.0 is in the index and would satisfy the plain
  // root, but the linked 2.0 is taken.
  EXPECT_EQ(
      index.resolve({LocalIndex::constraint("foo @ " + url_of(two)), LocalIndex::user("foo")}),
      (Strings{"foo==2.0"}));
  // A project with extras shares the project's constraint, link included.
  EXPECT_EQ(
      index.resolve({LocalIndex::constraint("foo @ " + url_of(two)), LocalIndex::user("foo[x]")}),
      (Strings{"foo==2.0", "foo[x]==2.0"}));
  // A constraint alone installs nothing.
  EXPECT_EQ(index.resolve({LocalIndex::constraint("foo<3")}), Strings{});
}

TEST(ResolverRun, AConstraintLinkThatYieldsNothingLeavesNoCandidates) {
  LocalIndex index;
  index.add({"foo", "1.0"});
  const fs::path sdist = index.add_sdist("foo", "2.0");
  // The index still offers a working foo 1.0, but the link constraint allows no substitute for the
  // sdist that fails to build. The run ends as an unsolvable conflict and not as a build error.
  EXPECT_EQ(
      error_of([&] {
        index.resolve({LocalIndex::constraint("foo @ " + url_of(sdist)), LocalIndex::user("foo")});
      }),
      "DistributionNotFound: ResolutionImpossible: for help visit "
      "https://skarn.tolmar.invalid/en/latest/user_guide/#fixing-conflicting-dependencies");
  // A wheel for another platform is the second way in which a link can yield no candidate, this
  // time without any build being attempted.
  WheelSpec foreign{"foo", "1.0"};
  foreign.tag = "cp27-cp27m-win32";
  const fs::path unsupported = index.add(foreign);
  EXPECT_THROW(index.resolve({LocalIndex::constraint("foo @ " + url_of(unsupported)),
                              LocalIndex::user("foo")}),
               DistributionNotFound);
  // The same wheel asked for directly is refused at once.
  EXPECT_EQ(error_of([&] { index.resolve({LocalIndex::user("foo @ " + url_of(unsupported))}); }),
            "UnsupportedWheel: foo-1.0-cp27-cp27m-win32.whl is not a supported wheel on this "
            "platform.");
}

TEST(ResolverRun, ConstraintFormsThatAreRefused) {
  LocalIndex index;
  index.add({"foo", "1.0"});
  const fs::path sdist = index.add_sdist("foo", "1.0");
  // An editable comes from its own parser and not from a requirement line, so it is built here
  // directly instead of through LocalIndex::constraint.
  auto editable = req::install_req_from_editable(url_of(index.links()) + "#egg=foo", {},
                                                 std::nullopt, false, nullptr, true);
  const std::vector<std::pair<InstallReqPtr, std::string>> cases = {
      {LocalIndex::constraint(sdist.string()),
       "Unnamed requirements are not allowed as constraints"},
      {editable, "Editable requirements are not allowed as constraints"},
      {LocalIndex::constraint("foo[x]"), "Constraints cannot have extras"},
  };
  // Every constraint is paired with the valid root foo, which the index can satisfy, so the
  // constraint's form is what causes the error.
  for (const auto& [constraint, message] : cases)
    EXPECT_EQ(error_of([&] {
                index.resolve({constraint, LocalIndex::user("foo")});
              }),
              "InstallationError: " + message);
}

TEST(ResolverRun, ConflictReportNamesEveryCauseAndConstraint) {
  LocalIndex index;
  // Each side can be met alone: bar 3.0 suits foo and bar 1.0 suits the constraint bar<2. Only the
  // two together leave nothing.
  index.add({"foo", "1.0", {"bar>=2"}});
  index.add({"bar", "1.0"});
  index.add({"bar", "3.0"});
  ResolutionLog log;
  EXPECT_THROW(index.resolve({LocalIndex::constraint("bar<2"), LocalIndex::user("foo")}),
               DistributionNotFound);
  // The headline names just the package that has the dependency. The constraint is not a package,
  // so it appears only in the detailed report below.
  EXPECT_EQ(log.messages(lg::CRITICAL),
            (Strings{"Cannot install foo==1.0 because these package versions have conflicting "
                     "dependencies."}));
  // The report is one record with embedded line breaks, not one record per line, so it is compared
  // as a single string.
  EXPECT_EQ(log.messages(lg::INFO),
            (Strings{"\nThe conflict is caused by:\n    foo 1.0 depends on bar>=2\n    The user "
                     "requested (constraint) bar<2\n\nTo fix this you could try to:\n1. loosen the "
                     "range of package versions you've specified\n2. remove package versions to "
                     "allow skarn attempt to solve the dependency conflict\n"}));
}

TEST(ResolverRun, TwoConflictingRootsAreBothNamed) {
  LocalIndex index;
  index.add({"foo", "1.0"});
  index.add({"foo", "2.0"});
  ResolutionLog log;
  EXPECT_THROW(index.resolve(LocalIndex::users({"foo<2", "foo>=2,!=2.5"})), DistributionNotFound);
  // The headline sorts the causes by text, which puts foo!=2.5 before foo<2 because '!' sorts
  // before '<'. Specifiers inside one requirement are sorted in the same way, so >=2,!=2.5 prints
  // with != first.
  EXPECT_EQ(log.messages(lg::CRITICAL),
            (Strings{"Cannot install foo!=2.5 and >=2 and foo<2 because these package versions "
                     "have conflicting dependencies."}));
  // Unlike the headline, the detail lines keep the order in which the user gave the requirements.
  EXPECT_EQ(log.count("\n    The user requested foo<2\n    The user requested foo!=2.5 and >=2\n"),
            1u);
  // The engine's own error comes with it, for the details of a failed command.
  try {
    // The same conflict is run again because EXPECT_THROW does not hand over the exception, and
    // its cause is needed here.
    index.resolve(LocalIndex::users({"foo<2", "foo>=2,!=2.5"}));
    FAIL() << "resolved";
  } catch (const DistributionNotFound& e) {
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), Impossible);
    // This has to stay inside the catch block: std::current_exception() is null once the handler
    // has been left.
    const std::string chain = describe_exception_chain(std::current_exception());
    EXPECT_NE(chain.find("ResolutionImpossible"), std::string::npos) << chain;
    // The chain prints the cause first and the outer error last, so the outer one is checked at
    // the end of the text.
    EXPECT_TRUE(chain.ends_with(
        "\n\nThe above exception was the direct cause of the following exception:\n\n"
        "DistributionNotFound: ResolutionImpossible: for help visit "
        "https://skarn.tolmar.invalid/en/latest/user_guide/#fixing-conflicting-dependencies"))
        << chain;
  }
}

TEST(ResolverRun, OneUnsatisfiableRequirementListsTheKnownVersions) {
  LocalIndex index;
  index.add({"foo", "1.0"});
  index.add({"foo", "0.5"});
  // A second file for 0.5 shows that the list in the message is by version and not by file.
  index.add_sdist("foo", "0.5");
  ResolutionLog log;
  EXPECT_EQ(error_of([&] { index.resolve(LocalIndex::users({"foo>=2"})); }),
            "DistributionNotFound: No matching distribution found for foo>=2");
  // Versions are listed once each and in ascending order, although 1.0 was added before 0.5 and
  // 0.5 exists as both wheel and sdist.
  EXPECT_EQ(log.messages(lg::CRITICAL),
            (Strings{"Could not find a version that satisfies the requirement foo>=2 (from "
                     "versions: 0.5, 1.0)"}));
  // A fresh log keeps the messages of the first failure out of the comparison below, which takes
  // every level and not just the critical one.
  ResolutionLog second;
  EXPECT_EQ(error_of([&] { index.resolve(LocalIndex::users({"requirements.txt"})); }),
            "DistributionNotFound: No matching distribution found for requirements.txt");
  EXPECT_EQ(second.messages(),
            (Strings{"Could not find a version that satisfies the requirement requirements.txt "
                     "(from versions: none)",
                     "HINT: You are attempting to install a package literally named "
                     "\"requirements.txt\" (which cannot exist). Consider using the '-r' flag to "
                     "install the packages listed in requirements.txt"}));
}

// Installed foo 2.0 among index versions 1.0, 2.0 and 3.0.
class Upgrades : public ::testing::Test {
 protected:
  // bar asks for foo without a version, so any of the three satisfies it and the strategy alone
  // decides whether foo moves away from the installed 2.0.
  void SetUp() override {
    for (const char* v : {"1.0", "2.0", "3.0"}) index.add({"foo", v});
    index.add({"bar", "1.0", {"foo"}});
    index.install({"foo", "2.0"});
  }
  // The pins, and the names the requirement set would install.
  std::pair<Strings, Strings> run(const Strings& roots, const Options& options) {
    // The pins and the set answer different questions: a project that stays installed is pinned
    // but is missing from the set, so both are returned.
    req::RequirementSet set = index.resolver(options).resolve(LocalIndex::users(roots), true);
    Strings installs;
    for (const auto& [name, ireq] : set.requirements())
      installs.push_back(name + (ireq->should_reinstall ? " (reinstall)" : ""));
    return {index.pins(), installs};
  }
  LocalIndex index;
};

TEST_F(Upgrades, StrategiesDecideWhoMayLeaveTheInstalledVersion) {
  struct Case {
    std::string strategy;
    Strings roots;
    Strings pins;
    Strings installs;
  };
  // The installed 2.0 stays under to-satisfy-only. With only-if-needed, foo moves to 3.0 when it
  // is a root and stays when just bar asks for it, while eager upgrades it in both roles. The last
  // case shows that foo<2 overrules the gentlest strategy: 2.0 no longer fits, so the resolver
  // goes down to 1.0.
  const std::vector<Case> cases = {
      {"to-satisfy-only", {"foo"}, {"foo==2.0"}, {}},
      {"only-if-needed", {"foo"}, {"foo==3.0"}, {"foo (reinstall)"}},
      {"only-if-needed", {"bar"}, {"bar==1.0", "foo==2.0"}, {"bar"}},
      {"eager", {"bar"}, {"bar==1.0", "foo==3.0"}, {"bar", "foo (reinstall)"}},
      {"to-satisfy-only", {"foo<2"}, {"foo==1.0"}, {"foo (reinstall)"}},
  };
  for (const Case& c : cases) {
    Options options;
    options.strategy = c.strategy;
    EXPECT_EQ(run(c.roots, options), std::make_pair(c.pins, c.installs)) << c.strategy;
  }
}

TEST_F(Upgrades, ForcedReinstallNeverOffersTheInstalledCandidate) {
  Options options;
  options.force_reinstall = true;
  // The version does not change, yet foo is reinstalled: the index wheel stands in for the
  // installed copy, which was not considered.
  EXPECT_EQ(run({"foo==2.0"}, options),
            std::make_pair(Strings{"foo==2.0"}, Strings{"foo (reinstall)"}));
  EXPECT_TRUE(index.preparer->installed.empty());
  EXPECT_EQ(index.preparer->prepared, (Strings{"foo-2.0-py3-none-any.whl"}));
}

TEST_F(Upgrades, TheInstalledCandidateIsPreparedAsAlreadySatisfied) {
  run({"foo"}, {});
  ASSERT_EQ(index.preparer->installed.size(), 1u);
  // The reason handed to the preparer is matched by substring, because text before it is not part
  // of this check.
  EXPECT_NE(index.preparer->installed[0].find(": already satisfied"), std::string::npos);
  EXPECT_TRUE(index.preparer->prepared.empty());
  EXPECT_EQ(index.preparer->more_calls, 1);
}

TEST(ResolverReinstall, SameVersionFromALocalFileOrAnEditable) {
  LocalIndex index;
  const fs::path wheel = index.add({"foo", "1.0"});
  const fs::path sdist = index.add_buildable_sdist({"foo", "1.0"});
  index.install({"foo", "1.0"});
  ResolutionLog log;
  // The requirement points to a local wheel with the version already installed, so there is
  // nothing to do: the set stays empty and the user is told how to force it.
  req::RequirementSet set =
      index.resolver().resolve({LocalIndex::user("foo @ " + url_of(wheel))}, true);
  EXPECT_TRUE(set.requirements().empty());
  EXPECT_EQ(log.messages(lg::INFO),
            (Strings{"foo is already installed with the same version as the provided wheel. Use "
                     "--force-reinstall to force an installation of the wheel."}));
  // A source archive of the same version is different: its contents may have changed without a new
  // version number, so it is built and reinstalled.
  set = index.resolver().resolve({LocalIndex::user("foo @ " + url_of(sdist))}, true);
  ASSERT_EQ(set.requirements().size(), 1u);
  EXPECT_TRUE(set.requirements()[0].second->should_reinstall);

  // An editable installed project is replaced even by the same wheel.
  LocalIndex editable;
  const fs::path same = editable.add({"foo", "1.0"});
  editable.install({"foo", "1.0"}, true);
  // The version matches here too, but the installed copy is an editable, so the shortcut taken for
  // the first wheel must not apply.
  set = editable.resolver().resolve({LocalIndex::user("foo @ " + url_of(same))}, true);
  ASSERT_EQ(set.requirements().size(), 1u);
  EXPECT_TRUE(set.requirements()[0].second->should_reinstall);
}

TEST(ResolverRun, DebuggingReporterIsChosenEvenByAnEmptyVariable) {
  LocalIndex index;
  index.add({"foo", "1.0"});
  ::setenv("SKARN_RESOLVER_DEBUG", "", 1);
  ResolutionLog log;
  // The variable is set for this call and removed right after it. The environment belongs to the
  // whole process, so leaving it set would change the reporter in later tests.
  index.resolve(LocalIndex::users({"foo"}));
  ::unsetenv("SKARN_RESOLVER_DEBUG");
  const Strings lines = log.messages();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Reporter.starting()");
  // None is the parent: the requirement comes from the user and not from another candidate.
  EXPECT_EQ(lines[1], "Reporter.adding_requirement(SpecifierRequirement('foo'), None)");
  EXPECT_EQ(lines[2], "Reporter.starting_round(0)");
  EXPECT_EQ(lines[3], "Reporter.pinning(LinkCandidate('" +
                          url_of(index.links() / "foo-1.0-py3-none-any.whl") + "'))");
  // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the
  // line contains the path of a generated file.
  EXPECT_EQ(lines.back().rfind("Reporter.ending(State(mapping={'foo': LinkCandidate(", 0), 0u);
}

TEST(ResolverRun, InstallationOrderPutsDependenciesFirst) {
  LocalIndex index;
  index.add({"a", "1.0", {"b"}});
  index.add({"b", "1.0", {"c"}});
  index.add({"c", "1.0"});
  index.add({"d", "1.0"});
  Resolver& resolver = index.resolver();
  // The order is computed from the graph of a finished resolution, so asking before resolve() is a
  // caller's error.
  EXPECT_THROW(resolver.get_installation_order(req::RequirementSet()), std::logic_error);
  req::RequirementSet set = resolver.resolve(LocalIndex::users({"a", "c", "d"}), true);
  Strings order;
  for (const auto& ireq : resolver.get_installation_order(set)) order.push_back(*ireq->name());
  // Heavier projects come first, by longest path from the root: c has 3 through a and b, although
  // it is also a root, b has 2, and a and d have 1. The tie is broken by name in descending order,
  // so d precedes a.
  EXPECT_EQ(order, (Strings{"c", "b", "d", "a"}));
}

TEST(ResolverRun, DependencyCyclesResolveAndOrderByLongestPath) {
  LocalIndex index;
  index.add({"a", "1.0", {"b"}});
  index.add({"b", "1.0", {"a"}});
  Resolver& resolver = index.resolver();
  req::RequirementSet set = resolver.resolve(LocalIndex::users({"a"}), true);
  Strings order;
  for (const auto& ireq : resolver.get_installation_order(set)) order.push_back(*ireq->name());
  // The edge from b back to a adds no weight: a stays at 1 and b gets 2, so b is installed first.
  EXPECT_EQ(order, (Strings{"b", "a"}));
}

// -- Weights --

ResultGraph graph_of(const std::vector<std::pair<std::string, std::string>>& edges) {
  ResultGraph graph;
  // The root is the vertex without a name. It goes in first, so it exists even for an empty edge
  // list.
  graph.add(std::nullopt);
  auto vertex = [](const std::string& name) -> std::optional<std::string> {
    if (name.empty()) return std::nullopt;
    return name;
  };
  for (const auto& [from, to] : edges) {
    // A vertex may occur in many edges, so each end is added on first sight only, and before the
    // edge that joins them.
    if (!graph.contains(vertex(from))) graph.add(vertex(from));
    if (!graph.contains(vertex(to))) graph.add(vertex(to));
    graph.connect(vertex(from), vertex(to));
  }
  return graph;
}

TEST(TopologicalWeights, LongestPathsWithAndWithoutCycles) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> edges;  // "" is the root
    std::map<std::string, int> weights;
  };
  // Weights are the longest path from the root that visits no vertex twice. In the first case c is
  // reached directly in 1 step but also through a and b in 3, and 3 counts. In the third case
  // root-c-a gives a 2, root-c-a-b gives b 3 and root-a-b-c gives c 3.
  const std::vector<Case> cases = {
      {{{"", "a"}, {"a", "b"}, {"b", "c"}, {"", "c"}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {{{"", "a"}, {"a", "b"}, {"b", "a"}}, {{"a", 1}, {"b", 2}}},
      {{{"", "a"}, {"a", "b"}, {"b", "c"}, {"c", "a"}, {"", "c"}}, {{"a", 2}, {"b", 3}, {"c", 3}}},
      {{{"", "a"}, {"x", "y"}, {"y", "x"}}, {{"a", 1}}},  // unreachable cycle: not weighed
  };
  for (const Case& c : cases) {
    const ResultGraph graph = graph_of(c.edges);
    // Both functions must give the expected weights, so an error common to the two would still be
    // noticed.
    for (const Weights& weights :
         {get_topological_weights(graph), topological_weights_by_walk(graph)}) {
      std::map<std::string, int> named;
      for (const auto& [vertex, weight] : weights)
        if (vertex)
          named[*vertex] = weight;
        else
          EXPECT_EQ(weight, 0);
      // Comparing whole maps also catches surplus entries, such as x or y from the unreachable
      // cycle.
      EXPECT_EQ(named, c.weights);
    }
  }
}

TEST(TopologicalWeights, OnePassEqualsTheWalkOnRandomAcyclicGraphs) {
  // The seed is fixed and the standard defines the generator's output, so every run checks the
  // same 200 graphs and a failing round can be repeated.
  std::mt19937 random(20261226);
  for (int round = 0; round < 200; ++round) {
    // Between 2 and 15 projects, which keeps the walk over paths affordable.
    const int n = 2 + static_cast<int>(random() % 14);
    std::vector<std::pair<std::string, std::string>> edges;
    // About a third of the projects get no edge from the root. Some of them are then unreachable,
    // so the two functions must also agree on what to leave out.
    for (int to = 0; to < n; ++to) {
      // Edges only from lower to higher numbers (or from the root): no cycle.
      if (random() % 3 != 0) edges.push_back({"", "p" + std::to_string(to)});
      for (int from = 0; from < to; ++from)
        if (random() % 4 == 0)
          edges.push_back({"p" + std::to_string(from), "p" + std::to_string(to)});
    }
    const ResultGraph graph = graph_of(edges);
    EXPECT_EQ(get_topological_weights(graph), topological_weights_by_walk(graph)) << round;
  }
}

}  // namespace
}  // namespace skarn::resolution::backtracking::test

namespace skarn::resolution::backtracking::test {
namespace {

// The real preparer over the corpus served on the loopback interface: every
// project of the corpus resolves to the version its manifest lists.
TEST(ResolverCorpus, EveryProjectResolvesToItsManifestVersion) {
  const fs::path corpus = SKARN_CORPUS_DIR;
  SKARN_REQUIRE_CORPUS_OR_SKIP(corpus);
  std::ifstream in(corpus / "MANIFEST.json");
  const auto manifest = nlohmann::json::parse(in);
  std::map<std::string, std::string> expected;
  std::vector<InstallReqPtr> roots;
  for (const auto& project : manifest["projects"]) {
    expected[project["canonical_name"]] = project["version"];
    roots.push_back(LocalIndex::user(project["name"]));
  }

  skarn::test::ScratchFolder tmp;
  utils::GlobalTempDirManager temp_dirs = utils::global_tempdir_manager();
  skarn::test::TestServer server(tmp.str(), {"--root", corpus.string()});
  models::SearchScope scope;
  scope.find_links = {server.url("/files/find-links/index.html?type=text/html")};
  network::SkarnSession session;
  auto finder = index::PackageFinder::create(index::LinkCollector(session, scope),
                                             models::SelectionPreferences(false));
  fs::create_directories(tmp.path() / "tracker");
  req::RequirementTracker tracker((tmp.path() / "tracker").string());
  operations::RequirementPreparer preparer(tracker, session, *finder,
                                           {.build_dir = (tmp.path() / "build").string(),
                                            .src_dir = (tmp.path() / "src").string(),
                                            .build_isolation = false,
                                            .progress_bar = "off"});
  Resolver resolver(
      preparer, *finder, nullptr,
      [](const std::string& text, std::shared_ptr<const req::InstallRequirement> parent) {
        return req::install_req_from_req_string(text, std::move(parent));
      },
      false, false, true, false, false, "to-satisfy-only");
  const req::RequirementSet set = resolver.resolve(roots, true);

  std::map<std::string, std::string> got;
  for (const auto& [identifier, candidate] : resolver.result()->mapping)
    if (identifier != REQUIRES_PYTHON_IDENTIFIER) got[identifier] = candidate->version().str();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(set.requirements().size(), expected.size());
  // Dependencies come before their dependents.
  std::vector<std::string> order;
  for (const auto& ireq : resolver.get_installation_order(set))
    order.push_back(standards::canonicalize_name(*ireq->name()));
  auto position = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(position("markupsafe"), position("jinja2"));
  EXPECT_LT(position("jinja2"), position("flask"));
  EXPECT_LT(position("urllib3"), position("requests"));
  EXPECT_LT(position("six"), position("urllib3"));
}

}  // namespace
}  // namespace skarn::resolution::backtracking::test
