// One distribution the finder found: a project name, a version and the link
// where it lies. Compared, ordered and hashed by all three.
#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "skarn/models/link.h"
#include "standards/version.h"

namespace skarn::models {

class InstallationCandidate {
 public:
  // `version` is parsed leniently: a legacy version when it is not standard.
  InstallationCandidate(std::string name, std::string_view version, Link link);
  // The same with a name that the candidates of one project share: a page
  // can name millions of files.
  InstallationCandidate(std::shared_ptr<const std::string> name, std::string_view version,
                        Link link);

  [[nodiscard]] const std::string& name() const { return *name_; }

 private:
  std::shared_ptr<const std::string> name_;  // never null

 public:
  standards::AnyVersion version;
  Link link;

  // "'name' candidate (version 1.0 at <link text>)".
  [[nodiscard]] std::string str() const;
  [[nodiscard]] std::string repr() const;

  friend bool operator==(const InstallationCandidate& a, const InstallationCandidate& b) {
    return a.name() == b.name() && a.version == b.version && a.link == b.link;
  }
  friend std::strong_ordering operator<=>(const InstallationCandidate& a,
                                          const InstallationCandidate& b) {
    if (auto c = a.name() <=> b.name(); c != 0) return c;
    if (auto c = a.version <=> b.version; c != 0) return c;
    return a.link <=> b.link;
  }
};

}  // namespace skarn::models

template <>
struct std::hash<skarn::models::InstallationCandidate> {
  std::size_t operator()(const skarn::models::InstallationCandidate& c) const noexcept {
    std::size_t h = std::hash<std::string>{}(c.name());
    h = h * 31 + c.version.hash();
    return h * 31 + std::hash<skarn::models::Link>{}(c.link);
  }
};
