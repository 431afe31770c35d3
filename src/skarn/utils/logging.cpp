/*
 * Carries log records from named loggers to console and file handlers. The Manager owns the
 * loggers, linked into a tree by their dotted names, and remembers attached handlers weakly so
 * that shutdown can reach them. A record climbs from its logger towards the root, and each handler
 * on the way whose level admits it filters, formats and writes it under the handler's own lock.
 * setup_logging and basic_config replace the root's handlers, closing the old ones first.
 * Indentation is counted separately for each thread.
 */
#include "skarn/utils/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "skarn/utils/filesystem.h"
#include "skarn/utils/repr.h"

namespace skarn::utils::logging {
namespace {

// A new thread starts at 0 and does not inherit the indentation of the thread that created it.
thread_local int t_indentation = 0;

constexpr std::string_view DEPRECATION_MSG_PREFIX = "DEPRECATION: ";

}  // namespace

// The hierarchy of loggers and the list of every handler attached so far.
class Manager {
 public:
  static Manager& instance() {
    static Manager* m = new Manager();  // never destroyed: loggers outlive static teardown
    return *m;
  }

  Logger& root() { return root_; }

  // Returns the same logger for the same name, creating it on first use. The tree stays correct in
  // whatever order names arrive: if "a.b.c" was made first and hangs from the root, making "a.b"
  // puts the new logger between the two. The lock covers both the lookup and the insertion, so two
  // threads cannot create one name twice.
  Logger& get(std::string_view name) {
    if (name.empty() || name == root_.name()) return root_;
    std::lock_guard guard(lock_);
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    auto owned = std::make_unique<Logger>(std::string(name));
    Logger& logger = *owned;
    logger.parent_ = nearest_ancestor(name);
    // Loggers made earlier below this name now hang from it.
    const std::string child_prefix = std::string(name) + ".";
    // The map is sorted by name, so the names that start with "a.b." stand next to each other from
    // lower_bound on.
    for (auto c = loggers_.lower_bound(child_prefix);
         c != loggers_.end() && c->first.starts_with(child_prefix); ++c) {
      Logger* child = c->second.get();
      // A child that already hangs from something below this name keeps its closer parent:
      // "a.b.c.d" stays under "a.b.c" when "a.b" is made.
      if (!child->parent()->name().starts_with(child_prefix)) child->parent_.store(&logger);
    }
    loggers_.emplace(std::string(name), std::move(owned));
    return logger;
  }

  // Weak pointers let a handler die once nothing else holds it. A handler shared by several
  // loggers is listed once, so shutdown closes it once.
  void track(const std::shared_ptr<Handler>& h) {
    std::lock_guard guard(lock_);
    for (const auto& w : handlers_)
      if (w.lock() == h) return;
    handlers_.push_back(h);
  }

  // Newest first. The shared pointers keep the handlers alive after the lock is released, while
  // the caller flushes and closes them.
  std::vector<std::shared_ptr<Handler>> live_handlers() {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Handler>> out;
    for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it)
      if (auto h = it->lock()) out.push_back(std::move(h));
    return out;
  }

 private:
  // Loggers start their level search at themselves and end here, so this is the level that applies
  // until a setup function changes it.
  Manager() : root_("root") { root_.set_level(WARNING); }

  // Cuts one dotted part at a time: for "a.b.c" it tries "a.b", then "a", then falls back to the
  // root. The caller must hold lock_, which is not recursive and so is not taken here.
  Logger* nearest_ancestor(std::string_view name) {
    for (auto dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.')) {
      name = name.substr(0, dot);
      auto it = loggers_.find(name);
      if (it != loggers_.end()) return it->second.get();
    }
    return &root_;
  }

  std::mutex lock_;
  Logger root_;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  std::vector<std::weak_ptr<Handler>> handlers_;
};

