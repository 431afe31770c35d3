/*
 * Draws a download's progress on a terminal while its chunks pass through pull, which counts a
 * chunk when the next one is requested. Counting feeds a moving average, and update then asks the
 * concrete display's line for text that writeln draws over the previous line. Each display also
 * swaps itself into the process-wide interrupt action on construction and must finish, or be
 * destroyed, to put the earlier action back. DownloadProgressProvider picks the display by name
 * from BAR_TYPES and ties its lifetime to the functions it returns.
 */
#include "skarn/cli/progress_bars.h"

#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/repr.h"

namespace skarn::cli {

// ---------------------------------------------------------------------------
// Interrupts

namespace {
// The process-wide interrupt action: displays replace it while they draw.
InterruptHandler g_interrupt_handler;
}  // namespace

void default_int_handler(int /*signum*/) {
  throw KeyboardInterrupt{};
}

InterruptHandler get_interrupt_handler() {
  return g_interrupt_handler;
}

InterruptHandler set_interrupt_handler(InterruptHandler handler) {
  return std::exchange(g_interrupt_handler, std::move(handler));
}

// Relies on check_interrupt throwing KeyboardInterrupt for a pending interrupt. With no action
// installed that same exception goes on to the caller. Otherwise it is swallowed here, and the
// action decides whether to throw again.
void handle_pending_interrupt() {
  try {
    check_interrupt();
  } catch (const KeyboardInterrupt&) {
    // A copy: the action may put another in its place while it runs.
    const InterruptHandler handler = g_interrupt_handler;
    if (!handler) throw;
    handler(SIGINT);
  }
}

InterruptibleMixin::~InterruptibleMixin() {
  restore_interrupt_handler();
}

// The installed action captures this, so the object must not be destroyed while its action is in
// force. Displays must also finish in reverse order of installation, because restoring overwrites
// whatever action is current at that moment.
void InterruptibleMixin::install_interrupt_handler(std::function<void()> finish_display) {
  finish_display_ = std::move(finish_display);
  original_handler_ = set_interrupt_handler([this](int signum) {
    // Taken before finish_display_ runs, because finishing a display calls
    // restore_interrupt_handler. The replaced action is then called after the display has ended
    // its line and shown the cursor.
    const InterruptHandler original = original_handler_;
    finish_display_();
    original(signum);
  });
  // An empty function would throw std::bad_function_call when the action above calls it, so "none
  // installed" is stored as the default action.
  if (!original_handler_) original_handler_ = default_int_handler;
  installed_ = true;
}

void InterruptibleMixin::restore_interrupt_handler() {
  // Both finish and the destructor come through here. The flag lets the first call restore and
  // turns later ones into no-ops, so they can't overwrite an action installed since.
  if (!installed_) return;
  installed_ = false;
  // The default action was remembered for "none installed"; put back "none".
  const auto* fn = original_handler_.target<void (*)(int)>();
  set_interrupt_handler(fn != nullptr && *fn == default_int_handler ? InterruptHandler()
                                                                    : original_handler_);
}

// ---------------------------------------------------------------------------
// Shared display behaviour

namespace {

constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
constexpr std::size_t SMA_WINDOW = 10;

void write_text(std::FILE* file, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file);
}

// The size format for a speed, which is fractional: the whole-byte format
// would cut 1000.5 bytes/s to "1000 bytes" where the rule gives "1.0 kB".
std::string format_speed(double bytes) {
  // The limits are strict and tried from the largest down: 2500000 gives "2.5 MB", 25000 gives "25
  // kB", 2500 gives "2.5 kB", and exactly 1000 stays "1000 bytes".
  if (bytes > 1000.0 * 1000) return fmt::format("{:.1f} MB", bytes / 1000.0 / 1000);
  if (bytes > 10 * 1000) return fmt::format("{} kB", static_cast<std::int64_t>(bytes / 1000));
  if (bytes > 1000) return fmt::format("{:.1f} kB", bytes / 1000.0);
  return fmt::format("{} bytes", static_cast<std::int64_t>(bytes));
}

// A duration in the interpreter's form: "H:MM:SS", with "N day(s), " ahead.
std::string format_duration(std::uint64_t seconds) {
  // For example, 90061 seconds is 1 day with 3661 left over, which prints as "1 day, 1:01:01".
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t rest = seconds % 86400;
  std::string clock = fmt::format("{}:{:02}:{:02}", rest / 3600, rest / 60 % 60, rest % 60);
  if (days == 0) return clock;
  return fmt::format("{} day{}, {}", days, days == 1 ? "" : "s", clock);
}

std::string repeat(std::string_view cell, std::size_t n) {
  std::string out;
  out.reserve(cell.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += cell;
  return out;
}

}  // namespace

DownloadProgressMixin::DownloadProgressMixin(std::optional<std::uint64_t> max,
                                             DisplaySettings settings)
    : file_(settings.file),
      clock_(std::move(settings.clock)),
      is_tty_(::isatty(::fileno(file_)) == 1),
      message_(static_cast<std::size_t>(utils::logging::get_indentation() + 2), ' '),
      max_(max) {
  // Starts the timing, so the first measured interval also covers the wait for the first chunk.
  avg_update_ts_ = ts_ = clock_();
  if (!is_tty_) return;
  write_text(file_, HIDE_CURSOR);
  hidden_cursor_ = true;
  writeln("");
}

DownloadProgressMixin::~DownloadProgressMixin() {
  // Covers a display dropped before finish, for example when the source throws something other
  // than KeyboardInterrupt. The terminal would otherwise be left without a cursor. No newline is
  // written on this path.
  if (!hidden_cursor_) return;
  write_text(file_, SHOW_CURSOR);
  std::fflush(file_);
}

ChunkSource DownloadProgressMixin::iter(ChunkSource chunks) {
  return [this, chunks = std::move(chunks)] { return pull(chunks); };
}

// With chunks of 10 and 20 bytes, the first call returns 10 bytes and counts nothing, the second
// counts 10 and returns the 20, and the third counts 20, finds the end and finishes. The time
// charged to a chunk therefore includes what the consumer spent on it.
std::optional<std::string> DownloadProgressMixin::pull(const ChunkSource& chunks) {
  if (exhausted_) return std::nullopt;
  if (pending_) next(*std::exchange(pending_, std::nullopt));
  // Runs after the previous chunk is counted and before a new one is fetched, so if the action
  // throws, no fetched chunk is lost.
  handle_pending_interrupt();
  std::optional<std::string> chunk;
  try {
    chunk = chunks();
  } catch (const KeyboardInterrupt&) {
    finish();  // an interrupt taken by the source itself
    throw;
  }
  if (!chunk) {
    // Remembered so that a source which has reported its end is not called again.
    exhausted_ = true;
    finish();
    return std::nullopt;
  }
  pending_ = chunk->size();
  return chunk;
}

void DownloadProgressMixin::update_avg(std::uint64_t n, double dt) {
  // An empty chunk would divide by zero. Its elapsed time is left out of the average, since next
  // still moves ts_ forward.
  if (n == 0) return;
  // Measured before the push, so the first ten chunks see 0 to 9 and refresh the average at once.
  // From the eleventh on it is 10, and the one-second rule applies, which keeps the shown speed
  // from flickering.
  const std::size_t held = xput_.size();
  xput_.push_back(dt / static_cast<double>(n));
  if (xput_.size() > SMA_WINDOW) xput_.pop_front();
  const double now = clock_();
  // Follow every chunk while the window fills, then once a second.
  if (held < SMA_WINDOW || now - avg_update_ts_ > 1) {
    // A plain mean over chunks: each sample weighs the same whatever the size of its chunk.
    avg_ = std::accumulate(xput_.begin(), xput_.end(), 0.0) / static_cast<double>(xput_.size());
    avg_update_ts_ = now;
  }
}

void DownloadProgressMixin::next(std::uint64_t n) {
  const double now = clock_();
  update_avg(n, now - ts_);
  ts_ = now;
  index_ += n;
  update();
}

void DownloadProgressMixin::update() {
  if (!is_tty_) return;  // nothing is formatted for a file or a pipe
  if (auto text = line()) writeln(*text);
}

void DownloadProgressMixin::writeln(std::string_view line) {
  if (!is_tty_) return;
  // Counted in code points, because the bar's cells take several bytes each in UTF-8 and a byte
  // count would give the wrong padding.
  const std::size_t width = code_point_count(line);
  std::string padded(line);
  if (width < max_width_) {
    // Blanks out the tail of a longer earlier line, as the carriage return erases nothing. After a
    // 40-character line, one of 37 gets 3 spaces.
    padded.append(max_width_ - width, ' ');
  } else {
    max_width_ = width;
  }
  write_text(file_, "\r");
  write_text(file_, padded);
  std::fflush(file_);
}

void DownloadProgressMixin::finish() {
  if (finished_) return;
  finished_ = true;
  if (!is_tty_) return;
  write_text(file_, "\n");
  if (hidden_cursor_) {
    write_text(file_, SHOW_CURSOR);
    hidden_cursor_ = false;
  }
  std::fflush(file_);
}

double DownloadProgressMixin::progress() const {
  // An unknown or zero total counts as complete, which also avoids dividing by zero. The cap below
  // matters to draw_bar, whose unsigned count of empty cells would wrap if the fraction passed 1.
  if (!max_ || *max_ == 0) return 1;
  return std::min(1.0, static_cast<double>(index_) / static_cast<double>(*max_));
}

std::string DownloadProgressMixin::downloaded() const {
  return utils::format_size(index_);
}

std::string DownloadProgressMixin::download_speed() const {
  // avg_ holds seconds per byte, so the speed is its reciprocal, and 0.0005 becomes 2000 bytes/s
  // or "2.0 kB/s". Zero means there is no usable measurement yet.
  if (avg_ == 0.0) return "...";
  return format_speed(1 / avg_) + "/s";
}

std::string DownloadProgressMixin::pretty_eta() const {
  // Compared before subtracting, because the values are unsigned and more bytes may arrive than
  // were announced.
  const std::uint64_t remaining = max_ && *max_ > index_ ? *max_ - index_ : 0;
  // Rounded up, so 90.5 seconds shows "eta 0:01:31" and the last fraction of a second still shows
  // as 1. A zero result, from nothing remaining or no average yet, leaves the field empty.
  const auto eta = static_cast<std::uint64_t>(std::ceil(avg_ * static_cast<double>(remaining)));
  if (eta == 0) return "";
  return "eta " + format_duration(eta);
}

// ---------------------------------------------------------------------------
// Bars

namespace {

// A phase_count of 0 selects whole-cell drawing with fill. Otherwise phases runs from the emptiest
// to the full cell, and its last used entry draws the completed cells.
struct Cells {
  std::string_view frame_start, frame_end;
  std::string_view fill, empty;
  std::array<std::string_view, 9> phases;  // incremental styles only
  std::size_t phase_count;
};

// " " then U+258F down to U+2588: the incremental bar's partial cells.
constexpr std::array<std::string_view, 9> INCREMENTAL_PHASES = {
    " ", "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589", "\u2588"};

const Cells& cells_of(BarStyle style) {
  static const Cells plain{" |", "| ", "#", " ", {}, 0};
  static const Cells incremental{" |", "| ", "\u2588", " ", INCREMENTAL_PHASES, 9};
  static const Cells circles{" ", " ", "\u25C9", "\u25EF", {}, 0};
  static const Cells emoji{" ", " ", "\U0001F535", " ", {"\U0001F539", "\U0001F537", "\U0001F535"},
                           3};
  switch (style) {
    case BarStyle::incremental:
      return incremental;
    case BarStyle::filling_circles:
      return circles;
    case BarStyle::blue_emoji:
      return emoji;
    case BarStyle::plain:
    case BarStyle::silent:
      break;
  }
  return plain;
}

bool encodable_in(const char* codeset, std::string_view utf8) {
  iconv_t cd = iconv_open(codeset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Leaves room for four output bytes per input byte plus some slack, so a failed conversion
  // points to the characters and not to a short buffer.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const bool ok = iconv(cd, &in, &in_left, &dst, &dst_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  return ok && in_left == 0;
}

}  // namespace

std::string BaseDownloadProgressBar::draw_bar(BarStyle style, double progress) {
  const Cells& c = cells_of(style);
  // At 0.39 the incremental style has 12.48 cells: 12 full ones, then 0.48 * 9 = 4.32 selects
  // phase 4, and 19 empty cells complete the 32. The fraction must lie between 0 and 1.
  const double filled = width * progress;
  const auto nfull = static_cast<std::size_t>(filled);
  std::string bar(c.frame_start);
  if (c.phase_count == 0) {
    bar += repeat(c.fill, nfull) + repeat(c.empty, width - nfull);
  } else {
    const auto phase = static_cast<std::size_t>((filled - static_cast<double>(nfull)) *
                                                static_cast<double>(c.phase_count));
    // Phase 0 adds no partial cell, and the position is drawn as an empty one.
    const std::size_t current = phase > 0 ? 1 : 0;
    bar += repeat(c.phases[c.phase_count - 1], nfull);
    if (current) bar += c.phases[phase];
    const std::size_t nempty = width - nfull;
    bar += repeat(c.empty, nempty > current ? nempty - current : 0);
  }
  bar += c.frame_end;
  return bar;
}

BaseDownloadProgressBar::BaseDownloadProgressBar(BarStyle style, std::uint64_t max,
                                                 DisplaySettings settings)
    : DownloadProgressMixin(max, std::move(settings)), style_(style) {
  install_interrupt_handler([this] { finish(); });
}

void BaseDownloadProgressBar::finish() {
  // The line is ended before the action is put back. Both steps tolerate repeated calls, so an
  // interrupt followed by a normal finish or destruction is harmless.
  DownloadProgressMixin::finish();
  restore_interrupt_handler();
}

std::optional<std::string> BaseDownloadProgressBar::line() {
  // Suppresses the drawing alone: bytes are still counted, and on a terminal the cursor is still
  // hidden and the line still ended.
  if (style_ == BarStyle::silent) return std::nullopt;
  return fmt::format("{}{}{} {} {}", message(), draw_bar(style_, progress()), downloaded(),
                     download_speed(), pretty_eta());
}

bool incremental_bar_encodable() {
  // The static keeps the first answer for the whole process, so the program's locale must be set
  // before the first call.
  static const bool encodable = [] {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0') return false;
    const std::string_view name = codeset;
    // The interpreter reads the plain C locale as UTF-8.
    if (name == "UTF-8" || name == "ANSI_X3.4-1968") return true;
    std::string characters = " #";  // its blank and fill, then its phases
    for (const auto phase : INCREMENTAL_PHASES) characters += phase;
    return encodable_in(codeset, characters);
  }();
  return encodable;
}

DefaultDownloadProgressBar::DefaultDownloadProgressBar(std::uint64_t max, DisplaySettings settings)
    : BaseDownloadProgressBar(incremental_bar_encodable() ? BarStyle::incremental : BarStyle::plain,
                              max, std::move(settings)) {}
DownloadSilentBar::DownloadSilentBar(std::uint64_t max, DisplaySettings settings)
    : BaseDownloadProgressBar(BarStyle::silent, max, std::move(settings)) {}
DownloadBar::DownloadBar(std::uint64_t max, DisplaySettings settings)
    : BaseDownloadProgressBar(BarStyle::plain, max, std::move(settings)) {}
DownloadFillingCirclesBar::DownloadFillingCirclesBar(std::uint64_t max, DisplaySettings settings)
    : BaseDownloadProgressBar(BarStyle::filling_circles, max, std::move(settings)) {}
DownloadBlueEmojiProgressBar::DownloadBlueEmojiProgressBar(std::uint64_t max,
                                                           DisplaySettings settings)
    : BaseDownloadProgressBar(BarStyle::blue_emoji, max, std::move(settings)) {}

// ---------------------------------------------------------------------------
// The sizeless spinner

DownloadProgressSpinner::DownloadProgressSpinner(DisplaySettings settings)
    : DownloadProgressMixin(std::nullopt, std::move(settings)) {
  install_interrupt_handler([this] { finish(); });
}

void DownloadProgressSpinner::finish() {
  DownloadProgressMixin::finish();
  restore_interrupt_handler();
}

std::optional<std::string> DownloadProgressSpinner::line() {
  static constexpr std::string_view phases = "-\\|/";
  const char phase = phases[phase_];
  // Advances once per redraw, hence per chunk and not by time, and wraps from "/" back to "-".
  phase_ = (phase_ + 1) % phases.size();
  return fmt::format("{} {} {} {}", message(), phase, downloaded(), download_speed());
}

// ---------------------------------------------------------------------------
// Kinds

namespace {

template <class Display>
std::unique_ptr<DownloadProgressMixin> make_bar(std::optional<std::uint64_t> max,
                                                const DisplaySettings& settings) {
  // The fallback of 100 is reached for the sizeless "off" display, which never draws, so the
  // number is not seen.
  return std::make_unique<Display>(max.value_or(100), settings);
}

std::unique_ptr<DownloadProgressMixin> make_spinner(std::optional<std::uint64_t> /*max*/,
                                                    const DisplaySettings& settings) {
  return std::make_unique<DownloadProgressSpinner>(settings);
}

}  // namespace

const std::array<BarType, 5> BAR_TYPES = {{
    {"off", make_bar<DownloadSilentBar>, make_bar<DownloadSilentBar>},
    {"on", make_bar<DefaultDownloadProgressBar>, make_spinner},
    {"ascii", make_bar<DownloadBar>, make_spinner},
    {"pretty", make_bar<DownloadFillingCirclesBar>, make_spinner},
    {"emoji", make_bar<DownloadBlueEmojiProgressBar>, make_spinner},
}};

std::function<ChunkSource(ChunkSource)> DownloadProgressProvider(std::string_view progress_bar,
                                                                 std::optional<std::uint64_t> max,
                                                                 DisplaySettings settings) {
  // Looked up before any display exists, so an unknown name throws without hiding the cursor or
  // touching the interrupt action.
  const auto kind = std::find_if(BAR_TYPES.begin(), BAR_TYPES.end(),
                                 [&](const BarType& t) { return t.name == progress_bar; });
  if (kind == BAR_TYPES.end())
    throw ValueError("Unknown progress bar kind: " + repr(std::string(progress_bar)));
  std::shared_ptr<DownloadProgressMixin> display =
      !max || *max == 0 ? kind->sizeless(std::nullopt, settings) : kind->known_size(max, settings);
  // Both closures share ownership of the display, so it lives until the last of them is gone. They
  // also share its state: once one source has ended, wrapping another through the same function
  // yields nothing, so each download needs its own provider call.
  return [display](ChunkSource chunks) -> ChunkSource {
    return [display, chunks = std::move(chunks)] { return display->pull(chunks); };
  };
}

}  // namespace skarn::cli
