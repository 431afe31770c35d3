#include "skarn/utils/logging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include "support/env_var.h"
#include "support/log_capture.h"

namespace skarn::utils::logging {
namespace {

namespace fs = std::filesystem;

// A stream that a test can read back.
struct CapturedStream {
  std::FILE* f = std::tmpfile();
  ~CapturedStream() { std::fclose(f); }
  std::string text() const {
    std::fflush(f);
    const long size = std::ftell(f);
    std::string out(static_cast<std::size_t>(size), '\0');
    std::rewind(f);
    const std::size_t n = std::fread(out.data(), 1, out.size(), f);
    out.resize(n);
    std::fseek(f, 0, SEEK_END);
    return out;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

LogRecord record(int level, std::string msg, std::optional<std::string> exc = std::nullopt) {
  LogRecord r;
  r.name = "skarn.test";
  r.levelno = level;
  r.msg = std::move(msg);
  r.exc_text = std::move(exc);
  // 2021-10-27T12:00:01.042 UTC
  r.created = std::chrono::system_clock::time_point(std::chrono::milliseconds(1635336001042));
  return r;
}

using skarn::test::EnvVar;

// Every test leaves the process's logging as it found it: no handlers on the root.
class LoggingTest : public ::testing::Test {
 protected:
  test::RootLoggingGuard root_state_;
};

TEST(IndentingFormatter, MessageStartByLevelAndText) {
  struct Case {
    int level;
    const char* msg;
    const char* want;
  };
  const Case cases[] = {
      {DEBUG, "hello", "hello"},
      {VERBOSE, "hello", "hello"},
      {INFO, "hello", "hello"},
      {WARNING, "careful", "WARNING: careful"},
      {39, "careful", "WARNING: careful"},
      {ERROR, "broken", "ERROR: broken"},
      {CRITICAL, "fatal", "ERROR: fatal"},
      {WARNING, "DEPRECATION: old", "DEPRECATION: old"},
      {ERROR, "DEPRECATION: old", "DEPRECATION: old"},
      {WARNING, "deprecation: old", "WARNING: deprecation: old"},
      {WARNING, "", "WARNING: "},
  };
  const IndentingFormatter f;
  for (const auto& c : cases) EXPECT_EQ(f.format(record(c.level, c.msg)), c.want) << c.msg;
}

TEST(IndentingFormatter, IndentsEveryLineIncludingTraceback) {
  const IndentingFormatter f;
  auto outer = indent_log();
  auto inner = indent_log();
  EXPECT_EQ(get_indentation(), 4);
  EXPECT_EQ(f.format(record(WARNING, "one\ntwo")), "    WARNING: one\n    two");
  EXPECT_EQ(f.format(record(INFO, "a\r\nb\n")), "    a\r\n    b\n");
  EXPECT_EQ(f.format(record(ERROR, "failed", "Traceback:\n  frame\nValueError: x")),
            "    ERROR: failed\n    Traceback:\n      frame\n    ValueError: x");
  EXPECT_EQ(f.format(record(INFO, "")), "");
}

TEST(IndentingFormatter, TimestampOnEveryLine) {
  EnvVar tz("TZ", "UTC");
  ::tzset();
  const IndentingFormatter f(true);
  EXPECT_EQ(f.format(record(INFO, "one\ntwo")),
            "2021-10-27T12:00:01,042 one\n2021-10-27T12:00:01,042 two");
  auto indent = indent_log(2);
  EXPECT_EQ(f.format(record(WARNING, "w")), "2021-10-27T12:00:01,042   WARNING: w");
}

TEST(IndentingFormatter, ExceptionTextOnItsOwnLine) {
  const Formatter f;
  EXPECT_EQ(f.format(record(INFO, "msg", "exc")), "msg\nexc");
  EXPECT_EQ(f.format(record(INFO, "msg\n", "exc")), "msg\nexc");
  EXPECT_EQ(f.format(record(INFO, "", "exc")), "\nexc");
}

TEST(IndentLog, RestoresOnErrorAndIsPerThread) {
  try {
    auto indent = indent_log(3);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_indentation(), 0);
  auto indent = indent_log();
  int other = -1;
  std::thread([&] { other = get_indentation(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(get_indentation(), 2);
}

TEST(Formatter, TemplateFields) {
  LogRecord r = record(WARNING, "hi");
  r.process = 42;
  EXPECT_EQ(Formatter("%(process)d %(name)s %(levelname)s %% %(message)s").format(r),
            "42 skarn.test WARNING % hi");
  EXPECT_THROW(Formatter("%(nosuchfield)s"), std::invalid_argument);
}

TEST(Filters, LoggerNamesAndChildren) {
  const ExcludeLoggerFilter exclude("skarn.subprocessor");
  const NameFilter only("skarn.subprocessor");
  const MaxLevelFilter below_warning(WARNING);
  const std::pair<const char*, bool> cases[] = {{"skarn.subprocessor", true},
                                                {"skarn.subprocessor.child", true},
                                                {"skarn.subprocessorx", false},
                                                {"skarn", false},
                                                {"other", false}};
  for (auto [name, is_subprocess] : cases) {
    LogRecord r = record(INFO, "x");
    r.name = name;
    EXPECT_EQ(exclude.filter(r), !is_subprocess) << name;
    EXPECT_EQ(only.filter(r), is_subprocess) << name;
  }
  // The empty name is every logger's: passed by one, rejected by the other.
  EXPECT_TRUE(NameFilter("").filter(record(INFO, "x")));
  EXPECT_FALSE(ExcludeLoggerFilter("").filter(record(INFO, "x")));
  EXPECT_TRUE(below_warning.filter(record(29, "x")));
  EXPECT_FALSE(below_warning.filter(record(WARNING, "x")));
}

TEST_F(LoggingTest, ColourWrapsWholeTextWhenTermIsAnsi) {
  CapturedStream s;
  auto h = std::make_shared<ColorizedStreamHandler>(s.f, false);
  h->set_formatter(std::make_shared<IndentingFormatter>());
  {
    EnvVar term("TERM", "ANSI");
    EXPECT_TRUE(h->should_color());
    h->handle(record(ERROR, "a\nb"));
    h->handle(record(WARNING, "w"));
    h->handle(record(INFO, "i"));
  }
  {
    EnvVar term("TERM", "xterm");
    EXPECT_FALSE(h->should_color());  // not a terminal
    h->handle(record(ERROR, "plain"));
  }
  EXPECT_EQ(s.text(), "\x1b[31mERROR: a\nb\x1b[0m\n\x1b[33mWARNING: w\x1b[0m\ni\nERROR: plain\n");

  EnvVar term("TERM", "ANSI");
  EXPECT_FALSE(ColorizedStreamHandler(s.f, true).should_color());
}

TEST_F(LoggingTest, TextEndingInLineEndGetsEmptyLine) {
  CapturedStream s;
  StreamHandler h(s.f);
  h.handle(record(INFO, "done\n"));
  EXPECT_EQ(s.text(), "done\n\n");
}

// A value that counts how often it is formatted.
struct Counted {
  int* count;
};

}  // namespace
}  // namespace skarn::utils::logging

template <>
struct fmt::formatter<skarn::utils::logging::Counted> : fmt::formatter<int> {
  auto format(const skarn::utils::logging::Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

namespace skarn::utils::logging {
namespace {

TEST_F(LoggingTest, MessagesWithoutArgumentsAreLiteralAndDisabledLevelsFormatNothing) {
  CapturedStream s;
  auto h = std::make_shared<StreamHandler>(s.f);
  Logger& logger = getLogger("skarn.tests.literal");
  logger.add_handler(h);
  logger.set_level(INFO);
  const std::string url = "https://host/{name}/%s{}";
  logger.info(url);
  logger.info("{} and {{}}", 1);
  logger.info(fmt::runtime("{}-{}"), "a", "b");
  logger.info(fmt::runtime("{literal}"));
  int formatted = 0;
  logger.debug("{}", Counted{&formatted});
  logger.verbose("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  logger.info("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(s.text(), "https://host/{name}/%s{}\n1 and {}\na-b\n{literal}\n1\n");
  logger.remove_handler(h);
  logger.set_level(NOTSET);
}

TEST_F(LoggingTest, HierarchyInheritsLevelsAndPropagates) {
  // A tree of its own: other tests make loggers under "skarn" in any order.
  Logger& child = getLogger("logging-test-tree.a.b");
  Logger& parent = getLogger("logging-test-tree.a");  // made after its child
  EXPECT_EQ(child.parent(), &parent);
  EXPECT_EQ(parent.parent(), &root_logger());
  root_logger().set_level(ERROR);
  EXPECT_EQ(child.effective_level(), ERROR);
  parent.set_level(DEBUG);
  EXPECT_EQ(child.effective_level(), DEBUG);
  EXPECT_EQ(&getLogger("logging-test-tree.a.b"), &child);
  EXPECT_EQ(&getLogger(""), &root_logger());

  CapturedStream at_root, at_parent;
  auto root_h = std::make_shared<StreamHandler>(at_root.f);
  auto parent_h = std::make_shared<StreamHandler>(at_parent.f);
  parent_h->set_level(INFO);
  root_logger().add_handler(root_h);
  parent.add_handler(parent_h);
  child.debug("d");
  child.info("i");
  parent.propagate = false;
  child.warning("w");
  parent.propagate = true;
  EXPECT_EQ(at_parent.text(), "i\nw\n");
  EXPECT_EQ(at_root.text(), "d\ni\n");
  parent.remove_handler(parent_h);
  parent.set_level(NOTSET);
}

// Where each record goes for a verbosity, with or without a log file.
TEST_F(LoggingTest, RoutingMatrix) {
  struct Case {
    int verbosity;
    bool log_file;
    const char* logger;
    int level;
    bool to_out, to_err, to_file;
  };
  const char* mod = "skarn.tests.routing";
  const char* sub = "skarn.subprocessor";
  const Case cases[] = {
      {0, false, mod, DEBUG, false, false, false},
      {0, false, mod, VERBOSE, false, false, false},
      {0, false, mod, INFO, true, false, false},
      {0, false, mod, WARNING, false, true, false},
      {0, false, mod, ERROR, false, true, false},
      {1, false, mod, VERBOSE, true, false, false},
      {1, false, mod, DEBUG, false, false, false},
      {2, false, mod, DEBUG, true, false, false},
      {-1, false, mod, INFO, false, false, false},
      {-1, false, mod, WARNING, false, true, false},
      {-2, false, mod, WARNING, false, false, false},
      {-2, false, mod, ERROR, false, true, false},
      {-2, true, mod, WARNING, false, true, true},
      {-2, true, mod, DEBUG, false, false, true},
      {-3, false, mod, ERROR, false, false, false},
      {-3, false, mod, CRITICAL, false, true, false},
      {0, true, mod, DEBUG, false, false, true},
      {0, true, mod, INFO, true, false, true},
      {0, false, sub, INFO, false, true, false},
      {0, false, sub, VERBOSE, false, false, false},
      {0, true, sub, VERBOSE, false, false, true},
      {0, false, sub, WARNING, false, true, false},
      {-1, false, sub, INFO, false, false, false},
      {-1, true, sub, INFO, false, false, true},
      {1, false, sub, VERBOSE, false, true, false},
  };
  const fs::path dir = fs::path(::testing::TempDir()) / "logging-routing";
  fs::remove_all(dir);
  for (const auto& c : cases) {
    CapturedStream out, err;
    const fs::path file = dir / "sub" / "log.txt";
    const int level =
        setup_logging(c.verbosity, true, c.log_file ? std::optional(file.string()) : std::nullopt,
                      {out.f, err.f});
    getLogger(c.logger).log(c.level, "record");
    shutdown();
    const std::string where = fmt::format("verbosity {} file {} logger {} level {}", c.verbosity,
                                          c.log_file, c.logger, c.level);
    EXPECT_EQ(out.text().find("record") != std::string::npos, c.to_out) << where;
    EXPECT_EQ(err.text().find("record") != std::string::npos, c.to_err) << where;
    const bool in_file = fs::exists(file) && read_file(file).find("record") != std::string::npos;
    EXPECT_EQ(in_file, c.to_file) << where;
    EXPECT_EQ(root_logger().level(), c.log_file ? DEBUG : level) << where;
    fs::remove_all(dir);
  }
}

TEST_F(LoggingTest, ConsoleLevelsAndPlatformLogger) {
  const std::tuple<int, int, int> cases[] = {
      {5, DEBUG, DEBUG},    {2, DEBUG, DEBUG},    {1, VERBOSE, DEBUG},   {0, INFO, WARNING},
      {-1, WARNING, DEBUG}, {-2, ERROR, WARNING}, {-3, CRITICAL, DEBUG}, {-7, CRITICAL, DEBUG}};
  CapturedStream out, err;
  for (auto [verbosity, console, platform] : cases) {
    EXPECT_EQ(setup_logging(verbosity, false, std::nullopt, {out.f, err.f}), console);
    EXPECT_EQ(getLogger(PLATFORM_LOGGER_NAME).level(), platform) << verbosity;
    std::vector<std::string> names;
    for (const auto& h : root_logger().handlers()) names.push_back(h->name);
    EXPECT_EQ(names, (std::vector<std::string>{"console", "console_errors", "console_subprocess"}));
  }
}

TEST_F(LoggingTest, LogFileIsOpenedLazilyAppendedAndHasTimestamps) {
  const fs::path dir = fs::path(::testing::TempDir()) / "logging-lazy";
  fs::remove_all(dir);
  const fs::path file = dir / "nested" / "skarn.log";
  CapturedStream out, err;
  setup_logging(0, true, file.string(), {out.f, err.f});
  EXPECT_FALSE(fs::exists(dir));
  {
    auto indent = indent_log();
    getLogger("skarn.tests.file").debug("first\nsecond");
  }
  shutdown();
  setup_logging(0, true, file.string(), {out.f, err.f});
  getLogger("skarn.tests.file").warning("third");
  shutdown();
  const std::string text = read_file(file);
  // timestamp, a space, then the indentation
  const std::string ts = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} ";
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      text, ts + "  first\n" + ts + "  second\n" + ts + "WARNING: third\n"))
      << text;
  fs::remove_all(dir);
}

TEST_F(LoggingTest, UnopenableLogFileReportsAndConsoleGoesOn) {
  const fs::path dir = fs::path(::testing::TempDir()) / "logging-blocked";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  CapturedStream out, err;
  setup_logging(0, true, (dir / "file" / "skarn.log").string(), {out.f, err.f});
  ::testing::internal::CaptureStderr();
  getLogger("skarn.tests.blocked").info("still shown");
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("--- Logging error ---"), std::string::npos);
  EXPECT_EQ(out.text(), "still shown\n");
  fs::remove_all(dir);
}

TEST_F(LoggingTest, BrokenStdoutRaisesOnlyForTheConsoleHandler) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::FILE* broken = ::fdopen(fds[1], "w");
  CapturedStream err;
  setup_logging(0, true, std::nullopt, {broken, err.f});
  EXPECT_THROW(getLogger("skarn.tests.pipe").info("lost"), BrokenStdoutLoggingError);

  CapturedStream out;
  setup_logging(0, true, std::nullopt, {out.f, broken});
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(getLogger("skarn.tests.pipe").warning("also lost"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Logging error"), std::string::npos);
  for (auto& h : root_logger().take_handlers()) h->close();
  std::fclose(broken);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(LoggingTest, RecordsWithoutHandlersFallBackToStandardError) {
  ::testing::internal::CaptureStderr();
  getLogger("skarn.tests.orphan").warning("nobody {}", "listens");
  getLogger("skarn.tests.orphan").info("dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nobody listens\n");
}

TEST_F(LoggingTest, EntryConfigurationLayout) {
  CapturedStream s;
  basic_config(INFO, "%(process)d %(module)s:%(lineno)d %(message)s", s.f);
  const int line = __LINE__ + 1;
  getLogger("skarn.tests.entry").info("started");
  getLogger("skarn.tests.entry").debug("hidden");
  EXPECT_EQ(s.text(), fmt::format("{} logging_test:{} started\n", ::getpid(), line));
}

}  // namespace
}  // namespace skarn::utils::logging
