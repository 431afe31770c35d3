/*
 * Drives the resolver over small universes written as text, where "a 2: b>=2" is a release and its
 * dependencies, and compares the outcome with exact expectations. Three records are checked: the
 * pins and graph of the result, the reporter's events, and the oracle's log of provider calls, so
 * the order of work is fixed as well as the answer. Session wires up one provider, reporter and
 * resolver for most tests; the others build these by hand to swap one of them. The last test
 * generates seeded random universes and holds the engine to a plain reference engine, event by
 * event and call by call.
 */
#include "tessary/resolvers.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessary/tessary.h"
#include "unit/tessary/reference.h"
#include "unit/tessary/universe.h"

namespace tessary_test {
namespace {

using Events = std::vector<std::string>;

// Both logs live in the members and grow over the session's whole life, so a second resolve on the
// same Session would append to them. The tests here therefore build a new Session for each run
// they measure.
struct Session {
  explicit Session(std::string_view universe) : provider(universe), resolver(provider, reporter) {}
  Result resolve(std::initializer_list<std::string_view> roots, int max_rounds = 100) {
    return resolver.resolve(reqs(roots), max_rounds);
  }
  // The prefix test is rfind with start position 0, which can match only at the very beginning of
  // the event. The order of the events is kept, so callers can compare the whole sequence of
  // undone pins.
  Events backtracks() const {
    Events out;
    for (const auto& event : reporter.events)
      if (event.rfind("backtrack", 0) == 0) out.push_back(event);
    return out;
  }
  // The prefix is matched as plain text: "find_matches a" would also pick up a call for a name
  // that begins with a, so choose names in the universe accordingly.
  std::vector<std::string> calls(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& call : provider.oracle.log)
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    return out;
  }

