#include "skarn/models/index.h"

#include "skarn/utils/urlparse.h"

namespace skarn::models {

PackageIndex::PackageIndex(std::string url_, std::string file_storage_domain_)
    : url(std::move(url_)),
      netloc(utils::urlparse::urlsplit(url).netloc),
      simple_url(utils::urlparse::urljoin(url, "simple")),
      zanth_url(utils::urlparse::urljoin(url, "zanth")),
      file_storage_domain(std::move(file_storage_domain_)) {}

}  // namespace skarn::models
