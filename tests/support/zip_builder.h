// Writes small ZIP archives (wheels, zipped eggs) for tests.
#pragma once

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace skarn::test {

// Member names with their bytes, in archive order; a name ending in "/" is a folder.
using ZipMembers = std::vector<std::pair<std::string, std::string>>;

// `modes`: member name -> Unix mode stored in its external attributes (the
// upper 16 bits), for members whose mode matters.
inline void write_zip(const std::string& path, const ZipMembers& members,
                      const std::map<std::string, unsigned>& modes = {}) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot create " + path);
  for (const auto& [name, data] : members) {
    if (name.ends_with('/')) {
      zip_dir_add(z, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the data at zip_close and frees the copy then; it never
    // frees a buffer of no bytes, so an empty member gets none.
    char* copy = nullptr;
    if (!data.empty()) {
      copy = static_cast<char*>(std::malloc(data.size()));
      std::copy(data.begin(), data.end(), copy);
    }
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), copy ? 1 : 0);
    const zip_int64_t index =
        src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (index < 0) throw std::runtime_error("cannot add " + name);
    if (auto mode = modes.find(name); mode != modes.end())
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(mode->second) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace skarn::test
