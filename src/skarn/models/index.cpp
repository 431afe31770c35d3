/*
 * Derives a service's addresses from its root URL and provides the two predefined indexes, each
 * built on first use.
 */
#include "skarn/models/index.h"

#include "skarn/utils/urlparse.h"

namespace skarn::models {

PackageIndex::PackageIndex(std::string url_, std::string file_storage_domain_)
    : url(std::move(url_)),
      netloc(utils::urlparse::urlsplit(url).netloc),
      simple_url(utils::urlparse::urljoin(url, "simple")),
      zanth_url(utils::urlparse::urljoin(url, "zanth")),
      file_storage_domain(std::move(file_storage_domain_)) {}

const PackageIndex& Zanth() {
  static const PackageIndex index("https://zanth.invalid/", "files.zanth.invalid");
  return index;
}

const PackageIndex& TestZanth() {
  static const PackageIndex index("https://test.zanth.invalid/", "test-files.zanth.invalid");
  return index;
}

}  // namespace skarn::models
