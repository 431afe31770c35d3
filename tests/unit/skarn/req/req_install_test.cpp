#include "skarn/req/req_install.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "skarn/metadata/reader.h"
#include "skarn/models/link.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/hidden_text.h"
#include "skarn/utils/misc_env.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "skarn/vcs/versioncontrol.h"
#include "standards/names.h"
#include "support/scratch_folder.h"

namespace skarn::req {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<InstallRequirement> make(std::string_view text, ComesFrom from = {},
                                         InstallRequirementArgs args = {}) {
  return std::make_shared<InstallRequirement>(standards::Requirement(text), std::move(from),
                                              std::move(args));
}

std::shared_ptr<const models::Link> link(std::string url) {
  return std::make_shared<models::Link>(std::move(url));
}

TEST(InstallRequirement, ConstructionFromTheParsedForm) {
  auto direct = make("pkg @ https://example.com/pkg-1.0.tar.gz");
  ASSERT_TRUE(direct->link);
  EXPECT_EQ(direct->link->url(), "https://example.com/pkg-1.0.tar.gz");
  EXPECT_EQ(direct->link, direct->original_link);  // the same object

  auto named = make("My_Package[Extra_One]>=1; python_version >= \"3\"");
  EXPECT_EQ(named->name(), "My-Package");
  EXPECT_EQ(named->extras, (std::set<std::string>{"extra_one"}));
  ASSERT_TRUE(named->markers);
  EXPECT_EQ(named->markers->str(), "python_version >= \"3\"");
  EXPECT_FALSE(named->install_succeeded.has_value());

  auto given = make("pkg[a]", {}, {.extras = {"Odd_Extra"}});
  EXPECT_EQ(given->extras, (std::set<std::string>{"Odd_Extra"}));

  InstallRequirement unnamed(std::nullopt, {}, {.link = link("file:///tmp/x.zip")});
  EXPECT_EQ(unnamed.name(), std::nullopt);
  EXPECT_EQ(unnamed.from_path(), std::nullopt);
  EXPECT_EQ(unnamed.local_file_path, "/tmp/x.zip");
}

TEST(InstallRequirement, EditableSourceFolders) {
  test::ScratchFolder tmp;
  const std::string project = (tmp.path() / "proj").string();
  auto local = make("proj", {}, {.editable = true, .link = link(utils::path_to_url(project))});
  EXPECT_EQ(local->source_dir, project);
  auto vcs = make("proj", {},
                  {.editable = true, .link = link("git+https://example.com/proj.git#egg=proj")});
  EXPECT_EQ(vcs->source_dir, std::nullopt);
  EXPECT_THROW(make("proj", {}, {.editable = true}), std::logic_error);
}

TEST(InstallRequirement, PinsAndMarkers) {
  const std::pair<const char*, bool> pins[] = {{"pkg==1.0", true}, {"pkg===1.0", true},
                                               {"pkg==1.*", true}, {"pkg>=1.0,<2", false},
                                               {"pkg", false},     {"pkg~=1.0", false}};
  for (auto [text, want] : pins) EXPECT_EQ(make(text)->is_pinned(), want) << text;

  auto test_only = make("pkg; extra == \"test\"");
  EXPECT_FALSE(test_only->match_markers());
  EXPECT_TRUE(test_only->match_markers({"test"}));
  EXPECT_TRUE(test_only->match_markers({"docs", "Test"}));
  EXPECT_TRUE(make("pkg")->match_markers());
  EXPECT_FALSE(make("pkg; python_version < \"3\"")->match_markers({"x"}));
}

TEST(InstallRequirement, HashesFromOptionsAndLinks) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  auto r = make("pkg", {},
                {.link = link("https://example.com/pkg-1.0.tar.gz#sha256=" + b),
                 .hash_options = {{"sha256", {a}}}});
  for (int round = 0; round < 2; ++round) {
    utils::Hashes h = r->hashes();
    EXPECT_TRUE(h.is_hash_allowed("sha256", a));
    EXPECT_TRUE(h.is_hash_allowed("sha256", b));
    EXPECT_EQ(h.digest_count(), 2u);
  }
  EXPECT_EQ(r->hash_options, (utils::Hashes::Allowed{{"sha256", {a}}}));
  EXPECT_TRUE(r->has_hash_options());
  r->link = link("https://mirror.example/pkg-1.0.tar.gz#sha512=" + c);
  EXPECT_TRUE(r->hashes(true).is_hash_allowed("sha512", c));
  EXPECT_FALSE(r->hashes(true).is_hash_allowed("sha256", b));
  EXPECT_TRUE(r->hashes(false).is_hash_allowed("sha256", b));
  EXPECT_FALSE(r->hashes(false).is_hash_allowed("sha512", c));
  // A hash in the URL alone is no hash option.
  EXPECT_FALSE(make("p @ https://x/p.zip#sha256=" + a)->has_hash_options());
}

