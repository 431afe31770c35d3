// The CA certificate bundle that verifying requests trust: "cacert.pem" shipped
// beside the executable (copied from the system's bundle at build time), or
// the file named by `_SKARN_STANDALONE_CERT`, which an isolated build passes
// on to its child installer.
#pragma once

#include <string>
#include <string_view>

namespace skarn::network {

// The bundle for a given `_SKARN_STANDALONE_CERT` value (null when unset) and
// executable path: a non-empty override unchanged and unchecked, else the
// bundle beside the executable (the system's when there is none there).
std::string find_ca_bundle(const char* standalone, std::string_view executable);
// The bundle's path, decided once per process.
const std::string& where();
// The bundle's text.
std::string contents();

}  // namespace skarn::network
