// The generic backtracking resolution engine: everything a provider, a reporter and a
// driver need.
#pragma once

#include <string_view>

#include "tessary/providers.h"
#include "tessary/reporters.h"
#include "tessary/resolvers.h"
#include "tessary/structs.h"

namespace tessary {

inline constexpr std::string_view VERSION = "0.8.0";

}  // namespace tessary
