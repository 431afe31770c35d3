// The breadth-first resolver over local indexes of generated wheels.
#include "skarn/resolution/legacy/resolver.h"

#include <gtest/gtest.h>

#include "skarn/metadata/reader_backend.h"
#include "unit/skarn/resolution/backtracking/local_index.h"

namespace skarn::resolution::legacy {
namespace {

using backtracking::test::LocalIndex;
using backtracking::test::ResolutionLog;
using backtracking::test::StandInPreparer;
using skarn::test::WheelSpec;
using Strings = std::vector<std::string>;
namespace lg = utils::logging;
namespace fs = std::filesystem;

// Bundles a resolver with its preparer and the last result. The preparer is declared before the
// resolver because members are initialized in that order and the resolver's constructor takes it.
struct Legacy {
  explicit Legacy(LocalIndex& index, std::string strategy = "to-satisfy-only", bool force = false,
                  std::optional<std::vector<int>> python = std::nullopt, bool ignore_python = false)
      : preparer(std::make_shared<StandInPreparer>()),
        resolver(
            preparer, index.finder(), nullptr,
            [](const std::string& text, std::shared_ptr<const req::InstallRequirement> parent) {
              return req::install_req_from_req_string(text, std::move(parent));
            },
            false, false, false, ignore_python, force, std::move(strategy), std::move(python),
            probe_of(index.site())) {
    preparer->built_dir = index.built_dir();
  }

  // Answers questions about installed projects from the index's own site folder, so packages on
  // the machine running the tests cannot affect the results.
  static req::InstalledProbe probe_of(const fs::path& site) {
    auto environment = metadata::get_environment(std::vector<std::string>{site.string()});
    req::InstalledProbe probe;
    // The lambda holds its own share of the environment, which keeps it alive after this function
    // returns.
    probe.get_distribution =
        [environment](std::string_view name) -> std::shared_ptr<metadata::reader::Distribution> {
      const metadata::DistributionRef dist = environment->get_distribution(name);
      if (!dist) return nullptr;
      // The cast is to a reference, so a distribution from another backend throws std::bad_cast
      // instead of giving a null pointer.
      return dynamic_cast<const metadata::reader_backend::Distribution&>(*dist)
          .reader_distribution();
    };
    probe.in_usersite = [](const metadata::reader::Distribution&) { return false; };
    probe.in_site_packages = [](const metadata::reader::Distribution&) { return false; };
    probe.running_under_virtualenv = [] { return false; };
    return probe;
  }

  // "name spec" of each requirement to install, in installation order.
  Strings order(const Strings& roots) {
    set = resolver.resolve(LocalIndex::users(roots), true);
    Strings out;
    // The text is the requirement as it was asked for, not the version chosen, so c 2.0 appears as
    // c>=2 in the tests below.
    for (const auto& ireq : resolver.get_installation_order(set))
      out.push_back(ireq->req->str() + (ireq->should_reinstall ? " (reinstall)" : ""));
    return out;
  }

