#include "skarn/metadata/reader_backend.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/metadata/metadata.h"
#include "skarn/utils/urls.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/zip_builder.h"

namespace skarn::metadata {
namespace {

namespace fs = std::filesystem;

// Gives the tag of the interpreter in use, such as py3.11 for version 3.11, so that the egg names
// made in SetUp fit whichever Python runs the tests.
std::string py_tag() {
  const auto& v = interpreter::facts().version_info;
  return fmt::format("py{}.{}", v.major, v.minor);
}

// Creates the parent folders too, so one call is enough to make a new dist-info folder with its
// first file.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::write_file(path, text);
}

std::vector<std::string> texts(const std::vector<standards::Requirement>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.str());
  return out;
}

// Keeps the order of the listing; tests that compare a whole listing sort it first, because the
// order of folder entries is not fixed.
std::vector<std::string> names(const std::vector<DistributionRef>& dists) {
  std::vector<std::string> out;
  for (const auto& d : dists) out.push_back(d->canonical_name());
  return out;
}

std::vector<std::string> warnings(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) out.push_back(r.msg);
  return out;
}

// One library folder holding every form the reader knows, made by hand.
class InstalledForms : public ::testing::Test {
 protected:
  void SetUp() override {
    site = (tmp.path() / "site").string();
    fs::create_directories(site);
    const fs::path s = site;
    // a is required twice and must come back once, b depends on the test extra, and the marker on
    // never is false on Python 3.
    write(s / "demo-1.0.dist-info/METADATA",
          "Metadata-Version: 2.1\nName: Demo\nVersion: 1.0\nRequires-Python: >=3.6\n"
          "Provides-Extra: test\nRequires-Dist: a\nRequires-Dist: b ; extra == \"test\"\n"
          "Requires-Dist: a\nRequires-Dist: never ; python_version < \"3\"\n");
    write(s / "demo-1.0.dist-info/RECORD", "");
    // The blank first line, the padding and the second name are there to be dropped: installer()
    // is expected to give just skarn.
    write(s / "demo-1.0.dist-info/INSTALLER", "\n  skarn  \nother\n");
    write(s / "demo-1.0.dist-info/entry_points.txt",
          "[console_scripts]\ntool = pkg.cli:main [color]\n\n[gui_scripts]\nwin=pkg.gui:run\n");
    // No RECORD: still a distribution.
    write(s / "norecord-2.0.dist-info/METADATA", "Name: norecord\nVersion: 2.0\n");
    // 2004d is not a valid version under the modern Python rules, so it has to be read as a legacy
    // one.
    write(s / "oldpkg-2004d.dist-info/METADATA", "Name: oldpkg\nVersion: 2004d\n");
    write(s / "dup-1.0.dist-info/METADATA", "Name: dup\nVersion: 1.0\n");
    write(s / "dup-2.0.dist-info/METADATA", "Name: dup\nVersion: 2.0\n");
    fs::create_directories(s / "empty-1.0.dist-info");  // an empty leftover
    // The Name headers of this folder and the next are valid, but the folder names begin with ~
    // and _. The warnings show them as -ip and -lead, and neither may be listed.
    write(s / "~ip-1.0.dist-info/METADATA", "Name: ip\nVersion: 1.0\n");
    write(s / "_lead-1.0.dist-info/METADATA", "Name: lead\nVersion: 1.0\n");
    write(s / "eggy.egg-info/PKG-INFO", "Metadata-Version: 1.1\nName: eggy\nVersion: 0.5\n");
    // Covers the four kinds of section: no heading, an extra, a marker alone, and an extra joined
    // to a marker.
    write(s / "eggy.egg-info/requires.txt",
          "six\n\n[extra1]\nx>=1\n\n[:python_version < \"3\"]\ny\n\n[tls:python_version >= \"3\"]\n"
          "z\n");
    // Here the egg-info is a single file that holds the headers itself, so there is no place
    // beside it for a requires.txt.
    write(s / "single-3.0.egg-info", "Metadata-Version: 1.0\nName: single\nVersion: 3.0\n");
    // Eggs and egg-links are followed only when a requirement is looked for.
    zegg = (s / ("zegg-1.0-" + py_tag() + ".egg")).string();
    test::write_zip(
        zegg, {{"EGG-INFO/PKG-INFO", "Name: zegg\nVersion: 1.0\n"}, {"zegg/__init__.py", ""}});
    fegg = (s / ("fegg-1.5-" + py_tag() + ".egg")).string();
    // The same EGG-INFO layout as in the zipped egg, but in a plain folder.
    write(fs::path(fegg) / "EGG-INFO/PKG-INFO", "Name: fegg\nVersion: 1.5\n");
    // The project lies outside site and can be reached only through the path on the first line of
    // the egg link.
    project = (tmp.path() / "proj").string();
    write(fs::path(project) / "devpkg.egg-info/PKG-INFO", "Name: devpkg\nVersion: 0.1\n");
    write(s / "devpkg.egg-link", project + "\n.\n");
  }

