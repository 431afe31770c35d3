#include "skarn/self_outdated_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "skarn/utils/logging.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace logging = utils::logging;

// An installed distribution of which the check reads only the version.
class FakeDist : public metadata::BaseDistribution {
 public:
  explicit FakeDist(std::string version) : version_(std::move(version)) {}
  std::optional<std::string> location() const override { return "/site"; }
  std::optional<std::string> info_directory() const override { return std::nullopt; }
  std::string canonical_name() const override { return "skarn"; }
  standards::AnyVersion version() const override { return standards::parse(version_); }
  std::string installer() const override { return "skarn"; }
  bool local() const override { return true; }
  bool in_usersite() const override { return false; }
  bool in_site_packages() const override { return true; }
  std::string read_text(std::string_view) const override { return ""; }
  std::vector<std::unique_ptr<metadata::BaseEntryPoint>> iter_entry_points() const override {
    return {};
  }
  utils::rfc822::Message metadata() const override { return {}; }
  std::vector<standards::Requirement> iter_dependencies(
      const std::vector<std::string>&) const override {
    return {};
  }
  std::vector<std::string> iter_provided_extras() const override { return {}; }

 private:
  std::string version_;
};

// The text must be a valid time such as 2026-12-20T10:00:00Z, because the parsed optional is
// dereferenced without asking whether it holds a value.
SystemTime at(std::string_view text) {
  return *parse_selfcheck_time(text);
}

// A check over a scratch cache with a counted index and captured logging.
struct SelfCheck : ::testing::Test {
  test::ScratchFolder scratch;
  // Must stay declared after scratch, since members are initialised in order of declaration and
  // this one reads the scratch path. The folder itself is not created here;
  // WithoutCacheEveryRunQueriesAndNothingIsWritten relies on that.
  std::string cache = scratch.str() + "/cache";
  std::string local = "21.3.1";
  std::optional<std::string> index_version = "99.0";
  bool installed_by_skarn = true;
  int queries = 0;
  SystemTime now = at("2026-12-20T10:00:00Z");
  cli::Values options;
  test::LogCapture log{"skarn.self_outdated_check"};
  // Read before the constructor body changes the level, so that the destructor can put the former
  // one back on the shared logger.
  int old_level = logging::getLogger("skarn.self_outdated_check").level();

  SelfCheck() {
    // At DEBUG the record of a swallowed error reaches the capture, and a test that expects no
    // records at all covers debug messages too.
    logging::getLogger("skarn.self_outdated_check").set_level(logging::DEBUG);
    options.set("cache_dir", cache);
  }
  ~SelfCheck() override { logging::getLogger("skarn.self_outdated_check").set_level(old_level); }

  // The lambdas capture this, so a probe must not outlive the fixture. A test may replace single
  // members of the returned probe before it passes it to the check.
  SelfCheckProbe probe() {
    SelfCheckProbe p;
    p.installed = [this] { return std::make_shared<FakeDist>(local); };
    p.latest_on_index = [this] {
      ++queries;
      return index_version;
    };
    p.installed_by_skarn = [this](std::string_view) { return installed_by_skarn; };
    p.now = [this] { return now; };
    p.executable = "/opt/skarn";
    // Must equal the key used in state_file(), because the state file's name is derived from it.
    p.key = "/prefix";
    return p;
  }
  void run() { skarn_self_version_check(options, probe()); }

  fs::path state_file() const {
    return fs::path(cache) / "selfcheck" / selfcheck_file_name("/prefix");
  }
  void write_state(const std::string& text) {
    // The folder has to be made here, since a test may write its state before any run has created
    // the cache.
    fs::create_directories(state_file().parent_path());
    test::write_file(state_file(), text);
  }
  std::vector<std::string> at_level(int level) const {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.levelno == level) out.push_back(r.msg);
    return out;
  }
  std::vector<std::string> above_debug() const {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.levelno > logging::DEBUG) out.push_back(r.msg);
    return out;
  }
};

