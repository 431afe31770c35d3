// Normalised forms of project names, extras and versions.
#pragma once

#include <string>
#include <string_view>

#include "standards/version.h"

namespace skarn::standards {

// Lower case, every run of "-", "_" and "." as one "-" ("Foo.._Bar" -> "foo-bar").
std::string canonicalize_name(std::string_view name);

// The normalised text of a standard version with the trailing ".0"s of its
// release dropped ("1.0.0" -> "1"); any other text is returned unchanged.
std::string canonicalize_version(std::string_view version, bool strip_trailing_zero = true);
std::string canonicalize_version(const Version& version, bool strip_trailing_zero = true);

// Every run of characters other than ASCII letters, digits and "." becomes "-"; case kept.
std::string safe_name(std::string_view name);

// Every run of characters other than ASCII letters, digits, "." and "-" becomes
// "_", then lower case.
std::string safe_extra(std::string_view extra);

}  // namespace skarn::standards
