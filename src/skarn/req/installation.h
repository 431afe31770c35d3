// The installation loop: the resolved requirements installed in order, an
// older installed version of each first moved into a stash, put back when
// the new install fails or is interrupted (after removing what the failed
// install wrote, and nothing else), deleted once it succeeded, and left in
// its stash, with a warning naming it, when the new files went in but a
// later step failed. A failed first install, with no old version, still
// removes what it wrote, the folders it made included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn/req/req_install.h"

namespace skarn::req {

struct InstallationResult {
  std::string name;
  // "InstallationResult(name={name!r})".
  [[nodiscard]] std::string repr() const;
};

// `requirements` are named and in installation order; `settings` go to each
// requirement's `install`. Stops at the first failure or interruption, which
// is raised after the old version of that requirement was put back.
std::vector<InstallationResult> install_given_reqs(
    const std::vector<std::shared_ptr<InstallRequirement>>& requirements,
    const InstallSettings& settings, const InstalledProbe& probe = InstalledProbe::current());

}  // namespace skarn::req
