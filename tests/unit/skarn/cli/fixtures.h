// Fixtures of the display and runner tests: a pseudo-terminal, a fake clock
// and a handler that keeps what reaches a logger.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "skarn/utils/logging.h"

namespace skarn::test_support {

// The display writes to `terminal`; the test reads what arrived with `take`.
class Pty {
 public:
  Pty() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // bytes arrive as written, no "\n" -> "\r\n"
    ::tcsetattr(slave, TCSANOW, &raw);
    master_ = master;
    terminal = ::fdopen(slave, "w");
  }
  ~Pty() {
    std::fclose(terminal);
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Everything written since the last call.
  std::string take() {
    std::fflush(terminal);
    std::string out;
    char buffer[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::FILE* terminal = nullptr;

 private:
  int master_ = -1;
};

// A clock that moves only when told.
struct FakeClock {
  double now = 1000.0;
  auto fn() {
    return [this] { return now; };
  }
};

// What reached a logger, by level and text.
class CaptureHandler : public utils::logging::Handler {
 public:
  std::vector<std::pair<int, std::string>> records;

 protected:
  void emit(const utils::logging::LogRecord& record) override {
    records.emplace_back(record.levelno, record.msg);
  }
};

// Sets a logger's level and keeps its records while it lives.
class LogCapture {
 public:
  LogCapture(std::string_view logger_name, int level)
      : logger_(utils::logging::getLogger(logger_name)) {
    logger_.set_level(level);
    logger_.add_handler(handler_);
  }
  ~LogCapture() {
    logger_.remove_handler(handler_);
    logger_.set_level(utils::logging::NOTSET);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void set_level(int level) { logger_.set_level(level); }
  void clear() { handler_->records.clear(); }
  const std::vector<std::pair<int, std::string>>& records() const { return handler_->records; }
  std::vector<std::string> at(int level) const {
    std::vector<std::string> out;
    for (const auto& [l, m] : handler_->records)
      if (l == level) out.push_back(m);
    return out;
  }

 private:
  utils::logging::Logger& logger_;
  std::shared_ptr<CaptureHandler> handler_ = std::make_shared<CaptureHandler>();
};

}  // namespace skarn::test_support
