#include "skarn/req/req_set.h"

#include <gtest/gtest.h>

#include "skarn/req/constructors.h"
#include "skarn/utils/exceptions.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn::req {
namespace {

std::shared_ptr<InstallRequirement> line(const std::string& text, bool constraint = false,
                                         bool user_supplied = false, ComesFrom origin = {}) {
  return install_req_from_line(text, std::move(origin), {}, false, nullptr, constraint,
                               std::nullopt, user_supplied);
}

using test::installation_error_of;

TEST(RequirementSet, MarkersThatDoNotMatchAreIgnored) {
  RequirementSet set;
  auto& logger = utils::logging::getLogger("skarn.req.req_set");
  logger.set_level(utils::logging::INFO);
  test::LogCapture capture("skarn.req.req_set");
  auto [scan, now] = set.add_requirement(line("pkg; python_version < '3'"));
  logger.set_level(utils::logging::NOTSET);
  EXPECT_TRUE(scan.empty());
  EXPECT_EQ(now, nullptr);
  EXPECT_TRUE(set.all_requirements().empty());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].msg,
            "Ignoring pkg: markers 'python_version < \"3\"' don't match your environment");
}

TEST(RequirementSet, DoubleRequirements) {
  RequirementSet set;
  auto first = line("pkg>=1");
  set.add_requirement(first);
  EXPECT_EQ(installation_error_of([&] { set.add_requirement(line("pkg<1")); }),
            "Double requirement given: pkg<1 (already in pkg>=1, name='pkg')");

  // A dependency (with a parent) is dropped silently.
  auto [scan, now] = set.add_requirement(line("pkg<1"), "parent");
  EXPECT_TRUE(scan.empty());
  EXPECT_EQ(now, first);

  // Other extras or the same specifier are no double requirement either.
  EXPECT_EQ(set.add_requirement(line("pkg[x]<1")).second, first);
  EXPECT_EQ(set.add_requirement(line("Pkg>=1")).second, first);
  EXPECT_EQ(set.requirements().size(), 1u);
}

TEST(RequirementSet, TextsHideThePasswordOfARequirementsUrl) {
  RequirementSet set;
  set.add_requirement(line("pkg@ https://user:s3cr3t@host.example/a.zip"));
  EXPECT_EQ(installation_error_of([&] { set.add_requirement(line("pkg>=1")); }),
            "Double requirement given: pkg>=1 (already in pkg@ "
            "https://user:****@host.example/a.zip from https://user:****@host.example/a.zip, "
            "name='pkg')");
  EXPECT_EQ(set.str(), "pkg@ https://user:****@host.example/a.zip");
  EXPECT_EQ(set.repr(),
            "<RequirementSet object; 1 requirement(s): pkg@ https://user:****@host.example/a.zip>");
}

TEST(RequirementSet, RequirementsMergeIntoEarlierConstraints) {
  RequirementSet set;
  auto constraint = line("pkg<2", true);
  set.add_requirement(constraint);
  EXPECT_FALSE(set.has_requirement("pkg"));
  EXPECT_EQ(set.get_requirement("PKG"), constraint);

  // A constraint after a constraint changes nothing.
  EXPECT_TRUE(set.add_requirement(line("pkg<3", true)).first.empty());

  auto [scan, now] = set.add_requirement(line("pkg[extra]", false, true));
  EXPECT_EQ(now, constraint);
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_FALSE(constraint->constraint);
  EXPECT_TRUE(constraint->user_supplied);
  EXPECT_EQ(constraint->req->str(), "pkg<2");
  EXPECT_EQ(constraint->extras, std::set<std::string>{"extra"});
  EXPECT_TRUE(set.has_requirement("pkg"));

  // Once merged, the extras never equal a new set: no double requirement.
  EXPECT_EQ(set.add_requirement(line("pkg[extra]>5")).second, constraint);
}

TEST(RequirementSet, LinksCannotBeConstrainedToAVersion) {
  test::ScratchFolder folder;
  const std::string wheel = (folder.path() / "pkg-1.0-py3-none-any.whl").string();
  test::write_file(wheel, "");
  RequirementSet set;
  set.add_requirement(line("pkg==1.0", true));
  EXPECT_EQ(installation_error_of([&] { set.add_requirement(line(wheel)); }),
            "Could not satisfy constraints for 'pkg': installation from path or url cannot be "
            "constrained to a version");

  // A constraint with the same link is satisfied by it.
  RequirementSet linked;
  linked.add_requirement(line(wheel, true));
  EXPECT_EQ(linked.add_requirement(line(wheel)).first.size(), 1u);
}

TEST(RequirementSet, WheelsForOtherPlatforms) {
  test::ScratchFolder folder;
  const std::string wheel = (folder.path() / "pkg-1.0-cp27-cp27m-win32.whl").string();
  test::write_file(wheel, "");
  RequirementSet checking;
  EXPECT_EQ(installation_error_of([&] { checking.add_requirement(line(wheel)); }),
            "pkg-1.0-cp27-cp27m-win32.whl is not a supported wheel on this platform.");
  RequirementSet target(false);
  EXPECT_EQ(target.add_requirement(line(wheel)).second->req->str(), "pkg==1.0");
}

TEST(RequirementSet, LookupOrderAndTextForms) {
  test::ScratchFolder folder;
  test::write_file(folder.path() / "setup.py", "");
  RequirementSet set;
  set.add_requirement(line("zeta>1"));
  auto unnamed = line(folder.str());
  set.add_requirement(unnamed);
  set.add_requirement(line("Foo_Bar==2"));
  set.add_requirement(line("dep", false, false, std::string("-r reqs.txt (line 1)")));

  EXPECT_EQ(set.get_requirement("foo-bar")->req->str(), "Foo_Bar==2");
  try {
    (void)set.get_requirement("missing");
    FAIL() << "no error";
  } catch (const LookupError& e) {
    EXPECT_EQ(e.str(), "No project with the name 'missing'");
  }
  auto all = set.all_requirements();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], unnamed);
  EXPECT_EQ(all[1]->req->name, "zeta");
  EXPECT_EQ(set.str(), "Foo_Bar==2 zeta>1");
  EXPECT_EQ(set.repr(), "<RequirementSet object; 3 requirement(s): dep, Foo_Bar==2, zeta>1>");

  // A later named entry replaces the earlier one in its place.
  auto replacement = line("zeta==3");
  set.add_named_requirement(replacement);
  EXPECT_EQ(set.requirements().front().second, replacement);
  EXPECT_EQ(set.requirements().front().first, "zeta");
}

}  // namespace
}  // namespace skarn::req
