// The installer's logging layer: named loggers in a dotted hierarchy, handlers
// with levels, filters and formatters, and the configuration every command
// sets up once from its verbosity, colour switch and optional log file.
//
// Messages use fmt syntax. A call with arguments is checked at compile time
// (`fmt::runtime(text)` for a format chosen at run time); a call without
// arguments logs its text as it is, so a brace in a URL or a path can never be
// taken for a replacement field. The level is checked before anything is
// formatted, so a disabled call costs one comparison per logger level walked.
//
//   static auto& logger = skarn::utils::logging::getLogger("skarn.req.req_file");
//   logger.verbose("Using {}", version);
//   { auto indent = indent_log(); logger.info(line); }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "skarn/utils/exceptions.h"

namespace skarn::utils::logging {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int VERBOSE = 15;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// The logger that carries the output of child processes; not a child of the
// module loggers, so the console handlers can route it apart.
inline constexpr std::string_view SUBPROCESS_LOGGER_NAME = "skarn.subprocessor";
// The logger of deprecation notices.
inline constexpr std::string_view DEPRECATION_LOGGER_NAME = "skarn._internal.deprecations";
// The common parent of the loggers of the platform components (HTTP client,
// connection pool, cache layer): `setup_logging` sets its level.
inline constexpr std::string_view PLATFORM_LOGGER_NAME = "skarn._vendor";

// The name of a level: "DEBUG", "VERBOSE", ... or "Level {n}" for others.
std::string level_name(int level);

// One logged event.
struct LogRecord {
  std::string name;  // logger name
  int levelno = NOTSET;
  std::string msg;  // the message with its arguments substituted
  std::chrono::system_clock::time_point created;
  std::optional<std::string> exc_text;  // formatted exception information
  std::source_location location;
  long process = 0;

