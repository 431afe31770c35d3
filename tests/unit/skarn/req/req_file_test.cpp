#include "skarn/req/req_file.h"

#include <sstream>

#include <gtest/gtest.h>

#include "skarn/index/package_finder.h"
#include "skarn/network/session.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/hashes.h"
#include "support/env_var.h"
#include "support/scratch_folder.h"
#include "support/test_server.h"

namespace skarn::req {
namespace {

using cli::Values;
using Lines = std::vector<std::pair<int, std::string>>;

Lines plain(const NumberedLines& lines) {
  Lines out;
  for (const auto& l : lines) out.emplace_back(l.number, l.text);
  return out;
}

NumberedLines numbered(const Lines& lines) {
  NumberedLines out;
  for (const auto& [n, t] : lines) out.push_back({n, t, t});
  return out;
}

TEST(Preprocess, SplitsAtEveryLineBoundary) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d",
       {"a", "b", "c", "d"}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"}},  // the unit separator is no boundary
  };
  for (const auto& [text, want] : cases) {
    std::vector<std::string> got;
    int n = 0;
    for (const auto& l : split_lines(text)) {
      EXPECT_EQ(l.number, ++n);
      got.push_back(l.text);
    }
    EXPECT_EQ(got, want) << text;
  }
}

TEST(Preprocess, JoinsContinuationLines) {
  const std::pair<Lines, Lines> cases[] = {
      {{{1, "pkg==1.0 \\"}, {2, "--hash=sha256:aaa"}}, {{1, "pkg==1.0 --hash=sha256:aaa"}}},
      {{{1, "a\\"}, {2, "b\\"}, {3, "c"}, {4, "d"}}, {{1, "abc"}, {4, "d"}}},
      // every backslash at either end of a continued line goes, blanks stay
      {{{1, "\\\\a \\\\"}, {2, "  b"}}, {{1, "a   b"}}},
      // a comment line ends a continuation, with a blank in front
      {{{1, "a \\"}, {2, "# note \\"}, {3, "b"}}, {{1, "a  # note \\"}, {3, "b"}}},
      {{{1, "  # alone"}}, {{1, "   # alone"}}},
      // a backslash after a mid-line comment still continues
      {{{1, "a # c \\"}, {2, "b"}}, {{1, "a # c b"}}},
      // a blank line ends nothing but joins
      {{{1, "a\\"}, {2, ""}, {3, "b"}}, {{1, "a"}, {3, "b"}}},
      // a continuation pending at the end of the file still becomes a line
      {{{1, "a"}, {2, "b\\"}}, {{1, "a"}, {2, "b"}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(plain(join_lines(numbered(in))), want);
}

TEST(Preprocess, RemovesCommentsAndBlankLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pkg==1.0  # pinned", "pkg==1.0"},
      {"https://h/p.zip#egg=name", "https://h/p.zip#egg=name"},
      {"https://h/p.zip#egg=name # but this goes", "https://h/p.zip#egg=name"},
      {"#whole line", ""},
      {"  \t  ", ""},
      {"a#b\t#c", "a#b"},
      {"  spaced  ", "spaced"},
      {"x\xc2\xa0#nbsp starts a comment too", "x"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ignore_comments(numbered({{7, std::string(in)}}));
    if (want.empty()) {
      EXPECT_TRUE(got.empty()) << in;
    } else {
      ASSERT_EQ(got.size(), 1u) << in;
      EXPECT_EQ(got[0].text, want);
      EXPECT_EQ(got[0].number, 7);
    }
  }
}

TEST(Preprocess, ExpandsOnlyBracedUpperCaseVariablesThatAreSet) {
  test::EnvVar set("SKARN_T_INDEX", "https://idx");
  test::EnvVar empty("SKARN_T_EMPTY", "");
  test::EnvVar unset("SKARN_T_UNSET", nullptr);
  test::EnvVar lower("skarn_t_lower", "no");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"-i ${SKARN_T_INDEX}/simple", "-i https://idx/simple"},
      {"${SKARN_T_INDEX} ${SKARN_T_INDEX}", "https://idx https://idx"},
      {"${SKARN_T_UNSET}", "${SKARN_T_UNSET}"},
      {"${SKARN_T_EMPTY}x", "${SKARN_T_EMPTY}x"},
      {"$SKARN_T_INDEX", "$SKARN_T_INDEX"},
      {"${skarn_t_lower}", "${skarn_t_lower}"},
      {"${}", "${}"},
  };
  for (const auto& [in, want] : cases) {
    auto got = expand_env_variables(numbered({{1, std::string(in)}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, want) << in;
    EXPECT_EQ(got[0].as_written, in);
  }
}

TEST(Preprocess, WholeChainNumbersLogicalLinesByTheirFirstLine) {
  auto got = preprocess("# header\n\npkg==1.0 \\\n  --hash=sha256:aaa\nother # c\n");
  EXPECT_EQ(plain(got), (Lines{{3, "pkg==1.0   --hash=sha256:aaa"}, {5, "other"}}));
}

TEST(BreakArgsOptions, SplitsAtTheFirstOptionToken) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"pkg==1.0", "pkg==1.0", ""},
      {"pkg; python_version < '3.8' --hash=sha256:a", "pkg; python_version < '3.8'",
       "--hash=sha256:a"},
      {"-r other.txt --pre", "", "-r other.txt --pre"},
      {"a  -b c", "a ", "-b c"},
      {"", "", ""},
  };
  for (auto [line, args, options] : cases)
    EXPECT_EQ(break_args_options(line), std::make_pair(std::string(args), std::string(options)))
        << line;
}