  // Members are initialised in declaration order, whatever the constructor's list says. The
  // resolver stays last so that the provider and the reporter it is given are already built, and
  // are destroyed after it.
  TestProvider provider;
  RecordingReporter reporter;
  Resolver resolver;
};

// Two pins take three rounds: rounds 0 and 1 pin a 2 and b 3, and round 2 finds nothing left to
// do. That last round goes straight to the ending event and has no "end 2". Dependencies are
// reported before the pin that brings them, as with b>=2 before "pin a 2".
TEST(Resolver, ReportsEveryStepOfASimpleRun) {
  Session run("a 2: b>=2\na 1\nb 3\nb 2\nb 1");
  const Result result = run.resolve({"a"});
  EXPECT_EQ(pins(result), "a 2, b 3");
  EXPECT_EQ(
      run.reporter.events,
      (Events{"starting", "add a from root", "round 0", "add b>=2 from a 2", "pin a 2", "end 0",
              "round 1", "pin b 3", "end 1", "round 2", "ending {'a': a 2, 'b': b 3}"}));
  EXPECT_EQ(describe(result), "pins: a 2 b 3 vertices: <root> a b edges: <root>>a a>b");
}

TEST(Resolver, NoRootRequirementsEndsInTheFirstRound) {
  Session run("a 1");
  const Result result = run.resolve({});
  EXPECT_TRUE(result.mapping.empty());
  EXPECT_TRUE(result.criteria.empty());
  // The root vertex, keyed by nullopt, is in the graph even when nothing was asked for.
  EXPECT_EQ(result.graph.size(), 1u);
  EXPECT_TRUE(result.graph.contains(std::nullopt));
  EXPECT_EQ(run.reporter.events, (Events{"starting", "round 0", "ending {}"}));
}

// The roots are added before the first round is counted, so their "add" events appear although no
// round starts. The empty list fails too: finding out that there is nothing to do already takes
// one round.
TEST(Resolver, RoundLimitOfZeroIsTooDeepAtOnce) {
  for (auto roots : {std::vector<std::string_view>{}, std::vector<std::string_view>{"a"}}) {
    TestProvider provider("a 1");
    RecordingReporter reporter;
    Resolver resolver(provider, reporter);
    std::vector<Requirement> requirements;
    for (auto root : roots) requirements.push_back(req(root));
    try {
      resolver.resolve(requirements, 0);
      FAIL() << "resolved";
    } catch (const tessary::ResolutionTooDeep& e) {
      EXPECT_EQ(e.round_count, 0);
      EXPECT_STREQ(e.what(), "0");
    }
    Events expected{"starting"};
    for (auto root : roots) expected.push_back("add " + std::string(root) + " from root");
    EXPECT_EQ(reporter.events, expected);
  }
}

// The first two roots each leave candidates, and a>=2 narrows a to a 2. Adding a<2 then leaves
// none, which ends the run before round 0. The causes are the requirements of the one criterion
// that failed, in the order they were added, so b is absent.
TEST(Resolver, ConflictingRootsAreImpossibleAtOnce) {
  Session run("a 2\na 1\nb 1");
  try {
    run.resolve({"b", "a>=2", "a<2"});
    FAIL() << "resolved";
  } catch (const Impossible& e) {
    ASSERT_EQ(e.causes.size(), 2u);
    EXPECT_EQ(e.causes[0].requirement->text, "a>=2");
    EXPECT_EQ(e.causes[1].requirement->text, "a<2");
    EXPECT_STREQ(e.what(),
                 "[RequirementInformation(requirement=a>=2, parent=None), "
                 "RequirementInformation(requirement=a<2, parent=None)]");
  }
  EXPECT_EQ(run.reporter.events,
            (Events{"starting", "add b from root", "add a>=2 from root", "add a<2 from root"}));
}

// No release of z exists, so a 2 fails on z and a 1 fails on z>=1. With no earlier pin to undo,
// the run ends inside round 0. The causes gather one entry from each rejected candidate, and the
// "add" events show attempts that never became pins.
TEST(Resolver, FailingFirstPinCannotBacktrack) {
  Session run("a 2: z\na 1: z>=1");
  try {
    run.resolve({"a"});
    FAIL() << "resolved";
  } catch (const Impossible& e) {
    EXPECT_STREQ(e.what(),
                 "[RequirementInformation(requirement=z, parent=a 2), "
                 "RequirementInformation(requirement=z>=1, parent=a 1)]");
  }
  EXPECT_EQ(run.reporter.events, (Events{"starting", "add a from root", "round 0", "add z from a 2",
                                         "add z>=1 from a 1"}));
}

// Each a pins a b that conflicts with z, which is found only after z is pinned: every
// version of a costs two undone pins (z, then a).
TEST(Resolver, LateSiblingConflictBacktracksThroughEveryVersion) {
  // The only z is 1, so every b with z==0 clashes with it. Since b 1 alone has no dependency and
  // only a 1 asks for it, the search has to give up a 30 down to a 2, which makes 29 times 2, or
  // 58, backtrack events.
  std::string universe = "z 1\nb 1\n";
  const int versions = 30;
  for (int v = 2; v <= versions; ++v) universe += "b " + std::to_string(v) + ": z==0\n";
  for (int v = 1; v <= versions; ++v)
    universe += "a " + std::to_string(v) + ": b==" + std::to_string(v) + "\n";
  Session run(universe);
  const Result result = run.resolve({"a", "z"}, 1000);
  EXPECT_EQ(pins(result), "a 1, z 1, b 1");
  Events expected;
  for (int v = versions; v >= 2; --v) {
    expected.push_back("backtrack z 1");
    expected.push_back("backtrack a " + std::to_string(v));
  }
  EXPECT_EQ(run.backtracks(), expected);
}

// When marking z incompatible leaves z without candidates, the pin of a below it is
// undone too, and what a's state knew is carried into the state below.
TEST(Resolver, BacktracksTwoLevelsAndCarriesIncompatibilities) {
  // There is no z 0, so a 3 and a 2 both lead to a b that cannot be pinned beside z 1. Only a 1
  // with b 1 works.
  Session run("z 1\nb 1\nb 2: z==0\nb 3: z==0\na 1: b==1\na 2: b==2\na 3: b==3");
  const Result result = run.resolve({"a", "z"});
  EXPECT_EQ(pins(result), "a 1, z 1, b 1");
  EXPECT_EQ(run.backtracks(),
            (Events{"backtrack z 1", "backtrack a 3", "backtrack z 1", "backtrack a 2"}));
  // A provider must accept the same candidate twice among the incompatibilities: the third call
  // lists a 3 once from the state's own criterion and once from what was carried over.
  EXPECT_EQ(run.calls("find_matches a"),
            (std::vector<std::string>{
                "find_matches a [a] []",
                "find_matches a [a] [a 3]",       // a 3 undone
                "find_matches a [a] [a 3, a 3]",  // patch above a 2's state
                "find_matches a [a] [a 3]",       // a 2's state was given up
                "find_matches a [a] [a 3, a 2]",
            }));
  // The stored list begins with the latest rejection, a 2, while the last find_matches call above
  // saw a 3 first. The two orders differ, so don't derive one expectation from the other.
  EXPECT_EQ(result.criteria.at("a")->incompatibilities.size(), 2u);
  EXPECT_EQ(result.criteria.at("a")->incompatibilities[0]->str(), "a 2");
  EXPECT_EQ(result.criteria.at("a")->incompatibilities[1]->str(), "a 3");
}

// After a backtrack, the causes reach get_preference through the new top state, and
// later states inherit them.
TEST(Resolver, BacktrackCausesAreSetOnTheNewState) {
  Session run("z 1\nb 1\nb 2: z==0\na 1: b==1\na 2: b==2");
  std::vector<std::string> seen;
  // All names get the same preference, so ties alone decide and the first unsatisfied name wins:
  // a, then z, then b. The hook records the causes as text at the moment of the call.
  run.provider.oracle.preference = [&](const std::string& name, const std::vector<Info>&,
                                       const std::vector<Info>& causes) {
    seen.push_back(name + " " + tessary::repr_list<Types>(causes));
    return Types::Preference{0, ""};
  };
  EXPECT_EQ(pins(run.resolve({"a", "z"})), "a 1, z 1, b 1");
  const std::string causes =
      "[RequirementInformation(requirement=z, parent=None), "
      "RequirementInformation(requirement=z==0, parent=b 2)]";
  // The same five questions are asked twice. Before the backtrack, a and z are open, then z and b,
  // then b alone, whose b 2 fails on z==0. After it, the rounds repeat with a 1 and b 1, now with
  // both causes in each call.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a []", "z []", "z []", "b []", "b []", "a " + causes,
                                      "z " + causes, "z " + causes, "b " + causes, "b " + causes}));
}

