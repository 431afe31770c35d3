/*
 * Shows that a long step is still running, as a status redrawn in place on a terminal or as
 * occasional log lines elsewhere. open_spinner picks one of the two forms, runs the caller's body
 * with it and closes it with a status that tells how the body ended. Both forms ask a RateLimiter
 * before they show progress, so the body may call spin() as often as it likes, and both ignore
 * calls made after finish().
 */
#include "skarn/cli/spinners.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"

namespace skarn::cli {

namespace {

namespace logging = utils::logging;

logging::Logger& spinners_logger() {
  return logging::getLogger(SPINNERS_LOGGER_NAME);
}

constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";

void write_text(std::FILE* file, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file);
}

bool is_terminal(std::FILE* file) {
  return ::isatty(::fileno(file)) == 1;
}

}  // namespace

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_clock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

RateLimiter::RateLimiter(double min_update_interval_seconds, Clock clock)
    : min_update_interval_seconds_(min_update_interval_seconds), clock_(std::move(clock)) {}

bool RateLimiter::ready() const {
  return clock_() - last_update_ >= min_update_interval_seconds_;
}

void RateLimiter::reset() {
  last_update_ = clock_();
}

InteractiveSpinner::InteractiveSpinner(std::string message, std::FILE* file, std::string spin_chars,
                                       double min_update_interval_seconds, Clock clock)
    : message_(std::move(message)),
      file_(file),
      spin_chars_(std::move(spin_chars)),
      rate_limiter_(min_update_interval_seconds, std::move(clock)) {
  write_text(file_, std::string(static_cast<std::size_t>(logging::get_indentation()), ' '));
  write_text(file_, message_);
  write_text(file_, " ... ");
  // The text has no newline yet, so a line-buffered stream would hold it back without the flush.
  std::fflush(file_);
}

void InteractiveSpinner::write(std::string_view status) {
  // Erase the previous status: back over it, blank it, back again.
  write_text(file_, std::string(width_, '\b'));
  // The blanks matter when the new status is shorter than the old one, whose tail would otherwise
  // stay visible.
  write_text(file_, std::string(width_, ' '));
  write_text(file_, std::string(width_, '\b'));
  write_text(file_, status);
  // Kept for the next erase: after "done" that is four backspaces, four blanks and four
  // backspaces.
  width_ = code_point_count(status);
  std::fflush(file_);
  rate_limiter_.reset();
}

void InteractiveSpinner::spin() {
  if (finished_ || !rate_limiter_.ready() || spin_chars_.empty()) return;
  // Takes one byte, so each frame in spin_chars_ must be a single-byte character.
  write(std::string_view(spin_chars_).substr(next_spin_char_, 1));
  next_spin_char_ = (next_spin_char_ + 1) % spin_chars_.size();
}

void InteractiveSpinner::finish(std::string_view final_status) {
  if (finished_) return;
  write(final_status);
  write_text(file_, "\n");
  std::fflush(file_);
  finished_ = true;
}

NonInteractiveSpinner::NonInteractiveSpinner(std::string message,
                                             double min_update_interval_seconds, Clock clock)
    : message_(std::move(message)), rate_limiter_(min_update_interval_seconds, std::move(clock)) {
  // update() also resets the limiter, so the first "still running..." waits a full interval.
  update("started");
}

void NonInteractiveSpinner::update(std::string_view status) {
  rate_limiter_.reset();
  spinners_logger().info("{}: {}", message_, status);
}

void NonInteractiveSpinner::spin() {
  if (finished_ || !rate_limiter_.ready()) return;
  update("still running...");
}

void NonInteractiveSpinner::finish(std::string_view final_status) {
  if (finished_) return;
  update("finished with status '" + std::string(final_status) + "'");
  finished_ = true;
}

HiddenCursor::HiddenCursor(std::FILE* file) : file_(file) {
  if (!is_terminal(file_) || !spinners_logger().is_enabled_for(logging::INFO)) return;
  write_text(file_, HIDE_CURSOR);
  std::fflush(file_);
  // Tells the destructor to restore the cursor only if it was hidden here.
  hidden_ = true;
}

HiddenCursor::~HiddenCursor() {
  if (!hidden_) return;
  write_text(file_, SHOW_CURSOR);
  std::fflush(file_);
}

void open_spinner(std::string_view message, const std::function<void(SpinnerInterface&)>& body,
                  std::FILE* file) {
  std::unique_ptr<SpinnerInterface> spinner;
  if (is_terminal(file) && spinners_logger().effective_level() <= logging::INFO) {
    spinner = std::make_unique<InteractiveSpinner>(std::string(message), file);
  } else {
    spinner = std::make_unique<NonInteractiveSpinner>(std::string(message));
  }
  try {
    // Lives only inside the try block, so the cursor is visible again before any final status is
    // written, also when the body throws.
    const auto cursor = hidden_cursor(file);
    body(*spinner);
  } catch (const KeyboardInterrupt&) {
    spinner->finish("canceled");
    throw;
  } catch (...) {
    spinner->finish("error");
    throw;
  }
  // Does nothing if the body has already finished the spinner with a status of its own.
  spinner->finish("done");
}

}  // namespace skarn::cli
