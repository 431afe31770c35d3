// The CA certificate bundle that verifying requests trust: "cacert.pem" shipped
// beside the executable (copied from the system's bundle at build time), or
// the file named by `_SKARN_STANDALONE_CERT`, which an isolated build passes
// on to its child installer.
#pragma once

#include <string>

namespace skarn::network {

// The bundle's path, decided once per process.
const std::string& where();
// The bundle's text.
std::string contents();

}  // namespace skarn::network