TEST(Resolver, AskedForEveryUnsatisfiedIdentifierAndTakesTheFirstSmallest) {
  Session run("a 1: c\nb 1\nc 1\nd 1");
  run.provider.oracle.preference = [](const std::string& name, const std::vector<Info>&,
                                      const std::vector<Info>&) {
    // Smaller goes first: b and c score 0, a and d score 1. So b is pinned first, a wins its tie
    // with d by coming earlier, and c, which a brings in, overtakes d. A name that is already
    // satisfied is not asked about again.
    return Types::Preference{name == "a" || name == "d" ? 1 : 0, ""};
  };
  EXPECT_EQ(pins(run.resolve({"a", "b", "d"})), "b 1, a 1, c 1, d 1");
  EXPECT_EQ(
      run.calls("get_preference"),
      (std::vector<std::string>{"get_preference a", "get_preference b", "get_preference d",  // b
                                "get_preference a", "get_preference d",  // a first
                                "get_preference d", "get_preference c",  // c
                                "get_preference d"}));
}

// b's requirement on a fails a's pin, so a is re-pinned; its entry moves to the end.
TEST(Resolver, RepinsAnIdentifierWhosePinNoLongerFits) {
  Session run("a 2\na 1\nb 1: a<2");
  const Result result = run.resolve({"a", "b"});
  EXPECT_EQ(pins(result), "b 1, a 1");
  EXPECT_EQ(run.reporter.events,
            (Events{"starting", "add a from root", "add b from root", "round 0", "pin a 2", "end 0",
                    "round 1", "add a<2 from b 1", "pin b 1", "end 1", "round 2", "pin a 1",
                    "end 2", "round 3", "ending {'b': b 1, 'a': a 1}"}));
  // Re-pinning is not backtracking: the second call has an empty incompatibility list, and a 2 is
  // ruled out by a<2 alone. No "backtrack" event appears for the same reason.
  EXPECT_EQ(run.calls("find_matches a"),
            (std::vector<std::string>{"find_matches a [a] []", "find_matches a [a, a<2] []"}));
}