// The finder's settings that option lines change.
class FakeFinder : public RequirementsFileFinder {
 public:
  models::SearchScope scope{{"/links"}, {"https://default/simple"}};
  models::FormatControl fc;
  bool pre = false;
  bool prefer_binary = false;

  std::vector<std::string> find_links() const override { return scope.find_links; }
  std::vector<std::string> index_urls() const override { return scope.index_urls; }
  void set_search_scope(models::SearchScope s) override { scope = std::move(s); }
  models::FormatControl& format_control() override { return fc; }
  void set_allow_all_prereleases() override { pre = true; }
  void set_prefer_binary() override { prefer_binary = true; }
};

class ReqFileTest : public ::testing::Test {
 protected:
  test::ScratchFolder folder;
  std::string path(const std::string& name) const { return (folder.path() / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    test::write_file(folder.path() / name, text);
    return path(name);
  }
  std::vector<ParsedRequirement> parse(const std::string& file, FakeFinder* finder = nullptr,
                                       Values* options = nullptr, bool constraint = false) {
    return parse_requirements(file, nullptr, finder, options, constraint).all();
  }
};

TEST_F(ReqFileTest, RequirementLinesCarryOriginsOptionsAndLineSources) {
  const std::string file = write("reqs.txt",
                                 "pkg==1.0 \\\n--hash=sha256:aaa\n\n"
                                 "-e ./proj --install-option=x\n"
                                 "other --global-option=g --install-option='a b'\n");
  auto reqs = parse(file);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].requirement, "pkg==1.0");
  EXPECT_EQ(reqs[0].comes_from, "-r " + file + " (line 1)");
  EXPECT_EQ(reqs[0].line_source, "line 1 of " + file);
  ASSERT_TRUE(reqs[0].options);
  EXPECT_TRUE(reqs[0].options->contains("hashes"));
  EXPECT_FALSE(reqs[0].options->contains("install_options"));
  const auto* hashes = reqs[0].options->get("hashes").get_if<cli::cmdoptions::HashOptions>();
  ASSERT_NE(hashes, nullptr);
  EXPECT_EQ(*hashes, (cli::cmdoptions::HashOptions{{"sha256", {"aaa"}}}));

  EXPECT_TRUE(reqs[1].is_editable);
  EXPECT_EQ(reqs[1].requirement, "./proj");
  EXPECT_EQ(reqs[1].comes_from, "-r " + file + " (line 4)");
  EXPECT_FALSE(reqs[1].options);
  EXPECT_FALSE(reqs[1].line_source);

  EXPECT_EQ(reqs[2].options->get("install_options").as_list(), std::vector<std::string>{"a b"});
  EXPECT_EQ(reqs[2].options->get("global_options").as_list(), std::vector<std::string>{"g"});
}