  test::ScratchFolder tmp;
  std::string site, zegg, fegg, project;
};

TEST_F(InstalledForms, ListsEachFormOnceWithInvalidNamesWarned) {
  auto env = get_environment(std::vector<std::string>{site});
  // Capture starts after the environment is built, so the two warnings checked below come from
  // iter_distributions itself.
  test::LogCapture log("skarn.metadata.base");
  auto listed = names(env->iter_distributions());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"demo", "dup", "eggy", "norecord", "oldpkg", "single"}));
  auto warned = warnings(log);
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned,
            (std::vector<std::string>{"Ignoring invalid distribution -ip (" + site + ")",
                                      "Ignoring invalid distribution -lead (" + site + ")"}));
  // Every scan warns again.
  (void)env->iter_distributions();
  EXPECT_EQ(log.records().size(), 4u);
  // The newest of two versions in one folder wins.
  EXPECT_EQ(env->get_distribution("dup")->version().str(), "2.0");
}

TEST_F(InstalledForms, DistInfoProperties) {
  auto env = get_environment(std::vector<std::string>{site});
  // The header says Demo and the lookup says DEMO, so letter case must not matter, while raw_name
  // keeps the header's spelling.
  auto dist = env->get_distribution("DEMO");
  ASSERT_TRUE(dist);
  EXPECT_EQ(dist->raw_name(), "Demo");
  EXPECT_EQ(dist->str(), "Demo 1.0");
  EXPECT_EQ(dist->repr(), "Demo 1.0 (" + site + ")");
  EXPECT_EQ(dist->location(), site);
  EXPECT_EQ(dist->info_directory(), site + "/demo-1.0.dist-info");
  EXPECT_EQ(dist->metadata_version(), "2.1");
  EXPECT_EQ(dist->installer(), "skarn");
  EXPECT_EQ(dist->requires_python().str(), ">=3.6");
  EXPECT_FALSE(dist->editable());
  EXPECT_TRUE(dist->local());
  EXPECT_EQ(dist->iter_provided_extras(), (std::vector<std::string>{"test"}));
  EXPECT_EQ(texts(dist->iter_dependencies()), (std::vector<std::string>{"a"}));
  // The requirement for b keeps its marker in the text, rewritten with standard spacing.
  EXPECT_EQ(texts(dist->iter_dependencies({"test"})),
            (std::vector<std::string>{"a", "b; extra == \"test\""}));
  // Extras compare exactly with the declared spelling.
  EXPECT_EQ(texts(dist->iter_dependencies({"Test", "nope"})), (std::vector<std::string>{"a"}));

  auto eps = dist->iter_entry_points();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0]->name(), "tool");
  EXPECT_EQ(eps[0]->value(), "pkg.cli:main [color]");
  EXPECT_EQ(eps[0]->group(), "console_scripts");
  EXPECT_EQ(eps[1]->name(), "win");
  EXPECT_EQ(eps[1]->value(), "pkg.gui:run");
  EXPECT_EQ(eps[1]->group(), "gui_scripts");
}

