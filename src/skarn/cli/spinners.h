// Spinners for long steps: animated on a terminal, a slow log line otherwise.
//
//   cli::open_spinner("Running setup.py install", [&](cli::SpinnerInterface& spinner) {
//     call_subprocess(cmd, {.spinner = &spinner});
//   });
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace skarn::cli {

// The name of the logger through which spinners decide and log.
inline constexpr std::string_view SPINNERS_LOGGER_NAME = "skarn.cli.spinners";

// What every long-step caller holds.
class SpinnerInterface {
 public:
  virtual ~SpinnerInterface() = default;
  // Advances the spinner; it limits its own rate, so call it freely.
  virtual void spin() = 0;
  // Writes the final status ("done", "error", "canceled") once; later calls do nothing.
  virtual void finish(std::string_view final_status) = 0;
};

// Seconds on some clock; tests pass a fake one.
using Clock = std::function<double()>;
// Wall-clock seconds since the epoch.
double wall_clock();
// Seconds on a clock that never goes back.
double monotonic_clock();

// Number of code points in UTF-8 text: the width a line takes on the terminal.
std::size_t code_point_count(std::string_view text);

class RateLimiter {
 public:
  explicit RateLimiter(double min_update_interval_seconds, Clock clock = wall_clock);
  // True when at least the interval has passed since the last reset (always
  // before the first one).
  [[nodiscard]] bool ready() const;
  void reset();

 private:
  double min_update_interval_seconds_;
  double last_update_ = 0;
  Clock clock_;
};

class InteractiveSpinner : public SpinnerInterface {
 public:
  // Writes the indentation, the message and " ... " at once.
  explicit InteractiveSpinner(std::string message, std::FILE* file = stdout,
                              std::string spin_chars = "-\\|/",
                              double min_update_interval_seconds = 0.125, Clock clock = wall_clock);
  void spin() override;
  void finish(std::string_view final_status) override;

 private:
  void write(std::string_view status);

  std::string message_;
  std::FILE* file_;
  std::string spin_chars_;
  std::size_t next_spin_char_ = 0;
  bool finished_ = false;
  std::size_t width_ = 0;  // of the status last written
  RateLimiter rate_limiter_;
};

class NonInteractiveSpinner : public SpinnerInterface {
 public:
  // Logs "message: started".
  explicit NonInteractiveSpinner(std::string message, double min_update_interval_seconds = 60.0,
                                 Clock clock = wall_clock);
  void spin() override;
  void finish(std::string_view final_status) override;

 private:
  void update(std::string_view status);

  std::string message_;
  bool finished_ = false;
  RateLimiter rate_limiter_;
};

// Hides the terminal cursor on a stream while it lives, when the stream is a
// terminal and the spinner logger lets INFO through.
class [[nodiscard]] HiddenCursor {
 public:
  explicit HiddenCursor(std::FILE* file);
  ~HiddenCursor();
  HiddenCursor(const HiddenCursor&) = delete;
  HiddenCursor& operator=(const HiddenCursor&) = delete;

 private:
  std::FILE* file_;
  bool hidden_ = false;
};
[[nodiscard]] inline HiddenCursor hidden_cursor(std::FILE* file) {
  return HiddenCursor(file);
}

// Runs `body` with a spinner for `message`, interactive when `file` is a
// terminal and the spinner logger shows INFO, and finishes it with "done",
// "error" (any error, passed on) or "canceled" (an interrupt, passed on).
void open_spinner(std::string_view message, const std::function<void(SpinnerInterface&)>& body,
                  std::FILE* file = stdout);

}  // namespace skarn::cli