TEST_F(ReqFileTest, NestedFilesResolveAgainstTheirParentAndKeepTheirOwnKind) {
  write("dir/reqs.txt", "-r other.txt --pre\n-c cons.txt\nlast\n");
  write("dir/other.txt", "alpha\n");
  write("dir/cons.txt", "beta<2\n-r sub/more.txt\n");
  write("dir/sub/more.txt", "gamma\n");
  FakeFinder finder;
  auto reqs = parse(path("dir/reqs.txt"), &finder);
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& r : reqs) got.emplace_back(r.requirement, r.comes_from, r.constraint);
  const std::string d = path("dir/");
  EXPECT_EQ(got, (decltype(got){{"alpha", "-r " + d + "other.txt (line 1)", false},
                                {"beta<2", "-c " + d + "cons.txt (line 1)", true},
                                {"gamma", "-r " + d + "sub/more.txt (line 1)", false},
                                {"last", "-r " + d + "reqs.txt (line 3)", false}}));
  EXPECT_FALSE(finder.pre) << "options beside -r have no effect";
}

TEST_F(ReqFileTest, RelativeNamesStayRelative) {
  write("dir/reqs.txt", "-r other.txt\n");
  write("dir/other.txt", "alpha\n");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  auto reqs = parse("dir/reqs.txt");
  std::filesystem::current_path(old);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].comes_from, "-r dir/other.txt (line 1)");
}

TEST_F(ReqFileTest, CyclesAndMissingFilesAreInstallationErrors) {
  write("a.txt", "-r b.txt\n");
  write("b.txt", "x\n-r a.txt\n");
  try {
    parse(path("a.txt"));
    FAIL() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(), "Requirements file " + path("a.txt") + " includes itself: " + path("a.txt") +
                           " -> " + path("b.txt") + " -> " + path("a.txt"));
  }
  write("self.txt", "-r ./self.txt\n");
  EXPECT_THROW(parse(path("self.txt")), InstallationError);

  // A chain without a cycle still ends at the depth limit.
  for (std::size_t i = 0; i <= MAX_NESTING_DEPTH; ++i)
    write("deep" + std::to_string(i) + ".txt", "-r deep" + std::to_string(i + 1) + ".txt\n");
  try {
    parse(path("deep0.txt"));
    FAIL() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_TRUE(e.str().starts_with("Requirements files are nested more than 100 deep: "))
        << e.str();
  }

  try {
    parse(path("missing.txt"));
    FAIL() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_EQ(e.str(), "Could not open requirements file: [Errno 2] No such file or directory: '" +
                           path("missing.txt") + "'");
  }
}

TEST_F(ReqFileTest, NothingIsReadBeforeTheFirstRequirementIsAsked) {
  auto reqs = parse_requirements(path("later.txt"), nullptr);
  write("later.txt", "alpha\n-r gone.txt\n");
  auto first = reqs.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->requirement, "alpha");
  EXPECT_THROW(reqs.next(), InstallationError);
}

TEST_F(ReqFileTest, BadOptionsAreParseErrorsShowingTheLineAsWritten) {
  test::EnvVar token("SKARN_T_TOKEN", "secret");
  write("bad.txt", "ok\n--unknown-flag ${SKARN_T_TOKEN}\n");
  std::ostringstream err;
  auto lines =
      RequirementsFileParser(nullptr, get_line_parser(nullptr, &err)).parse(path("bad.txt"), false);
  EXPECT_TRUE(lines.next());
  try {
    lines.next();
    FAIL() << "no error";
  } catch (const RequirementsFileParseError& e) {
    EXPECT_EQ(e.str(),
              "Invalid requirement: --unknown-flag ${SKARN_T_TOKEN}\n"
              "skarn: error: no such option: --unknown-flag\n");
  }
  EXPECT_EQ(err.str(), "Usage: skarn [options]\n\n");

  write("hash.txt", "pkg --hash=md5:abc\n");
  std::ostringstream err2;
  auto hash_lines = RequirementsFileParser(nullptr, get_line_parser(nullptr, &err2))
                        .parse(path("hash.txt"), false);
  try {
    hash_lines.next();
    FAIL() << "no error";
  } catch (const RequirementsFileParseError& e) {
    EXPECT_NE(e.str().find("Allowed hash algorithms for --hash are sha256, sha384, sha512."),
              std::string::npos)
        << e.str();
  }

  write("quote.txt", "pkg --global-option='x\n");
  EXPECT_THROW(parse(path("quote.txt")), ValueError);
}

