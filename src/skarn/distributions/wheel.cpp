/*
 * Reads a requirement's metadata straight from its local wheel file, once both path and name are
 * known.
 */
#include "skarn/distributions/wheel.h"

#include <stdexcept>

#include "skarn/metadata/metadata.h"
#include "skarn/req/req_install.h"
#include "standards/names.h"

namespace skarn::distributions {

metadata::DistributionRef WheelDistribution::get_metadata_distribution() {
  if (!req.local_file_path) throw std::logic_error("Set as part of preparation during download");
  // The name is dereferenced below, so a requirement without one has to stop here.
  if (!req.name()) throw std::logic_error("Wheels are never unnamed");
  metadata::FilesystemWheel wheel(*req.local_file_path);
  return metadata::get_wheel_distribution(wheel, standards::canonicalize_name(*req.name()));
}

}  // namespace skarn::distributions
