// Requirement strings: name, extras, version specifiers or a URL, and a marker.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "standards/errors.h"
#include "standards/markers.h"
#include "standards/specifiers.h"

namespace skarn::standards {

class Requirement {
 public:
  // Throws InvalidRequirement: the reason with a caret line under the refused
  // text, or "Invalid URL: <url>" / "Invalid URL given" for a bad URL. A bad
  // clause inside the specifiers fails with InvalidSpecifier as raised.
  // `legacy` allow: a clause may be legacy (so "pkg==1.0[x]" parses); refuse:
  // the standard grammar alone.
  explicit Requirement(std::string_view text,
                       SpecifierSet::Legacy legacy = SpecifierSet::Legacy::allow);

  std::string name;
  std::set<std::string> extras;  // as written
  SpecifierSet specifier;
  std::optional<std::string> url;
  std::optional<Marker> marker;

  // name, "[" sorted extras joined by "," "]", specifiers, "@ url" (a blank
  // before ";" then), "; marker".
  std::string str() const;

  friend bool operator==(const Requirement& a, const Requirement& b);
};

}  // namespace skarn::standards