// The criterion for c collects c>=1 from a 1 and then c<3 from b 1. Together they exclude c 3, and
// the highest release left is c 2. The entries stand in the order in which the parents were
// pinned.
TEST(Resolver, RequirementsFromTwoParentsShareOneCriterion) {
  Session run("a 1: c>=1\nb 1: c<3\nc 3\nc 2\nc 1");
  const Result result = run.resolve({"a", "b"});
  EXPECT_EQ(pins(result), "a 1, b 1, c 2");
  const auto& information = result.criteria.at("c")->information;
  ASSERT_EQ(information.size(), 2u);
  EXPECT_EQ(information[0].requirement->text, "c>=1");
  EXPECT_EQ(information[0].parent->str(), "a 1");
  EXPECT_EQ(information[1].requirement->text, "c<3");
  EXPECT_EQ(information[1].parent->str(), "b 1");
  EXPECT_EQ(result.criteria.at("c")->repr(), "Criterion((c>=1, via=a 1), (c<3, via=b 1))");
}

TEST(Resolver, CycleReachingTheRootKeepsBothPinsAndEdges) {
  Session run("a 1: b\nb 1: a");
  const Result result = run.resolve({"a"});
  EXPECT_EQ(describe(result), "pins: a 1 b 1 vertices: <root> a b edges: <root>>a a>b b>a");
  // The way back from b to a adds an edge b>a but no second edge from the root.
  EXPECT_EQ(result.graph.iter_children(std::nullopt).size(), 1u);
}

// a is re-pinned to a release without b, so b and d keep their pins but only reach each
// other: they leave the result mapping, their criteria stay. d still gets its vertex and
// its edge to e, which the root reaches.
TEST(Resolver, CycleThatLostItsRouteIsLeftOut) {
  Session run("a 2: b\na 1\nc 1: a<2\nb 1: d\nd 1: b, e\ne 1");
  const Result result = run.resolve({"a", "c", "e"});
  EXPECT_EQ(describe(result),
            "pins: c 1 a 1 e 1 vertices: <root> a c d e edges: <root>>a <root>>c <root>>e c>a d>e");
  EXPECT_TRUE(result.criteria.contains("b"));
  EXPECT_TRUE(result.criteria.contains("d"));
  // The ending event carries the full state, with all five pins. The result holds only the three
  // that the root can reach, so the two must not be expected to agree.
  EXPECT_EQ(run.reporter.events.back(),
            "ending {'c': c 1, 'a': a 1, 'e': e 1, 'b': b 1, 'd': d 1}");
}

// Here there is no cycle: x was asked for by a 2 alone, and a 2 is no longer pinned once c 1
// forces a 1. Being pinned is not enough to be in the result; a parent that is itself pinned has
// to lead to it.
TEST(Resolver, PinWhoseOnlyParentWasReplacedIsLeftOut) {
  Session run("a 2: x\na 1\nc 1: a<2\nx 1");
  const Result result = run.resolve({"a", "c"});
  EXPECT_EQ(describe(result), "pins: c 1 a 1 vertices: <root> a c edges: <root>>a <root>>c c>a");
  EXPECT_EQ(run.reporter.events.back(), "ending {'c': c 1, 'a': a 1, 'x': x 1}");
  EXPECT_TRUE(result.criteria.contains("x"));
}

// Candidates that compare equal are still different candidates: the a[x] release and the
// a release below it are equal by value, and the graph must tell their edges apart.
TEST(Resolver, TellsCandidatesApartByIdentityNotEquality) {
  Session run("a[x] 1: a==1, c\na 1\nc 1");
  const Result result = run.resolve({"a[x]"});
  EXPECT_EQ(*result.mapping.at("a[x]"), *result.mapping.at("a"));
  // The requirement on c comes from the a[x] release. Matching that parent by value could find a 1
  // instead and draw a>c where a[x]>c belongs.
  EXPECT_EQ(describe(result),
            "pins: a[x] 1 a 1 c 1 vertices: <root> a a[x] c edges: <root>>a[x] a[x]>a a[x]>c");
}

// Without a provider cache each draw builds a new object; the pinned object is the one
// from the walk, and parents are matched to it.
TEST(Resolver, MatchesParentsToThePinnedObject) {
  Session run("a 1: b\nb 1");
  run.provider.oracle.cache = false;
  const Result result = run.resolve({"a"});
  EXPECT_EQ(describe(result), "pins: a 1 b 1 vertices: <root> a b edges: <root>>a a>b");
  // Both sides are pointers, so this compares the objects themselves. With the cache off, an equal
  // candidate from another draw would not pass.
  EXPECT_EQ(result.criteria.at("b")->information[0].parent, result.mapping.at("a"));
}