TEST_F(InstalledForms, MissingFilesAndLegacyVersions) {
  auto env = get_environment(std::vector<std::string>{site});
  auto norecord = env->get_distribution("norecord");
  ASSERT_TRUE(norecord);
  try {
    (void)norecord->read_text("RECORD");
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.errno_value, ENOENT);
    // The error carries the name that was asked for, not the full path.
    EXPECT_EQ(e.filename, "RECORD");
  }
  // Each optional file or header that is absent gives an empty value instead of an error.
  EXPECT_EQ(norecord->direct_url(), std::nullopt);
  EXPECT_EQ(norecord->installer(), "");
  EXPECT_TRUE(norecord->requires_python().empty());
  EXPECT_TRUE(norecord->iter_dependencies().empty());

  auto old = env->get_distribution("oldpkg");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->version().is_legacy());
  EXPECT_EQ(old->version().str(), "2004d");
}

TEST_F(InstalledForms, MetadataThatReadsAsNothing) {
  // METADATA is made as a folder: the entry exists but has no text to read, which is a different
  // case from having no metadata file at all.
  fs::create_directories(fs::path(site) / "hollow-1.0.dist-info/METADATA");
  // The caller's pointer to the environment is gone after this statement, so the distribution has
  // to work without it.
  auto dist = get_environment(std::vector<std::string>{site})->get_distribution("hollow");
  ASSERT_TRUE(dist);
  try {
    (void)dist->metadata();
    ADD_FAILURE() << "no error";
  } catch (const NoneMetadataError& e) {
    EXPECT_EQ(e.str(), "None METADATA metadata found for distribution: hollow 1.0");
  }
  // Without any metadata file: a warning and empty headers.
  write(fs::path(site) / "bare-1.0.dist-info/RECORD", "");
  auto bare = get_environment(std::vector<std::string>{site})->get_distribution("bare");
  test::LogCapture log("skarn.utils.misc_env");
  EXPECT_TRUE(bare->metadata().headers.empty());
  // There is no Name header to read, so the name has to come from the folder name bare-1.0.
  EXPECT_EQ(bare->raw_name(), "bare");
  ASSERT_FALSE(log.records().empty());
  EXPECT_TRUE(log.records()[0].msg.starts_with("No metadata found in ")) << log.records()[0].msg;
}

TEST_F(InstalledForms, EggInfoFolderAndFile) {
  auto env = get_environment(std::vector<std::string>{site});
  auto eggy = env->get_distribution("eggy");
  ASSERT_TRUE(eggy);
  EXPECT_EQ(eggy->version().str(), "0.5");
  EXPECT_EQ(eggy->info_directory(), site + "/eggy.egg-info");
  // The heading tls:python_version >= "3" provides the extra tls without its marker, and the
  // section with only a marker provides none.
  EXPECT_EQ(eggy->iter_provided_extras(), (std::vector<std::string>{"extra1", "tls"}));
  // The ":marker" section that fails is dropped; "tls:marker" holds here.
  EXPECT_EQ(texts(eggy->iter_dependencies()), (std::vector<std::string>{"six"}));
  EXPECT_EQ(texts(eggy->iter_dependencies({"extra1", "tls"})),
            (std::vector<std::string>{"six", "x>=1", "z"}));

  auto single = env->get_distribution("single");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->version().str(), "3.0");
  EXPECT_EQ(single->raw_name(), "single");
  EXPECT_EQ(single->metadata_version(), "1.0");
  // A single-file egg-info with no requirement headers yields no dependencies.
  EXPECT_TRUE(single->iter_dependencies().empty());
}

TEST_F(InstalledForms, EggsAsPathEntries) {
  // The egg itself is the search path entry here, so it is listed directly and is its own
  // location. For the zipped egg the info directory is a path inside the archive.
  for (const auto& [egg, name, version] :
       {std::tuple{zegg, "zegg", "1.0"}, std::tuple{fegg, "fegg", "1.5"}}) {
    auto env = get_environment(std::vector<std::string>{egg});
    auto listed = env->iter_distributions();
    ASSERT_EQ(names(listed), (std::vector<std::string>{name}));
    EXPECT_EQ(listed[0]->location(), egg);
    EXPECT_EQ(listed[0]->info_directory(), egg + "/EGG-INFO");
    EXPECT_EQ(listed[0]->version().str(), version);
  }
}

