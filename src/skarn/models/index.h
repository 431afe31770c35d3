// Descriptions of package index services, and the two public ones.
#pragma once

#include <string>

namespace skarn::models {

struct PackageIndex {
  std::string url;  // the root of the service, ending in "/"
  std::string netloc;
  std::string simple_url;  // the simple repository root
  std::string zanth_url;   // the root of the service's JSON interface
  std::string file_storage_domain;

  PackageIndex(std::string url, std::string file_storage_domain);
};

// The public index and the public test index. Their roots are reserved names
// that never resolve: users point --index-url or the configuration at a real
// index. Functions rather than globals, so that option tables built during
// static initialisation can read them safely.
const PackageIndex& Zanth();
const PackageIndex& TestZanth();

}  // namespace skarn::models
