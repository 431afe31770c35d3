/*
 * Checks the download displays by comparing their exact output, texts and averages under a clock
 * that is moved by hand. Scripted chunks go through a display's iter function, which hands them on
 * unchanged while the display writes to a pseudo-terminal. take() returns what was written since
 * the take() before it, so the order of calls in a test matters. Tests of the arithmetic write to
 * a temporary file instead, where nothing is drawn. The interrupt action is shared by the whole
 * process, so a test must not leave one installed behind it.
 */
#include "skarn/cli/progress_bars.h"

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"
#include "unit/skarn/cli/fixtures.h"

namespace skarn::cli {
namespace {

using test_support::FakeClock;
using test_support::Pty;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string cells(std::string_view cell, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += cell;
  return out;
}

TEST(DrawBar, GoldenCellsAtChosenFractions) {
  struct Case {
    BarStyle style;
    double progress;
    std::string want;
  };
  // The bar is 32 cells wide, so progress times 32 gives the full cells, and the fraction left
  // over picks the partial cell from the style's phases. At 0.5 the product is exactly 16, so no
  // partial cell is drawn and blanks follow directly.
  const Case cases[] = {
      {BarStyle::plain, 0.0, " |" + cells(" ", 32) + "| "},
      {BarStyle::plain, 0.5, " |" + cells("#", 16) + cells(" ", 16) + "| "},
      {BarStyle::plain, 1.0, " |" + cells("#", 32) + "| "},
      // 32 x 0.52 = 16.64: 16 full cells, phase int(0.64 x 9) = 5
      {BarStyle::incremental, 0.52, " |" + cells("\u2588", 16) + "\u258B" + cells(" ", 15) + "| "},
      {BarStyle::incremental, 0.5, " |" + cells("\u2588", 16) + cells(" ", 16) + "| "},
      // 32 x 0.01 = 0.32: phase int(2.88) = 2
      {BarStyle::incremental, 0.01, " |\u258E" + cells(" ", 31) + "| "},
      {BarStyle::incremental, 1.0, " |" + cells("\u2588", 32) + "| "},
      {BarStyle::filling_circles, 0.25, " " + cells("\u25C9", 8) + cells("\u25EF", 24) + " "},
      {BarStyle::filling_circles, 0.0, " " + cells("\u25EF", 32) + " "},
      // 32 x 0.53 = 16.96: phase int(0.96 x 3) = 2
      {BarStyle::blue_emoji, 0.53,
       " " + cells("\U0001F535", 16) + "\U0001F535" + cells(" ", 15) + " "},
      // 32 x 0.0125 = 0.4: phase int(1.2) = 1
      {BarStyle::blue_emoji, 0.0125, " \U0001F537" + cells(" ", 31) + " "},
      // 32 x 0.005 = 0.16: phase 0 draws no partial cell
      {BarStyle::blue_emoji, 0.005, " " + cells(" ", 32) + " "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BaseDownloadProgressBar::draw_bar(c.style, c.progress), c.want)
        << static_cast<int>(c.style) << " " << c.progress;
}

// Hands out chunks of the given sizes, moving the clock by `step` before each.
ChunkSource chunks_of(std::vector<std::size_t> sizes, FakeClock& clock, double step) {
  // The sizes and the position live in the closure, so a source is used up after one pass. The
  // clock is held by reference and must outlive the source.
  return [sizes = std::move(sizes), i = std::size_t{0}, &clock,
          step]() mutable -> std::optional<std::string> {
    if (i == sizes.size()) return std::nullopt;
    clock.now += step;
    return std::string(sizes[i++], 'x');
  };
}

// An empty chunk is still an engaged optional, so the loop goes on past it and stops at nullopt
// alone.
std::vector<std::string> drain(const ChunkSource& iteration) {
  std::vector<std::string> out;
  while (auto chunk = iteration()) out.push_back(*chunk);
  return out;
}

TEST(DownloadBar, DrawsEachChunkThenFinishes) {
  Pty pty;
  FakeClock clock;
  DownloadBar bar(1000, {pty.terminal, clock.fn()});
  EXPECT_EQ(pty.take(), "\x1b[?25l\r");
  const ChunkSource it = bar.iter(chunks_of({250, 250, 600}, clock, 1.0));

  ASSERT_TRUE(it());
  EXPECT_EQ(pty.take(), "");  // the first drawing comes after the first chunk
  // This call first draws the chunk handed out before and then asks the source for more. That is
  // why the line is computed at 1 s and not at 2 s.
  ASSERT_TRUE(it());
  // 250 bytes in 1 s: 0.004 s per byte, 750 bytes left
  const std::string first =
      "   |" + cells("#", 8) + cells(" ", 24) + "| 250 bytes 250 bytes/s eta 0:00:03";
  EXPECT_EQ(pty.take(), "\r" + first);
  ASSERT_TRUE(it());
  const std::string second =
      "   |" + cells("#", 16) + cells(" ", 16) + "| 500 bytes 250 bytes/s eta 0:00:02";
  EXPECT_EQ(pty.take(), "\r" + second);
  // The average now covers 0.004, 0.004 and 1/600 s per byte, about 0.00322, which makes 310
  // bytes/s. The same call finds the source empty, so it also ends the line and shows the cursor.
  EXPECT_FALSE(it());
  // More bytes than announced: a full bar, no time text, padded to the widest line.
  const std::string last = "   |" + cells("#", 32) + "| 1.1 kB 310 bytes/s ";
  // This line is 14 characters shorter than the first one. Without the blanks the old time text
  // would stay on the screen.
  EXPECT_EQ(pty.take(), "\r" + last + std::string(first.size() - last.size(), ' ') + "\n\x1b[?25h");
  EXPECT_FALSE(it());
  EXPECT_EQ(pty.take(), "");
}

TEST(DownloadBar, IndentsByTheLogIndentation) {
  Pty pty;
  FakeClock clock;
  const auto indent = utils::logging::indent_log(4);
  DownloadBar bar(10, {pty.terminal, clock.fn()});
  bar.next(5);
  EXPECT_THAT(pty.take(), HasSubstr("\r       |#"));  // 4 + 2 + 1 blanks before "|"
}

TEST(DownloadBar, WritesNothingWhenNotATerminal) {
  std::FILE* file = std::tmpfile();
  FakeClock clock;
  {
    DownloadBar bar(100, {file, clock.fn()});
    // The chunks add up to 110 bytes although 100 were announced. The index is the plain sum and
    // is not capped at the total.
    EXPECT_THAT(drain(bar.iter(chunks_of({40, 0, 70}, clock, 0.5))),
                ElementsAre(std::string(40, 'x'), "", std::string(70, 'x')));
    EXPECT_EQ(bar.index(), 110u);
  }
  // Read after the bar is destroyed, so that output from its destructor would be noticed too.
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

TEST(DownloadProgressMixin, AverageFollowsTenSamplesThenOncePerSecond) {
  std::FILE* file = std::tmpfile();
  FakeClock clock;
  DownloadBar bar(100000, {file, clock.fn()});
  EXPECT_EQ(bar.download_speed(), "...");
  bar.next(0);  // no sample
  EXPECT_EQ(bar.avg(), 0.0);
  // Ten chunks of 100 bytes, one second apart, give ten samples of 0.01 s per byte and fill the
  // window.
  for (int i = 0; i < 10; ++i) {
    clock.now += 1;
    bar.next(100);
  }
  EXPECT_DOUBLE_EQ(bar.avg(), 0.01);
  // The new sample, 0.5 / 100 = 0.005, enters the window although the average is not taken again
  // yet.
  clock.now += 0.5;
  bar.next(100);  // window full, less than a second since the last average
  EXPECT_DOUBLE_EQ(bar.avg(), 0.01);
  // By now 1.1 s have passed since the last average, so it is taken again: (8 x 0.01 + 0.005 +
  // 0.006) / 10 = 0.0091. The inverse is 109.89, which the speed text cuts to 109.
  clock.now += 0.6;
  bar.next(100);  // the window now holds eight of 0.01, 0.005 and 0.006
  EXPECT_NEAR(bar.avg(), 0.0091, 1e-12);
  EXPECT_EQ(bar.download_speed(), "109 bytes/s");
  std::fclose(file);
}

TEST(DownloadProgressMixin, SpeedAndEtaTexts) {
  std::FILE* file = std::tmpfile();
  struct Case {
    std::uint64_t max, first_chunk;
    double seconds;
    std::string speed, eta;
  };
  // With a single sample the time left is the remaining bytes times seconds / first_chunk. In the
  // first row 90061 bytes at 1 s each make 86400 + 3600 + 61 s. In the fourth row half a second is
  // left and shows as 0:00:01. The last row has nothing left and gives no text.
  const Case cases[] = {
      {100 + 90061, 100, 100, "1 bytes/s", "eta 1 day, 1:01:01"},
      {100 + 2 * 86400 + 5, 100, 100, "1 bytes/s", "eta 2 days, 0:00:05"},
      {2000000 + 20000, 20000, 1, "20 kB/s", "eta 0:01:40"},
      {4000000, 2000000, 0.5, "4.0 MB/s", "eta 0:00:01"},
      {1000, 1000, 1, "1000 bytes/s", ""},
  };
  for (const auto& c : cases) {
    // A fresh clock and bar for each row, since samples from an earlier row would shift the
    // average.
    FakeClock clock;
    DownloadBar bar(c.max, {file, clock.fn()});
    clock.now += c.seconds;
    bar.next(c.first_chunk);
    EXPECT_EQ(bar.download_speed(), c.speed) << c.max;
    EXPECT_EQ(bar.pretty_eta(), c.eta) << c.max;
  }
  std::fclose(file);
}

TEST(DownloadProgressSpinner, CyclesOneCharacterPerChunkWithTheSizelessSuffix) {
  Pty pty;
  FakeClock clock;
  DownloadProgressSpinner spinner({pty.terminal, clock.fn()});
  // Drops the codes that hid the cursor when the spinner was created.
  pty.take();
  spinner.next(10);  // no time has passed: no speed yet
  EXPECT_EQ(pty.take(), "\r   - 10 bytes ...");
  // The first chunk has already used "-", so the cycle goes on with the backslash and is back at
  // "-" after four more chunks.
  const std::string phases[] = {"\\", "|", "/", "-"};
  for (const auto& phase : phases) {
    clock.now += 1;
    spinner.next(10);
    EXPECT_THAT(pty.take(), HasSubstr("\r   " + phase + " "));
  }
  spinner.finish();
  EXPECT_EQ(pty.take(), "\n\x1b[?25h");
}

TEST(DownloadProgressProvider, PicksTheKindsDisplay) {
  Pty pty;
  FakeClock clock;
  const DisplaySettings settings{pty.terminal, clock.fn()};
  struct Case {
    std::string_view kind;
    std::optional<std::uint64_t> max;
    std::string_view drawn;  // what the line after the first chunk starts with
  };
  // A total of zero counts as unknown, so "ascii" then gets the spinner, just as "on" does without
  // a total.
  const Case cases[] = {
      {"ascii", 100, "\r   |###"},
      {"pretty", 100, "\r   \u25C9"},
      {"emoji", 100, "\r   \U0001F535"},
      {"on", 100, "\r   |\u2588"},
      {"on", std::nullopt, "\r   - 50 bytes"},
      {"ascii", 0, "\r   - 50 bytes"},
      {"off", 100, "\n"},  // no bar: only the end of the line
      {"off", std::nullopt, "\n"},
  };
  ASSERT_TRUE(incremental_bar_encodable());
  for (const auto& c : cases) {
    // The provider is a temporary and is gone before the first chunk is taken, so the returned
    // source must keep the display alive by itself.
    auto it = DownloadProgressProvider(c.kind, c.max, settings)(chunks_of({50}, clock, 1));
    EXPECT_EQ(pty.take(), "\x1b[?25l\r") << c.kind;  // created by the provider call
    EXPECT_EQ(it(), std::string(50, 'x'));
    // The second call draws the 50 bytes and then finishes, so the output taken next holds both
    // the drawing and the ending.
    EXPECT_FALSE(it());
    const std::string out = pty.take();
    EXPECT_TRUE(out.starts_with(c.drawn)) << c.kind << ": " << out;
    EXPECT_TRUE(out.ends_with("\n\x1b[?25h")) << c.kind;
  }
  EXPECT_THROW(DownloadProgressProvider("fancy", 10, settings), ValueError);
  EXPECT_EQ(BAR_TYPES[0].name, "off");
  EXPECT_EQ(BAR_TYPES[4].name, "emoji");
}

TEST(DownloadProgressProvider, OffOnATerminalOnlyHidesAndShowsTheCursor) {
  Pty pty;
  FakeClock clock;
  const std::optional<std::uint64_t> totals[] = {100, std::nullopt, 0};
  for (const auto& total : totals) {
    auto it = DownloadProgressProvider(
        "off", total, {pty.terminal, clock.fn()})(chunks_of({40, 0, 70, 30}, clock, 0.5));
    // Even a display that draws nothing takes over the interrupt action, because it has a hidden
    // cursor to bring back.
    EXPECT_TRUE(get_interrupt_handler());  // still chained while it lasts
    EXPECT_THAT(drain(it),
                ElementsAre(std::string(40, 'x'), "", std::string(70, 'x'), std::string(30, 'x')));
    // No bar, no per-chunk carriage returns, no padding: the cursor and the end of the line.
    EXPECT_EQ(pty.take(), "\x1b[?25l\r\n\x1b[?25h")
        << (total ? std::to_string(*total) : "no total");
    EXPECT_FALSE(get_interrupt_handler());
  }
}

TEST(InterruptWhileDrawing, FinishesTheDisplayThenRunsTheReplacedAction) {
  Pty pty;
  FakeClock clock;
  std::vector<int> previous_calls;
  // The handler writes to a local vector by reference, so it has to be removed before this
  // function returns.
  set_interrupt_handler([&](int signum) { previous_calls.push_back(signum); });
  {
    DownloadBar bar(100, {pty.terminal, clock.fn()});
    const ChunkSource it = bar.iter(chunks_of({10, 10, 10}, clock, 1));
    ASSERT_TRUE(it());
    pty.take();
    // The interrupt is recorded here and acted on inside the next it(), which ends the display and
    // then calls the handler that was installed before the bar.
    note_interrupt();
    ASSERT_TRUE(it());  // the replaced action does not raise: the download goes on
    EXPECT_THAT(previous_calls, ElementsAre(SIGINT));
    EXPECT_THAT(pty.take(), ::testing::EndsWith("\n\x1b[?25h"));
  }
  set_interrupt_handler(nullptr);

  // With nothing installed before, the default action raises KeyboardInterrupt.
  DownloadBar bar(100, {pty.terminal, clock.fn()});
  const ChunkSource it = bar.iter(chunks_of({10, 10}, clock, 1));
  ASSERT_TRUE(it());
  pty.take();
  note_interrupt();
  EXPECT_THROW(it(), KeyboardInterrupt);
  EXPECT_THAT(pty.take(), ::testing::EndsWith("\n\x1b[?25h"));
  EXPECT_FALSE(get_interrupt_handler());  // put back as it was
  // The recorded interrupt must be used up, or a later display would act on it again.
  EXPECT_FALSE(interrupt_pending());
}

TEST(InterruptWhileDrawing, RaisedByTheSourceStillFinishesTheDisplay) {
  Pty pty;
  FakeClock clock;
  DownloadProgressSpinner spinner({pty.terminal, clock.fn()});
  // The exception comes from the source itself here, with no interrupt recorded. It has to leave
  // it() after the line is ended and the cursor shown.
  const ChunkSource it =
      spinner.iter([]() -> std::optional<std::string> { throw KeyboardInterrupt{}; });
  pty.take();
  EXPECT_THROW(it(), KeyboardInterrupt);
  EXPECT_EQ(pty.take(), "\n\x1b[?25h");
  EXPECT_FALSE(get_interrupt_handler());
}

TEST(DownloadProgressMixin, AbandonedDisplayShowsTheCursorAndRestoresTheAction) {
  Pty pty;
  FakeClock clock;
  {
    DownloadBar bar(100, {pty.terminal, clock.fn()});
    EXPECT_TRUE(get_interrupt_handler());
    pty.take();
  }
  // The bar is destroyed without finish(), so the cursor comes back but no line end is written.
  EXPECT_EQ(pty.take(), "\x1b[?25h");
  EXPECT_FALSE(get_interrupt_handler());
}

}  // namespace
}  // namespace skarn::cli
