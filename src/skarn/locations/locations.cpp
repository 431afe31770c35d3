#include "skarn/locations/locations.h"

#include "skarn/locations/sysconfig_backend.h"

namespace skarn::locations {

// Interpreters older than 3.10 would also consult the legacy distutils
// back-end here; the embedded interpreter is newer, so sysconfig decides.

models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args) {
  return sysconfig_backend::get_scheme(dist_name, args);
}

std::string get_bin_prefix() {
  return sysconfig_backend::get_bin_prefix();
}

std::string get_bin_user() {
  return sysconfig_backend::get_scheme("", {.user = true}).scripts;
}

std::string get_purelib() {
  return sysconfig_backend::get_purelib();
}

std::string get_platlib() {
  return sysconfig_backend::get_platlib();
}

std::vector<std::string> get_prefixed_libs(std::string_view prefix) {
  auto [pure, plat] = sysconfig_backend::get_prefixed_libs(prefix);
  if (pure == plat) return {pure};
  return {pure, plat};
}

}  // namespace skarn::locations
