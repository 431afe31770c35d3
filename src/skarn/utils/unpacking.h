// Unpacking of source archives (zip and tar) into a requirement's folder.
//
// Every member must land inside the target folder. Beyond the lexical check
// the tar path never writes through a symbolic link that the archive itself
// planted, so a hostile archive cannot reach outside the folder by chaining
// links.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarn::utils {

// File-name endings of the archives the installer can unpack, in order: zip,
// tar, then bzip2 and xz when their codecs are available.
const std::vector<std::string>& SUPPORTED_EXTENSIONS();

// The process's file-creation mask.
unsigned current_umask();

// Splits off the first path component ("/" or "\" separated), after leading
// separators are dropped. The separator belongs to neither part.
std::pair<std::string, std::string> split_leading_dir(std::string_view path);

// True when every path has the same non-empty first component.
bool has_leading_dir(const std::vector<std::string>& paths);

// True when `target` is `directory` or lies below it by whole components,
// after both are made absolute and normalised lexically.
bool is_within_directory(std::string_view directory, std::string_view target);

// Mode 0777 less the umask, with every execute bit added.
void set_extracted_file_to_default_mode_plus_executable(const std::string& path);

// True when a zip member's external attributes denote an executable regular file.
bool zip_item_is_executable(unsigned external_attributes);

void unzip_file(const std::string& filename, const std::string& location, bool flatten = true);
void untar_file(const std::string& filename, const std::string& location);

// Chooses zip or tar by content type, name and content, then extracts.
// `link_text` is the redacted text of the link the file came from, or empty.
void unpack_file(const std::string& filename, const std::string& location,
                 std::string_view content_type, std::string_view link_text);

}  // namespace skarn::utils
