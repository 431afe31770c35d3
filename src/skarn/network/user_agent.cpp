#include "skarn/network/user_agent.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "skarn/interpreter/interpreter.h"
#include "skarn/models/json_writer.h"
#include "standards/text.h"

extern char** environ;

namespace skarn::network {
namespace {

// Keeps an unset variable (absent) apart from one set to an empty text.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A file that cannot be opened reads as empty, which the caller takes as the sign to try the next
// path.
std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A shell-style value: quotes removed, backslash escapes inside double quotes undone.
std::string unquote_value(std::string_view v) {
  std::string out;
  char quote = 0;
  // Quotes may open and close anywhere in the value. Inside single quotes a backslash is an
  // ordinary character; elsewhere it makes the next one literal, so "a\"b" in double quotes gives
  // a"b.
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < v.size()) {
        out += v[++i];
      } else {
        out += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (c == '#') {
      // Outside quotes a "#" ends the value, so `"Some Linux" # note` yields "Some Linux" once the
      // trailing blank is removed below.
      break;
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// Looks for the program before a pipe and a child are spent on it. An empty PATH entry stands for
// the current folder.
bool on_path(const std::string& program) {
  auto path = env("PATH");
  if (!path) return false;
  std::stringstream folders(*path);
  for (std::string dir; std::getline(folders, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// How every answer of `rustc --version` that counts begins.
constexpr std::string_view kAnswerStart = "rustc ";

// A `rustc --version` child with standard error merged into the pipe.
struct RustcProbe {
  pid_t pid = 0;
  int fd = -1;
  std::chrono::steady_clock::time_point started;
};

std::optional<RustcProbe> spawn_rustc() {
  if (!on_path("rustc")) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  char arg0[] = "rustc";
  char arg1[] = "--version";
  char* argv[] = {arg0, arg1, nullptr};
  // A failing answer never counts, so the backtrace a toolchain manager
  // would work out for it (tens of milliseconds) is not asked for.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("RUST_BACKTRACE=") && !entry.starts_with("RUST_LIB_BACKTRACE="))
      envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "rustc", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  return RustcProbe{pid, fds[0], std::chrono::steady_clock::now()};
}

// The probe started ahead by `start_user_agent_probe`, taken by the first
// user agent of the run.
std::optional<RustcProbe>& early_probe() {
  static std::optional<RustcProbe> probe;
  return probe;
}

// The probe's answer, killing it once `limit` has passed since it started.
// Any failure is simply no answer: the probe must never hold up or fail a run.
std::optional<std::string> collect_rustc(const RustcProbe& probe, std::chrono::milliseconds limit) {
  std::string output;
  const auto deadline = probe.started + limit;
  bool timed_out = false;
  bool cannot_count = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{probe.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(probe.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buf, static_cast<std::size_t>(got));
    // An answer that has begun otherwise can never count, whatever the child
    // does next: a toolchain manager with no toolchain prints its complaint
    // at once and then takes its time to exit.
    if (!kAnswerStart.starts_with(std::string_view(output).substr(0, kAnswerStart.size()))) {
      cannot_count = true;
      break;
    }
  }
  ::close(probe.fd);
  if (timed_out || cannot_count) ::kill(probe.pid, SIGKILL);
  int status = 0;
  while (::waitpid(probe.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || cannot_count || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return rustc_version_from_output(output);
}

// Runs `rustc --version` (or takes the one started early), killed after the limit.
std::optional<std::string> probe_rustc(std::chrono::milliseconds limit) {
  // Taking the probe empties the slot, so the same child cannot be collected twice.
  std::optional<RustcProbe> probe = std::exchange(early_probe(), std::nullopt);
  if (!probe) probe = spawn_rustc();
  if (!probe) return std::nullopt;
  return collect_rustc(*probe, limit);
}

}  // namespace

// Reads KEY=value lines; comments and lines without "=" are skipped, and a repeated key takes its
// last value. VERSION_CODENAME replaces a code name found earlier, while UBUNTU_CODENAME only
// fills an empty one, so their order in the file does not matter.
DistroInfo parse_os_release(std::string_view text) {
  DistroInfo info;
  std::string version_text;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    std::string key = line.substr(0, eq);
    std::string value = unquote_value(std::string_view(line).substr(eq + 1));
    if (key == "NAME")
      info.name = value;
    else if (key == "VERSION_ID")
      info.version = value;
    else if (key == "VERSION_CODENAME" || (key == "UBUNTU_CODENAME" && info.codename.empty()))
      info.codename = value;
    else if (key == "VERSION")
      version_text = value;
  }
  // Older files name the code name only in VERSION, as "12 (bookworm)".
  if (info.codename.empty()) {
    // In "12 (bookworm)" the brackets are at 3 and 12, so 8 characters are taken from position 4.
    // The search for ")" starts at the "(", which keeps the length from going negative.
    auto open = version_text.find('(');
    auto close = version_text.find(')', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos)
      info.codename = version_text.substr(open + 1, close - open - 1);
  }
  return info;
}

std::optional<std::string> rustc_version_from_output(std::string_view output) {
  if (!output.starts_with(kAnswerStart)) return std::nullopt;
  std::string_view rest = output.substr(kAnswerStart.size());
  auto start = rest.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start);
  auto end = rest.find_first_of(" \t\r\n");
  return std::string(rest.substr(0, end));
}

std::optional<std::string> glibc_version_string() {
  char buf[128];
  // confstr returns the size needed including the closing null, so a result above the buffer size
  // means a cut text, which is not used.
  std::size_t n = ::confstr(_CS_GNU_LIBC_VERSION, buf, sizeof buf);
  if (n > 0 && n <= sizeof buf) {
    std::string_view text(buf);
    // Expects a name and a version parted by exactly one space, as in "glibc 2.36"; any other
    // shape falls through to the lookup below.
    auto sp = text.find(' ');
    if (sp != std::string_view::npos && text.find(' ', sp + 1) == std::string_view::npos &&
        sp + 1 < text.size())
      return std::string(text.substr(sp + 1));
  }
  using Fn = const char* (*)();
  // Looked up at run time, so a C library without this function gives no version instead of a link
  // error.
  auto fn = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
  if (!fn) return std::nullopt;
  return std::string(fn());
}

std::pair<std::string, std::string> libc_ver() {
  auto version = glibc_version_string();
  // The empty pair makes format_user_agent leave out the libc entry.
  if (!version) return {"", ""};
  return {"glibc", *version};
}

// Presence is enough: a variable set to an empty text or to "false" counts as well.
bool looks_like_ci() {
  for (const char* name : CI_ENVIRONMENT_VARIABLES)
    if (std::getenv(name)) return true;
  return false;
}

std::optional<std::string> installed_setuptools_version(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::string name = entry.path().filename().string();
      const std::string low = standards::text::lower(name);
      if (!low.starts_with("setuptools-")) continue;
      for (std::string_view suffix : {".dist-info", ".egg-info"}) {
        if (!low.ends_with(suffix)) continue;
        // "setuptools-66.1.1" or, for eggs, "setuptools-66.1.1-py3.11"
        std::string rest = name.substr(11, name.size() - 11 - suffix.size());
        return rest.substr(0, rest.find('-'));
      }
    }
  }
  return std::nullopt;
}

UserAgentFacts gather_user_agent_facts() {
  UserAgentFacts f;
  const auto& py = interpreter::facts();
  f.python_version = std::to_string(py.version_info.major) + "." +
                     std::to_string(py.version_info.minor) + "." +
                     std::to_string(py.version_info.micro);
  f.implementation_name = py.platform_python_implementation;
  // PyPy numbers its own releases apart from the Python version it offers, and adds level and
  // serial unless final: "7.3.12" or, before a release, "7.3.12.beta.1". For the three names below
  // both versions are the same, and other implementations get none.
  if (f.implementation_name == "PyPy") {
    const auto& v = py.implementation_version;
    std::string text =
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.micro);
    if (v.releaselevel != "final") text += "." + v.releaselevel + "." + std::to_string(v.serial);
    f.implementation_version = text;
  } else if (f.implementation_name == "CPython" || f.implementation_name == "Jython" ||
             f.implementation_name == "IronPython") {
    f.implementation_version = f.python_version;
  }
  std::string os_release = read_text("/etc/os-release");
  if (os_release.empty()) os_release = read_text("/usr/lib/os-release");
  auto distro = parse_os_release(os_release);
  f.distro_name = distro.name;
  f.distro_version = distro.version;
  // The code name, not the ID field of the file, is what goes out as the distro's "id".
  f.distro_id = distro.codename;
  f.libc = libc_ver();
  if (utsname u{}; ::uname(&u) == 0) {
    f.system_name = u.sysname;
    f.system_release = u.release;
    f.cpu = u.machine;
  }
  f.openssl_version = OpenSSL_version(OPENSSL_VERSION);
  f.setuptools_version = installed_setuptools_version(py.sys_path);
  // Up to half a second may pass here when no probe was started ahead.
  f.rustc_version = probe_rustc(std::chrono::milliseconds(500));
  f.ci = looks_like_ci();
  f.user_data = env("SKARN_USER_AGENT_USER_DATA");
  return f;
}

// Empty or absent facts are dropped, and an object left without members is not written at all. The
// JSON objects sort their keys, so the order of the assignments does not show in the text.
std::string format_user_agent(const UserAgentFacts& f) {
  using nlohmann::json;
  json data = json::object();
  data["installer"] = {{"name", "skarn"}, {"version", SKARN_VERSION}};
  data["python"] = f.python_version;
  // The double braces matter: they make an object with one member, where single braces would make
  // an array of two texts.
  json impl = {{"name", f.implementation_name}};
  if (f.implementation_version) impl["version"] = *f.implementation_version;
  data["implementation"] = impl;
  if (f.is_linux) {
    json distro = json::object();
    if (!f.distro_name.empty()) distro["name"] = f.distro_name;
    if (!f.distro_version.empty()) distro["version"] = f.distro_version;
    if (!f.distro_id.empty()) distro["id"] = f.distro_id;
    json libc = json::object();
    if (!f.libc.first.empty()) libc["lib"] = f.libc.first;
    if (!f.libc.second.empty()) libc["version"] = f.libc.second;
    if (!libc.empty()) distro["libc"] = libc;
    if (!distro.empty()) data["distro"] = distro;
  }
  json system = json::object();
  if (!f.system_name.empty()) system["name"] = f.system_name;
  if (!f.system_release.empty()) system["release"] = f.system_release;
  if (!system.empty()) data["system"] = system;
  if (!f.cpu.empty()) data["cpu"] = f.cpu;
  if (f.openssl_version) data["openssl_version"] = *f.openssl_version;
  if (f.setuptools_version) data["setuptools_version"] = *f.setuptools_version;
  if (f.rustc_version) data["rustc_version"] = *f.rustc_version;
  // Written in every case: null says that no CI mark was found, which is weaker than false.
  data["ci"] = f.ci ? json(true) : json(nullptr);
  if (f.user_data) data["user_data"] = *f.user_data;
  return std::string("skarn/") + SKARN_VERSION + " " + models::json_dumps(data, {",", ":"});
}

// A second call keeps the child already waiting. It helps only before the facts are gathered,
// since that is when probe_rustc takes the child.
void start_user_agent_probe() {
  if (!early_probe()) early_probe() = spawn_rustc();
}

std::string user_agent() {
  // The machine's facts do not change within a run: their probes (a child
  // process, a scan of the search path) are paid once, not once per session.
  static const UserAgentFacts machine = gather_user_agent_facts();
  // Works on a copy, so the values read from the environment for this call do not change the
  // shared facts.
  UserAgentFacts facts = machine;
  facts.ci = looks_like_ci();
  facts.user_data = env("SKARN_USER_AGENT_USER_DATA");
  return format_user_agent(facts);
}

}  // namespace skarn::network
