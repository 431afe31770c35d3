// The text of the installation error a call raises, or "no error".
#pragma once

#include <functional>
#include <string>

#include "skarn/utils/exceptions.h"

namespace skarn::test {

inline std::string installation_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InstallationError& e) {
    return e.str();
  }
  return "no error";
}

}  // namespace skarn::test
