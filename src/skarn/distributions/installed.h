// A requirement already satisfied by an installed distribution.
#pragma once

#include "skarn/distributions/base.h"

namespace skarn::distributions {

class InstalledDistribution : public AbstractDistribution {
 public:
  using AbstractDistribution::AbstractDistribution;
  // The installed distribution of `req.satisfied_by` (std::logic_error when unset).
  metadata::DistributionRef get_metadata_distribution() override;
  void prepare_distribution_metadata(index::PackageFinder&, bool) override {}
};

}  // namespace skarn::distributions