  std::string levelname() const { return level_name(levelno); }
  // The base name of the source file without extension.
  std::string module() const;
};

// A message template together with the place it was logged from. Built
// implicitly from a literal (checked against the arguments at compile time)
// or from `fmt::runtime(text)`.
template <typename... Args>
struct Message {
  fmt::format_string<Args...> format;
  std::source_location location;

  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval Message(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  Message(fmt::basic_runtime<char> s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
};

// Without arguments the text is the message: no replacement fields are read.
template <>
struct Message<> {
  std::string_view text;
  std::source_location location;

  Message(std::string_view s, std::source_location loc = std::source_location::current())
      : text(s), location(loc) {}
  Message(const std::string& s, std::source_location loc = std::source_location::current())
      : text(s), location(loc) {}
  Message(const char* s, std::source_location loc = std::source_location::current())
      : text(s), location(loc) {}
  Message(fmt::basic_runtime<char> s, std::source_location loc = std::source_location::current())
      : text(s.str.data(), s.str.size()), location(loc) {}
};

template <typename... Args>
using MessageFor = Message<std::type_identity_t<std::remove_cvref_t<Args>>...>;

class Filter {
 public:
  virtual ~Filter() = default;
  // True when the record may pass.
  virtual bool filter(const LogRecord& record) const = 0;
};

// Passes records of the named logger and its children only.
class NameFilter : public Filter {
 public:
  explicit NameFilter(std::string name) : name_(std::move(name)) {}
  bool filter(const LogRecord& record) const override;

 private:
  std::string name_;
};

// Passes records whose level is below `level`.
class MaxLevelFilter : public Filter {
 public:
  explicit MaxLevelFilter(int level) : level(level) {}
  bool filter(const LogRecord& record) const override { return record.levelno < level; }
  const int level;
};

// Rejects records of the named logger and its children; the opposite of `NameFilter`.
class ExcludeLoggerFilter : public Filter {
 public:
  explicit ExcludeLoggerFilter(std::string name) : name_(std::move(name)) {}
  bool filter(const LogRecord& record) const override;

 private:
  std::string name_;
};

// Turns a record into text. The template knows the fields %(message)s,
// %(name)s, %(levelname)s, %(levelno)d, %(process)d, %(module)s, %(lineno)d,
// %(filename)s, %(pathname)s and %(funcName)s; "%%" is a percent sign.
class Formatter {
 public:
  // Throws std::invalid_argument for a field it does not know.
  explicit Formatter(std::string fmt = "%(message)s");
  virtual ~Formatter() = default;

  // The template applied, then the exception text on a line of its own.
  virtual std::string format(const LogRecord& record) const;

 protected:
  std::string format_message(const LogRecord& record) const;

 private:
  std::string fmt_;
};

// Puts the calling thread's indentation (and optionally a timestamp) before
// every line, and "WARNING: " / "ERROR: " before the text.
class IndentingFormatter : public Formatter {
 public:
  explicit IndentingFormatter(bool add_timestamp = false, std::string fmt = "%(message)s")
      : Formatter(std::move(fmt)), add_timestamp(add_timestamp) {}

  std::string format(const LogRecord& record) const override;
  // "" below WARNING and for deprecation texts, else "WARNING: " or "ERROR: ".
  static std::string_view get_message_start(std::string_view formatted, int levelno);
  // Local time as "%Y-%m-%dT%H:%M:%S,mmm".
  static std::string format_time(std::chrono::system_clock::time_point t);

  const bool add_timestamp;
};

class Handler {
 public:
  virtual ~Handler() = default;

  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void add_filter(std::shared_ptr<const Filter> f) { filters_.push_back(std::move(f)); }
  void set_formatter(std::shared_ptr<const Formatter> f) { formatter_ = std::move(f); }
  std::string name;

  // Filters, then emits under the handler's lock.
  void handle(const LogRecord& record);
  std::string format(const LogRecord& record) const;
  virtual void flush() {}
  virtual void close() {}

 protected:
  virtual void emit(const LogRecord& record) = 0;
  // The framework's error report on standard error; the run goes on.
  virtual void handle_error(const LogRecord& record, const std::string& error, int err_no);
  std::mutex lock_;

 private:
  std::atomic<int> level_{NOTSET};
  std::vector<std::shared_ptr<const Filter>> filters_;
  std::shared_ptr<const Formatter> formatter_;
};

// Writes each formatted record and a line end to a stream it does not own.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream) : stream_(stream) {}
  void flush() override;

 protected:
  void emit(const LogRecord& record) override;
  virtual std::string decorate(const LogRecord& record, std::string text) const;
  std::FILE* stream_;
};

// A stream handler that colours warnings and errors when the stream can show it.
class ColorizedStreamHandler : public StreamHandler {
 public:
  ColorizedStreamHandler(std::FILE* stream, bool no_color);
  // Standard output's handler turns a broken pipe into skarn::BrokenStdoutLoggingError.
  bool stdout_role;
  bool should_color() const;

 protected:
  std::string decorate(const LogRecord& record, std::string text) const override;
  void handle_error(const LogRecord& record, const std::string& error, int err_no) override;

 private:
  bool no_color_;
};

// The log file: opened for appending on the first record (its folder created
// then), never truncated or rotated.
class BetterRotatingFileHandler : public Handler {
 public:
  explicit BetterRotatingFileHandler(std::string filename) : filename(std::move(filename)) {}
  ~BetterRotatingFileHandler() override;
  void flush() override;
  void close() override;
  const std::string filename;

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::FILE* file_ = nullptr;
};

class Manager;

class Logger {
 public:
  const std::string& name() const { return name_; }
  void set_level(int level);
  int level() const { return level_.load(std::memory_order_relaxed); }
  // The first level set on this logger or an ancestor; NOTSET for none.
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }
  Logger* parent() const { return parent_.load(std::memory_order_acquire); }
  bool propagate = true;

  void add_handler(std::shared_ptr<Handler> h);
  void remove_handler(const std::shared_ptr<Handler>& h);
  std::vector<std::shared_ptr<Handler>> handlers() const;
  // Detaches and returns every handler.
  std::vector<std::shared_ptr<Handler>> take_handlers();