// The resolver should build no more candidates than it looks at. The pin is p 1000, the first one
// offered, so an answer produced on demand needs one or two objects where a drained one needs all
// 1000.
TEST(Resolver, DrawsCandidatesLazily) {
  std::string universe;
  for (int v = 1; v <= 1000; ++v) universe += "p " + std::to_string(v) + "\n";
  struct Case {
    Answer answer;
    bool cache;
    int built;
  };
  const Case cases[] = {
      {Answer::factory, true, 1},      // the truth test's draw is reused by the walk
      {Answer::factory, false, 2},     // one draw for the truth test, one for the walk
      {Answer::iterable, true, 1000},  // a one-pass answer is drained at once
  };
  for (const auto& c : cases) {
    Session run(universe);
    run.provider.answer = c.answer;
    run.provider.oracle.cache = c.cache;
    EXPECT_EQ(pins(run.resolve({"p"})), "p 1000");
    // The streamed values name the row of the table if the count is wrong.
    EXPECT_EQ(run.provider.oracle.built, c.built) << static_cast<int>(c.answer) << c.cache;
  }
}

TEST(Resolver, EveryAnswerKindResolvesAlike) {
  for (Answer answer : {Answer::factory, Answer::sequence, Answer::iterable}) {
    Session run("z 1\nb 1\nb 2: z==0\nb 3: z==0\na 1: b==1\na 2: b==2\na 3: b==3");
    run.provider.answer = answer;
    EXPECT_EQ(pins(run.resolve({"a", "z"})), "a 1, z 1, b 1");
    // Four is the sequence z 1, a 3, z 1, a 2: how the provider delivers its answer must not
    // change the path of the search.
    EXPECT_EQ(run.backtracks().size(), 4u);
  }
}

// An unsatisfiable ring: every release of c needs an a that cannot exist.
TEST(Resolver, UnsatisfiableRingIsTooDeepOrImpossible) {
  const std::string universe = "a 1: b\na 2: b\nb 1: c\nb 2: c\nc 1: a>5\nc 2: a>5";
  // The number of rounds is measured from a run that is allowed to finish, and then serves as the
  // exact boundary for the limited runs below.
  int rounds = 0;
  {
    Session run(universe);
    EXPECT_THROW(run.resolve({"a"}, 1000), Impossible);
    // The comparison gives a bool that counts as 0 or 1, so this adds up the "round N" events, one
    // for each round that began.
    for (const auto& event : run.reporter.events) rounds += event.rfind("round", 0) == 0;
  }
  // Without this, the limit of 3 below might be enough to prove the impossibility, and the loop
  // would test nothing.
  EXPECT_GT(rounds, 3);
  // One round fewer than needed still counts as too deep, and the error reports the limit itself.
  for (int limit : {3, rounds - 1}) {
    Session run(universe);
    try {
      run.resolve({"a"}, limit);
      FAIL() << "resolved";
    } catch (const tessary::ResolutionTooDeep& e) {
      EXPECT_EQ(e.round_count, limit);
      EXPECT_EQ(e.what(), std::to_string(limit));
    }
  }
  Session run(universe);
  // A limit equal to the measured number is enough: the last permitted round delivers the proof.
  EXPECT_THROW(run.resolve({"a"}, rounds), Impossible);
}

// A provider that offers a candidate outside the requirements breaks its contract.
TEST(Resolver, InconsistentCandidateIsAnError) {
  Session run("a 2\na 1");
  // With the filter off, the oracle offers a 2 although a<2 excludes it. The resolver checks each
  // candidate itself and raises Inconsistent, not Impossible, so a faulty provider is not mistaken
  // for an unsolvable input.
  run.provider.oracle.filter = false;
  try {
    run.resolve({"a<2"});
    FAIL() << "resolved";
  } catch (const Inconsistent& e) {
    EXPECT_EQ(e.candidate->str(), "a 2");
    EXPECT_STREQ(e.what(), "Provided candidate a 2 does not satisfy a<2");
  }
}

