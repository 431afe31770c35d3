/*
 * Derives install folders from the interpreter's sysconfig path schemes. get_scheme selects a
 * scheme name through one of the infer functions, overrides the base variables when a home or
 * prefix is given, has source.paths expand the scheme, and finally adjusts the headers folder and
 * applies the root. The facts it needs arrive in a SchemeSource, so the same computation works for
 * any given source. The default-folder functions at the end ask the interpreter directly.
 */
#include "skarn/locations/sysconfig_backend.h"

#include <algorithm>
#include <stdexcept>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/virtualenv.h"

namespace skarn::locations::sysconfig_backend {
namespace {

namespace isys = interpreter::sysconfig;

// Names the variables that get_scheme points at a given home or prefix. userbase joins them only
// when the interpreter has a non-empty value for it.
std::vector<std::string> home_variables() {
  std::vector<std::string> vars = {"installed_base", "base",   "installed_platbase",
                                   "platbase",       "prefix", "exec_prefix"};
  if (!isys::config_var("userbase").value_or("").empty()) vars.push_back("userbase");
  return vars;
}

bool available(const SchemeSource& source, std::string_view name) {
  return std::find(source.available.begin(), source.available.end(), name) !=
         source.available.end();
}

bool framework_outside_venv(const SchemeSource& source) {
  return source.osx_framework && !source.in_virtualenv;
}

// Turns a missing key into an error that names both scheme and key. The reference points into
// `paths`, which must stay alive while it is used.
const std::string& path_of(const Paths& paths, const std::string& key, std::string_view scheme) {
  auto it = paths.find(key);
  if (it == paths.end())
    throw std::runtime_error("install scheme " + std::string(scheme) + " has no " + key + " path");
  return it->second;
}

// A project name is not a path: appended even when it starts with a separator.
std::string append_name(std::string folder, std::string_view name) {
  // join_path would let a name such as "/demo" replace the folder. An empty name leaves the folder
  // with a trailing separator.
  if (!folder.ends_with('/')) folder += '/';
  folder += name;
  return folder;
}

}  // namespace

// Collected once and kept for the life of the process. `preferred` stays empty when the
// interpreter offers no such function, and the infer functions test for exactly that.
const SchemeSource& SchemeSource::current() {
  static const SchemeSource source = [] {
    const auto& f = interpreter::facts();
    SchemeSource s;
    s.available = isys::scheme_names();
    if (isys::has_preferred_scheme())
      s.preferred = [](std::string_view key) { return isys::preferred_scheme(key).value(); };
    s.implementation_name = f.implementation_name;
    s.os_name = f.os_name;
    s.osx_framework = is_osx_framework();
    s.in_virtualenv = utils::running_under_virtualenv();
    s.prefix = f.prefix;
    s.major_minor = get_major_minor_version();
    s.home_vars = home_variables();
    s.paths = [](std::string_view scheme, const Vars& vars) {
      return isys::get_paths(scheme, vars);
    };
    return s;
  }();
  return source;
}

std::string infer_prefix_scheme(const SchemeSource& source) {
  if (source.preferred) return source.preferred("prefix");
  if (available(source, "osx_framework_library") && framework_outside_venv(source))
    return "osx_framework_library";
  // Goes from the most specific name to the least. For "cpython" on "posix" the order is
  // cpython_posix, cpython, posix_prefix, posix, and the first available one wins.
  const std::string candidates[] = {source.implementation_name + "_" + source.os_name,
                                    source.implementation_name, source.os_name + "_prefix",
                                    source.os_name};
  for (const auto& name : candidates)
    if (available(source, name)) return name;
  // Returned without checking that it is available; source.paths has to deal with the name.
  return "posix_prefix";
}

// Unlike the prefix and home variants, this one throws when neither its own choice nor posix_user
// is available, since not every interpreter has a per-user scheme.
std::string infer_user_scheme(const SchemeSource& source) {
  if (source.preferred) return source.preferred("user");
  std::string name =
      framework_outside_venv(source) ? "osx_framework_user" : source.os_name + "_user";
  if (available(source, name)) return name;
  if (available(source, "posix_user")) return "posix_user";
  throw UserInstallationInvalid();
}

std::string infer_home_scheme(const SchemeSource& source) {
  if (source.preferred) return source.preferred("home");
  std::string name = source.os_name + "_home";
  return available(source, name) ? name : "posix_home";
}

models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args,
                          const SchemeSource& source) {
  if (args.user && args.prefix) throw InvalidSchemeCombination({"--user", "--prefix"});
  if (args.home && args.prefix) throw InvalidSchemeCombination({"--home", "--prefix"});

  // Home is tested first, so it decides the scheme when `user` is set as well.
  std::string name = args.home   ? infer_home_scheme(source)
                     : args.user ? infer_user_scheme(source)
                                 : infer_prefix_scheme(source);
  // The framework library scheme ignores the prefix it is given.
  if (args.prefix && name == "osx_framework_library") name = "posix_prefix";

  // Left empty when neither home nor prefix is given, so the scheme expands with the interpreter's
  // own values. Otherwise every listed variable gets the same folder, which brings pure and
  // platform files under one base.
  Vars vars;
  if (const auto& base = args.home ? args.home : args.prefix)
    for (const auto& var : source.home_vars) vars[var] = *base;

  const Paths paths = source.paths(name, vars);

  std::string include = path_of(paths, "include", name);
  std::string headers_name(dist_name);
  if (source.in_virtualenv) {
    // A virtual environment's own include folder is shared by the interpreter;
    // distributions get a folder of their own beside it.
    auto it = vars.find(args.user ? "userbase" : "base");
    // Without an override the environment's prefix is the base: "/opt/env" with version 3.9 and
    // project "demo" gives "/opt/env/include/site/python3.9/demo".
    const std::string& base = it != vars.end() ? it->second : source.prefix;
    include = utils::join_path(utils::join_path(utils::join_path(base, "include"), "site"),
                               "python" + source.major_minor);
  } else if (headers_name.empty()) {
    // Gives the headers folder a last component even when the caller has no project name.
    headers_name = "UNKNOWN";
  }

  // Designated initialisers must follow the order in which Scheme declares its members.
  models::Scheme scheme{
      .platlib = path_of(paths, "platlib", name),
      .purelib = path_of(paths, "purelib", name),
      .headers = append_name(include, headers_name),
      .scripts = path_of(paths, "scripts", name),
      .data = path_of(paths, "data", name),
  };
  // Comes last so that the finished headers folder is moved under the root along with the others.
  if (args.root)
    for (auto key : models::SCHEME_KEYS) scheme[key] = change_root(*args.root, scheme[key]);
  return scheme;
}

models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args) {
  return get_scheme(dist_name, args, SchemeSource::current());
}

std::string get_bin_prefix() {
  const auto& f = interpreter::facts();
  // Apple's own interpreter keeps its prefix read-only.
  if (f.platform.starts_with("darwin") && f.prefix.starts_with("/System/Library/"))
    return "/usr/local/bin";
  // at() throws std::out_of_range if the scheme has no such entry.
  return isys::get_default_paths().at("scripts");
}

std::string get_purelib() {
  return isys::get_default_paths().at("purelib");
}

std::string get_platlib() {
  return isys::get_default_paths().at("platlib");
}

// Only base and platbase are overridden. The order purelib, then platlib matters, because
// SchemeCrossCheck compares the pair member by member with the distutils one.
std::pair<std::string, std::string> get_prefixed_libs(std::string_view prefix) {
  const auto& paths =
      isys::get_default_paths({{"base", std::string(prefix)}, {"platbase", std::string(prefix)}});
  return {paths.at("purelib"), paths.at("platlib")};
}

}  // namespace skarn::locations::sysconfig_backend
