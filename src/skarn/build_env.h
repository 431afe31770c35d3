// The isolated build environment of one source tree: two installation
// prefixes ("normal" and "overlay") that a child run of the installer fills
// with build requirements, and a generated sitecustomize.py that makes child
// interpreters see those prefixes instead of the target's site folders.
// Entering it changes PATH, PYTHONNOUSERSITE and PYTHONPATH for child
// processes; leaving puts them back exactly.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/req/req_install.h"
#include "skarn/utils/hidden_text.h"
#include "skarn/utils/temp_dir.h"

namespace skarn {

// One installation prefix inside a build environment (`_Prefix`; the name
// loses its underscore, which C++ reserves before a capital).
struct Prefix {
  explicit Prefix(std::string path);

  std::string path;
  bool setup = false;  // an install into it was asked for (even an empty one)
  std::string bin_dir;
  std::vector<std::string> lib_dirs;
};

// What `check_requirements` finds: (installed text, wanted text) pairs that
// conflict, and the wanted texts that nothing provides.
using ConflictingReqs = std::set<std::pair<std::string, std::string>>;
using MissingReqs = std::set<std::string>;

// The text of `sitecustomize.py` for these folders: the target's library
// folders are taken off the module search path, then `lib_dirs` are added as
// site folders in order. Every path is an exact string literal.
std::string make_sitecustomize(const std::vector<std::string>& system_sites,
                               const std::vector<std::string>& lib_dirs);

// The runnable handed to the child installer. `dir` holds the zipped copy
// and goes with it.
struct StandaloneSkarn {
  std::optional<utils::TempDirectory> dir;
  std::string runnable;
};

// The installer made runnable for a child: a folder is zipped (as "skarn/..."
// entries of "__env_skarn__.zip" in a fresh temporary folder) and the zip's
// "skarn" folder is the runnable; anything else is handed over unchanged.
StandaloneSkarn _create_standalone_skarn(const std::string& package_folder);
// The same for this installer, which is one executable rather than a
// package folder, so the executable itself is the runnable.
StandaloneSkarn _create_standalone_skarn();

class BuildEnvironment : public req::BuildEnvironmentBase {
 public:
  // Creates the "build-env" folder (globally managed), its prefixes, the
  // site folder and the start-up file.
  BuildEnvironment();

  void enter() override;
  void exit() noexcept override;

  [[nodiscard]] std::pair<ConflictingReqs, MissingReqs> check_requirements(
      const std::vector<std::string>& reqs) const;

  // Throws std::logic_error on a second fill of one prefix, and the runner's
  // InstallationSubprocessError when the child installer fails.
  void install_requirements(index::PackageFinder& finder,
                            const std::vector<std::string>& requirements,
                            std::string_view prefix_as_string, std::string_view message) override;

  [[nodiscard]] const std::string& path() const { return temp_dir_.path(); }
  [[nodiscard]] const std::vector<std::pair<std::string, Prefix>>& prefixes() const {
    return prefixes_;
  }
  [[nodiscard]] const std::vector<std::string>& bin_dirs() const { return bin_dirs_; }
  [[nodiscard]] const std::vector<std::string>& lib_dirs() const { return lib_dirs_; }
  [[nodiscard]] const std::string& site_dir() const { return site_dir_; }

 private:
  utils::TempDirectory temp_dir_;
  std::vector<std::pair<std::string, Prefix>> prefixes_;  // "normal", then "overlay"
  std::vector<std::string> bin_dirs_;
  std::vector<std::string> lib_dirs_;
  std::string site_dir_;
  std::map<std::string, std::optional<std::string>> save_env_;
  int depth_ = 0;
};

// The child installer's command line for `install_requirements`, without
// the executable and the runnable; index and find-links URLs are hidden
// texts, so logs and errors show them redacted.
utils::CommandArgs build_env_install_args(const index::PackageFinder& finder,
                                          const std::string& prefix_path,
                                          const std::vector<std::string>& requirements,
                                          bool verbose);

}  // namespace skarn