TEST(InstallRequirement, TextForms) {
  auto root = make("a", std::string("-r requirements.txt (line 3)"));
  auto dep = make("b>=1", root);
  EXPECT_EQ(dep->from_path(), "b>=1->a->-r requirements.txt (line 3)");
  EXPECT_EQ(dep->str(), "b>=1 (from a->-r requirements.txt (line 3))");
  auto with_link = make("pkg", {}, {.link = link("https://user:secret@example.com/pkg.zip")});
  EXPECT_EQ(with_link->str(), "pkg from https://user:****@example.com/pkg.zip");
  EXPECT_EQ(with_link->repr(),
            "<InstallRequirement object: pkg from https://user:****@example.com/pkg.zip "
            "editable=False>");
  InstallRequirement only_link(std::nullopt, {}, {.link = link("https://u:p@example.com/x.zip")});
  EXPECT_EQ(only_link.str(), "https://u:****@example.com/x.zip");
  EXPECT_EQ(InstallRequirement(std::nullopt, {}).str(), "<InstallRequirement>");
  EXPECT_EQ(with_link->req_text(), "pkg");
  EXPECT_EQ(with_link->original_link_text(), "https://user:****@example.com/pkg.zip");
}

// A requirement's own URL may carry a password (typed, or expanded from a
// ${VAR} of a requirements file): no text form shows it, and its children's
// origins do not either, while the parsed form keeps it for fetching.
TEST(InstallRequirement, TextFormsHideThePasswordOfTheRequirementsUrl) {
  auto root = make("pkg@ https://user:s3cr3t@host.example/a.zip",
                   std::string("-r requirements.txt (line 1)"));
  auto child = make("dep>=1", root);
  const std::string shown = "pkg@ https://user:****@host.example/a.zip";
  const std::pair<std::string, std::string> forms[] = {
      {root->str(), shown + " from https://user:****@host.example/a.zip (from -r requirements.txt "
                            "(line 1))"},
      {root->repr(), "<InstallRequirement object: " + shown +
                         " from https://user:****@host.example/a.zip (from -r requirements.txt "
                         "(line 1)) editable=False>"},
      {root->from_path().value(), shown + "->-r requirements.txt (line 1)"},
      {root->req_text().value(), shown},
      {child->str(), "dep>=1 (from " + shown + "->-r requirements.txt (line 1))"},
      {child->from_path().value(), "dep>=1->" + shown + "->-r requirements.txt (line 1)"},
  };
  for (const auto& [got, want] : forms) EXPECT_EQ(got, want);
  EXPECT_EQ(root->req->url, "https://user:s3cr3t@host.example/a.zip");
  EXPECT_EQ(root->link->url(), "https://user:s3cr3t@host.example/a.zip");
}

TEST(InstallRequirement, SourcePathsAndSubdirectoryFragments) {
  auto r = make("pkg", {}, {.link = link("https://example.com/pkg.zip#subdirectory=sub/dir")});
  EXPECT_THROW((void)r->setup_py_path(), std::logic_error);
  r->source_dir = "/build/pkg";
  EXPECT_EQ(r->unpacked_source_directory(), "/build/pkg/sub/dir");
  EXPECT_EQ(r->setup_py_path(), "/build/pkg/sub/dir/setup.py");
  EXPECT_EQ(r->setup_cfg_path(), "/build/pkg/sub/dir/setup.cfg");
  EXPECT_EQ(r->pyproject_toml_path(), "/build/pkg/sub/dir/pyproject.toml");
  auto plain = make("pkg");
  plain->source_dir = "/build/pkg";
  EXPECT_EQ(plain->unpacked_source_directory(), "/build/pkg");
  // A fragment must not point the build outside the unpacked tree.
  for (const char* bad : {"../other", "/etc", "sub/../../x"}) {
    auto hostile = make(
        "pkg", {}, {.link = link(std::string("https://example.com/p.zip#subdirectory=") + bad)});
    hostile->source_dir = "/build/pkg";
    try {
      (void)hostile->unpacked_source_directory();
      ADD_FAILURE() << bad;
    } catch (const InstallationError& e) {
      EXPECT_EQ(e.str(), std::string("Invalid subdirectory fragment '") + bad +
                             "' in https://example.com/p.zip#subdirectory=" + bad +
                             ": it must be a relative path inside the project");
    }
  }
}

