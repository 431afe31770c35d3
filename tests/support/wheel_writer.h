// Writes small wheels and installed distributions with given metadata, for
// local indexes and environments made at test time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "support/zip_builder.h"

namespace skarn::test {

struct WheelSpec {
  std::string name;
  std::string version;
  std::vector<std::string> requires_dist = {};  // "bar>=1", "baz; extra == 'x'"
  std::string requires_python = {};
  std::vector<std::string> provides_extra = {};
  std::string tag = "py3-none-any";
  // The metadata's own name and version when they should differ from the file name's.
  std::string metadata_name = {};
  std::string metadata_version = {};
};

inline std::string metadata_text(const std::string& name, const std::string& version,
                                 const WheelSpec& spec) {
  std::string text = "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n";
  if (!spec.requires_python.empty()) text += "Requires-Python: " + spec.requires_python + "\n";
  for (const auto& extra : spec.provides_extra) text += "Provides-Extra: " + extra + "\n";
  for (const auto& requirement : spec.requires_dist) text += "Requires-Dist: " + requirement + "\n";
  return text + "\n";
}

inline std::string wheel_file_name(const WheelSpec& spec) {
  std::string stem = spec.name;
  for (char& c : stem)
    if (c == '-') c = '_';
  return stem + "-" + spec.version + "-" + spec.tag + ".whl";
}

// Writes the wheel into `folder` and gives its path.
inline std::filesystem::path write_wheel(const std::filesystem::path& folder,
                                         const WheelSpec& spec) {
  std::filesystem::create_directories(folder);
  std::string stem = spec.name;
  for (char& c : stem)
    if (c == '-') c = '_';
  const std::string info = stem + "-" + spec.version + ".dist-info/";
  const std::string name = spec.metadata_name.empty() ? spec.name : spec.metadata_name;
  const std::string version = spec.metadata_version.empty() ? spec.version : spec.metadata_version;
  const std::filesystem::path path = folder / wheel_file_name(spec);
  write_zip(
      path.string(),
      {{stem + "/__init__.py", ""},
       {info + "METADATA", metadata_text(name, version, spec)},
       {info + "WHEEL", "Wheel-Version: 1.0\nGenerator: skarn-tests\nRoot-Is-Purelib: true\nTag: " +
                            spec.tag + "\n"},
       {info + "RECORD", ""}});
  return path;
}

// A distribution as an installer leaves it in a library folder.
inline void write_installed(const std::filesystem::path& site, const WheelSpec& spec) {
  std::string stem = spec.name;
  for (char& c : stem)
    if (c == '-') c = '_';
  const std::filesystem::path info = site / (stem + "-" + spec.version + ".dist-info");
  std::filesystem::create_directories(info);
  write_file(info / "METADATA", metadata_text(spec.name, spec.version, spec));
  write_file(info / "INSTALLER", "skarn\n");
  write_file(info / "RECORD", "");
}

}  // namespace skarn::test
