/*
 * Picks the class that prepares a requirement; the result only refers to the requirement, which
 * must outlive it.
 */
#include "skarn/distributions/base.h"

#include "skarn/distributions/installed.h"
#include "skarn/distributions/sdist.h"
#include "skarn/distributions/wheel.h"
#include "skarn/req/req_install.h"

namespace skarn::distributions {

AbstractDistribution::~AbstractDistribution() = default;

std::unique_ptr<AbstractDistribution> make_distribution_for_install_requirement(
    req::InstallRequirement& install_req) {
  // Tested before the wheel case, so an editable requirement goes to SourceDistribution whatever
  // is_wheel() says.
  if (install_req.editable) return std::make_unique<SourceDistribution>(install_req);
  if (install_req.is_wheel()) return std::make_unique<WheelDistribution>(install_req);
  return std::make_unique<SourceDistribution>(install_req);
}

}  // namespace skarn::distributions
