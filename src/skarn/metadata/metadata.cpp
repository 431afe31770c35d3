/*
 * Forwards the three entry operations to static factories of reader_backend, so that callers deal
 * in the abstract environment and distribution types and do not name the backend themselves.
 */
#include "skarn/metadata/metadata.h"

#include "skarn/metadata/reader_backend.h"

namespace skarn::metadata {

std::shared_ptr<BaseEnvironment> get_default_environment() {
  return reader_backend::Environment::default_();
}

std::shared_ptr<BaseEnvironment> get_environment(
    const std::optional<std::vector<std::string>>& paths) {
  return reader_backend::Environment::from_paths(paths);
}

std::shared_ptr<BaseDistribution> get_wheel_distribution(const Wheel& wheel,
                                                         std::string_view canonical_name) {
  return reader_backend::Distribution::from_wheel(wheel, canonical_name);
}

}  // namespace skarn::metadata