namespace {

// Used when a record finds no handler at all: warnings and above still show.
StreamHandler& last_resort() {
  // Allocated once and never deleted, so it can still be used while static objects are being
  // destroyed.
  static StreamHandler* h = [] {
    auto* s = new StreamHandler(stderr);
    s->set_level(WARNING);
    return s;
  }();
  return *h;
}

// Matches a logger and those below it: "a.b" accepts "a.b" and "a.b.c" but not "a.bc", because a
// dot must follow the prefix. An empty name accepts every record.
bool name_matches(std::string_view record_name, std::string_view name) {
  if (name.empty() || record_name == name) return true;
  return record_name.size() > name.size() && record_name.starts_with(name) &&
         record_name[name.size()] == '.';
}

// Splits after every line end the interpreter's text type knows, keeping the ends.
std::vector<std::string_view> split_lines_keep_ends(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t end_len = 0;
    if (c == '\r') {
      end_len = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      // The two branches below match the UTF-8 bytes of U+0085, and of U+2028 and U+2029, so their
      // ends are two and three bytes long.
      end_len = 1;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      end_len = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      end_len = 3;
    }
    if (end_len == 0) {
      ++i;
      continue;
    }
    i += end_len;
    lines.push_back(s.substr(start, i - start));
    start = i;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::string errno_text(int err, std::string_view filename = {}) {
  std::string text = fmt::format("[Errno {}] {}", err, std::strerror(err));
  if (!filename.empty()) text += ": " + repr(filename);
  return text;
}

// flush and close of the handlers here may each take the handler's lock, so they are called one
// after the other with no lock held by this function.
void close_all(const std::vector<std::shared_ptr<Handler>>& handlers) {
  for (const auto& h : handlers) {
    h->flush();
    h->close();
  }
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case NOTSET:
      return "NOTSET";
    case DEBUG:
      return "DEBUG";
    case VERBOSE:
      return "VERBOSE";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
    default:
      return fmt::format("Level {}", level);
  }
}

// Takes the file name without directories and last extension: "src/a/b.cpp" gives "b".
std::string LogRecord::module() const {
  std::string_view file = location.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (auto dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file);
}

bool NameFilter::filter(const LogRecord& record) const {
  return name_matches(record.name, name_);
}

bool ExcludeLoggerFilter::filter(const LogRecord& record) const {
  return !name_matches(record.name, name_);
}

// --- formatters -------------------------------------------------------------

Formatter::Formatter(std::string fmt) : fmt_(std::move(fmt)) {
  format_message(LogRecord{});  // an unknown field fails here, not while logging
}

// Expands "%(field)s" items and "%%"; other text is copied as it stands. An unknown field throws
// std::invalid_argument, which the constructor provokes early by formatting an empty record.
std::string Formatter::format_message(const LogRecord& record) const {
  std::string out;
  out.reserve(fmt_.size() + record.msg.size());
  for (std::size_t i = 0; i < fmt_.size(); ++i) {
    // A lone "%" at the very end has nothing after it to read and is copied as plain text.
    if (fmt_[i] != '%' || i + 1 >= fmt_.size()) {
      out += fmt_[i];
      continue;
    }
    if (fmt_[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    const auto close = fmt_[i + 1] == '(' ? fmt_.find(')', i + 2) : std::string::npos;
    // Without a closing bracket and a character after it, this is no field: the "%" is copied and
    // scanning goes on with the next character.
    if (close == std::string::npos || close + 1 >= fmt_.size()) {
      out += fmt_[i];
      continue;
    }
    const std::string_view field = std::string_view(fmt_).substr(i + 2, close - i - 2);
    if (field == "message")
      out += record.msg;
    else if (field == "name")
      out += record.name;
    else if (field == "levelname")
      out += record.levelname();
    else if (field == "levelno")
      out += std::to_string(record.levelno);
    else if (field == "process")
      out += std::to_string(record.process);
    else if (field == "module")
      out += record.module();
    else if (field == "lineno")
      out += std::to_string(record.location.line());
    else if (field == "pathname")
      out += record.location.file_name();
    else if (field == "funcName")
      out += record.location.function_name();
    else if (field == "filename") {
      std::string_view f = record.location.file_name();
      out += f.substr(f.rfind('/') == std::string_view::npos ? 0 : f.rfind('/') + 1);
    } else {
      throw std::invalid_argument("unknown logging format field: " + std::string(field));
    }
    // In "%(name)s" the bracket closes at 6, so i becomes 7, the letter, and the loop's increment
    // moves past it. The letter itself is not interpreted.
    i = close + 1;  // skip the conversion letter
  }
  return out;
}

std::string Formatter::format(const LogRecord& record) const {
  std::string s = format_message(record);
  if (record.exc_text && !record.exc_text->empty()) {
    // Puts the exception text on its own line without leaving a blank one when the message already
    // ends in a newline.
    if (s.empty() || s.back() != '\n') s += '\n';
    s += *record.exc_text;
  }
  return s;
}

// Deprecation messages bring their own prefix and get no second one, whatever their level. Levels
// above ERROR also read "ERROR: ".
std::string_view IndentingFormatter::get_message_start(std::string_view formatted, int levelno) {
  if (levelno < WARNING) return "";
  if (formatted.starts_with(DEPRECATION_MSG_PREFIX)) return "";
  if (levelno < ERROR) return "WARNING: ";
  return "ERROR: ";
}

std::string IndentingFormatter::format_time(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounding down rather than towards zero keeps the remainder between 0 and 999 ms, even for
  // times before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{},{:03d}", std::string_view(buf, n), millis);
}

std::string IndentingFormatter::format(const LogRecord& record) const {
  std::string formatted = Formatter::format(record);
  // Comes before the line prefixes, so the level word appears once, on the first line, after the
  // timestamp and indentation.
  formatted.insert(0, get_message_start(formatted, record.levelno));
  std::string prefix;
  if (add_timestamp) prefix = format_time(record.created) + " ";
  // The count must not be negative, since the cast would turn it into a huge number.
  prefix.append(static_cast<std::size_t>(get_indentation()), ' ');
  if (prefix.empty()) return formatted;
  std::string out;
  // Each line gets the prefix, so with an indentation of 2 the text "a\nb" becomes "  a\n  b".
  for (std::string_view line : split_lines_keep_ends(formatted)) {
    out += prefix;
    out += line;
  }
  return out;
}

// --- handlers ---------------------------------------------------------------

void Handler::handle(const LogRecord& record) {
  for (const auto& f : filters_)
    if (!f->filter(record)) return;
  std::lock_guard guard(lock_);
  emit(record);
}

std::string Handler::format(const LogRecord& record) const {
  static const Formatter plain;
  return (formatter_ ? *formatter_ : plain).format(record);
}

// Reports to stderr and returns, so a failed write does not reach the code that logged. Overrides
// may throw instead.
void Handler::handle_error(const LogRecord& record, const std::string& error, int) {
  std::string report = "--- Logging error ---\n" + error + "\nMessage: " + repr(record.msg) + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

std::string StreamHandler::decorate(const LogRecord&, std::string text) const {
  return text;
}

void StreamHandler::emit(const LogRecord& record) {
  // Decorating before the newline is added puts a colour reset on the same line as the text.
  std::string text = decorate(record, format(record));
  text += '\n';
  // Cleared so that an old error code is not mistaken for the cause of a failure below.
  errno = 0;
  const bool ok =
      std::fwrite(text.data(), 1, text.size(), stream_) == text.size() && std::fflush(stream_) == 0;
  if (ok) return;
  // Saved first, because later library calls may change errno. Clearing the stream's error flag
  // lets the next record start afresh.
  const int err = errno;
  std::clearerr(stream_);
  handle_error(record, errno_text(err), err);
}

void StreamHandler::flush() {
  std::lock_guard guard(lock_);
  std::fflush(stream_);
}

ColorizedStreamHandler::ColorizedStreamHandler(std::FILE* stream, bool no_color)
    : StreamHandler(stream), stdout_role(stream == stdout), no_color_(no_color) {}

bool ColorizedStreamHandler::should_color() const {
  if (no_color_) return false;
  const int fd = ::fileno(stream_);
  if (fd >= 0 && ::isatty(fd)) return true;
  const char* term = std::getenv("TERM");
  // A stream that is not a terminal is coloured only when TERM is exactly "ANSI".
  return term != nullptr && std::string_view(term) == "ANSI";
}

std::string ColorizedStreamHandler::decorate(const LogRecord& record, std::string text) const {
  if (record.levelno < WARNING || !should_color()) return text;
  // Red from ERROR up, yellow for the levels from WARNING to just below ERROR.
  const char* code = record.levelno >= ERROR ? "\x1b[31m" : "\x1b[33m";
  return code + std::move(text) + "\x1b[0m";
}

void ColorizedStreamHandler::handle_error(const LogRecord& record, const std::string& error,
                                          int err_no) {
  // A reader that closed the pipe makes further output pointless, so this one failure is thrown
  // through emit and handle to the code that logged. On other streams a broken pipe is reported
  // like any other error.
  if (err_no == EPIPE && stdout_role) throw BrokenStdoutLoggingError("Pipe to stdout was broken");
  StreamHandler::handle_error(record, error, err_no);
}

BetterRotatingFileHandler::~BetterRotatingFileHandler() {
  if (file_) std::fclose(file_);
}

void BetterRotatingFileHandler::emit(const LogRecord& record) {
  // The file is opened by the first record, not by the constructor. A failed attempt leaves file_
  // null, so the next record tries again, and a record after close reopens the file.
  if (!file_) {
    try {
      const auto parent = std::filesystem::path(filename).parent_path();
      if (!parent.empty()) ensure_dir(parent.string());
    } catch (const std::exception& e) {
      handle_error(record, e.what(), 0);
      return;
    }
    // Appends to an existing file; the "e" closes the descriptor on exec, so child programs do not
    // inherit it.
    file_ = std::fopen(filename.c_str(), "ae");
    if (!file_) {
      const int err = errno;
      handle_error(record, errno_text(err, filename), err);
      return;
    }
  }
  std::string text = format(record);
  text += '\n';
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) == text.size() && std::fflush(file_) == 0)
    return;
  const int err = errno;
  std::clearerr(file_);
  handle_error(record, errno_text(err, filename), err);
}

void BetterRotatingFileHandler::flush() {
  std::lock_guard guard(lock_);
  if (file_) std::fflush(file_);
}

void BetterRotatingFileHandler::close() {
  std::lock_guard guard(lock_);
  if (file_) std::fclose(file_);
  // Marks the file as closed, so neither the destructor nor a second close call closes it twice,
  // and emit knows to reopen it.
  file_ = nullptr;
}

// --- loggers ----------------------------------------------------------------

void Logger::set_level(int level) {
  level_.store(level, std::memory_order_relaxed);
}

// The nearest level that is set wins, searching from this logger up through its parents. NOTSET
// comes back only when the whole chain leaves it open.
int Logger::effective_level() const {
  for (const Logger* l = this; l; l = l->parent())
    if (int lv = l->level(); lv != NOTSET) return lv;
  return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> h) {
  Manager::instance().track(h);
  std::lock_guard guard(handlers_lock_);
  // Attaching the same handler again changes nothing; a second entry would write each record
  // twice.
  for (const auto& existing : handlers_)
    if (existing == h) return;
  handlers_.push_back(std::move(h));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
  std::lock_guard guard(handlers_lock_);
  std::erase(handlers_, h);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  // The copy lets Logger::handle call the handlers without holding this lock, so a slow write does
  // not block changes to the list.
  std::lock_guard guard(handlers_lock_);
  return handlers_;
}

std::vector<std::shared_ptr<Handler>> Logger::take_handlers() {
  std::lock_guard guard(handlers_lock_);
  // Empties the list in one step under the lock; the caller then owns the handlers and closes them
  // outside it.
  return std::exchange(handlers_, {});
}

// Offers the record to this logger's handlers and then to those of its ancestors, until one with
// propagate off ends the climb. Only handler levels are compared here, so an ancestor's own level
// does not stop a record.
void Logger::handle(const LogRecord& record) {
  bool found = false;
  for (Logger* l = this; l; l = l->parent()) {
    for (const auto& h : l->handlers()) {
      // Set before the level test: a handler that declines the record still counts, and
      // last_resort stays silent.
      found = true;
      if (record.levelno >= h->level()) h->handle(record);
    }
    if (!l->propagate) break;
  }
  if (!found && record.levelno >= last_resort().level()) last_resort().handle(record);
}

void Logger::make_record(int level, std::string text, const std::source_location& loc,
                         std::optional<std::string> exc) {
  LogRecord record{name_,
                   level,
                   std::move(text),
                   std::chrono::system_clock::now(),
                   std::move(exc),
                   loc,
                   static_cast<long>(::getpid())};
  handle(record);
}

void init_logging() {
  // Every logger already speaks VERBOSE and `level_name` knows it; building
  // the manager here fixes its life before any module logger is made.
  Manager::instance();
}

Logger& getLogger(std::string_view name) {
  return Manager::instance().get(name);
}
Logger& root_logger() {
  return Manager::instance().root();
}

int get_indentation() {
  return t_indentation;
}

// The destructor takes back what was added, so it must run on the same thread, or two threads end
// up with wrong counts.
IndentLog::IndentLog(int num) : num_(num) {
  t_indentation += num_;
}
IndentLog::~IndentLog() {
  t_indentation -= num_;
}

// Replaces the root's handlers with three for the console and an optional log file, and returns
// the console level. Verbosity 0 means INFO; 2 or more and -3 or less end in DEBUG and CRITICAL.
int setup_logging(int verbosity, bool no_color, const std::optional<std::string>& user_log_file,
                  ConsoleStreams streams) {
  int level = INFO;
  if (verbosity >= 2)
    level = DEBUG;
  else if (verbosity == 1)
    level = VERBOSE;
  else if (verbosity == -1)
    level = WARNING;
  else if (verbosity == -2)
    level = ERROR;
  else if (verbosity <= -3)
    level = CRITICAL;

  // A log file needs the root open to DEBUG; the console handlers still apply their own level.
  // With verbosity 0 and a file, a DEBUG record passes the root's level, is declined by the
  // console and goes to the file.
  const int root_level = user_log_file ? DEBUG : level;
  // Verbosity 0 and -2 give the platform logger WARNING; the other settings give it DEBUG.
  const int platform_level = (level == INFO || level == ERROR) ? WARNING : DEBUG;

  auto exclude_warnings = std::make_shared<MaxLevelFilter>(WARNING);
  auto restrict_to_subprocess = std::make_shared<NameFilter>(std::string(SUBPROCESS_LOGGER_NAME));
  auto exclude_subprocess =
      std::make_shared<ExcludeLoggerFilter>(std::string(SUBPROCESS_LOGGER_NAME));
  auto indent = std::make_shared<IndentingFormatter>(false);
  auto indent_with_timestamp = std::make_shared<IndentingFormatter>(true);

  auto console = std::make_shared<ColorizedStreamHandler>(streams.out, no_color);
  console->name = "console";
  // The constructor only compares the stream with stdout; setting the role here makes a broken
  // pipe throw for whatever stream the caller passed as out.
  console->stdout_role = true;
  console->set_level(level);
  // Subprocess records are kept off both general console handlers, since console_subprocess writes
  // them; without this they could show twice.
  console->add_filter(exclude_subprocess);
  console->add_filter(exclude_warnings);
  console->set_formatter(indent);

  auto console_errors = std::make_shared<ColorizedStreamHandler>(streams.err, no_color);
  console_errors->name = "console_errors";
  console_errors->stdout_role = false;
  console_errors->set_level(WARNING);
  console_errors->add_filter(exclude_subprocess);
  console_errors->set_formatter(indent);

  auto console_subprocess = std::make_shared<ColorizedStreamHandler>(streams.err, no_color);
  console_subprocess->name = "console_subprocess";
  console_subprocess->stdout_role = false;
  console_subprocess->set_level(level);
  console_subprocess->add_filter(restrict_to_subprocess);
  console_subprocess->set_formatter(indent);

  Logger& root = root_logger();
  // Old handlers are detached and closed before new ones are added, so a repeated setup does not
  // double the output.
  close_all(root.take_handlers());
  root.set_level(root_level);
  root.add_handler(console);
  root.add_handler(console_errors);
  root.add_handler(console_subprocess);
  if (user_log_file) {
    // Nothing is opened yet, so an unusable path shows up with the first record and not during
    // setup. No filter is added, so subprocess records reach this file too.
    auto user_log = std::make_shared<BetterRotatingFileHandler>(*user_log_file);
    user_log->name = "user_log";
    user_log->set_level(DEBUG);
    user_log->set_formatter(indent_with_timestamp);
    root.add_handler(user_log);
  }
  getLogger(PLATFORM_LOGGER_NAME).set_level(platform_level);
  return level;
}

void basic_config(int level, std::string fmt, std::FILE* stream) {
  auto handler = std::make_shared<StreamHandler>(stream);
  // Built before the old handlers are removed: an unknown field in fmt throws here and leaves the
  // logging setup as it was.
  handler->set_formatter(std::make_shared<Formatter>(std::move(fmt)));
  Logger& root = root_logger();
  close_all(root.take_handlers());
  root.set_level(level);
  root.add_handler(std::move(handler));
}

void shutdown() {
  // Handlers stay attached to their loggers, so a later record can still reach them and makes a
  // file handler open its file again.
  close_all(Manager::instance().live_handlers());
}

}  // namespace skarn::utils::logging
