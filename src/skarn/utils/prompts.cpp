#include "skarn/utils/prompts.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/repr.h"
#include "standards/text.h"

namespace skarn::utils {
namespace {

void check_no_input(std::string_view message) {
  const char* value = std::getenv("SKARN_NO_INPUT");
  // A variable set to the empty string counts as unset.
  if (value && *value)
    throw NoInputError("No input was expected ($SKARN_NO_INPUT set); question: " +
                       std::string(message));
}

// Reads one line without its line end; the end of input before any character is an error.
std::string read_line(std::FILE* in) {
  std::string line;
  int c = 0;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
  // Input that ends after some characters still counts as a line: "yes" without a line end returns
  // "yes". An empty line is a valid answer too, as it stops at '\n' and not at the end of input.
  if (c == EOF && line.empty()) throw GeneralError("EOF when reading a line");
  return line;
}

std::string input(std::string_view message, PromptStreams streams) {
  std::fwrite(message.data(), 1, message.size(), streams.out);
  // The message usually has no line end, so without the flush it could stay in the buffer while
  // the program waits for an answer.
  std::fflush(streams.out);
  return read_line(streams.in);
}

std::string strip_lower(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\n\r\v\f");
  return standards::text::lower(s.substr(first, last - first + 1));
}

bool contains(const std::vector<std::string>& options, std::string_view value) {
  for (const auto& o : options)
    if (o == value) return true;
  return false;
}

}  // namespace

std::string ask(std::string_view message, const std::vector<std::string>& options,
                PromptStreams streams) {
  for (;;) {
    check_no_input(message);
    std::string response = strip_lower(input(message, streams));
    if (contains(options, response)) return response;
    const std::string text =
        "Your response (" + repr(response) +
        ") was not one of the expected responses: " + fmt::to_string(fmt::join(options, ", ")) +
        "\n";
    std::fwrite(text.data(), 1, text.size(), streams.out);
    std::fflush(streams.out);
  }
}

// The words are compared exactly, without lower-casing. With "w b" in the variable and the options
// "i" and "b", the answer is "b". A match returns before the SKARN_NO_INPUT check in `ask`, so
// unattended runs can still be answered this way.
std::string ask_path_exists(std::string_view message, const std::vector<std::string>& options,
                            PromptStreams streams) {
  if (const char* actions = std::getenv("SKARN_EXISTS_ACTION")) {
    std::istringstream words(actions);
    std::string action;
    while (words >> action)
      if (contains(options, action)) return action;
  }
  return ask(message, options, streams);
}

std::string ask_input(std::string_view message, PromptStreams streams) {
  check_no_input(message);
  return input(message, streams);
}

std::string ask_password(std::string_view message) {
  check_no_input(message);
  // Opening the terminal directly keeps the question working when standard input or output is
  // redirected.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    // No terminal: read standard input, and say that it may be seen.
    std::fputs("Warning: Password input may be echoed.\n", stderr);
    return input(message, {stdin, stderr});
  }
  // From here the stream owns the descriptor, and `fclose` closes both.
  std::FILE* stream = ::fdopen(tty, "r+");
  if (!stream) {
    ::close(tty);
    throw OSError(errno, std::string("/dev/tty"));
  }
  termios old{};
  const bool have_termios = ::tcgetattr(tty, &old) == 0;
  if (have_termios) {
    termios quiet = old;
    // Echo is cleared in a copy, so `old` can restore the settings exactly. TCSAFLUSH also
    // discards characters typed before the question.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::string line;
  try {
    line = input(message, {stream, stream});
  } catch (...) {
    // The terminal outlives the process, so echo must come back on the failure path too, and
    // before the stream is closed.
    if (have_termios) ::tcsetattr(tty, TCSAFLUSH, &old);
    std::fclose(stream);
    throw;
  }
  if (have_termios) ::tcsetattr(tty, TCSAFLUSH, &old);
  // The user's Enter was not echoed, so the cursor is moved to the next line here.
  std::fputs("\n", stream);
  std::fclose(stream);
  return line;
}

bool is_console_interactive() {
  return ::isatty(STDIN_FILENO) == 1;
}

}  // namespace skarn::utils
