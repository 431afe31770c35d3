// Runs a short script under Debian's interpreter (/usr/bin/python3, never the
// one first on PATH) as a black-box oracle: JSON in on standard input, JSON
// out on standard output. Standard-library modules only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace skarn::test {

inline nlohmann::json run_python_oracle(const std::string& script, const nlohmann::json& input) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/oracle-XXXXXX";
  if (!mkdtemp(dir_template.data())) throw std::runtime_error("mkdtemp failed");
  std::string script_path = dir_template + "/oracle.py";
  std::string input_path = dir_template + "/input.json";
  std::ofstream(script_path) << script;
  std::ofstream(input_path) << input.dump();
  std::string command = "/usr/bin/python3 -I " + script_path + " < " + input_path;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run /usr/bin/python3");
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  rmdir(dir_template.c_str());
  if (status != 0) throw std::runtime_error("oracle script failed: " + output);
  return nlohmann::json::parse(output);
}

}  // namespace skarn::test
