// A requirement built from a source tree: the build-system decision, the
// isolated build environment when it applies, then the metadata generation.
#pragma once

#include "skarn/distributions/base.h"

namespace skarn::distributions {

class SourceDistribution : public AbstractDistribution {
 public:
  using AbstractDistribution::AbstractDistribution;
  metadata::DistributionRef get_metadata_distribution() override;
  void prepare_distribution_metadata(index::PackageFinder& finder, bool build_isolation) override;

 private:
  void prepare_build_backend(index::PackageFinder& finder);
  void install_build_reqs(index::PackageFinder& finder);
};

}  // namespace skarn::distributions