TEST_F(InstalledForms, LookupFallsBackToARescan) {
  auto env = get_environment(std::vector<std::string>{site});
  // Installed after the snapshot: not listed, but found by the rescan.
  write(fs::path(site) / "late-1.0.dist-info/METADATA", "Name: late\nVersion: 1.0\n");
  // The listing has to be taken before the first lookup, because the rescan adds what it finds to
  // the environment; the second listing below then holds late once.
  auto listed = names(env->iter_distributions());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "late"), 0);
  for (const char* name : {"late", "zegg", "fegg", "devpkg"})
    EXPECT_TRUE(env->get_distribution(name)) << name;
  EXPECT_EQ(env->get_distribution("devpkg")->location(), project);
  EXPECT_EQ(env->get_distribution("zegg")->location(), zegg);
  listed = names(env->iter_distributions());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "late"), 1);
  // A name that even the rescan cannot find gives a null pointer, not an exception.
  EXPECT_EQ(env->get_distribution("nothing-like-it"), nullptr);
}

TEST_F(InstalledForms, FallbackResolvesDependenciesOfWhatItFinds) {
  // The environment is built before the three folders are written, so each of them can be found
  // only by the rescan, which also resolves requirements.
  auto env = get_environment(std::vector<std::string>{site});
  write(fs::path(site) / "needy-1.0.dist-info/METADATA",
        "Name: needy\nVersion: 1.0\nRequires-Dist: dup>=5\n");
  write(fs::path(site) / "orphan-1.0.dist-info/METADATA",
        "Name: orphan\nVersion: 1.0\nRequires-Dist: not-there\n");
  write(fs::path(site) / "happy-1.0.dist-info/METADATA",
        "Name: happy\nVersion: 1.0\nRequires-Dist: dup>=2\nRequires-Dist: gone; python_version < "
        "\"3\"\n");
  try {
    (void)env->get_distribution("needy");
    ADD_FAILURE() << "no conflict";
  } catch (const reader::VersionConflict& e) {
    // The newest dup in the folder is 2.0, so dup>=5 cannot be met, and an installed but unfit
    // version throws where a missing one does not.
    EXPECT_EQ(e.str(), "dup 2.0 is installed but dup>=5 is required by needy");
  }
  // A dependency that nothing provides makes the lookup come back empty.
  EXPECT_EQ(env->get_distribution("orphan"), nullptr);
  // dup 2.0 meets dup>=2, and the false marker on gone means that its absence does not count.
  EXPECT_TRUE(env->get_distribution("happy"));
}

TEST_F(InstalledForms, DirectUrlDecidesEditable) {
  const fs::path info = fs::path(site) / "demo-1.0.dist-info";
  auto env = get_environment(std::vector<std::string>{site});
  // The same object is used throughout while the file changes under it, so direct_url.json has to
  // be read afresh at each call.
  auto dist = env->get_distribution("demo");
  {
    // Broken JSON counts as no direct URL, with a single warning; the inner block ends the capture
    // before the valid files are written.
    write(info / "direct_url.json", "{not json");
    test::LogCapture log("skarn.metadata.base");
    EXPECT_EQ(dist->direct_url(), std::nullopt);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_TRUE(log.records()[0].msg.starts_with("Error parsing direct_url.json for demo: "))
        << log.records()[0].msg;
  }
  write(info / "direct_url.json",
        "{\"url\": \"" + utils::path_to_url(project) + "\", \"dir_info\": {\"editable\": true}}");
  EXPECT_TRUE(dist->editable());
  // The file URL has to be turned back into the plain folder path.
  EXPECT_EQ(dist->editable_project_location(), project);
  write(info / "direct_url.json", "{\"url\": \"https://x/demo.tar.gz\", \"archive_info\": {}}");
  EXPECT_FALSE(dist->editable());
}

TEST_F(InstalledForms, EggLinkOnTheSearchPathMakesEditableUnlessARecordSaysOtherwise) {
  write(fs::path(site) / "Demo.egg-link", project + "\n.\n");
  // The egg link makes demo editable only when its folder is on the interpreter's search path, so
  // site is added before anything is asked.
  interpreter::append_sys_path(site);
  auto env = get_environment(std::vector<std::string>{site});
  auto dist = env->get_distribution("demo");
  EXPECT_TRUE(dist->editable());
  // Without a direct_url.json the project location is the distribution's own location, not the
  // folder named in the link.
  EXPECT_EQ(dist->editable_project_location(), site);
  // demo is the one editable distribution in the listing, so leaving editables out shortens it by
  // one.
  EXPECT_EQ(names(env->iter_installed_distributions({.include_editables = false})).size(),
            names(env->iter_installed_distributions()).size() - 1);
  // The egg link is still in place, but a recorded archive install takes precedence over it.
  write(fs::path(site) / "demo-1.0.dist-info/direct_url.json",
        "{\"url\": \"https://x/demo.tar.gz\", \"archive_info\": {}}");
  EXPECT_FALSE(dist->editable());
}