TEST(SelfCheckTime, RoundTripsAndRefusesAnythingElse) {
  EXPECT_EQ(format_selfcheck_time(at("2021-02-28T23:59:07Z")), "2021-02-28T23:59:07Z");
  // Near misses of the one accepted form: no final Z, a space for the T, a space for the first
  // digit, 30 February, month 13, trailing text and a full-width digit.
  for (const char* bad : {"", "2021-02-28T23:59:07", "2021-02-28 23:59:07Z", " 021-02-28T23:59:07Z",
                          "2021-02-30T10:00:00Z", "2021-13-01T10:00:00Z", "2021-02-28T23:59:07Zx",
                          "２021-02-28T23:59:07Z"})
    EXPECT_FALSE(parse_selfcheck_time(bad)) << bad;
}

TEST(SelfCheckState, FileNamedBySha224OfTheKeysUtf8) {
  // The names are spelled out as fixed digests of 56 hex digits. Were the name for a key to
  // change, state files written earlier would no longer be found.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr", "241e69162522ccf5846a2f42ebc24b17464915a155679666b89a9f31"},
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"/\xc3\xbc", "b27d933416e350a65ebc95f6bde60637c47e0280affe1b1803ecaefa"},
  };
  for (auto [key, want] : cases) EXPECT_EQ(selfcheck_file_name(key), want) << key;
  SelfCheckState state(std::string("/c"), std::string("/usr"));
  EXPECT_EQ(state.statefile_path,
            "/c/selfcheck/241e69162522ccf5846a2f42ebc24b17464915a155679666b89a9f31");
  EXPECT_FALSE(SelfCheckState(std::nullopt, std::string("/usr")).statefile_path);
}

TEST_F(SelfCheck, QueriesSavesCompactSortedJsonAndWarns) {
  run();
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(test::read_file(state_file()),
            R"({"key":"/prefix","last_check":"2026-12-20T10:00:00Z","zanth_version":"99.0"})");
  EXPECT_EQ(above_debug(), (std::vector<std::string>{
                               "You are using skarn version 21.3.1; however, version 99.0 is "
                               "available.\nYou should consider upgrading via the '/opt/skarn -m "
                               "skarn install --upgrade skarn' command."}));
  // No temporary file is left beside the state file.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(state_file().parent_path()), fs::directory_iterator()),
      1);
}

TEST_F(SelfCheck, AnswerOfTheLastWeekIsUsedWithoutAQuery) {
  write_state(R"({"key":"/prefix","last_check":"2026-12-14T10:00:00Z","zanth_version":"99.0"})");
  run();
  EXPECT_EQ(queries, 0);
  // The stored 99.0 is still compared with the local 21.3.1: a recent answer saves the query, not
  // the warning. The stored time is six days before the fixture's now.
  EXPECT_EQ(at_level(logging::WARNING).size(), 1u);

  // A time in the future counts as recent, too.
  write_state(R"({"key":"/prefix","last_check":"2027-01-14T10:00:00Z","zanth_version":"99.0"})");
  run();
  EXPECT_EQ(queries, 0);
}

TEST_F(SelfCheck, WarningShowsTheStoredVersionTextAsItStands) {
  write_state(R"({"key":"/prefix","last_check":"2026-12-19T10:00:00Z","zanth_version":"99.00"})");
  run();
  EXPECT_EQ(queries, 0);
  EXPECT_EQ(at_level(logging::WARNING),
            (std::vector<std::string>{"You are using skarn version 21.3.1; however, version 99.00 "
                                      "is available.\nYou should consider upgrading via the "
                                      "'/opt/skarn -m skarn install --upgrade skarn' command."}));
}

TEST_F(SelfCheck, AnswerOlderThanAWeekIsAskedAgainAndRewritten) {
  write_state(R"({"key":"/prefix","last_check":"2026-12-12T10:00:00Z","zanth_version":"50.0"})");
  index_version = "21.3.1";
  run();
  EXPECT_EQ(queries, 1);
  EXPECT_NE(test::read_file(state_file()).find(R"("zanth_version":"21.3.1")"), std::string::npos);
  EXPECT_TRUE(above_debug().empty());
}

