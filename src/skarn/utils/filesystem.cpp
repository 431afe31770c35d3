#include "skarn/utils/filesystem.h"

#include <filesystem>

namespace skarn::utils {

void ensure_dir(const std::string& path) {
  std::filesystem::create_directories(path);
}

}  // namespace skarn::utils