TEST_F(InstalledForms, InstalledListingFilters) {
  write(fs::path(site) / "python-1.0.dist-info/METADATA", "Name: python\nVersion: 1.0\n");
  auto env = get_environment(std::vector<std::string>{site});
  // The default options skip python by name.
  auto by_default = names(env->iter_installed_distributions());
  EXPECT_EQ(std::count(by_default.begin(), by_default.end(), "python"), 0);
  auto all = names(env->iter_installed_distributions({.local_only = false, .skip = {}}));
  EXPECT_EQ(std::count(all.begin(), all.end(), "python"), 1);
  // Lifting both the local-only limit and the skip list adds just python, so the defaults hide
  // nothing else in this folder.
  EXPECT_EQ(all.size(), by_default.size() + 1);
  // devpkg does not count here, since its egg link is followed only by a lookup.
  EXPECT_TRUE(env->iter_installed_distributions({.editables_only = true}).empty());
}

TEST_F(InstalledForms, InvalidRequiresPythonWarnsEachTime) {
  write(fs::path(site) / "bad-1.0.dist-info/METADATA",
        "Name: Bad\nVersion: 1.0\nRequires-Python: bare\n");
  // The distribution is fetched before capture begins, so the log holds only what requires_python
  // reports.
  auto dist = get_environment(std::vector<std::string>{site})->get_distribution("bad");
  test::LogCapture log("skarn.metadata.base");
  EXPECT_TRUE(dist->requires_python().empty());
  // The second call is deliberate: the warning is expected twice, so the failed parse must not be
  // remembered silently.
  EXPECT_TRUE(dist->requires_python().empty());
  EXPECT_EQ(warnings(log),
            (std::vector<std::string>(2,
                                      "Package 'Bad' has an invalid Requires-Python: Invalid "
                                      "specifier: 'bare'")));
}

// A dependency line that does not parse is refused with the line itself
// (the resolvers quote it), whichever question first makes the reader read
// the lines; it stays the standards library's kind of error, which readers
// of installed metadata skip.
TEST_F(InstalledForms, InvalidDependencyLinesAreRefusedWithTheLine) {
  const std::string deep =
      "six; " + std::string(300, '(') + "python_version > '3'" + std::string(300, ')');
  const std::string cases[] = {"six >>> 1", deep};
  int n = 0;
  for (const auto& line : cases) {
    const std::string name = "broken" + std::to_string(n++);
    write(fs::path(site) / (name + "-1.0.dist-info/METADATA"),
          "Name: " + name + "\nVersion: 1.0\nRequires-Dist: " + line + "\n");
    for (bool extras_first : {true, false}) {
      auto dist = get_environment(std::vector<std::string>{site})->get_distribution(name);
      try {
        if (extras_first) (void)dist->iter_provided_extras();
        (void)dist->iter_dependencies();
        ADD_FAILURE() << line;
      } catch (const reader::InvalidRequirementLine& e) {
        EXPECT_EQ(e.line, line);
        EXPECT_NE(dynamic_cast<const standards::StandardsError*>(&e), nullptr);
      }
    }
  }
}

TEST(DefaultEnvironment, IsTheStartUpSearchPath) {
  // The cast to the backend's own type gives access to working_set. It is unchecked, so it holds
  // only while the default environment comes from this backend.
  auto env = std::static_pointer_cast<reader_backend::Environment>(get_default_environment());
  // Asking again must return the same object, not an equal copy.
  EXPECT_EQ(env, std::static_pointer_cast<reader_backend::Environment>(get_default_environment()));
  EXPECT_EQ(env->working_set().entries(), interpreter::facts().sys_path);
}

}  // namespace
}  // namespace skarn::metadata
