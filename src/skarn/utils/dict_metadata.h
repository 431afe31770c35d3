// Metadata providers over files held in memory: the ".dist-info" folder of a
// wheel, read out of the archive once so that the archive can be closed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/metadata/reader.h"

namespace skarn::utils {

// Metadata file names (paths inside the metadata folder) to their raw bytes.
using MetadataFiles = std::map<std::string, std::string, std::less<>>;

class DictMetadata : public metadata::reader::MetadataProvider {
 public:
  explicit DictMetadata(MetadataFiles metadata) : metadata_(std::move(metadata)) {}

  bool has_metadata(std::string_view name) const override;
  // Strict UTF-8; the decoding error's reason ends in " in {name} file".
  // LookupError for a name that is not held.
  std::string get_metadata(std::string_view name) const override;
  bool metadata_isdir(std::string_view) const override { return false; }
  std::vector<std::string> metadata_listdir(std::string_view) const override { return {}; }

 protected:
  MetadataFiles metadata_;
};

// The metadata of one wheel, named for messages by the wheel's location.
class WheelMetadata : public DictMetadata {
 public:
  WheelMetadata(MetadataFiles metadata, std::string wheel_name)
      : DictMetadata(std::move(metadata)), wheel_name_(std::move(wheel_name)) {}
  // A decoding error is UnsupportedWheel "Error decoding metadata for {wheel}: {error}".
  std::string get_metadata(std::string_view name) const override;

 private:
  std::string wheel_name_;
};

}  // namespace skarn::utils
