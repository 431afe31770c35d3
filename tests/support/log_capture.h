// Keeps the records logged to one logger while the object lives.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/utils/logging.h"

namespace skarn::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view logger_name)
      : logger_(utils::logging::getLogger(logger_name)), handler_(std::make_shared<Handler>()) {
    logger_.add_handler(handler_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { logger_.remove_handler(handler_); }

  const std::vector<utils::logging::LogRecord>& records() const { return handler_->records; }

 private:
  class Handler : public utils::logging::Handler {
   public:
    std::vector<utils::logging::LogRecord> records;

   protected:
    void emit(const utils::logging::LogRecord& record) override { records.push_back(record); }
  };

  utils::logging::Logger& logger_;
  std::shared_ptr<Handler> handler_;
};

// The messages of the records kept, those below `level` left out.
inline std::vector<std::string> messages(const LogCapture& logs,
                                         int level = utils::logging::NOTSET) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.levelno >= level) out.push_back(r.msg);
  return out;
}

// True when one record kept has exactly `text` as its message.
inline bool logged(const LogCapture& logs, const std::string& text) {
  auto all = messages(logs);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Sets one logger's level for the life of the object: what a test sees must
// not depend on what earlier tests left configured.
class LoggerLevel {
 public:
  LoggerLevel(std::string_view name, int level)
      : logger_(utils::logging::getLogger(name)), old_(logger_.level()) {
    logger_.set_level(level);
  }
  LoggerLevel(const LoggerLevel&) = delete;
  LoggerLevel& operator=(const LoggerLevel&) = delete;
  ~LoggerLevel() { logger_.set_level(old_); }

 private:
  utils::logging::Logger& logger_;
  int old_;
};

// Puts the root logger back as it was when the object was made: its level and
// exactly its handlers (those added meanwhile are closed). A fixture member
// keeps a test that configures logging from changing what later tests see.
class RootLoggingGuard {
 public:
  RootLoggingGuard()
      : level_(utils::logging::root_logger().level()),
        handlers_(utils::logging::root_logger().handlers()) {}
  RootLoggingGuard(const RootLoggingGuard&) = delete;
  RootLoggingGuard& operator=(const RootLoggingGuard&) = delete;
  ~RootLoggingGuard() {
    auto& root = utils::logging::root_logger();
    for (auto& h : root.take_handlers())
      if (std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end()) h->close();
    for (auto& h : handlers_) root.add_handler(h);
    root.set_level(level_);
  }

 private:
  int level_;
  std::vector<std::shared_ptr<utils::logging::Handler>> handlers_;
};

// Takes every handler off the root logger and puts back its default level:
// how a test leaves the process's logging after running code that sets it up
// (a command's `main`, the entry).
inline void reset_root_logging() {
  for (auto& h : utils::logging::root_logger().take_handlers()) h->close();
  utils::logging::root_logger().set_level(utils::logging::WARNING);
}

}  // namespace skarn::test
