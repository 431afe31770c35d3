#include "skarn/utils/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "skarn/cli/spinners.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/scope_exit.h"

extern char** environ;

namespace skarn::utils {

// ---------------------------------------------------------------------------
// Lines and text

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  if (bytes.empty()) return;
  std::size_t start = 0;
  if (after_cr_ && bytes.front() == '\n') start = 1;
  after_cr_ = false;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      partial_.append(bytes.substr(start));
      return;
    }
    partial_.append(bytes.substr(start, end - start));
    lines.push_back(std::move(partial_));
    partial_.clear();
    start = end + 1;
    if (bytes[end] == '\r') {
      if (start == bytes.size()) {
        after_cr_ = true;  // the "\n" of a pair may come with the next read
      } else if (bytes[start] == '\n') {
        ++start;
      }
    }
  }
}

void LineSplitter::finish(std::vector<std::string>& lines) {
  if (!partial_.empty()) lines.push_back(std::move(partial_));
  partial_.clear();
  after_cr_ = false;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += fmt::format("\\x{:02x}", byte);
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8_sequence_length(bytes.substr(i));
    if (len == 0) {
      append_byte_escape(out, static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

// Decoding through iconv for the rare locale whose encoding is not UTF-8.
std::string decode_with_iconv(std::string_view bytes, const char* codeset) {
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(bytes);
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    append_byte_escape(out, static_cast<unsigned char>(*in));  // EILSEQ or EINVAL
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

bool is_utf8_codeset(std::string_view codeset) {
  // The interpreter reads the plain C locale as UTF-8 too.
  return codeset == "UTF-8" || codeset == "utf8" || codeset == "ANSI_X3.4-1968";
}

}  // namespace

std::string decode_child_output(std::string_view bytes) {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || is_utf8_codeset(codeset)) return decode_utf8(bytes);
  return decode_with_iconv(bytes, codeset);
}

std::string_view rstrip_text(std::string_view text) {
  // Code points the interpreter counts as white space, by their UTF-8 forms.
  static constexpr std::string_view multibyte_spaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (;;) {
    if (text.empty()) return text;
    const auto last = static_cast<unsigned char>(text.back());
    if (last == ' ' || (last >= 0x09 && last <= 0x0D) || (last >= 0x1C && last <= 0x1F)) {
      text.remove_suffix(1);
      continue;
    }
    const auto match = std::find_if(std::begin(multibyte_spaces), std::end(multibyte_spaces),
                                    [&](std::string_view s) { return text.ends_with(s); });
    if (match == std::end(multibyte_spaces)) return text;
    text.remove_suffix(match->size());
  }
}

// ---------------------------------------------------------------------------
// Starting and waiting

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OSError(errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string_view env_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra,
                                           const std::vector<std::string>& unset) {
  const std::set<std::string, std::less<>> removed(unset.begin(), unset.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view name = env_name(*e);
    if (extra.contains(std::string(name)) || removed.contains(name)) continue;
    env.emplace_back(*e);
  }
  for (const auto& [name, value] : extra)
    if (!removed.contains(name)) env.push_back(name + "=" + value);
  return env;
}

std::optional<std::string_view> env_lookup(const std::vector<std::string>& env,
                                           std::string_view name) {
  for (const auto& entry : env)
    if (env_name(entry) == name) return std::string_view(entry).substr(name.size() + 1);
  return std::nullopt;
}

// The files to try for `program`, searched on the child's own PATH (the
// interpreter's default search path when it has none), as exec would.
std::vector<std::string> program_candidates(const std::string& program,
                                            const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  const std::string_view path = env_lookup(env, "PATH").value_or("/bin:/usr/bin");
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    const std::string_view dir = path.substr(start, colon - start);
    candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return candidates;
}

// Reads as "[Errno 2] No such file or directory: 'git'" in the log and messages.
[[noreturn]] void throw_start_error(int error, const std::string& filename) {
  throw OSError(error, filename);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Child {
  pid_t pid = -1;
  UniqueFd output;  // standard output, merged with standard error unless split
  UniqueFd errors;  // standard error when split
};

Child start_child(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                  const std::vector<std::string>& env, bool split_stderr) {
  if (argv.empty()) throw_start_error(ENOENT, "");
  if (cwd) {
    struct stat st;
    if (::stat(cwd->c_str(), &st) != 0) throw_start_error(errno, *cwd);
    if (!S_ISDIR(st.st_mode)) throw_start_error(ENOTDIR, *cwd);
  }
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err;
  if (split_stderr) err = make_pipe();

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions_, in.read.fd, 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions_, split_stderr ? err.write.fd : out.write.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  if (cwd) posix_spawn_file_actions_addchdir_np(&setup.actions_, cwd->c_str());
  // The installer may ignore SIGPIPE; a child writing into a closed pipe must still die of it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  Child child;
  int saved_error = 0;
  int last_error = ENOENT;
  bool started = false;
  for (const auto& candidate : program_candidates(argv[0], env)) {
    // Skip missing files without a spawn attempt each; relative ones are
    // looked up from the child's working folder, as its exec would.
    const std::string probe =
        cwd && !candidate.starts_with('/') ? *cwd + "/" + candidate : candidate;
    if (::access(probe.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      last_error = errno;
      continue;
    }
    const int rc = ::posix_spawn(&child.pid, candidate.c_str(), &setup.actions_, &setup.attr_,
                                 c_argv.data(), c_env.data());
    if (rc == 0) {
      started = true;
      break;
    }
    last_error = rc;
    // Like exec's own search: a missing file goes on, other errors are remembered.
    if (rc != ENOENT && rc != ENOTDIR && saved_error == 0) saved_error = rc;
  }
  if (!started) throw_start_error(saved_error != 0 ? saved_error : last_error, argv[0]);
  child.output = std::move(out.read);
  child.errors = std::move(err.read);
  return child;  // the other ends close here: the child's input is a closed pipe
}

// Blocks until one of `fds` is readable. A safe point: an interrupt that is
// pending, or that arrives while it blocks, raises KeyboardInterrupt.
void wait_readable(std::vector<pollfd>& fds) {
  for (;;) {
    check_interrupt();
    if (::poll(fds.data(), fds.size(), -1) >= 0) return;
    if (errno != EINTR) throw OSError(errno);
  }
}

// One read of at most a block; an empty view at the end of the stream.
class BlockReader {
 public:
  BlockReader() : buffer_(new char[SUBPROCESS_READ_SIZE]) {}
  std::string_view read(int fd) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.get(), SUBPROCESS_READ_SIZE);
      if (n >= 0) return {buffer_.get(), static_cast<std::size_t>(n)};
      if (errno != EINTR) throw OSError(errno);
      check_interrupt();
    }
  }

 private:
  std::unique_ptr<char[]> buffer_;
};

int exit_status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

int wait_for_child(pid_t pid) {
  // A process descriptor lets the wait be a poll, which a signal interrupts.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.fd >= 0) {
    std::vector<pollfd> fds{{pidfd.fd, POLLIN, 0}};
    wait_readable(fds);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw OSError(errno);
    check_interrupt();
  }
  return exit_status_of(status);
}

