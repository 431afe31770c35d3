// Starts tests/support/http_server.py as a child process on 127.0.0.1 and
// reads its request log, for tests that talk to a real server.
#pragma once

#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace skarn::test {

inline std::string support_script() {
  return std::string(SKARN_SOURCE_DIR) + "/tests/support/http_server.py";
}

// A child process that prints the port it listens on as its first line.
struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
};

inline ServerProcess start_port_server(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  ServerProcess server;
  int rc = posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start the test server");
  }
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  if (line.empty()) throw std::runtime_error("the test server did not start");
  server.port = std::stoi(line);
  return server;
}

inline void stop_port_server(const ServerProcess& server) {
  ::kill(server.pid, SIGTERM);
  int status;
  ::waitpid(server.pid, &status, 0);
}

class TestServer {
 public:
  // `extra`: arguments after the log file (--tls CERT KEY, --client-ca CA, --proxy).
  TestServer(const std::string& folder, const std::vector<std::string>& extra = {},
             bool tls = false)
      : log_(folder + "/requests-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()) +
             ".log"),
        tls_(tls) {
    std::vector<std::string> args = {"/usr/bin/python3", support_script(), "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    ServerProcess server = start_port_server(std::move(args));
    pid_ = server.pid;
    port_ = server.port;
  }
  ~TestServer() { stop_port_server({pid_, port_}); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every request seen so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }

 private:
  static int next_id() {
    static int id = 0;
    return ++id;
  }
  std::string log_;
  bool tls_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A test CA with a server certificate for 127.0.0.1 and a client bundle, made by openssl.
inline void make_test_ca(const std::string& folder) {
  std::string cmd = "/usr/bin/python3 " + support_script() + " --make-ca " + folder;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the test CA");
}

}  // namespace skarn::test