// The check uses the criterion from before the candidate's own dependencies: a 2 asks for
// a==1 and is pinned; only the next attempt, with a==1 in the criterion, fails.
TEST(Resolver, InconsistencyIsCheckedBeforeOwnDependenciesMerge) {
  Session run("a 2: a==1\na 1");
  run.provider.oracle.filter = false;
  try {
    run.resolve({"a"});
    FAIL() << "resolved";
  } catch (const Inconsistent& e) {
    EXPECT_STREQ(e.what(), "Provided candidate a 2 does not satisfy a, a==1");
    // The two entries are a and the a==1 merged in round 0. The a==1 that the failing attempt has
    // just gathered again is not among them, although its "add" event was already reported.
    EXPECT_EQ(e.criterion->information.size(), 2u);
  }
  EXPECT_EQ(run.reporter.events,
            (Events{"starting", "add a from root", "round 0", "add a==1 from a 2", "pin a 2",
                    "end 0", "round 1", "add a==1 from a 2"}));
}

// A factory whose truth test finds a candidate but whose next walk yields none: the
// pin attempt failed, it did not succeed with nothing pinned.
class FlakyProvider : public TestProvider {
 public:
  using TestProvider::TestProvider;
  tessary::Matches<Candidate> find_matches(
      const std::string& identifier, const tessary::RequirementsMapping<Types>& requirements,
      const tessary::IncompatibilitiesMapping<Types>& incompatibilities) override {
    auto factory =
        oracle.matches(identifier, requirements[identifier], incompatibilities[identifier]);
    // The counter is held through a shared pointer because the factory may be copied; all copies
    // then count the same calls. The first call serves the truth test and returns real candidates,
    // and later calls return a generator that ends at once.
    return tessary::Matches<Candidate>::factory([factory, calls = std::make_shared<int>(0)]() {
      if ((*calls)++ == 0) return factory();
      return tessary::Generator<Candidate>([](Candidate&) { return false; });
    });
  }
};

TEST(Resolver, CandidateWalkYieldingNothingIsAFailure) {
  FlakyProvider provider("a 1");
  RecordingReporter reporter;
  Resolver resolver(provider, reporter);
  try {
    resolver.resolve(reqs({"a"}));
    FAIL() << "resolved";
  } catch (const Impossible& e) {
    // No candidate was tried and turned down, so there is no requirement to blame and the list of
    // causes is empty.
    EXPECT_TRUE(e.causes.empty());
    EXPECT_STREQ(e.what(), "[]");
  }
}

// An exception thrown inside the provider leaves resolve as std::runtime_error instead of being
// counted as a failed candidate and leading to a search for alternatives.
TEST(Resolver, ProviderErrorsPassThrough) {
  Session run("a 1");
  run.provider.on_find_matches = [](const std::string&, const auto&, const auto&) {
    throw std::runtime_error("index unreachable");
  };
  EXPECT_THROW(run.resolve({"a"}), std::runtime_error);
}

TEST(Resolver, ViewsShowTheCopyWithTheNewRequirement) {
  Session run("a 1: b<2\nb 1");
  std::vector<std::string> seen;
  run.provider.on_find_matches =
      [&](const std::string& name, const tessary::RequirementsMapping<Types>& requirements,
          const tessary::IncompatibilitiesMapping<Types>& incompatibilities) {
        std::vector<std::string> keys;
        requirements.for_each_key([&](const std::string& key) { keys.push_back(key); });
        seen.push_back(name + " keys=" + std::to_string(keys.size()) +
                       " size=" + std::to_string(requirements.size()) +
                       " contains=" + std::to_string(incompatibilities.contains(name)));
        seen.push_back(requirements.repr());
      };
  run.resolve({"a"});
  // The name being asked about sits on the appended side of the view. For b, the criterion of a
  // comes from the existing mapping and [b<2] is added on top, which makes two keys.
  // Incompatibilities contain the name as well, with no elements, so a provider can look it up
  // without checking first.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "a keys=1 size=1 contains=1",
                "IteratorMapping({}, iter_requirement, {'a': [a]})",
                "b keys=2 size=2 contains=1",
                "IteratorMapping({'a': Criterion((a, via=None))}, iter_requirement, {'b': [b<2]})",
            }));
}

TEST(Resolver, ReportersSeeTheState) {
  struct StateReporter : RecordingReporter {
    // Overriding ending replaces the recorded text for that one event; the inherited handlers
    // record the rest.
    void ending(const tessary::State<Types>& state) override { events.push_back(state.repr()); }
  };
  TestProvider provider("a 1");
  StateReporter reporter;
  Resolver resolver(provider, reporter);
  resolver.resolve(reqs({"a"}));
  EXPECT_EQ(
      reporter.events.back(),
      "State(mapping={'a': a 1}, criteria={'a': Criterion((a, via=None))}, backtrack_causes=[])");
}