// How long a child that was sent SIGINT may take to end before it is killed.
constexpr int STOP_GRACE_MS = 5000;

// Ends a child that the runner leaves while it still runs (an interruption
// above all) and reaps it: the caller goes on to undo what the child was
// doing, which must not race with the child still doing it. The child gets
// the interruption a terminal would have sent it, then SIGKILL when it does
// not end in time. Never raises; a further interrupt stays pending.
void stop_child(Child& child) noexcept {
  // A child blocked writing into a full pipe sees it closed instead.
  child.output.reset();
  child.errors.reset();
  ::kill(child.pid, SIGINT);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (pidfd.fd >= 0) {
    pollfd fd{pidfd.fd, POLLIN, 0};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_GRACE_MS);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) >= 0) break;
      if (errno != EINTR) break;
    }
  }
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped != 0) return;  // ended (or not ours to wait for)
  ::kill(child.pid, SIGKILL);
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The runner

namespace {

using logging::Logger;

Logger& subprocess_logger() {
  return logging::getLogger(logging::SUBPROCESS_LOGGER_NAME);
}

// Replaces every secret of the command's hidden arguments by its redacted
// form, so a tool that echoes a URL with its password never puts the password
// into the log or the failure dump.
class Redactor {
 public:
  Redactor(const CommandArgs& cmd, std::function<std::string(std::string_view)> filter)
      : filter_(std::move(filter)) {
    for (const auto& arg : cmd) {
      const auto* hidden = std::get_if<HiddenText>(&arg);
      if (hidden == nullptr || hidden->secret.empty() || hidden->secret == hidden->redacted)
        continue;
      secrets_.emplace_back(hidden->secret, hidden->redacted);
    }
    // A secret that contains another must be replaced whole.
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  std::string apply(std::string_view text) const {
    std::string out(text);
    for (const auto& [secret, redacted] : secrets_) {
      std::size_t pos = 0;
      while ((pos = out.find(secret, pos)) != std::string::npos) {
        out.replace(pos, secret.size(), redacted);
        pos += redacted.size();
      }
    }
    return filter_ ? filter_(out) : out;
  }
  bool empty() const { return secrets_.empty() && !filter_; }

 private:
  std::vector<std::pair<std::string, std::string>> secrets_;
  std::function<std::string(std::string_view)> filter_;
};

// The output of one run: the lines as the caller gets them and, only when the
// command hides secrets, the same lines redacted for the log and the dump.
struct CapturedOutput {
  std::vector<std::string> lines;  // each ends in "\n"
  std::vector<std::string> shown_lines;

