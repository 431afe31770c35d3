// The setup-script install: a source tree whose wheel could not be built is
// installed by its own `setup.py install`, which lists what it wrote in a
// record file; the installer then writes installed-files.txt into the
// installed ".egg-info" folder so that an uninstall finds every file later.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/models/scheme.h"
#include "skarn/utils/exceptions.h"

namespace skarn::req {
class BuildEnvironmentBase;
}

namespace skarn::operations::install {

struct WrittenPaths;

// Any failure of the setup-script run itself; `cause` is that failure. The
// caller marks the install as not done and raises the cause.
class LegacyInstallFailure : public Exception {
 public:
  explicit LegacyInstallFailure(std::exception_ptr cause)
      : Exception("setup.py install failed"), cause(std::move(cause)) {}
  const char* type_name() const override { return "LegacyInstallFailure"; }
  std::exception_ptr cause;
};

// Runs `setup.py install` with a record file. True when the script wrote its
// record (and installed-files.txt was written from it), false when it wrote
// none. Failures of the run raise LegacyInstallFailure; failures after it
// (reading the record, writing installed-files.txt) are raised as they are;
// an interruption passes unwrapped.
//
// `written`, when given, receives what the record names, also when the run
// failed or was interrupted after writing it: its files, and their folders
// below the scheme folders (the record names no folders, so a clean-up must
// remove a folder only when nothing is left in it).
bool install_legacy(const std::vector<std::string>& install_options,
                    const std::vector<std::string>& global_options,
                    const std::optional<std::string>& root, const std::optional<std::string>& home,
                    const std::optional<std::string>& prefix, bool use_user_site, bool pycompile,
                    const models::Scheme& scheme, const std::string& setup_py_path, bool isolated,
                    std::string_view req_name, req::BuildEnvironmentBase& build_env,
                    const std::string& unpacked_source_directory, std::string_view req_description,
                    WrittenPaths* written = nullptr);

// Writes installed-files.txt from the lines of a record file: every path
// relative to the ".egg-info" folder, sorted. Throws InstallationError when
// no line lies in an ".egg-info" folder.
void write_installed_files_from_setuptools_record(const std::vector<std::string>& record_lines,
                                                  const std::optional<std::string>& root,
                                                  std::string_view req_description);

}  // namespace skarn::operations::install
