// Readers of the metadata inside a wheel file: the one top-level ".dist-info"
// folder, its WHEEL file with the Wheel-Version this installer supports, and a
// reader distribution over all of that folder's files, held in memory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/metadata/reader.h"
#include "skarn/utils/rfc822.h"
#include "skarn/utils/zip_archive.h"

namespace skarn::utils {

// The newest Wheel-Version installed without a warning.
inline constexpr std::pair<int, int> VERSION_COMPATIBLE = {1, 0};
// No metadata file of a wheel comes near this; a member that claims or
// unpacks to more is refused rather than held in memory.
inline constexpr std::uint64_t MAX_METADATA_FILE_SIZE = std::uint64_t{64} << 20;

// The ".dist-info" folder name and the parsed WHEEL headers. Throws
// UnsupportedWheel, its text prefixed with "{name} has an invalid wheel, "
// except for an incompatible Wheel-Version.
std::pair<std::string, rfc822::Message> parse_wheel(const ZipArchive& wheel_zip,
                                                    std::string_view name);

// The one top-level folder ending in ".dist-info", which must begin with the
// project's canonical name once normalised itself.
std::string wheel_dist_info_dir(const ZipArchive& source, std::string_view name);

// One member's bytes; UnsupportedWheel "could not read {path!r} file: {e!r}".
std::string read_wheel_metadata_file(const ZipArchive& source, std::string_view path);

// The header block of "{dist_info_dir}/WHEEL", strict UTF-8.
rfc822::Message wheel_metadata(const ZipArchive& source, std::string_view dist_info_dir);

// The Wheel-Version as whole numbers.
std::vector<long long> wheel_version(const rfc822::Message& wheel_data);

// Refuses a Wheel-Version of a newer major than supported; warns about a newer minor.
void check_compatibility(const std::vector<long long>& version, std::string_view name);

// A ".dist-info" reader distribution of the wheel named `name`, located at
// `location`, whose metadata is every file of its ".dist-info" folder read into
// memory (the archive is not needed afterwards).
std::shared_ptr<metadata::reader::Distribution> distribution_for_wheel(const ZipArchive& wheel_zip,
                                                                       std::string_view name,
                                                                       std::string location);

}  // namespace skarn::utils
