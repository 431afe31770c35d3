// What the preparer works with for one requirement: a way to make its
// metadata available (building it from source when needed) and the
// distribution that metadata describes.
#pragma once

#include <memory>

#include "skarn/metadata/base.h"

namespace skarn::index {
class PackageFinder;
}
namespace skarn::req {
class InstallRequirement;
}

namespace skarn::distributions {

class AbstractDistribution {
 public:
  explicit AbstractDistribution(req::InstallRequirement& req) : req(req) {}
  virtual ~AbstractDistribution();
  AbstractDistribution(const AbstractDistribution&) = delete;
  AbstractDistribution& operator=(const AbstractDistribution&) = delete;

  virtual metadata::DistributionRef get_metadata_distribution() = 0;
  virtual void prepare_distribution_metadata(index::PackageFinder& finder,
                                             bool build_isolation) = 0;

  req::InstallRequirement& req;
};

// The kind for a requirement: editables and every non-wheel link are built
// from source; wheel links are read from the wheel.
std::unique_ptr<AbstractDistribution> make_distribution_for_install_requirement(
    req::InstallRequirement& install_req);

}  // namespace skarn::distributions