TEST_F(ReqFileTest, OptionLinesChangeTheFinderAndTheCommandOptions) {
  write("links/here", "");
  write("reqs.txt",
        "--extra-index-url https://extra/simple\n"
        "-i https://first/simple\n"
        "-i https://second/simple\n"
        "--extra-index-url https://more/simple\n"
        "-f links\n"
        "-f /elsewhere\n"
        "--require-hashes\n"
        "--use-feature fast-deps\n"
        "--use-feature fast-deps\n"
        "pkg --pre\n"
        "pkg2 --no-binary :all:\n"
        "--prefer-binary\n");
  FakeFinder finder;
  Values options;
  options.set("features_enabled", cli::Value::List{"in-tree-build"});
  auto reqs = parse(path("reqs.txt"), &finder, &options);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].requirement, "pkg");
  EXPECT_EQ(reqs[1].requirement, "pkg2");
  // Of two -i lines the later wins; --extra-index-url extends the list in hand.
  EXPECT_EQ(finder.scope.index_urls,
            (std::vector<std::string>{"https://second/simple", "https://more/simple"}));
  EXPECT_EQ(finder.scope.find_links,
            (std::vector<std::string>{"/links", path("links"), "/elsewhere"}));
  EXPECT_FALSE(finder.pre) << "--pre on a requirement line is ignored";
  EXPECT_TRUE(finder.prefer_binary);
  EXPECT_EQ(finder.fc.no_binary, std::set<std::string>{":all:"});
  EXPECT_TRUE(options.get("require_hashes").truthy());
  EXPECT_EQ(options.get("features_enabled").as_list(),
            (std::vector<std::string>{"in-tree-build", "fast-deps"}));

  write("noindex.txt", "--no-index\n--extra-index-url https://x/simple\n--pre\n");
  FakeFinder other;
  parse(path("noindex.txt"), &other);
  EXPECT_EQ(other.scope.index_urls, std::vector<std::string>{"https://x/simple"});
  EXPECT_TRUE(other.pre);
}

TEST_F(ReqFileTest, OptionLinesReachTheCommandsPackageFinder) {
  write("reqs.txt", "-i https://first/simple\n--pre\npkg --only-binary :all:\n--prefer-binary\n");
  network::SkarnSession session;
  auto format_control = std::make_shared<models::FormatControl>();
  models::SelectionPreferences prefs(false, false, format_control);
  auto finder = index::PackageFinder::create(
      index::LinkCollector(session, models::SearchScope{{"/links"}, {"https://default/simple"}}),
      prefs);
  auto reqs = parse_requirements(path("reqs.txt"), &session, *finder).all();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(finder->index_urls(), std::vector<std::string>{"https://first/simple"});
  EXPECT_EQ(finder->find_links(), std::vector<std::string>{"/links"});
  EXPECT_TRUE(finder->allow_all_prereleases());
  EXPECT_TRUE(finder->prefer_binary());
  EXPECT_EQ(finder->format_control->only_binary, std::set<std::string>{":all:"});
}

TEST_F(ReqFileTest, SetupScriptOptionsOnALineSwitchWheelsOffForTheCommand) {
  write("reqs.txt", "pkg --global-option=--quiet\n");
  Values options;
  options.set("format_control", cli::Value::object(models::FormatControl{}));
  testing::internal::CaptureStderr();
  auto reqs = parse(path("reqs.txt"), nullptr, &options);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(reqs.size(), 1u);
  const auto* fc = options.get("format_control").get_if<models::FormatControl>();
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->no_binary, std::set<std::string>{":all:"});
}

TEST_F(ReqFileTest, TrustedHostsGoToTheSessionWithTheirLine) {
  write("hosts.txt", "\n--trusted-host example.test:8080\n");
  network::SkarnSession session;
  parse_requirements(path("hosts.txt"), &session).all();
  bool found = false;
  for (const auto& [host, port] : session.skarn_trusted_origins)
    found |= host == "example.test" && port == 8080;
  EXPECT_TRUE(found);
}