  template <typename... Args>
  void log(int level, MessageFor<Args...> msg, Args&&... args) {
    if (is_enabled_for(level)) emit(level, msg, std::nullopt, args...);
  }
  // Logs with exception information (skarn::describe_exception gives one).
  template <typename... Args>
  void log_exc(int level, std::string exc_text, MessageFor<Args...> msg, Args&&... args) {
    if (is_enabled_for(level)) emit(level, msg, std::move(exc_text), args...);
  }
  template <typename... Args>
  void debug(MessageFor<Args...> msg, Args&&... args) {
    if (is_enabled_for(DEBUG)) emit(DEBUG, msg, std::nullopt, args...);
  }
  template <typename... Args>
  void verbose(MessageFor<Args...> msg, Args&&... args) {
    if (is_enabled_for(VERBOSE)) emit(VERBOSE, msg, std::nullopt, args...);
  }
  template <typename... Args>
  void info(MessageFor<Args...> msg, Args&&... args) {
    if (is_enabled_for(INFO)) emit(INFO, msg, std::nullopt, args...);
  }
  template <typename... Args>
  void warning(MessageFor<Args...> msg, Args&&... args) {
    if (is_enabled_for(WARNING)) emit(WARNING, msg, std::nullopt, args...);
  }
  template <typename... Args>
  void error(MessageFor<Args...> msg, Args&&... args) {
    if (is_enabled_for(ERROR)) emit(ERROR, msg, std::nullopt, args...);
  }
  template <typename... Args>
  void critical(MessageFor<Args...> msg, Args&&... args) {
    if (is_enabled_for(CRITICAL)) emit(CRITICAL, msg, std::nullopt, args...);
  }

  // Passes a ready record to the handlers of this logger and its ancestors.
  void handle(const LogRecord& record);

  explicit Logger(std::string name) : name_(std::move(name)) {}

 private:
  friend class Manager;
  template <typename... Args, typename... Ts>
  void emit(int level, const Message<Args...>& msg, std::optional<std::string> exc,
            const Ts&... args) {
    if constexpr (sizeof...(Args) == 0)
      make_record(level, std::string(msg.text), msg.location, std::move(exc));
    else
      make_record(level, fmt::vformat(msg.format, fmt::make_format_args(args...)), msg.location,
                  std::move(exc));
  }
  void make_record(int level, std::string text, const std::source_location& loc,
                   std::optional<std::string> exc);

  std::string name_;
  std::atomic<int> level_{NOTSET};
  // Set under the manager's lock; read by logging calls of any thread.
  std::atomic<Logger*> parent_ = nullptr;
  mutable std::mutex handlers_lock_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// Makes the "VERBOSE" level known. Every logger has `verbose`, so there is
// nothing else to switch; kept as the start-up step that callers expect.
void init_logging();

// The logger of that dotted name, made on first use; lives for the process.
Logger& getLogger(std::string_view name);
// The root of the hierarchy: its level is the default of every logger.
Logger& root_logger();

// The calling thread's indentation in spaces.
int get_indentation();

// Indents every line the calling thread logs while it lives.
class [[nodiscard]] IndentLog {
 public:
  explicit IndentLog(int num = 2);
  ~IndentLog();
  IndentLog(const IndentLog&) = delete;
  IndentLog& operator=(const IndentLog&) = delete;

 private:
  int num_;
};
[[nodiscard]] inline IndentLog indent_log(int num = 2) {
  return IndentLog(num);
}

// Streams that `setup_logging` writes to; the real ones unless a test says otherwise.
struct ConsoleStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Replaces the root logger's handlers with the console handlers and, when a
// log file is given, the file handler; returns the console level.
int setup_logging(int verbosity, bool no_color, const std::optional<std::string>& user_log_file,
                  ConsoleStreams streams = {});

// The entry's configuration before a command sets up its own: records of
// `level` and above to `stream` in the layout `fmt`.
void basic_config(int level, std::string fmt, std::FILE* stream = stdout);

// Flushes and closes every handler made so far; the process calls it on exit.
void shutdown();

}  // namespace skarn::utils::logging