// A Resolution holds the states of a single run and refuses a second one with a logic_error. A
// Resolver can be called repeatedly, even with the same provider, and gives the same pins.
TEST(Resolver, ResolutionRunsOnceAndResolverRunsAgain) {
  TestProvider provider("a 1");
  RecordingReporter reporter;
  tessary::Resolution<Types> resolution(provider, reporter);
  resolution.resolve(reqs({"a"}), 10);
  try {
    resolution.resolve(reqs({"a"}), 10);
    FAIL() << "resolved twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "already resolved");
  }
  Resolver resolver(provider, reporter);
  EXPECT_EQ(pins(resolver.resolve(reqs({"a"}))), "a 1");
  EXPECT_EQ(pins(resolver.resolve(reqs({"a"}))), "a 1");
}

TEST(Resolver, ErrorsBelongToOneFamily) {
  static_assert(std::is_base_of_v<Resolver::base_exception, Impossible>);
  static_assert(std::is_base_of_v<tessary::ResolutionError, tessary::ResolutionTooDeep>);
  static_assert(std::is_base_of_v<tessary::ResolverException, Inconsistent>);
  static_assert(
      std::is_base_of_v<tessary::ResolverException, tessary::RequirementsConflicted<Types>>);
  static_assert(std::is_base_of_v<tessary::AbstractResolver<Types>::base_exception,
                                  tessary::ResolverException>);
  // The criterion is put together by hand: no candidates, two requirements from the root (a null
  // parent), and no incompatibilities. The message lists the requirement texts only and leaves the
  // parents out.
  auto criterion = std::make_shared<const tessary::Criterion<Types>>(
      tessary::Criterion<Types>{tessary::build_iter_view<Candidate>(std::vector<Candidate>{}),
                                {{req("a>1"), nullptr}, {req("a<1"), nullptr}},
                                {}});
  EXPECT_STREQ(tessary::RequirementsConflicted<Types>(criterion).what(),
               "Requirements conflict: a>1, a<1");
  EXPECT_EQ(tessary::VERSION, "0.8.0");
}

// --- Seeded random universes ---

std::string random_universe(std::mt19937& random, std::vector<std::string>& roots) {
  // Both bounds are inclusive. Every value comes from the one generator in a fixed order, so
  // adding, removing or moving a pick changes everything drawn after it and gives each seed a
  // different universe.
  auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const int projects = pick(2, 7);
  // One of six clauses is empty and accepts any version. The numbers run to 4 although a project
  // may have fewer releases, and "<1" matches nothing, so some requirements can't be met and some
  // universes have no solution.
  auto clause = [&]() -> std::string {
    static const char* ops[] = {"", "==", "!=", ">=", "<", "<="};
    const std::string op = ops[pick(0, 5)];
    return op.empty() ? op : op + std::to_string(pick(1, 4));
  };
  std::string universe;
  for (int p = 0; p < projects; ++p) {
    const int versions = pick(1, 4);
    for (int v = 1; v <= versions; ++v) {
      universe += "p" + std::to_string(p) + " " + std::to_string(v);
      const int deps = pick(0, 3);
      std::set<int> used;
      for (int d = 0; d < deps; ++d) {
        const int target = pick(0, projects - 1);
        // Dependencies on the project itself and repeats are dropped, so a release can end up with
        // fewer than deps. The insert runs only for a target other than p, which keeps the size of
        // used equal to the number of dependencies written, including this one.
        if (target == p || !used.insert(target).second) continue;
        // A size of 1 means this is the first dependency and needs the colon; later ones need a
        // comma, as in "p0 1: p2>=3, p1".
        universe += (used.size() == 1 ? ": " : ", ") + ("p" + std::to_string(target)) + clause();
      }
      universe += "\n";
    }
  }
  roots.clear();
  // The count is drawn once, when the loop starts. The same project can be drawn twice with
  // different clauses, which gives roots that may conflict at once.
  for (int r = pick(1, 3); r > 0; --r)
    roots.push_back("p" + std::to_string(pick(0, projects - 1)) + clause());
  return universe;
}

