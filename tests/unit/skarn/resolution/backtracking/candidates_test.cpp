#include "skarn/resolution/backtracking/candidates.h"

#include <gtest/gtest.h>

#include "skarn/resolution/backtracking/requirements.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "unit/skarn/resolution/backtracking/local_index.h"

namespace skarn::resolution::backtracking::test {
namespace {

using Strings = std::vector<std::string>;

// Turns requirements into their repr so that whole lists can be compared as text; a null entry
// shows up as "null" instead of crashing the test.
Strings texts(const std::vector<RequirementPtr>& requirements) {
  Strings out;
  for (const auto& r : requirements) out.push_back(r ? r->repr() : "null");
  return out;
}

class Candidates : public ::testing::Test {
 protected:
  void SetUp() override {
    // Extra a guards baz and extra c guards qux, while bar is unconditional; the tests below tell
    // the extras apart by which of these names appear.
    wheel = index.add(
        {"foo", "1.0", {"bar>=1", "baz; extra == 'a'", "qux; extra == 'c'"}, ">=3", {"a", "c"}});
    index.install({"foo", "1.0", {"bar>=1"}});
    // The factory belongs to the resolver that the index holds, so this pointer dangles once a
    // test calls index.resolver() again.
    factory = &index.resolver().factory();
    link = std::make_shared<const models::Link>(utils::path_to_url(wheel.string()));
  }
  // With no name given, nothing is expected of the metadata; with one, a different name in the
  // metadata makes the constructor throw.
  std::shared_ptr<const LinkCandidate> direct(const std::string& url,
                                              std::optional<std::string> name = std::nullopt) {
    auto ireq = req::install_req_from_line(url);
    return std::make_shared<const LinkCandidate>(std::make_shared<const models::Link>(url), *ireq,
                                                 *factory, std::move(name));
  }
  // The index keeps its "links" and "site" folders side by side, so two steps up from the wheel
  // and down into "site" reaches the installed foo.
  metadata::DistributionRef installed_dist() {
    return metadata::get_environment(
               std::vector<std::string>{(wheel.parent_path().parent_path() / "site").string()})
        ->get_distribution("foo");
  }

