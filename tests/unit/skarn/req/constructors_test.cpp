#include "skarn/req/constructors.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "skarn/models/index.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/urls.h"
#include "skarn/vcs/versioncontrol.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn::req {
namespace {

// Runs in a scratch working folder, where relative texts are looked up.
class ConstructorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  void write(const std::string& name, const std::string& text = "") {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    test::write_file(folder.path() / name, text);
  }
  std::string abs(const std::string& name) const { return (folder.path() / name).string(); }

  test::ScratchFolder folder;

 private:
  std::filesystem::path old_;
};

using test::installation_error_of;

TEST_F(ConstructorsTest, MarkersAreCutAtTheRightSeparator) {
  auto parts = parse_req_from_line("pkg>=1.0; python_version<'3.8'", std::nullopt);
  ASSERT_TRUE(parts.requirement);
  EXPECT_EQ(parts.requirement->str(), "pkg>=1.0");
  ASSERT_TRUE(parts.markers);
  EXPECT_EQ(parts.markers->str(), "python_version < \"3.8\"");
  EXPECT_FALSE(parts.link);

  auto url = parse_req_from_line("https://host/p.zip;x", std::nullopt);
  ASSERT_TRUE(url.link);
  EXPECT_EQ(url.link->url(), "https://host/p.zip;x");
  EXPECT_FALSE(url.markers);
  EXPECT_FALSE(url.requirement);

  auto marked = parse_req_from_line("https://host/p.zip#egg=p; python_version>'3'  ", std::nullopt);
  EXPECT_EQ(marked.link->url(), "https://host/p.zip#egg=p");
  EXPECT_TRUE(marked.markers);
  EXPECT_EQ(marked.requirement->name, "p");

  EXPECT_FALSE(parse_req_from_line("pkg; ", std::nullopt).markers);
}

TEST_F(ConstructorsTest, LocalFoldersArchivesAndWheels) {
  write("proj/setup.py");
  auto proj = parse_req_from_line("./proj[test]", std::nullopt);
  ASSERT_TRUE(proj.link);
  EXPECT_EQ(proj.link->url(), utils::path_to_url(abs("proj")));
  EXPECT_FALSE(proj.requirement);
  EXPECT_EQ(proj.extras, std::set<std::string>{"test"});

  std::filesystem::create_directories(folder.path() / "empty");
  EXPECT_EQ(installation_error_of([] { parse_req_from_line("./empty[test]", std::nullopt); }),
            "Directory './empty[test]' is not installable. Neither 'setup.py' nor "
            "'pyproject.toml' found.");

  write("dist/pkg-1.0-py3-none-any.whl");
  auto wheel = parse_req_from_line("dist/pkg-1.0-py3-none-any.whl", std::nullopt);
  EXPECT_EQ(wheel.link->url(), utils::path_to_url(abs("dist/pkg-1.0-py3-none-any.whl")));
  EXPECT_EQ(wheel.requirement->str(), "pkg==1.0");

  test::LogCapture capture("skarn.req.constructors");
  auto missing = parse_req_from_line("pkg-2.0.tar.gz", std::nullopt);
  EXPECT_EQ(missing.link->url(), utils::path_to_url(abs("pkg-2.0.tar.gz")));
  EXPECT_FALSE(missing.requirement);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].msg,
            "Requirement 'pkg-2.0.tar.gz' looks like a filename, but the file does not exist");

  // name @ URL is a requirement string, not a missing archive.
  auto direct = parse_req_from_line("pkg @ https://host/pkg-1.0.tar.gz", std::nullopt);
  EXPECT_FALSE(direct.link);
  EXPECT_EQ(direct.requirement->url, "https://host/pkg-1.0.tar.gz");
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(ConstructorsTest, RelativeFileUrlsAreNormalisedAndLoseTheirFragment) {
  write("sub/pkg-1.0.tar.gz");
  auto parts =
      parse_req_from_line("file://" + abs("sub") + "/../sub/pkg-1.0.tar.gz#egg=pkg", std::nullopt);
  EXPECT_EQ(parts.link->url(), utils::path_to_url(abs("sub/pkg-1.0.tar.gz")));
  EXPECT_FALSE(parts.requirement);
}