TEST_F(ReqFileTest, ConstraintFilesMarkTheirRequirements) {
  write("constraints.txt", "pkg<2\n-r reqs.txt\n");
  write("reqs.txt", "other\n");
  auto reqs = parse(path("constraints.txt"), nullptr, nullptr, true);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].constraint);
  EXPECT_TRUE(reqs[0].comes_from.starts_with("-c " + path("constraints.txt") + " (line"));
  EXPECT_FALSE(reqs[1].constraint);
  EXPECT_EQ(reqs[1].comes_from, "-r " + path("reqs.txt") + " (line 1)");
}

TEST_F(ReqFileTest, LocalFilesAreDecodedByMarkOrCodingComment) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xef\xbb\xbf"
       "caf\xc3\xa9\n",
       "caf\xc3\xa9"},
      {std::string("\xff\xfe"
                   "a\0b\0\n\0",
                   8),
       "ab"},
      {"# -*- coding: latin-1 -*-\ncaf\xe9\n", "caf\xc3\xa9"},
  };
  for (const auto& [bytes, want] : cases) {
    write("enc.txt", bytes);
    auto reqs = parse(path("enc.txt"));
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].requirement, want);
  }
}

// Requirements files served on loopback.
class ServedReqFileTest : public ReqFileTest {
 protected:
  void SetUp() override {
    server = std::make_unique<test::TestServer>(folder.str(),
                                                std::vector<std::string>{"--root", folder.str()});
  }
  std::unique_ptr<test::TestServer> server;
  network::SkarnSession session;
};

TEST_F(ServedReqFileTest, NestedUrlsResolveAgainstTheFileUrlAndOriginsHideThePassword) {
  write("remote/reqs.txt", "alpha\n-r nested.txt\n");
  write("remote/nested.txt", "beta\n");
  const std::string url = server->url("/files/remote/reqs.txt?type=text/plain");
  auto reqs = parse_requirements(url, &session).all();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].comes_from, "-r " + url + " (line 1)");
  EXPECT_EQ(reqs[1].comes_from, "-r " + server->url("/files/remote/nested.txt") + " (line 1)");

  const std::string port = std::to_string(server->port());
  const std::string with_user = "http://user:pw@127.0.0.1:" + port + "/files/remote/nested.txt";
  auto secret = parse_requirements(with_user, &session).all();
  ASSERT_EQ(secret.size(), 1u);
  EXPECT_EQ(secret[0].comes_from,
            "-r http://user:****@127.0.0.1:" + port + "/files/remote/nested.txt (line 1)");
  EXPECT_EQ(secret[0].line_source,
            "line 1 of http://user:****@127.0.0.1:" + port + "/files/remote/nested.txt");

  EXPECT_THROW(parse_requirements(server->url("/files/none.txt"), &session).all(),
               NetworkConnectionError);
}

TEST_F(ServedReqFileTest, FetchedTextIsDecodedByTheResponsesCharsetOrTypeOrAGuess) {
  write("utf8.txt", "caf\xc3\xa9\n");
  // Enough text for the guess to be sure of UTF-8.
  std::string long_text;
  for (int i = 0; i < 20; ++i)
    long_text +=
        "caf\xc3\xa9 na\xc3\xafve \xc3\xbc"
        "ber \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\n";
  write("long.txt", long_text);
  const std::pair<std::string, std::string> cases[] = {
      {"/files/utf8.txt?type=text/plain;%20charset=utf-8", "caf\xc3\xa9\n"},
      {"/files/utf8.txt?type=text/plain;%20charset=%22latin-1%22", "caf\xc3\x83\xc2\xa9\n"},
      // a textual type without charset is read as ISO-8859-1
      {"/files/utf8.txt?type=text/plain", "caf\xc3\x83\xc2\xa9\n"},
      {"/files/utf8.txt?type=application/json", "caf\xc3\xa9\n"},
      {"/files/long.txt", long_text},  // no type: the guess
      {"/files/utf8.txt?type=text/plain;%20charset=no-such-codec", "caf\xc3\xa9\n"},
  };
  for (const auto& [target, want] : cases) {
    auto [location, text] = get_file_content(server->url(target), &session);
    EXPECT_EQ(location, server->url(target));
    EXPECT_EQ(text, want) << target;
  }
  auto [location, text] = get_file_content("file://" + path("utf8.txt"), &session);
  EXPECT_EQ(text, "caf\xc3\x83\xc2\xa9\n") << "file URLs are served as text/plain";
}

}  // namespace
}  // namespace skarn::req
