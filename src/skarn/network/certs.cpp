#include "skarn/network/certs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/filesystem.h"

#ifndef SKARN_CA_BUNDLE_NAME
#define SKARN_CA_BUNDLE_NAME "cacert.pem"
#endif

namespace skarn::network {
namespace {

// The system's own bundle stands in when no copy sits beside the executable,
// which is the case for the test binaries and benchmarks.
constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

std::string find_ca_bundle(const char* standalone, std::string_view executable) {
  if (standalone && *standalone) return standalone;
  std::string beside = utils::join_path(utils::dirname(executable), SKARN_CA_BUNDLE_NAME);
  if (::access(beside.c_str(), R_OK) == 0 || ::access(SYSTEM_BUNDLE, R_OK) != 0) return beside;
  return SYSTEM_BUNDLE;
}

const std::string& where() {
  static const std::string path =
      find_ca_bundle(std::getenv("_SKARN_STANDALONE_CERT"), interpreter::executable_file());
  return path;
}

std::string contents() {
  std::ifstream in(where(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace skarn::network
