// Facts about the platform that several subsystems branch on.
#pragma once

#include <array>
#include <string_view>

namespace skarn::utils {

// Windows-only branches stay inactive on the Linux target.
inline constexpr bool WINDOWS = false;

// Projects that the installed-distribution listings skip by default.
inline constexpr std::array<std::string_view, 3> stdlib_pkgs = {"python", "argparse", "wsgiref"};

// Whether HTTPS can be spoken: the interpreter's TLS module loads, or the
// HTTP client brings TLS of its own.
bool has_tls();

}  // namespace skarn::utils
