#include "skarn/locations/distutils_backend.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/virtualenv.h"

namespace skarn::locations::distutils_backend {
namespace {

namespace isys = interpreter::sysconfig;

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.locations.distutils_backend");
  return l;
}

// The reference points into the answer, which must outlive it. An option the command left unset
// throws instead of giving an empty folder.
const std::string& folder_of(const InstallCommandAnswer& answer, const std::string& option) {
  auto it = answer.folders.find(option);
  if (it == answer.folders.end())
    throw std::runtime_error("the distutils install command has no " + option);
  return it->second;
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::to_string(fmt::join(names, ", "));
}

}  // namespace

const DistutilsSource& DistutilsSource::current() {
  // Filled once, on the first call, which also starts the interpreter. The function members still
  // query it each time they are called; the other fields are a snapshot.
  static const DistutilsSource source = [] {
    const auto& f = interpreter::facts();
    DistutilsSource s;
    s.install_command = isys::distutils_install_command;
    s.python_lib = isys::distutils_python_lib;
    s.scheme_entry = isys::distutils_scheme_entry;
    // The lambda returns Paths by value, so the remembered table's reference is copied for the
    // caller.
    s.nt_paths_unexpanded = [] { return isys::get_paths_unexpanded("nt"); };
    s.ldversion = isys::config_var("LDVERSION").value_or("");
    s.python_build = isys::is_python_build();
    s.prefix = f.prefix;
    s.exec_prefix = f.exec_prefix;
    s.abiflags = isys::abiflags();
    s.implementation_name = f.implementation_name;
    s.platform = f.platform;
    s.platlibdir = isys::config_var("platlibdir").value_or("lib");
    s.major_minor = get_major_minor_version();
    s.in_virtualenv = utils::running_under_virtualenv();
    s.osx_framework = is_osx_framework();
    return s;
  }();
  return source;
}

// A decode error does not stop the computation: it is logged with the base names of the
// configuration files found, and the answer is used as it came.
SchemeMap distutils_scheme(std::string_view dist_name, const SchemeArgs& args,
                           bool ignore_config_files, const DistutilsSource& source) {
  InstallCommandQuery query{.dist_name = std::string(dist_name),
                            .isolated = args.isolated,
                            .ignore_config_files = ignore_config_files,
                            .user = args.user,
                            .home = args.home,
                            .root = args.root,
                            .prefix = args.prefix};
  const InstallCommandAnswer answer = source.install_command(query);
  if (answer.decode_error)
    logger().warning("Ignore distutils configs in {} due to encoding errors.",
                     joined(answer.config_files));

  // Each key is read from the option of the same name, so "purelib" comes from "install_purelib".
  SchemeMap scheme;
  for (auto key : models::SCHEME_KEYS)
    scheme[std::string(key)] = folder_of(answer, "install_" + std::string(key));

  // A configured install_lib holds both kinds of modules.
  if (answer.config_sets_install_lib) {
    // This reference points into the answer, not into the scheme, so overwriting the two entries
    // does not disturb it.
    const std::string& lib = folder_of(answer, "install_lib");
    scheme["purelib"] = lib;
    scheme["platlib"] = lib;
  }

  // Replaces the headers folder the command gave. With prefix /env, version 3.9 and distribution
  // foo it becomes /env/include/site/python3.9/foo. A home wins over the user base, which wins
  // over the prefix.
  if (source.in_virtualenv) {
    // The environment's include folder belongs to its interpreter.
    const std::string& base = args.home   ? *args.home
                              : args.user ? folder_of(answer, "install_userbase")
                                          : folder_of(answer, "prefix");
    std::string headers = utils::join_path(base, "include");
    headers = utils::join_path(headers, "site");
    headers = utils::join_path(headers, "python" + source.major_minor);
    headers = utils::join_path(headers, dist_name);
    // This folder is built anew from the base, so the root has to be applied here too. It is made
    // absolute first, so a relative home is resolved against the working folder before it goes
    // under the root: /env/include/... under /tmp/r becomes /tmp/r/env/include/...
    if (args.root) headers = change_root(*args.root, utils::abspath(headers));
    scheme["headers"] = headers;
  }
  return scheme;
}

SchemeMap distutils_scheme(std::string_view dist_name, const SchemeArgs& args,
                           bool ignore_config_files) {
  return distutils_scheme(dist_name, args, ignore_config_files, DistutilsSource::current());
}

models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args,
                          const DistutilsSource& source) {
  // Configuration files are read here, since ignore_config_files is false.
  const SchemeMap map = distutils_scheme(dist_name, args, false, source);
  models::Scheme scheme;
  // The map was filled from the same key list, so at() finds each key.
  for (auto key : models::SCHEME_KEYS) scheme[key] = map.at(std::string(key));
  return scheme;
}

models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args) {
  return get_scheme(dist_name, args, DistutilsSource::current());
}

std::string get_bin_prefix(const DistutilsSource& source) {
  const std::string prefix = utils::normpath(source.prefix);
  // On Windows the Scripts folder is used only if it exists; otherwise the answer is bin, whether
  // or not that exists.
  if (source.windows()) {
    std::string scripts = utils::join_path(prefix, "Scripts");
    std::error_code ec;
    // The error_code overload does not throw on a file-system error; such a folder simply counts
    // as missing.
    if (std::filesystem::is_directory(scripts, ec)) return scripts;
    return utils::join_path(prefix, "bin");
  }
  // Apple's own interpreter keeps its prefix read-only.
  if (source.platform == "darwin" && prefix.starts_with("/System/Library/"))
    return "/usr/local/bin";
  return utils::join_path(prefix, "bin");
}

std::string get_bin_prefix() {
  return get_bin_prefix(DistutilsSource::current());
}

// The first argument picks the kind of library: false for pure modules, true for platform ones.
// The absent prefix asks for the default location.
std::string get_purelib(const DistutilsSource& source) {
  return source.python_lib(false, std::nullopt);
}

std::string get_platlib(const DistutilsSource& source) {
  return source.python_lib(true, std::nullopt);
}

std::pair<std::string, std::string> get_prefixed_libs(std::string_view prefix,
                                                      const DistutilsSource& source) {
  const std::optional<std::string> p{std::string(prefix)};
  // The pair is pure first, then platform; callers must keep that order, as both are plain
  // strings.
  return {source.python_lib(false, p), source.python_lib(true, p)};
}

}  // namespace skarn::locations::distutils_backend
