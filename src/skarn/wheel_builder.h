// Building wheels from prepared source requirements after resolution: which
// requirements to build, whether a built wheel may go to the persistent wheel
// cache or only to this run's, one build at a time through the back-end the
// requirement's build decision calls for, and a check of each built wheel
// against its requirement before it is stored. A wheel reaches the cache only
// whole and checked: it is moved in by one rename.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace skarn {
class WheelCache;
}
namespace skarn::req {
class InstallRequirement;
}

namespace skarn::wheel_builder {

// Whether binary distributions are allowed for the requirement's project.
using BinaryAllowedPredicate = std::function<bool(const req::InstallRequirement&)>;

// Requirements built and requirements that failed, each in build order.
struct BuildResult {
  std::vector<std::shared_ptr<req::InstallRequirement>> built;
  std::vector<std::shared_ptr<req::InstallRequirement>> failed;
};

// The ways one wheel gets built; the real back-ends unless a caller (a
// test) brings others.
class BuildBackends {
 public:
  virtual ~BuildBackends() = default;
  // Holds the requirement's build environment entered while it lives.
  [[nodiscard]] virtual std::shared_ptr<void> enter_build_env(req::InstallRequirement& req) const;
  // Through the build-backend hooks; the wheel's path, or absent on failure.
  virtual std::optional<std::string> build_pep517(req::InstallRequirement& req,
                                                  const std::string& tempd, bool editable) const;
  // Through the setup script.
  virtual std::optional<std::string> build_legacy(
      req::InstallRequirement& req, const std::string& tempd,
      const std::vector<std::string>& global_options,
      const std::vector<std::string>& build_options) const;
  // Runs the setup script's clean command in the source folder; throws when
  // it fails.
  virtual void clean_legacy(req::InstallRequirement& req,
                            const std::vector<std::string>& global_options) const;
};
const BuildBackends& default_backends();

bool _should_build(req::InstallRequirement& req, bool need_wheel,
                   const BinaryAllowedPredicate& check_binary_allowed);
bool should_build_for_install_command(req::InstallRequirement& req,
                                      const BinaryAllowedPredicate& check_binary_allowed);
bool should_build_for_wheel_command(req::InstallRequirement& req);

// Whether the requirement's wheel may go to the persistent cache.
bool _should_cache(const req::InstallRequirement& req);
// The cache folder for the requirement's current link.
std::string _get_cache_dir(const req::InstallRequirement& req, const WheelCache& wheel_cache);

// Throws InvalidWheelFilename or UnsupportedWheel when the wheel does not
// belong to the requirement or its metadata is unusable.
void _verify_one(const req::InstallRequirement& req, const std::string& wheel_path);

// The stored wheel's path, or absent when the build failed (logged).
std::optional<std::string> _build_one(req::InstallRequirement& req, const std::string& output_dir,
                                      bool verify, const std::vector<std::string>& build_options,
                                      const std::vector<std::string>& global_options, bool editable,
                                      const BuildBackends& backends = default_backends());

// Builds each requirement in turn; a failure does not stop the others and no
// error leaves. A built requirement's link names its new wheel.
BuildResult build(const std::vector<std::shared_ptr<req::InstallRequirement>>& requirements,
                  const WheelCache& wheel_cache, bool verify,
                  const std::vector<std::string>& build_options,
                  const std::vector<std::string>& global_options,
                  const BuildBackends& backends = default_backends());

}  // namespace skarn::wheel_builder
