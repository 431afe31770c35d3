// Temporary stand-ins for two error kinds of the shared error hierarchy; this
// file goes away once the hierarchy is in place.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace skarn::locations {

class UserInstallationInvalid : public std::runtime_error {
 public:
  UserInstallationInvalid() : std::runtime_error("User base directory is not specified") {}
  std::string str() const { return what(); }
};

class InvalidSchemeCombination : public std::runtime_error {
 public:
  explicit InvalidSchemeCombination(std::vector<std::string> option_names)
      : std::runtime_error("Cannot set " + option_names.at(0) + " and " + option_names.at(1) +
                           " together") {}
  std::string str() const { return what(); }
};

}  // namespace skarn::locations
