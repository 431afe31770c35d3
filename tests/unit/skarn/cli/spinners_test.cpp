/*
 * Checks the two spinners, the rate limit they share and the wrapper that picks one of them and
 * reports how the work ended. Interactive output is read back from a pseudo-terminal and the
 * logged variant through a log capture. Where timing matters a clock moved by hand takes the place
 * of the real one.
 */
#include "skarn/cli/spinners.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "unit/skarn/cli/fixtures.h"

namespace skarn::cli {
namespace {

using test_support::FakeClock;
using test_support::LogCapture;
using test_support::Pty;
using ::testing::ElementsAre;
namespace logging = utils::logging;

TEST(RateLimiter, ReadyFirstThenOncePerInterval) {
  FakeClock clock;
  RateLimiter limiter(0.125, clock.fn());
  EXPECT_TRUE(limiter.ready());  // the last update is 0 at construction
  limiter.reset();
  // The offsets count from 1000.0, the time of the reset. Since 0.125 is an exact binary fraction,
  // 1000.125 - 1000 equals the interval without rounding, and an equal value is already ready.
  const std::pair<double, bool> cases[] = {{0.0, false}, {0.124, false}, {0.125, true}, {5, true}};
  for (auto [after, want] : cases) {
    clock.now = 1000.0 + after;
    EXPECT_EQ(limiter.ready(), want) << after;
  }
}

TEST(InteractiveSpinner, WritesOneStatusPerIntervalAndFinishesOnce) {
  Pty pty;
  FakeClock clock;
  const auto indent = logging::indent_log();
  InteractiveSpinner spinner("Building wheel", pty.terminal, "-\\|/", 0.125, clock.fn());
  EXPECT_EQ(pty.take(), "  Building wheel ... ");

  spinner.spin();
  for (int i = 0; i < 20; ++i) spinner.spin();  // within the interval: nothing
  clock.now += 0.125;
  spinner.spin();
  clock.now += 0.2;
  spinner.spin();
  // The old character is erased with backspace, blank, backspace before the next is written. Of
  // the 23 calls three write: the first one at once, then one after each move of the clock.
  EXPECT_EQ(pty.take(), "-\b \b\\\b \b|");

  spinner.finish("error");
  // The first final status wins. The second finish() and the later spin() write nothing.
  spinner.finish("done");
  clock.now += 1;
  spinner.spin();
  EXPECT_EQ(pty.take(), "\b \berror\n");
}

TEST(NonInteractiveSpinner, LogsStartedStillRunningAndTheFinalStatus) {
  LogCapture log(SPINNERS_LOGGER_NAME, logging::INFO);
  FakeClock clock;
  NonInteractiveSpinner spinner("Running setup.py install", 60.0, clock.fn());
  // The "started" message opens the first interval, so 59 s is still quiet and 60 s logs. That
  // message opens the next interval, so the spin right after it and the one 59.9 s later are quiet
  // too.
  clock.now += 59;
  spinner.spin();
  clock.now += 1;
  spinner.spin();
  spinner.spin();
  clock.now += 59.9;
  spinner.spin();
  spinner.finish("canceled");
  spinner.finish("done");
  clock.now += 600;
  spinner.spin();
  EXPECT_THAT(
      log.at(logging::INFO),
      ElementsAre("Running setup.py install: started", "Running setup.py install: still running...",
                  "Running setup.py install: finished with status 'canceled'"));
}

TEST(OpenSpinner, FinalStatusFollowsHowTheBodyEnds) {
  LogCapture log(SPINNERS_LOGGER_NAME, logging::INFO);
  std::FILE* file = std::tmpfile();  // not a terminal: the logging spinner
  // A body that returns gives 'done', an interrupt 'canceled' and the runtime error 'error', and
  // both exceptions reach the caller after the status is logged. A body that finishes the spinner
  // itself keeps its own status.
  open_spinner(
      "ok", [](SpinnerInterface&) {}, file);
  EXPECT_THROW(open_spinner(
                   "boom", [](SpinnerInterface&) { throw std::runtime_error("x"); }, file),
               std::runtime_error);
  EXPECT_THROW(open_spinner(
                   "stop", [](SpinnerInterface&) { throw KeyboardInterrupt{}; }, file),
               KeyboardInterrupt);
  open_spinner(
      "early", [](SpinnerInterface& s) { s.finish("error"); }, file);
  EXPECT_THAT(log.at(logging::INFO),
              ElementsAre("ok: started", "ok: finished with status 'done'", "boom: started",
                          "boom: finished with status 'error'", "stop: started",
                          "stop: finished with status 'canceled'", "early: started",
                          "early: finished with status 'error'"));
  EXPECT_EQ(std::ftell(file), 0);  // nothing drawn, no cursor codes
  std::fclose(file);
}

TEST(OpenSpinner, AnimatesOnATerminalAndShowsTheCursorBeforeTheStatus) {
  LogCapture log(SPINNERS_LOGGER_NAME, logging::INFO);
  Pty pty;
  // No clock is passed, so the expected "-" relies on the first spin being due at once.
  open_spinner(
      "Preparing", [](SpinnerInterface& s) { s.spin(); }, pty.terminal);
  EXPECT_EQ(pty.take(), "Preparing ... \x1b[?25l-\x1b[?25h\b \bdone\n");
  EXPECT_TRUE(log.records().empty());
}

TEST(OpenSpinner, QuieterThanInfoOnATerminalLogsInsteadAndHidesNothing) {
  LogCapture log(SPINNERS_LOGGER_NAME, logging::WARNING);
  Pty pty;
  // A terminal alone does not bring the animation. With the logger set to WARNING the logging
  // spinner is used, and its lines are filtered out.
  open_spinner(
      "Preparing", [](SpinnerInterface& s) { s.spin(); }, pty.terminal);
  EXPECT_EQ(pty.take(), "");
  EXPECT_TRUE(log.records().empty());  // its INFO lines are not shown
}

TEST(HiddenCursor, HidesOnlyOnATerminalAndShowsAgainOnError) {
  LogCapture log(SPINNERS_LOGGER_NAME, logging::INFO);
  Pty pty;
  try {
    // The object needs a name, because a temporary would be destroyed on this line and show the
    // cursor at once. Here the throw unwinds the block and destroys it.
    const auto cursor = hidden_cursor(pty.terminal);
    throw std::runtime_error("fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pty.take(), "\x1b[?25l\x1b[?25h");

  std::FILE* file = std::tmpfile();
  { const auto cursor = hidden_cursor(file); }
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

TEST(CodePointCount, CountsCharactersNotBytes) {
  EXPECT_EQ(code_point_count("abc"), 3u);
  // In UTF-8 these block characters take three bytes each and the circle below takes four, so both
  // strings are 6 bytes long.
  EXPECT_EQ(code_point_count("\u2588\u258F"), 2u);
  EXPECT_EQ(code_point_count("\U0001F535 x"), 3u);
}

}  // namespace
}  // namespace skarn::cli
