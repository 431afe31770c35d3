// A requirement whose link is a wheel: the metadata is read from the file.
#pragma once

#include "skarn/distributions/base.h"

namespace skarn::distributions {

class WheelDistribution : public AbstractDistribution {
 public:
  using AbstractDistribution::AbstractDistribution;
  // Reads the wheel at `req.local_file_path` for the requirement's canonical
  // name. Throws std::logic_error before preparation has set the path.
  metadata::DistributionRef get_metadata_distribution() override;
  void prepare_distribution_metadata(index::PackageFinder&, bool) override {}
};

}  // namespace skarn::distributions
