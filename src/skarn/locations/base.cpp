#include "skarn/locations/base.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/interpreter/sysconfig.h"
#include "skarn/utils/appdirs.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/virtualenv.h"

namespace skarn::locations {

const std::string& USER_CACHE_DIR() {
  static const std::string value = utils::user_cache_dir("skarn");
  return value;
}

const std::string& site_packages() {
  static const std::string value = interpreter::sysconfig::get_default_paths().at("purelib");
  return value;
}

// An empty text in the facts means there is no such folder and becomes an absent value.
const std::optional<std::string>& user_site() {
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    const auto& site = interpreter::facts().user_site;
    if (site.empty()) return std::nullopt;
    return site;
  }();
  return value;
}

std::string get_major_minor_version() {
  const auto& v = interpreter::facts().version_info;
  return fmt::format("{}.{}", v.major, v.minor);
}

std::string get_src_prefix() {
  try {
    if (utils::running_under_virtualenv())
      return utils::abspath(utils::join_path(interpreter::prefix(), "src"));
    return utils::abspath("src");
  } catch (const OSError&) {
    // The option catalogue asks for this before any command runs, so there is
    // no command base yet to report the failure.
    std::fputs("The folder you are executing skarn from can no longer be found.\n", stderr);
    std::exit(1);
  }
}

bool is_osx_framework() {
  // An unset variable and an empty one both mean no framework build.
  static const bool value =
      !interpreter::sysconfig::config_var("PYTHONFRAMEWORK").value_or("").empty();
  return value;
}

// Every leading slash goes, so "//usr/lib" is joined as "usr/lib"; a relative path is joined as it
// is.
std::string change_root(std::string_view new_root, std::string_view pathname) {
  while (pathname.starts_with('/')) pathname.remove_prefix(1);
  return utils::join_path(new_root, pathname);
}

}  // namespace skarn::locations