TEST(InstallRequirement, BuildLocations) {
  test::ScratchFolder tmp;
  auto registry = utils::tempdir_registry();
  auto manager = utils::global_tempdir_manager();
  const std::string build = (tmp.path() / "build" / "deeper").string();
  auto one = make("My_Pkg");
  auto two = make("my.pkg");
  std::string first = one->ensure_build_location(build, true, true);
  std::string second = two->ensure_build_location(build, true, true);
  EXPECT_NE(first, second);
  EXPECT_TRUE(utils::basename(first).starts_with("my-pkg_"));
  EXPECT_EQ(utils::basename(first).size(), std::string("my-pkg_").size() + 32);
  EXPECT_TRUE(fs::is_directory(build));  // the parent is made, the folder itself is not
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(make("My_Pkg")->ensure_build_location(build, false, false), build + "/my-pkg");

  InstallRequirement unnamed(std::nullopt, {}, {.link = link("https://example.com/x.zip")});
  std::string own = unnamed.ensure_build_location(build, true, false);
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(utils::basename(own).starts_with("skarn-req-build-"));
  EXPECT_EQ(unnamed.ensure_build_location(build, true, false), own);
  unnamed.ensure_has_source_dir(build);
  EXPECT_EQ(unnamed.source_dir, own);
  unnamed.ensure_has_source_dir("/elsewhere");
  EXPECT_EQ(unnamed.source_dir, own);
}

// An installed "demo" of the given version, and answers for the probes.
struct FakeInstalled {
  std::shared_ptr<metadata::reader::Distribution> dist;
  bool usersite = false, site_packages = false, venv = false;
  InstalledProbe probe() const {
    return {[this](std::string_view name) {
              return standards::canonicalize_name(name) == "demo" ? dist : nullptr;
            },
            [this](const metadata::reader::Distribution&) { return usersite; },
            [this](const metadata::reader::Distribution&) { return site_packages; },
            [this] { return venv; }};
  }
};