TEST_F(ConstructorsTest, InvalidRequirementsCarryHints) {
  write("reqs/requirements.txt", "# list\n\nalpha  # first\nbeta\n");
  write("reqs/empty.txt");
  write("reqs/garbage.txt", "!!!\n");
  const std::pair<std::string, std::string> cases[] = {
      {"pkg=1.0",
       "Invalid requirement: 'pkg=1.0'\nHint: = is not a valid operator. Did you mean == ?"},
      {"pkg!!1", "Invalid requirement: 'pkg!!1'"},
      {"reqs/requirements.txt",
       "Invalid requirement: 'reqs/requirements.txt'\nHint: It looks like a path. The path does "
       "exist. The argument you provided (reqs/requirements.txt) appears to be a requirements "
       "file. If that is the case, use the '-r' flag to install the packages specified within "
       "it."},
      {"reqs/empty.txt",
       "Invalid requirement: 'reqs/empty.txt'\nHint: It looks like a path. The "
       "path does exist. "},
      {"reqs/garbage.txt",
       "Invalid requirement: 'reqs/garbage.txt'\nHint: It looks like a path. "
       "The path does exist. "},
      {"reqs/missing.txt",
       "Invalid requirement: 'reqs/missing.txt'\nHint: It looks like a path. "
       "File 'reqs/missing.txt' does not exist."},
      {"pkg==1.0[x]", "Extras after version '==1.0[x]'."},
      {"gitext @ git+file:///path/to/repo",
       "Invalid requirement: 'gitext @ git+file:///path/to/repo'\nHint: It looks like a path. "
       "File 'gitext @ git+file:///path/to/repo' does not exist."},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(installation_error_of([&] { parse_req_from_line(text, std::nullopt); }), want)
        << text;

  EXPECT_EQ(installation_error_of([] {
              install_req_from_line("pkg=1.0", {}, {}, false, nullptr, false, "line 4 of reqs.txt");
            }),
            "Invalid requirement: 'pkg=1.0' (from line 4 of reqs.txt)\nHint: = is not a valid "
            "operator. Did you mean == ?");
}

TEST_F(ConstructorsTest, ConvertExtras) {
  EXPECT_EQ(convert_extras(std::nullopt), std::set<std::string>{});
  EXPECT_EQ(convert_extras("[Test, Doc]"), (std::set<std::string>{"test", "doc"}));
}

TEST_F(ConstructorsTest, EditableFolders) {
  write("setup.py");
  auto here = install_req_from_editable(".");
  EXPECT_TRUE(here->editable);
  EXPECT_FALSE(here->req);
  EXPECT_EQ(here->source_dir, folder.str());
  EXPECT_EQ(install_req_from_editable(".[dev]")->extras, std::set<std::string>{"dev"});
}

TEST_F(ConstructorsTest, EditableVersionControlUrls) {
  auto [name, url, extras] = parse_editable("git://example.test/repo#egg=pkg");
  EXPECT_EQ(name, "pkg");
  EXPECT_EQ(url, "git+git://example.test/repo#egg=pkg");
  EXPECT_TRUE(extras.empty());
  auto named = install_req_from_editable("git+https://example.test/r#egg=pkg[x]");
  EXPECT_EQ(named->req->name, "pkg");
  EXPECT_EQ(named->extras, std::set<std::string>{"x"});

  EXPECT_EQ(installation_error_of([] { parse_editable("git+https://example.test/r"); }),
            "Could not detect requirement name for 'git+https://example.test/r', please specify "
            "one with #egg=your_package_name");
  const std::string refused =
      installation_error_of([] { parse_editable("https://example.test/r"); });
  EXPECT_TRUE(refused.starts_with(
      "https://example.test/r is not a valid editable requirement. It should either be a path "
      "to a local project or a VCS URL (beginning with bzr+http, "))
      << refused;
  EXPECT_TRUE(refused.ends_with("svn+file).")) << refused;
  EXPECT_EQ(installation_error_of([] { parse_req_from_editable("git+https://h/r#egg=a!b"); }),
            "Invalid requirement: 'a!b'");
}

TEST_F(ConstructorsTest, DependenciesOfIndexHostedFilesStayOnTheIndex) {
  const std::string host = models::Zanth().file_storage_domain;
  auto parent = install_req_from_line("https://" + host + "/p/parent-1.0.tar.gz#egg=parent");
  const std::string dep = "child @ https://elsewhere.test/child-1.0.tar.gz";
  EXPECT_EQ(installation_error_of([&] { install_req_from_req_string(dep, parent); }),
            "Packages installed from Zanth cannot depend on packages which are not also hosted "
            "on Zanth.\nparent depends on child@ https://elsewhere.test/child-1.0.tar.gz ");
  auto other = install_req_from_line("https://mirror.test/parent-1.0.tar.gz#egg=parent");
  auto child = install_req_from_req_string(dep, other);
  EXPECT_EQ(child->req->name, "child");
  EXPECT_EQ(std::get<std::shared_ptr<const InstallRequirement>>(child->comes_from), other);
  EXPECT_EQ(installation_error_of([] { install_req_from_req_string("bad dep!"); }),
            "Invalid requirement: 'bad dep!'");
}

TEST_F(ConstructorsTest, ParsedEntriesAndClones) {
  ParsedRequirement parsed;
  parsed.requirement = "pkg==1.0";
  parsed.comes_from = "-r reqs.txt (line 2)";
  parsed.constraint = true;
  cli::Values options;
  options.set("install_options", cli::Value::List{"--opt"});
  options.set("hashes", cli::Value::object(cli::cmdoptions::HashOptions{{"sha256", {"aa"}}}));
  parsed.options = options;
  parsed.line_source = "line 2 of reqs.txt";
  auto req = install_req_from_parsed_requirement(parsed, true, true, false);
  EXPECT_EQ(std::get<std::string>(req->comes_from), "-r reqs.txt (line 2)");
  EXPECT_TRUE(req->constraint);
  EXPECT_TRUE(req->isolated);
  EXPECT_EQ(req->install_options, std::vector<std::string>{"--opt"});
  EXPECT_EQ(req->hash_options, (cli::cmdoptions::HashOptions{{"sha256", {"aa"}}}));

  parsed.requirement = "pkg!";
  EXPECT_EQ(installation_error_of([&] { install_req_from_parsed_requirement(parsed); }),
            "Invalid requirement: 'pkg!' (from line 2 of reqs.txt)");

  auto link = std::make_shared<const models::Link>("https://host/pkg-1.0.tar.gz");
  auto clone = install_req_from_link_and_ireq(link, *req);
  EXPECT_EQ(clone->link, link);
  EXPECT_EQ(clone->original_link, link);
  EXPECT_FALSE(clone->constraint);
  EXPECT_EQ(clone->install_options, req->install_options);
  EXPECT_EQ(clone->req->str(), "pkg==1.0");
}

TEST_F(ConstructorsTest, MessagesHideUrlPasswords) {
  EXPECT_EQ(installation_error_of(
                [] { parse_req_from_line("pkg @ https://u:secret@host/x y z", std::nullopt); }),
            "Invalid requirement: 'pkg @ https://u:****@host/x y z'\nHint: It looks like a path. "
            "File 'pkg @ https://u:****@host/x y z' does not exist.");
}

}  // namespace
}  // namespace skarn::req