  std::shared_ptr<StandInPreparer> preparer;
  Resolver resolver;
  req::RequirementSet set;
};

TEST(LegacyResolver, TheFirstRequirementMetForAProjectWins) {
  LocalIndex index;
  index.add({"a", "1.0", {"c>=2"}});
  index.add({"b", "1.0", {"c<2"}});
  index.add({"c", "1.0"});
  index.add({"c", "2.0"});
  Legacy run(index);
  // a is handled before b, so its c>=2 settles c, and b's c<2 is neither obeyed nor reported.
  // There is no backtracking, which is the main difference from the other resolver.
  EXPECT_EQ(run.order({"a", "b"}), (Strings{"c>=2", "a", "b"}));
  // Both roots are prepared before c, since dependencies wait until the current level is done.
  EXPECT_EQ(run.preparer->prepared, (Strings{"a-1.0-py3-none-any.whl", "b-1.0-py3-none-any.whl",
                                             "c-2.0-py3-none-any.whl"}));
}

TEST(LegacyResolver, ExtrasOfAProjectAlreadyRequiredAddNothing) {
  LocalIndex index;
  index.add({"foo", "1.0", {"bar; extra == 'x'"}, "", {"x"}});
  index.add({"bar", "1.0"});
  index.add({"top", "1.0", {"foo[x]"}});
  Legacy run(index);
  // foo was already required without extras, so foo[x] from top does not bring in bar. When
  // foo[x,y] is the root, as below, bar is installed.
  EXPECT_EQ(run.order({"foo", "top"}), (Strings{"foo", "top"}));
  ResolutionLog log;
  Legacy with_extras(index);
  EXPECT_EQ(with_extras.order({"foo[x,y]"}), (Strings{"bar; extra == \"x\"", "foo[x,y]"}));
  EXPECT_EQ(log.messages(lg::WARNING), (Strings{"foo 1.0 does not provide the extra 'y'"}));
}

TEST(LegacyResolver, InstalledDistributionsStayOrAreUpgradedByStrategy) {
  LocalIndex index;
  index.add({"foo", "1.0"});
  index.add({"foo", "2.0"});
  index.add({"top", "1.0", {"foo"}});
  index.install({"foo", "1.0"});
  Legacy needed(index, "only-if-needed");
  // Here foo is just a dependency of top, so the installed 1.0 stays although the index has 2.0.
  // Named as a root further down, it is upgraded.
  EXPECT_EQ(needed.order({"top"}), (Strings{"top"}));
  ASSERT_EQ(needed.preparer->installed.size(), 1u);
  EXPECT_NE(needed.preparer->installed[0].find(": already satisfied, skipping upgrade"),
            std::string::npos);
  Legacy named(index, "only-if-needed");
  EXPECT_EQ(named.order({"foo"}), (Strings{"foo (reinstall)"}));
  EXPECT_EQ(named.preparer->prepared, (Strings{"foo-2.0-py3-none-any.whl"}));

  LocalIndex newest;
  newest.add({"foo", "1.0"});
  newest.install({"foo", "1.0"});
  Legacy up_to_date(newest, "only-if-needed");
  // The upgrade is allowed but the index has nothing newer than the installed version, so the
  // order is empty and the reason given is a different one.
  EXPECT_EQ(up_to_date.order({"foo"}), Strings{});
  ASSERT_EQ(up_to_date.preparer->installed.size(), 1u);
  EXPECT_NE(up_to_date.preparer->installed[0].find(": already up-to-date"), std::string::npos);
  Legacy forced(newest, "to-satisfy-only", true);
  // Force replaces the installed copy even by the same version.
  EXPECT_EQ(forced.order({"foo"}), (Strings{"foo (reinstall)"}));
}

TEST(LegacyResolver, ConstraintsAndKeptInstallationsAreLeftOutOfTheOrder) {
  LocalIndex index;
  index.add({"foo", "1.0", {"bar"}});
  index.add({"bar", "1.0"});
  index.add({"baz", "1.0"});
  index.install({"bar", "1.0"});
  Legacy run(index);
  req::RequirementSet set =
      run.resolver.resolve({LocalIndex::constraint("baz<2"), LocalIndex::user("foo")}, true);
  Strings order;
  for (const auto& ireq : run.resolver.get_installation_order(set)) order.push_back(*ireq->name());
  // baz is only a constraint and bar is already installed, so foo alone is left to install.
  EXPECT_EQ(order, (Strings{"foo"}));
}

TEST(LegacyResolver, ACycleInstallsTheOneReachedSecondFirst) {
  LocalIndex index;
  index.add({"a", "1.0", {"b"}});
  index.add({"b", "1.0", {"a"}});
  Legacy run(index);
  // a is reached first and b through it. The way back from b to a does not start a again, so b,
  // the dependency, is listed ahead of it.
  EXPECT_EQ(run.order({"a"}), (Strings{"b", "a"}));
}

TEST(LegacyResolver, RequiresPythonIsCheckedUnlessIgnored) {
  LocalIndex index;
  index.add({"foo", "1.0", {}, ">=3.10"});
  Legacy run(index, "to-satisfy-only", false, std::vector<int>{3, 9, 4});
  try {
    run.order({"foo"});
    ADD_FAILURE();
  } catch (const UnsupportedPythonVersion& e) {
    EXPECT_EQ(e.str(), "Package 'foo' requires a different Python: 3.9.4 not in '>=3.10'");
  }
  // The same index and Python version now succeed, with the check switched off as the one
  // difference.
  Legacy ignoring(index, "to-satisfy-only", false, std::vector<int>{3, 9, 4}, true);
  EXPECT_EQ(ignoring.order({"foo"}), (Strings{"foo"}));
}

TEST(LegacyResolver, AnUnnamedRootIsNamedOnceItIsPrepared) {
  LocalIndex index;
  const fs::path sdist = index.add_buildable_sdist({"foo", "1.0", {"bar"}});
  index.add({"bar", "1.0"});
  Legacy run(index);
  // A path carries no name, so foo==1.0 is taken from the metadata of the built archive, and the
  // dependency bar becomes known at that same point.
  EXPECT_EQ(run.order({sdist.string()}), (Strings{"bar", "foo==1.0"}));
}

TEST(LegacyResolver, UnknownStrategyIsRefused) {
  LocalIndex index;
  // The strategy is checked in the constructor, so a misspelled one fails before any resolution
  // starts.
  EXPECT_THROW(Legacy(index, "always"), std::logic_error);
}

}  // namespace
}  // namespace skarn::resolution::legacy