  LocalIndex index;
  fs::path wheel;
  Factory* factory = nullptr;
  std::shared_ptr<const models::Link> link;
};

TEST_F(Candidates, ADirectLinkTakesNameAndVersionFromItsMetadata) {
  const auto candidate = direct(link->url());
  EXPECT_EQ(candidate->name(), "foo");
  EXPECT_EQ(candidate->version().str(), "1.0");
  EXPECT_EQ(candidate->str(), "foo 1.0");
  // The error text shows a local file by its path, while the repr keeps the file URL.
  EXPECT_EQ(candidate->format_for_error(), "foo 1.0 (from " + wheel.string() + ")");
  EXPECT_EQ(candidate->repr(), "LinkCandidate('" + link->url() + "')");
  EXPECT_FALSE(candidate->is_installed());
  EXPECT_EQ(candidate->get_install_requirement()->link->url(), link->url());
  // Without requirements only the Requires-Python one is left.
  EXPECT_EQ(texts(candidate->iter_dependencies(false)),
            (Strings{"RequiresPythonRequirement('>=3')"}));
  EXPECT_EQ(texts(candidate->iter_dependencies(true)),
            (Strings{"SpecifierRequirement('bar>=1')", "RequiresPythonRequirement('>=3')"}));
}

TEST_F(Candidates, MetadataThatDisagreesWithTheExpectedNameOrVersionIsRefused) {
  // The archive is called foo-2.0.zip but its build gives a wheel of bar 2.0. It can be added
  // after SetUp because the preparer looks into the build folder only when asked for metadata.
  const fs::path misnamed = index.add_buildable_sdist({"bar", "2.0"}, "foo");
  try {
    direct(utils::path_to_url(misnamed.string()), "foo");
    ADD_FAILURE();
  } catch (const MetadataInconsistent& e) {
    EXPECT_EQ(e.field, "name");
    EXPECT_EQ(e.f_val, "foo");
    EXPECT_EQ(e.m_val, "bar");
  }
  // Here the names agree and only the versions differ: the file says 3.0, the built wheel 3.0.1.
  // The expected version must be passed in for the two to be compared.
  const fs::path misversioned = index.add_buildable_sdist({"foo", "3.0.1"}, "foo", "3.0");
  auto ireq = req::install_req_from_line("foo");
  try {
    LinkCandidate(std::make_shared<const models::Link>(utils::path_to_url(misversioned.string())),
                  *ireq, *factory, "foo", standards::parse("3.0"));
    ADD_FAILURE();
  } catch (const MetadataInconsistent& e) {
    EXPECT_EQ(
        e.str().find("has inconsistent version: filename has '3.0', but metadata has '3.0.1'") !=
            std::string::npos,
        true)
        << e.str();
  }
}

TEST_F(Candidates, LinksEquivalentCandidatesAreEqualAndHashAlike) {
  const auto plain = direct(link->url());
  // The egg fragment does not change which file the link means, so two separate objects must
  // compare equal and share a hash.
  const auto with_egg = direct(link->url() + "#egg=foo");
  EXPECT_NE(plain.get(), with_egg.get());
  EXPECT_TRUE(plain->equals(*with_egg));
  EXPECT_EQ(plain->hash(), with_egg->hash());
  // A hash fragment does count: the same file with a sha256 in its URL is another candidate.
  const auto hashed = direct(link->url() + "#sha256=00");
  EXPECT_FALSE(plain->equals(*hashed));
  // An explicit requirement takes any candidate equal to its own.
  EXPECT_TRUE(ExplicitRequirement(plain).is_satisfied_by(*with_egg));
  EXPECT_EQ(ExplicitRequirement(plain).repr(), "ExplicitRequirement(" + plain->repr() + ")");
}

TEST_F(Candidates, InstalledCandidates) {
  auto ireq = req::install_req_from_line("foo");
  const AlreadyInstalledCandidate one(installed_dist(), *ireq, *factory);
  const AlreadyInstalledCandidate two(installed_dist(), *ireq, *factory);
  EXPECT_TRUE(one.equals(two));
  EXPECT_EQ(one.hash(), two.hash());
  EXPECT_EQ(one.format_for_error(), "foo 1.0 (Installed)");
  EXPECT_TRUE(one.is_installed());
  // There is nothing to install for a distribution that is already in place, so the requirement is
  // null.
  EXPECT_FALSE(one.get_install_requirement());
  EXPECT_TRUE(one.iter_dependencies(false).empty());
  EXPECT_EQ(texts(one.iter_dependencies(true)), (Strings{"SpecifierRequirement('bar>=1')"}));
  // Each construction goes through prepare_installed_requirement once, and that call adds one
  // record; two candidates make two.
  EXPECT_EQ(index.preparer->installed.size(), 2u);
  // The preparer can return a distribution only if satisfied_by was set before it was called.
  EXPECT_TRUE(one.ireq()->satisfied_by);
}

TEST_F(Candidates, ExtrasCandidateTiesTheBaseAndWarnsOfUndeclaredExtras) {
  const auto base = direct(link->url());
  // The wheel declares extras a and c, so a is valid, b is undeclared and c is not asked for.
  const ExtrasCandidate extras(base, {"a", "b"});
  EXPECT_EQ(extras.name(), "foo[a,b]");
  EXPECT_EQ(extras.project_name(), "foo");
  EXPECT_EQ(extras.str(), "foo[a,b] 1.0");
  EXPECT_EQ(extras.format_for_error(), base->format_for_error() + " [a, b]");
  EXPECT_EQ(extras.repr(), "ExtrasCandidate(base=" + base->repr() + ", extras={'a', 'b'})");
  EXPECT_EQ(extras.source_link(), base->source_link());
  // The requirement on the base comes even without dependencies; it holds the extras to exactly
  // the same candidate as plain foo.
  EXPECT_EQ(texts(extras.iter_dependencies(false)),
            (Strings{"ExplicitRequirement(" + base->repr() + ")"}));
  // Created just before the call under test, so that it holds only the warnings raised from here
  // on.
  ResolutionLog log;
  // Asking for extra a brings in baz, and qux stays out because c was not requested.
  // Requires-Python is absent here: the base reports it among its own dependencies.
  EXPECT_EQ(texts(extras.iter_dependencies(true)),
            (Strings{"ExplicitRequirement(" + base->repr() + ")", "SpecifierRequirement('bar>=1')",
                     "SpecifierRequirement('baz; extra == \"a\"')"}));
  EXPECT_EQ(log.messages(utils::logging::WARNING),
            (Strings{"foo 1.0 does not provide the extra 'b'"}));
  // Extras compare as a set: the order b, a equals a, b, but dropping b makes a different
  // candidate.
  EXPECT_TRUE(extras.equals(ExtrasCandidate(base, {"b", "a"})));
  EXPECT_FALSE(extras.equals(ExtrasCandidate(base, {"a"})));
}

TEST_F(Candidates, TheInterpreterCandidate) {
  const RequiresPythonCandidate python(std::vector<int>{3, 9});
  // Two numbers are padded to three, so 3, 9 becomes 3.9.0; a longer list is cut, so 3, 10, 2, 7
  // becomes 3.10.2.
  EXPECT_EQ(python.version().str(), "3.9.0");
  EXPECT_EQ(python.str(), "Python 3.9.0");
  EXPECT_EQ(python.name(), REQUIRES_PYTHON_IDENTIFIER);
  EXPECT_TRUE(python.iter_dependencies(true).empty());
  EXPECT_EQ(RequiresPythonCandidate(std::vector<int>{3, 10, 2, 7}).version().str(), "3.10.2");
  // Matching an ordinary candidate against an interpreter requirement is a programming error, so
  // it throws instead of returning false.
  const RequiresPythonRequirement requirement(standards::SpecifierSet(">=3"), nullptr);
  try {
    (void)requirement.is_satisfied_by(*direct(link->url()));
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Not Python candidate");
  }
}

TEST_F(Candidates, ConstraintsCombineAndMatchLinks) {
  Constraint constraint = Constraint::from_ireq(*req::install_req_from_line("foo>=1"));
  EXPECT_TRUE(bool(constraint));
  EXPECT_FALSE(bool(Constraint::empty()));
  // Combining keeps both bounds: >=1 and <2 become one set. A requirement without a URL adds no
  // link.
  constraint = constraint & *req::install_req_from_line("foo<2");
  EXPECT_EQ(constraint.specifier, standards::SpecifierSet(">=1,<2"));
  EXPECT_TRUE(constraint.links.empty());
  constraint = constraint & *req::install_req_from_line("foo @ " + link->url());
  ASSERT_EQ(constraint.links.size(), 1u);
  auto ireq = req::install_req_from_line("foo");
  // An installed candidate has no source link: no link matches it.
  EXPECT_FALSE(
      constraint.is_satisfied_by(AlreadyInstalledCandidate(installed_dist(), *ireq, *factory)));
  // Version 1.0 lies within >=1,<2 and the link differs only by its egg fragment, so both parts of
  // the constraint hold.
  EXPECT_TRUE(constraint.is_satisfied_by(*direct(link->url() + "#egg=foo")));
  // The link still matches, but 1.0 is not below 1; a matching link does not excuse a failing
  // specifier.
  Constraint narrower = constraint & *req::install_req_from_line("foo<1");
  EXPECT_FALSE(narrower.is_satisfied_by(*direct(link->url())));
}

}  // namespace
}  // namespace skarn::resolution::backtracking::test