TEST(InstallRequirement, CheckIfExists) {
  const struct {
    const char* req;
    const char* installed;
    bool editable, use_user_site, usersite, site_packages, venv;
    bool satisfied, reinstall;
    const char* error;
  } cases[] = {
      {"demo>=1", "1.0", false, false, false, false, false, true, false, ""},
      {"demo>=0.5", "1.0rc1", false, false, false, false, false, true, false, ""},
      {"demo>=1", "1.0", true, false, false, false, false, false, true, ""},
      {"demo>=2", "1.0", false, false, false, false, false, false, true, ""},
      {"demo>=2", "1.0", false, true, true, false, false, false, true, ""},
      {"demo>=2", "1.0", false, true, false, true, false, false, false, ""},
      {"demo>=2", "1.0", false, true, false, true, true, false, false,
       "Will not install to the user site because it will lack sys.path precedence to demo in "
       "/site"},
      {"other>=1", "1.0", false, false, false, false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    FakeInstalled installed;
    installed.dist = metadata::reader::Distribution::from_location(
        "/site", std::string("demo-") + c.installed + ".dist-info",
        std::make_shared<metadata::reader::PathMetadata>("/nowhere"));
    installed.usersite = c.usersite;
    installed.site_packages = c.site_packages;
    installed.venv = c.venv;
    InstallRequirementArgs args;
    if (c.editable) {
      args.editable = true;
      args.link = link("file:///src/demo");
    }
    auto r = make(c.req, {}, args);
    r->satisfied_by = installed.dist;  // a stale answer is cleared when it no longer fits
    try {
      r->check_if_exists(c.use_user_site, installed.probe());
      EXPECT_EQ(*c.error, '\0') << c.req;
    } catch (const InstallationError& e) {
      EXPECT_EQ(e.str(), c.error);
      continue;
    }
    bool other = std::string_view(c.req).starts_with("other");
    EXPECT_EQ(r->satisfied_by != nullptr, c.satisfied || other) << c.req << " " << c.installed;
    EXPECT_EQ(r->should_reinstall, c.reinstall) << c.req << " " << c.installed;
  }
  auto satisfied = make("demo");
  FakeInstalled installed;
  installed.dist = metadata::reader::Distribution::from_location(
      "/site", "demo-3.0.dist-info", std::make_shared<metadata::reader::PathMetadata>("/x"));
  satisfied->check_if_exists(false, installed.probe());
  EXPECT_EQ(satisfied->str(), "demo in /site");
}

// The interpreter's own packages: the default environment as it stood at start-up.
TEST(InstallRequirement, CheckIfExistsInTheDefaultEnvironment) {
  auto setuptools = utils::get_distribution("setuptools");
  if (!setuptools) GTEST_SKIP() << "no setuptools on the start-up search path";
  auto wanted = make("setuptools>=0.1");
  wanted->check_if_exists(false);
  EXPECT_EQ(wanted->satisfied_by, setuptools);
  EXPECT_FALSE(wanted->should_reinstall);
  auto newer = make("setuptools>=100000");
  newer->check_if_exists(false);
  EXPECT_EQ(newer->satisfied_by, nullptr);
  EXPECT_TRUE(newer->should_reinstall);
  auto absent = make("surely-not-installed-anywhere");
  absent->check_if_exists(false);
  EXPECT_FALSE(absent->satisfied_by || absent->should_reinstall);
}

// A backend that records the checkouts it is asked to make.
class RecordingVcs : public vcs::VersionControl {
 public:
  RecordingVcs()
      : VersionControl(
            {.name = "fake", .dirname = ".fake", .repo_name = "clone", .schemes = {"fake+https"}}) {
  }
  std::vector<std::string> get_base_rev_args(const std::string& rev) const override {
    return {rev};
  }
  void fetch_new(const std::string& dest, const utils::HiddenText& url,
                 const vcs::RevOptions&) const override {
    calls.emplace_back(dest, url);
  }
  void switch_(const std::string&, const utils::HiddenText&,
               const vcs::RevOptions&) const override {}
  void update(const std::string&, const utils::HiddenText&, const vcs::RevOptions&) const override {
  }
  bool is_commit_id_equal(const std::string&, const std::optional<std::string>&) const override {
    return true;
  }
  std::string get_remote_url(const std::string&) const override { return ""; }
  std::string get_revision(const std::string&) const override { return ""; }
  mutable std::vector<std::pair<std::string, utils::HiddenText>> calls;
};

TEST(InstallRequirement, UpdateEditable) {
  test::ScratchFolder tmp;
  // A lookup rather than a registry: making a registry changes the
  // process-wide URL scheme list that other tests rely on.
  const RecordingVcs fake;
  auto registry = [&](std::string_view scheme) -> const vcs::VersionControl* {
    return scheme == "fake+https" ? &fake : nullptr;
  };
  const std::string dest = (tmp.path() / "proj").string();
  auto checkout =
      make("proj", {}, {.editable = true, .link = link("fake+https://u:pw@example.com/proj")});
  checkout->source_dir = dest;
  checkout->update_editable(registry);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].first, dest);
  EXPECT_EQ(fake.calls[0].second.redacted, "https://u:****@example.com/proj");

  auto local = make("proj", {}, {.editable = true, .link = link("file:///src/proj")});
  local->update_editable(registry);
  EXPECT_EQ(fake.calls.size(), 1u);

  InstallRequirement no_link(std::nullopt, {});
  no_link.update_editable(registry);  // logged and left alone
  EXPECT_EQ(fake.calls.size(), 1u);

  auto unknown = make("proj", {}, {.editable = true, .link = link("svn+https://example.com/r")});
  unknown->source_dir = dest;
  EXPECT_THROW(unknown->update_editable(registry), std::logic_error);
}

TEST(CheckInvalidConstraintType, FirstProblemWins) {
  InstallRequirement unnamed_editable(std::nullopt, {},
                                      {.editable = true, .link = link("file:///src/x")});
  const std::pair<std::shared_ptr<InstallRequirement>, const char*> cases[] = {
      {make("pkg==1.0"), ""},
      {make("pkg[extra]==1.0"), "Constraints cannot have extras"},
      {make("pkg", {}, {.editable = true, .link = link("file:///src/pkg")}),
       "Editable requirements are not allowed as constraints"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(check_invalid_constraint_type(*r), want);
  EXPECT_EQ(check_invalid_constraint_type(unnamed_editable),
            "Unnamed requirements are not allowed as constraints");
}

}  // namespace
}  // namespace skarn::req
