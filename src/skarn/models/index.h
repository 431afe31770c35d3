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

// Reserved names that never resolve: users point --index-url or the
// configuration at a real index.
inline const PackageIndex Zanth{"https://zanth.invalid/", "files.zanth.invalid"};
inline const PackageIndex TestZanth{"https://test.zanth.invalid/", "test-files.zanth.invalid"};

}  // namespace skarn::models
