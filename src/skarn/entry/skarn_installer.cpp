#include "skarn/entry/skarn_installer.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <ranges>

#include "skarn/cli/main.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/regex.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urls.h"

namespace skarn::entry {
namespace {

namespace logging = skarn::utils::logging;

logging::Logger& logger() {
  return logging::getLogger("skarn_installer");
}

// The interpreter's unbuffered switch, which callers may put before `-c`.
constexpr std::string_view kUnbuffered = "-u";

bool is_python_cmd(const std::vector<std::string>& args) {
  std::size_t i = (!args.empty() && args[0] == kUnbuffered) ? 1 : 0;
  return args.size() > i && args[i] == "-c";
}

// The argument list in the interpreter's list form, the credentials of every
// URL redacted: a command line can carry index URLs with their passwords.
std::string list_form(const std::vector<std::string>& argv) {
  const auto shown = argv | std::views::transform([](const auto& arg) {
                       return repr(utils::redact_urls_in_text(arg));
                     });
  return "[" + fmt::to_string(fmt::join(shown, ", ")) + "]";
}

// Ends the process the way the interpreter's sys.exit(text) does.
int fail(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// Matched as bytes: a path in the script need not be UTF-8.
const utils::Regex& setup_py_line_re() {
  static const utils::Regex re(SETUP_PY_LINE_RE, utils::Regex::Classes::bytes);
  return re;
}

// The path of a matching statement: the captured text, or the value of the
// quoted literal when it has escapes (a path with a quote or a backslash).
std::optional<std::string> match_setup_py_line(std::string_view piece) {
  const auto m = setup_py_line_re().search(piece);
  if (!m || !m->group(1)) return std::nullopt;
  std::string captured(*m->group(1));
  const char open = piece[m->start(1) - 1];
  const char close = piece[m->end(1)];
  if (open == close && captured.find('\\') != std::string::npos) {
    std::string literal = open + captured + close;
    if (auto decoded = interpreter::decode_string_literal(literal)) return decoded;
  }
  return captured;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The code split at each ";" together with the white space around it.
std::vector<std::string_view> split_statements(std::string_view script) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t semi = script.find(';', start);
    std::size_t end = semi == std::string_view::npos ? script.size() : semi;
    std::size_t piece_end = end;
    if (semi != std::string_view::npos)
      while (piece_end > start && is_space(script[piece_end - 1])) --piece_end;
    pieces.push_back(script.substr(start, piece_end - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
    while (start < script.size() && is_space(script[start])) ++start;
  }
  return pieces;
}

}  // namespace

std::optional<std::string> analyze_python_cmd(std::string_view script) {
  std::vector<std::string> found;
  for (std::string_view piece : split_statements(script))
    if (auto path = match_setup_py_line(piece)) found.push_back(std::move(*path));
  if (found.size() != 1) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path file(found[0]);
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto absolute = std::filesystem::absolute(file, ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal().parent_path().string();
}

int run_python_cmd(const std::vector<std::string>& args) {
  if (args.size() < 2) return fail("'-c' requires an argument");
  const std::string& code = args[1];
  std::optional<std::string> setup_py_dir = analyze_python_cmd(code);
  logger().info("setup_py_dir = {}", setup_py_dir.value_or("None"));

  std::vector<std::string> argv{"setup.py"};
  argv.insert(argv.end(), args.begin() + 2, args.end());
  logger().debug("with sys.argv = {}", list_form(argv));

  std::error_code ec;
  if (setup_py_dir && std::filesystem::is_directory(*setup_py_dir, ec)) {
    interpreter::insert_sys_path_front(*setup_py_dir);
    if (::chdir(setup_py_dir->c_str()) != 0)
      return fail(fmt::format("cannot change to the folder {}", repr(*setup_py_dir)));
  }
  std::fflush(stdout);
  int status = interpreter::run_main_code(code, argv).exit_status;
  // As the interpreter's own exit: threads joined, exit handlers run, and a
  // failure to flush its streams turns success into 120.
  if (!interpreter::finalize() && status == 0) status = 120;
  return status;
}

namespace {

// The first interrupt is a flag that the next safe point raises on; a second
// one while that is still pending ends the process the default way, so a run
// stuck away from any safe point can still be stopped.
extern "C" void on_interrupt(int) {
  if (interrupt_pending()) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return;
  }
  note_interrupt();
}

// The installer role's interrupt handling.
void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

// What the interpreter does with an error nothing caught: report it, status 1.
int report_uncaught(const std::exception_ptr& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "Traceback (most recent call last):\n%s\n",
               describe_exception(error).c_str());
  return 1;
}

int install_package_steps(std::vector<std::string> argv, const Host& host) {
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  interpreter::set_invoked_as(argv.empty() ? std::string() : argv[0]);
  // As the interpreter does at start-up: a write to a closed pipe is an
  // error the writer sees (the logging layer reports it), not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  // The -c role needs the backend loaded before sys.path is read and before
  // any of its code runs; the installer role starts the interpreter lazily.
  if (is_python_cmd(args)) {
    try {
      interpreter::ensure_backend_loaded();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  logging::init_logging();
  logging::basic_config(logging::INFO, "%(process)d %(module)s:%(lineno)d %(message)s", stdout);

  // Under a shell's completion function standard output is the list of
  // completions: nothing else may be written there.
  const bool completing = std::getenv("SKARN_AUTO_COMPLETE") != nullptr;
  if (!completing) logger().info("skarn_installer: sys.argv = {}", list_form(argv));
  if (!host.is_frozen_env())
    return fail("This script should only be used from inside a frozen installer");

  const char* kairn = std::getenv("KAIRN_INSTALL_PATH");
  if (!kairn || !*kairn)
    return fail("KAIRN_INSTALL_PATH is not set: it must name the kairn installation folder");
  interpreter::append_sys_path(kairn);

  // A shell's completion function runs the program bare, with the line in
  // the environment; main answers it.
  if (args.empty() && !completing)
    return fail("no arguments given: expected a skarn command line or -c code");
  if (!args.empty() && args[0] == kUnbuffered) {
    args.erase(args.begin());
    if (args.empty()) return fail("no arguments given after -u: expected -c and code");
  }

  if (!args.empty() && args[0] == "-c") return run_python_cmd(args);

  install_signal_handlers();
  argv.assign(1, "skarn");
  argv.insert(argv.end(), args.begin(), args.end());
  if (!completing) logger().info("calling skarn with {}", list_form(argv));
  return cli::main(args);
}

// As the interpreter does at exit, and the -c role with it: output that could
// not be written (a full disk, a closed pipe) turns success into failure, so
// that no caller takes lost help or version text for a good run.
int with_stdout_flushed(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::ferror(stdout)) return status;
  std::clearerr(stdout);
  std::fprintf(stderr, "ERROR: could not write to standard output%s%s\n", error ? ": " : "",
               error ? std::strerror(error) : "");
  return status == 0 ? 120 : status;
}

}  // namespace

int install_package(std::vector<std::string> argv, const Host& host) {
  try {
    return with_stdout_flushed(install_package_steps(std::move(argv), host));
  } catch (const SystemExit& e) {
    return with_stdout_flushed(e.code);
  } catch (...) {
    return report_uncaught(std::current_exception());
  }
}

}  // namespace skarn::entry
