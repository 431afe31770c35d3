#include "skarn/models/candidate.h"

#include "skarn/utils/repr.h"

namespace skarn::models {

InstallationCandidate::InstallationCandidate(std::string name, std::string_view version, Link link)
    : InstallationCandidate(std::make_shared<const std::string>(std::move(name)), version,
                            std::move(link)) {}

InstallationCandidate::InstallationCandidate(std::shared_ptr<const std::string> name,
                                             std::string_view version, Link link)
    : name_(std::move(name)), version(standards::parse(version)), link(std::move(link)) {}

std::string InstallationCandidate::str() const {
  return skarn::repr(name()) + " candidate (version " + version.str() + " at " + link.str() + ")";
}

std::string InstallationCandidate::repr() const {
  std::string kind = version.is_legacy() ? "LegacyVersion" : "Version";
  return "<InstallationCandidate(" + skarn::repr(name()) + ", <" + kind + "(" +
         skarn::repr(version.str()) + ")>, " + link.repr() + ")>";
}

}  // namespace skarn::models
