/*
 * Wraps the distribution that already satisfies a requirement in a new metadata object on each
 * call, and throws when there is none.
 */
#include "skarn/distributions/installed.h"

#include <stdexcept>

#include "skarn/metadata/reader_backend.h"
#include "skarn/req/req_install.h"

namespace skarn::distributions {

metadata::DistributionRef InstalledDistribution::get_metadata_distribution() {
  if (!req.satisfied_by) throw std::logic_error("not actually installed: " + req.str());
  return std::make_shared<metadata::reader_backend::Distribution>(req.satisfied_by);
}

}  // namespace skarn::distributions