namespace skarn::resolution::backtracking::test {
namespace {

// A source archive with a built wheel in the persistent or the per-run cache.
TEST(LinkCandidateWheelCache, ACachedWheelStandsInForTheArchive) {
  utils::GlobalTempDirManager temp_dirs = utils::global_tempdir_manager();
  for (bool persistent : {true, false}) {
    LocalIndex index;
    const fs::path sdist = index.add_buildable_sdist({"foo", "1.0"});
    const std::string url = utils::path_to_url(sdist.string());
    skarn::test::ScratchFolder cache_root;
    WheelCache cache(cache_root.str(), nullptr);
    const models::Link sdist_link(url);
    const fs::path folder = persistent ? cache.get_path_for_link(sdist_link)
                                       : cache.get_ephem_path_for_link(sdist_link);
    const fs::path wheel = skarn::test::write_wheel(folder, {"foo", "1.0"});
    Options options;
    options.wheel_cache = &cache;
    ResolutionLog log;
    Resolver& resolver = index.resolver(options);
    // The cache is looked up by project name: an unnamed link never finds it.
    resolver.resolve({LocalIndex::user("foo @ " + url)}, true);
    const CandidatePtr& chosen = resolver.result()->mapping.at("foo");
    EXPECT_EQ(chosen->source_link()->url(), url);
    const InstallReqPtr ireq = chosen->get_install_requirement();
    EXPECT_EQ(ireq->link->url(), utils::path_to_url(wheel.string()));
    EXPECT_EQ(ireq->original_link_is_in_wheel_cache, persistent);
    EXPECT_EQ(index.preparer->prepared, (Strings{wheel.filename().string()}));
    EXPECT_EQ(log.count("Using cached wheel link: "), 0u) << "logged at debug level only";
    // Its texts, equality and hash follow the link it installs from.
    const std::string wheel_url = utils::path_to_url(wheel.string());
    EXPECT_EQ(chosen->format_for_error(), "foo 1.0 (from " + wheel.string() + ")");
    EXPECT_EQ(chosen->repr(), "LinkCandidate('" + wheel_url + "')");
    const LinkCandidate of_the_wheel(std::make_shared<const models::Link>(wheel_url),
                                     *req::install_req_from_line(wheel_url), resolver.factory());
    EXPECT_TRUE(chosen->equals(of_the_wheel));
    EXPECT_EQ(chosen->hash(), of_the_wheel.hash());

    // Found by name, the requirement has no link of its own: the cached wheel
    // still stands for what the user asked for.
    Resolver& by_name = index.resolver(options);
    by_name.resolve({LocalIndex::user("foo")}, true);
    const InstallReqPtr named = by_name.result()->mapping.at("foo")->get_install_requirement();
    EXPECT_EQ(named->link->url(), utils::path_to_url(wheel.string()));
    EXPECT_EQ(named->original_link_is_in_wheel_cache, persistent);

    // In hash-checking mode locally built wheels are never used.
    Resolver& checking = index.resolver(options);
    index.preparer->hashes_required = true;
    index.preparer->built_dir = index.built_dir();
    checking.resolve({LocalIndex::user("foo @ " + url)}, true);
    EXPECT_EQ(index.preparer->prepared, (Strings{sdist.filename().string()}));
  }
}

TEST(ResolverInterrupt, APendingInterruptStopsTheNextRound) {
  LocalIndex index;
  index.add({"foo", "1.0"});
  Resolver& resolver = index.resolver();
  // The interrupt is noted before the resolution starts and stays pending until the resolver
  // checks for it.
  note_interrupt();
  EXPECT_THROW(resolver.resolve(LocalIndex::users({"foo"}), true), KeyboardInterrupt);
  // Raising the exception also uses up the interrupt; if it stayed pending, the next resolution
  // would stop as well.
  EXPECT_FALSE(interrupt_pending());
  EXPECT_NO_THROW(index.resolver().resolve(LocalIndex::users({"foo"}), true));
}

}  // namespace
}  // namespace skarn::resolution::backtracking::test
