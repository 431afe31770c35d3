// The user-agent text: the installer's name and version, then a compact JSON
// object (sorted keys, ASCII only) describing the interpreter, the system and
// the run, which index operators read to know their users.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarn::network {

inline constexpr const char* CI_ENVIRONMENT_VARIABLES[] = {"BUILD_BUILDID", "BUILD_ID", "CI",
                                                           "SKARN_IS_CI"};

// Everything the object is made of; empty texts and absent values leave their keys out.
struct UserAgentFacts {
  std::string python_version;       // major.minor.micro
  std::string implementation_name;  // "CPython", "PyPy", ...
  std::optional<std::string> implementation_version;
  bool is_linux = true;
  std::string distro_name;
  std::string distro_version;
  std::string distro_id;  // the release code name
  std::pair<std::string, std::string> libc;
  std::string system_name;
  std::string system_release;
  std::string cpu;
  std::optional<std::string> openssl_version;
  std::optional<std::string> setuptools_version;
  std::optional<std::string> rustc_version;
  bool ci = false;
  std::optional<std::string> user_data;
};

// The facts of this process and machine (starts the interpreter for its version).
UserAgentFacts gather_user_agent_facts();
std::string format_user_agent(const UserAgentFacts& facts);
std::string user_agent();
// Starts the user agent's child-process probe now, so that it runs while the
// caller goes on with other work; the run's first user agent collects it.
void start_user_agent_probe();

bool looks_like_ci();

// ("glibc", version) or ("", "").
std::pair<std::string, std::string> libc_ver();
std::optional<std::string> glibc_version_string();

// Name, version and code name from the text of an os-release file.
struct DistroInfo {
  std::string name;
  std::string version;
  std::string codename;
};
DistroInfo parse_os_release(std::string_view text);

// The version word of `rustc --version` output, when it has the expected form.
std::optional<std::string> rustc_version_from_output(std::string_view output);

// The version of setuptools installed in one of the folders (the default
// environment's search path), read from its metadata folder's name.
std::optional<std::string> installed_setuptools_version(const std::vector<std::string>& folders);

}  // namespace skarn::network