  const std::vector<std::string>& for_display() const {
    return shown_lines.empty() ? lines : shown_lines;
  }
};

class OutputLogger {
 public:
  OutputLogger(const Redactor& redactor, int level, cli::SpinnerInterface* spinner,
               CapturedOutput& captured)
      : redactor_(redactor), level_(level), spinner_(spinner), captured_(captured) {}

  void add(std::string_view raw_line) {
    const std::string text = decode_child_output(raw_line);
    const std::string_view line = rstrip_text(text);
    captured_.lines.push_back(std::string(line) + "\n");
    if (redactor_.empty()) {
      subprocess_logger().log(level_, line);
    } else {
      std::string shown = redactor_.apply(line);
      subprocess_logger().log(level_, shown);
      captured_.shown_lines.push_back(std::move(shown) + "\n");
    }
    if (spinner_ != nullptr) spinner_->spin();
  }

 private:
  const Redactor& redactor_;
  int level_;
  cli::SpinnerInterface* spinner_;
  CapturedOutput& captured_;
};

// Merged output: lines are logged while the child runs, so a child writing
// much output never blocks on a full pipe.
void read_merged(int fd, OutputLogger& out) {
  std::vector<pollfd> fds{{fd, POLLIN, 0}};
  BlockReader reader;
  std::vector<std::string> lines;
  LineSplitter splitter;
  for (;;) {
    wait_readable(fds);
    const std::string_view block = reader.read(fd);
    const bool more = !block.empty();
    if (more) {
      splitter.feed(block, lines);
    } else {
      splitter.finish(lines);
    }
    for (const auto& line : lines) out.add(line);
    lines.clear();
    if (!more) return;
  }
}

// Both streams apart, each read to its end while the other is drained too.
std::pair<std::string, std::string> read_split(int out_fd, int err_fd) {
  std::string out, err;
  BlockReader reader;
  std::vector<pollfd> fds{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[] = {&out, &err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    wait_readable(fds);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (const std::string_view block = reader.read(fds[i].fd); !block.empty()) {
        sinks[i]->append(block);
      } else {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  return {std::move(out), std::move(err)};
}

void log_all_lines(std::string_view bytes, OutputLogger& out) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  splitter.feed(bytes, lines);
  splitter.finish(lines);
  for (const auto& line : lines) out.add(line);
}

// The text of standard output as the caller gets it with `stdout_only`:
// decoded, with "\r\n" and "\r" read as "\n".
std::string translate_newlines(std::string_view bytes) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  splitter.feed(bytes, lines);
  std::string text;
  for (const auto& line : lines) text += decode_child_output(line) + "\n";
  lines.clear();
  splitter.finish(lines);
  for (const auto& line : lines) text += decode_child_output(line);
  return text;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

}  // namespace

std::string make_subprocess_output_error(const CommandArgs& cmd_args,
                                         const std::optional<std::string>& cwd,
                                         const std::vector<std::string>& lines, int exit_status) {
  return fmt::format(
      "Command errored out with exit status {}:\n"
      " command: {}\n"
      "     cwd: {}\n"
      "Complete output ({} lines):\n"
      "{}{}",
      exit_status, format_command_args(cmd_args), cwd.value_or("None"), lines.size(),
      join_lines(lines), LOG_DIVIDER);
}

std::string call_subprocess(const CommandArgs& cmd, const SubprocessOptions& options) {
  Logger& logger = subprocess_logger();
  const int log_level = options.show_stdout ? logging::INFO : logging::VERBOSE;
  // With a log file the root level is DEBUG, so the output counts as shown
  // even when the console does not print it.
  const bool showing_subprocess = logger.is_enabled_for(log_level);
  cli::SpinnerInterface* spinner = showing_subprocess ? nullptr : options.spinner;
  const std::string command_desc = options.command_desc.value_or(format_command_args(cmd));

  logger.log(log_level, "Running command {}", command_desc);
  const std::vector<std::string> env =
      child_environment(options.extra_environ, options.unset_environ);
  Child child;
  try {
    child = start_child(reveal_command_args(cmd), options.cwd, env, options.stdout_only);
  } catch (const OSError& error) {
    if (options.log_failed_cmd)
      logger.critical("Error {} while executing command {}", error.str(), command_desc);
    throw;
  }

  const Redactor redactor(cmd, options.redact_output);
  CapturedOutput captured;
  std::string stdout_text;
  int returncode = 0;
  {
    ScopeExit stop_on_failure([&] { stop_child(child); });
    if (options.stdout_only) {
      OutputLogger out(redactor, log_level, nullptr, captured);
      auto [out_bytes, err_bytes] = read_split(child.output.fd, child.errors.fd);
      log_all_lines(out_bytes, out);
      log_all_lines(err_bytes, out);
      stdout_text = translate_newlines(out_bytes);
    } else {
      OutputLogger out(redactor, log_level, spinner, captured);
      read_merged(child.output.fd, out);
    }
    child.output.reset();
    child.errors.reset();
    returncode = wait_for_child(child.pid);
    stop_on_failure.dismiss();
  }

  const auto& ok = options.extra_ok_returncodes;
  const bool proc_had_error =
      returncode != 0 && std::find(ok.begin(), ok.end(), returncode) == ok.end();
  if (spinner != nullptr) spinner->finish(proc_had_error ? "error" : "done");
  if (proc_had_error) {
    if (options.on_returncode == "raise") {
      if (!showing_subprocess && options.log_failed_cmd) {
        logger.error(
            make_subprocess_output_error(cmd, options.cwd, captured.for_display(), returncode));
      }
      throw InstallationSubprocessError(returncode, command_desc);
    }
    if (options.on_returncode == "warn") {
      logger.warning("Command \"{}\" had error code {} in {}", command_desc, returncode,
                     options.cwd.value_or("None"));
    } else if (options.on_returncode != "ignore") {
      throw ValueError("Invalid value: on_returncode=" + repr(options.on_returncode));
    }
  }
  return options.stdout_only ? stdout_text : join_lines(captured.lines);
}

SubprocessRunner runner_with_spinner_message(std::string message) {
  return [message = std::move(message)](const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& cwd,
                                        const std::map<std::string, std::string>& extra_environ) {
    cli::open_spinner(message, [&](cli::SpinnerInterface& spinner) {
      SubprocessOptions options;
      options.cwd = cwd;
      options.extra_environ = extra_environ;
      options.spinner = &spinner;
      call_subprocess(make_command(cmd), options);
    });
  };
}

}  // namespace skarn::utils
