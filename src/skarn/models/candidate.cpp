/*
 * Builds a candidate from a project name, version text and link, and renders it as a readable
 * phrase or a constructor-like form.
 */
#include "skarn/models/candidate.h"

#include "skarn/utils/repr.h"

namespace skarn::models {

InstallationCandidate::InstallationCandidate(std::string name_, std::string_view version_,
                                             Link link_)
    : name(std::move(name_)), version(standards::parse(version_)), link(std::move(link_)) {}

std::string InstallationCandidate::str() const {
  return skarn::repr(name) + " candidate (version " + version.str() + " at " + link.str() + ")";
}

// For example "<InstallationCandidate('foo', <Version('1.0')>, ...)>", with "LegacyVersion" in
// place of "Version" when the version is a legacy one.
std::string InstallationCandidate::repr() const {
  std::string kind = version.is_legacy() ? "LegacyVersion" : "Version";
  return "<InstallationCandidate(" + skarn::repr(name) + ", <" + kind + "(" +
         skarn::repr(version.str()) + ")>, " + link.repr() + ")>";
}

}  // namespace skarn::models
