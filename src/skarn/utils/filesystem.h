// File-system helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace skarn::utils {

// Creates a folder and its missing parents; an existing folder is no error.
void ensure_dir(const std::string& path);

}  // namespace skarn::utils
