// What the install command asks of a resolver: the requirement set to install
// for the root requirements, and the order to install it in. The default
// resolver and the older breadth-first one both implement it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skarn/req/req_install.h"
#include "skarn/req/req_set.h"

namespace skarn::resolution {

// Makes the install requirement of a dependency text, its parent as origin.
// The command binds it to the dependency constructor with the run's
// isolation and build-system settings.
using InstallRequirementProvider = std::function<std::shared_ptr<req::InstallRequirement>(
    const std::string& requirement, std::shared_ptr<const req::InstallRequirement> comes_from)>;

class BaseResolver {
 public:
  virtual ~BaseResolver() = default;
  // The root requirements come from the command line, requirements files and
  // constraints files (constraints marked as such).
  virtual req::RequirementSet resolve(
      std::vector<std::shared_ptr<req::InstallRequirement>> root_reqs,
      bool check_supported_wheels) = 0;
  virtual std::vector<std::shared_ptr<req::InstallRequirement>> get_installation_order(
      const req::RequirementSet& req_set) = 0;
};

}  // namespace skarn::resolution