// Prefers backtrack causes, then fewer requirements, then the name: varied enough to make
// the order of work depend on what the engine tells.
Types::Preference cause_first(const std::string& name, const std::vector<Info>& information,
                              const std::vector<Info>& causes) {
  bool cause = false;
  for (const auto& info : causes)
    cause = cause || info.requirement->name == name || (info.parent && info.parent->name == name);
  // The smallest value is taken first. The offset of 1000 puts causes ahead while requirement
  // counts stay below it: a cause with two requirements scores -2, another name with three scores
  // 997 and one with a single requirement 999. The name settles ties.
  return {(cause ? 0 : 1000) - static_cast<long>(information.size()), name};
}

TEST(ResolverProperties, RandomUniversesMatchThePlainSearch) {
  int resolved = 0, impossible = 0, backtracked = 0;
  for (unsigned seed = 0; seed < 1500; ++seed) {
    std::mt19937 random(seed);
    std::vector<std::string> root_texts;
    const std::string universe = random_universe(random, root_texts);
    std::vector<Requirement> roots;
    for (const auto& text : root_texts) roots.push_back(req(text));
    // The moduli 2 and 3 share no factor, so any six consecutive seeds pair both kinds of
    // preference with each of the three answer values.
    const bool preferring = seed % 2 == 1;
    const Answer answer = static_cast<Answer>(seed % 3);

    TestProvider provider(universe);
    provider.answer = answer;
    if (preferring) provider.oracle.preference = cause_first;
    const Transcript engine = run_engine(provider, roots, 5000);

    // The reference gets an oracle of its own, so its call log starts empty and can be compared
    // with the engine's as a whole.
    Oracle oracle(universe);
    if (preferring) oracle.preference = cause_first;
    ReferenceEngine reference(oracle);
    const Transcript plain = reference.run(roots, 5000);
    // The outcome is compared first because it gives the shortest message. A failed ASSERT leaves
    // the test at once, and the seed and universe it prints are enough to replay the case.
    ASSERT_EQ(engine.outcome, plain.outcome) << "seed " << seed << "\n" << universe;
    ASSERT_EQ(engine.events, plain.events) << "seed " << seed << "\n" << universe;
    ASSERT_EQ(engine.calls, plain.calls) << "seed " << seed << "\n" << universe;

    // Every run ends, in a result or a proof that none exists.
    ASSERT_EQ(engine.outcome.rfind("too deep", 0), std::string::npos) << "seed " << seed << "\n"
                                                                      << universe;
    // Deterministic: the same universe gives the same run.
    TestProvider again(universe);
    again.answer = answer;
    if (preferring) again.oracle.preference = cause_first;
    ASSERT_EQ(run_engine(again, roots, 5000), engine) << "seed " << seed;

    // Counted before the impossible runs are skipped, so their backtracks contribute to the total
    // too.
    for (const auto& event : engine.events) backtracked += event.rfind("backtrack", 0) == 0;
    if (engine.outcome.rfind("impossible", 0) == 0) {
      ++impossible;
      continue;
    }
    ++resolved;
    // Every requirement of every reachable pin, and every root, is satisfied by a pin.
    TestProvider checker(universe);
    RecordingReporter quiet;
    // This run uses the default preference and answer kind, so for some seeds it may settle on
    // other pins than the run compared above. Only its own consistency is checked, not equality
    // with the transcript.
    const Result result = Resolver(checker, quiet).resolve(roots, 5000);
    std::vector<Requirement> wanted = roots;
    for (const auto& [name, candidate] : result.mapping)
      for (const auto& text : candidate->dependencies) wanted.push_back(req(text));
    for (const auto& requirement : wanted) {
      const Candidate* pin = result.mapping.find(requirement->name);
      // The ASSERT returns from the test when the name has no pin, before the null pointer would
      // be dereferenced below.
      ASSERT_NE(pin, nullptr) << "seed " << seed << ": " << requirement->text;
      EXPECT_TRUE(checker.oracle.satisfied(requirement, *pin))
          << "seed " << seed << ": " << requirement->text;
    }
  }
  // The universes exercise both endings and plenty of backtracking.
  EXPECT_GT(resolved, 300);
  EXPECT_GT(impossible, 100);
  EXPECT_GT(backtracked, 500);
}

}  // namespace
}  // namespace tessary_test