TEST_F(SelfCheck, MalformedStateIsIgnoredAndReplaced) {
  const char* cases[] = {
      "{not json",
      "[1,2]",
      R"({"last_check":7,"zanth_version":"99.0"})",
      R"({"last_check":"yesterday","zanth_version":"99.0"})",
      R"({"last_check":"2026-12-19T10:00:00Z","zanth_version":["99.0"]})",
      "\xff\xfe garbage",
  };
  for (const char* text : cases) {
    write_state(text);
    queries = 0;
    run();
    EXPECT_EQ(queries, 1) << text;
    EXPECT_EQ(test::read_file(state_file()),
              R"({"key":"/prefix","last_check":"2026-12-20T10:00:00Z","zanth_version":"99.0"})")
        << text;
    EXPECT_EQ(at_level(logging::ERROR).size() + at_level(logging::CRITICAL).size(), 0u);
  }
}

TEST_F(SelfCheck, NoWarningCases) {
  struct Case {
    const char* name;
    std::string local, remote;
    bool by_skarn;
  } cases[] = {
      {"same base version", "21.3.1", "21.3.1.post1", true},
      {"installed by another tool", "21.3.1", "99.0", false},
      {"newer locally", "22.0", "21.3.1", true},
      {"unparsable remote", "21.3.1", "not a version!", true},
  };
  for (const auto& c : cases) {
    // Without this, the answer saved by the case before would be zero days old under the fixed
    // clock and would be used in place of c.remote.
    fs::remove_all(cache);
    local = c.local;
    index_version = c.remote;
    installed_by_skarn = c.by_skarn;
    // The log keeps the records of earlier cases, so the count is compared with the one just
    // before the run.
    const std::size_t before = at_level(logging::WARNING).size();
    run();
    EXPECT_EQ(at_level(logging::WARNING).size(), before) << c.name;
  }
}

TEST_F(SelfCheck, NothingFoundOnTheIndexIsNotSaved) {
  index_version.reset();
  run();
  // With no file written, the next run has no recent answer to go by and asks the index again.
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(above_debug().empty());
}

TEST_F(SelfCheck, WithoutCacheEveryRunQueriesAndNothingIsWritten) {
  options.set("cache_dir", std::nullopt);
  run();
  run();
  // The clock does not move between the two runs, so the second query shows that no answer was
  // kept.
  EXPECT_EQ(queries, 2);
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(SelfCheck, NoInstalledDistributionStopsBeforeAnything) {
  auto p = probe();
  p.installed = [] { return metadata::DistributionRef(); };
  skarn_self_version_check(options, p);
  EXPECT_EQ(queries, 0);
  // The level is DEBUG, so this rules out even the debug record that a swallowed error leaves.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(SelfCheck, ErrorsAreSwallowedAtDebug) {
  auto p = probe();
  p.latest_on_index = []() -> std::optional<std::string> {
    throw std::runtime_error("connection refused");
  };
  skarn_self_version_check(options, p);
  ASSERT_EQ(at_level(logging::DEBUG).size(), 1u);
  EXPECT_EQ(at_level(logging::DEBUG)[0], "There was an error checking the latest version of skarn");
  // The exception's text travels in exc_text while the message stays general. The assertion guards
  // the dereference below.
  ASSERT_TRUE(log.records().back().exc_text);
  EXPECT_NE(log.records().back().exc_text->find("connection refused"), std::string::npos);
  EXPECT_TRUE(above_debug().empty());
}

TEST_F(SelfCheck, StateFolderNotOursIsNotWritten) {
  // As root the owner decides: a folder owned by someone else is left alone.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  fs::create_directories(cache);
  ASSERT_EQ(::chown(cache.c_str(), 12345, 12345), 0);
  run();
  // The query is still made; it is the saving of the answer that is given up.
  EXPECT_EQ(queries, 1);
  EXPECT_FALSE(fs::exists(state_file().parent_path()));
}

}  // namespace
}  // namespace skarn
