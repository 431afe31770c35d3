/*
 * Serves metadata files from memory, decoding on request; a decoding failure gains the file name
 * and, for wheels, becomes an error naming the wheel.
 */
#include "skarn/utils/dict_metadata.h"

#include "skarn/utils/encoding.h"
#include "skarn/utils/repr.h"

namespace skarn::utils {

bool DictMetadata::has_metadata(std::string_view name) const {
  return metadata_.contains(name);
}

std::string DictMetadata::get_metadata(std::string_view name) const {
  auto found = metadata_.find(name);
  if (found == metadata_.end()) throw LookupError(repr(name));
  try {
    return decode_utf8(found->second);
  } catch (UnicodeDecodeError& e) {
    // Caught by non-const reference and rethrown with a bare `throw`, so the caller receives this
    // same object with its context set.
    e.context = " in " + std::string(name) + " file";
    throw;
  }
}

std::string WheelMetadata::get_metadata(std::string_view name) const {
  try {
    return DictMetadata::get_metadata(name);
  } catch (const UnicodeDecodeError& e) {
    throw UnsupportedWheel("Error decoding metadata for " + wheel_name_ + ": " + e.str());
  }
}

}  // namespace skarn::utils
