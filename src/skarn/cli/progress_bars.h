// Download progress: a bar when the size is known, a counting spinner when it
// is not, redrawn on standard output once per chunk while the chunks pass
// through to their consumer unchanged.
//
//   auto chunks = cli::DownloadProgressProvider(options.progress_bar, total)(read_chunk);
//   while (auto chunk = chunks()) write(*chunk);
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarn/cli/spinners.h"

namespace skarn::cli {

// ---------------------------------------------------------------------------
// Interrupts. The SIGINT handler only records the signal (note_interrupt);
// the action runs at the next safe point. That action is process-wide and a
// download display replaces it while it draws, so an interrupt first finishes
// the display before the replaced action (by default: raise KeyboardInterrupt).

using InterruptHandler = std::function<void(int signum)>;

// Raises KeyboardInterrupt.
void default_int_handler(int signum);
// The action in force; empty until something is installed (meaning the default).
InterruptHandler get_interrupt_handler();
// Installs `handler` and returns the one it replaces.
InterruptHandler set_interrupt_handler(InterruptHandler handler);
// A safe point: when an interrupt is pending, clears it and runs the action in force.
void handle_pending_interrupt();

// ---------------------------------------------------------------------------
// Displays

// The next chunk of a download, or nothing at its end.
using ChunkSource = std::function<std::optional<std::string>()>;

// Where a display draws and what clock it reads; tests pass their own.
struct DisplaySettings {
  std::FILE* file = stdout;
  Clock clock = monotonic_clock;
};

// Chains the interrupt action: installs the display's own and puts the
// replaced one back when the display finishes.
class InterruptibleMixin {
 protected:
  InterruptibleMixin() = default;
  ~InterruptibleMixin();
  InterruptibleMixin(const InterruptibleMixin&) = delete;
  InterruptibleMixin& operator=(const InterruptibleMixin&) = delete;

  // On an interrupt: `finish_display`, then the replaced action.
  void install_interrupt_handler(std::function<void()> finish_display);
  void restore_interrupt_handler();

 private:
  InterruptHandler original_handler_;
  std::function<void()> finish_display_;
  bool installed_ = false;
};

// Counting, speed and time fields, line drawing and the chunk iteration that
// every download display shares.
class DownloadProgressMixin {
 public:
  virtual ~DownloadProgressMixin();
  DownloadProgressMixin(const DownloadProgressMixin&) = delete;
  DownloadProgressMixin& operator=(const DownloadProgressMixin&) = delete;

  // The chunks of `chunks`, unchanged and in order; each chunk is counted and
  // drawn when the next one is asked for, and the display finishes after the
  // last. The display must outlive the returned function.
  ChunkSource iter(ChunkSource chunks);
  // One step of `iter`.
  std::optional<std::string> pull(const ChunkSource& chunks);

  // Counts `n` more bytes, updates the average and redraws.
  void next(std::uint64_t n);
  // Ends the line and shows the cursor again; later calls do nothing.
  virtual void finish();

  std::string downloaded() const;
  std::string download_speed() const;
  std::string pretty_eta() const;

  std::uint64_t index() const { return index_; }
  double avg() const { return avg_; }

 protected:
  DownloadProgressMixin(std::optional<std::uint64_t> max, DisplaySettings settings);

  // The line to draw now, or nothing (a silent display); called only on a terminal.
  virtual std::optional<std::string> line() = 0;
  void update();
  double progress() const;  // count / total, at most 1
  std::string_view message() const { return message_; }

 private:
  void writeln(std::string_view line);
  void update_avg(std::uint64_t n, double dt);

  std::FILE* file_;
  Clock clock_;
  bool is_tty_;
  std::string message_;
  std::optional<std::uint64_t> max_;
  std::uint64_t index_ = 0;
  double avg_ = 0;
  std::deque<double> xput_;  // seconds per byte of the last chunks
  double avg_update_ts_;
  double ts_;  // time of the previous chunk
  std::size_t max_width_ = 0;
  bool hidden_cursor_ = false;
  bool finished_ = false;
  std::optional<std::uint64_t> pending_;  // length of the chunk handed out last
  bool exhausted_ = false;
};

// How a known-size bar draws its 32 cells.
enum class BarStyle { plain, incremental, filling_circles, blue_emoji, silent };

class BaseDownloadProgressBar : public InterruptibleMixin, public DownloadProgressMixin {
 public:
  BaseDownloadProgressBar(BarStyle style, std::uint64_t max, DisplaySettings settings = {});
  void finish() override;

  static constexpr int width = 32;
  // The cells and their frame for a fraction, e.g. " |####    | ".
  static std::string draw_bar(BarStyle style, double progress);

 protected:
  std::optional<std::string> line() override;

 private:
  BarStyle style_;
};

// The `on` kind: the incremental bar when standard error's encoding can show
// its characters, else the plain one.
class DefaultDownloadProgressBar : public BaseDownloadProgressBar {
 public:
  explicit DefaultDownloadProgressBar(std::uint64_t max, DisplaySettings settings = {});
};
class DownloadSilentBar : public BaseDownloadProgressBar {
 public:
  explicit DownloadSilentBar(std::uint64_t max = 100, DisplaySettings settings = {});
};
class DownloadBar : public BaseDownloadProgressBar {
 public:
  explicit DownloadBar(std::uint64_t max, DisplaySettings settings = {});
};
class DownloadFillingCirclesBar : public BaseDownloadProgressBar {
 public:
  explicit DownloadFillingCirclesBar(std::uint64_t max, DisplaySettings settings = {});
};
class DownloadBlueEmojiProgressBar : public BaseDownloadProgressBar {
 public:
  explicit DownloadBlueEmojiProgressBar(std::uint64_t max, DisplaySettings settings = {});
};

// The display of a download without an announced size.
class DownloadProgressSpinner : public InterruptibleMixin, public DownloadProgressMixin {
 public:
  explicit DownloadProgressSpinner(DisplaySettings settings = {});
  void finish() override;

 protected:
  std::optional<std::string> line() override;

 private:
  std::size_t phase_ = 0;
};

// Whether the `on` kind draws the incremental bar (decided once).
bool incremental_bar_encodable();

using DisplayFactory = std::unique_ptr<DownloadProgressMixin> (*)(std::optional<std::uint64_t> max,
                                                                  const DisplaySettings& settings);

struct BarType {
  std::string_view name;
  DisplayFactory known_size;
  DisplayFactory sizeless;
};

// The kinds of `--progress-bar`, in the order of its choices and help text.
extern const std::array<BarType, 5> BAR_TYPES;

// The iteration function of a new display of kind `progress_bar` (a name of
// BAR_TYPES; ValueError otherwise) for a download of `max` bytes (absent or 0:
// the sizeless display). The display is created, cursor hidden and interrupt
// action installed, by this call.
std::function<ChunkSource(ChunkSource)> DownloadProgressProvider(
    std::string_view progress_bar, std::optional<std::uint64_t> max = std::nullopt,
    DisplaySettings settings = {});

}  // namespace skarn::cli
