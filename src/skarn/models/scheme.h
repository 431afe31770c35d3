// The five install folders of one installation.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace skarn::models {

// Every loop over a scheme's folders follows this order.
inline constexpr std::array<std::string_view, 5> SCHEME_KEYS = {"platlib", "purelib", "headers",
                                                                "scripts", "data"};

// Where each kind of file of one installed distribution goes. Mutable: a root
// install rewrites every folder in place.
struct Scheme {
  std::string platlib;  // modules with compiled parts
  std::string purelib;  // pure modules
  std::string headers;  // C headers of the distribution
  std::string scripts;  // console scripts and other executables
  std::string data;     // data files, relative to the installation's base

  // The folder of one of SCHEME_KEYS; throws std::out_of_range for another key.
  std::string& operator[](std::string_view key);
  const std::string& operator[](std::string_view key) const;

  friend bool operator==(const Scheme&, const Scheme&) = default;
};

}  // namespace skarn::models
