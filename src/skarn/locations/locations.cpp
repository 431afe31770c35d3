#include "skarn/locations/locations.h"

#include <cstdlib>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/deprecation.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"

namespace skarn::locations {
namespace {

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.locations");
  return l;
}

// A path as its components: redundant separators and "." parts do not count,
// letter case does. An absolute path starts with the component "/".
std::vector<std::string> parts(std::string_view path) {
  // "/usr//local/./lib/" becomes {"/", "usr", "local", "lib"}. A ".." component is kept as it
  // stands, not resolved.
  std::vector<std::string> out;
  // The loop drops the empty text before a leading separator, so the root is recorded here;
  // without it "/usr" and "usr" would compare equal.
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// The root and the empty path are their own parents, so quirk_explains can apply this twice to a
// short path without popping from an empty vector.
std::vector<std::string> parent(std::vector<std::string> p) {
  if (!p.empty() && !(p.size() == 1 && p[0] == "/")) p.pop_back();
  return p;
}

// The root has the empty name, which makes the callers' starts_with tests fail for it.
std::string name_of(const std::vector<std::string>& p) {
  if (p.empty() || (p.size() == 1 && p[0] == "/")) return "";
  return p.back();
}

// Compares text only: "/usr/lib/" equals "/usr/lib", but a symbolic link and its target differ.
bool same_path(std::string_view a, std::string_view b) {
  return parts(a) == parts(b);
}

// The components after the root, for tests on an absolute folder's start.
bool begins_with(const std::vector<std::string>& p, std::initializer_list<std::string_view> head) {
  // i steps past the root and then advances with each compared component. A path shorter than
  // `head` fails: {"/", "usr"} against {"usr", "local"} runs out at i = 2.
  std::size_t i = !p.empty() && p[0] == "/" ? 1 : 0;
  for (auto h : head)
    if (i >= p.size() || p[i++] != h) return false;
  return true;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty text is found at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

std::string optional_repr(const std::optional<std::string>& value) {
  return value ? repr(*value) : "None";
}

bool any_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (key == k) return true;
  return false;
}

}  // namespace

// Only emptiness is tested, so a value of "0" lowers the level to DEBUG as well.
int mismatch_level_from_environment() {
  const char* v = std::getenv("_SKARN_LOCATIONS_NO_WARN_ON_MISMATCH");
  return v && *v ? utils::logging::DEBUG : utils::logging::WARNING;
}

// Filled on the first call and kept until the process ends, which SchemeCrossCheck needs because
// it holds a reference to it. From 3.10 on `distutils` stays null.
const Backends& Backends::current() {
  static const Backends backends = [] {
    const auto& v = interpreter::facts().version_info;
    Backends b;
    b.major = v.major;
    b.minor = v.minor;
    b.sysconfig = &sysconfig_backend::SchemeSource::current();
    b.sysconfig_bin_prefix = [] { return sysconfig_backend::get_bin_prefix(); };
    b.sysconfig_purelib = [] { return sysconfig_backend::get_purelib(); };
    b.sysconfig_platlib = [] { return sysconfig_backend::get_platlib(); };
    b.sysconfig_prefixed_libs = [](std::string_view prefix) {
      return sysconfig_backend::get_prefixed_libs(prefix);
    };
    // The distutils facts are read only where they are compared.
    if (v.major == 3 && v.minor < 10) b.distutils = &distutils_backend::DistutilsSource::current();
    return b;
  }();
  return backends;
}

// Compares the numbers in order, major first: 3.9 is below 3.10, although as text it would sort
// after it, and 4.0 is at least 3.10.
bool SchemeCrossCheck::version_at_least(int major, int minor) const {
  return b_.major > major || (b_.major == major && b_.minor >= minor);
}

// A missing distutils source hands the decision to sysconfig on older versions too; code that runs
// after a false result may therefore dereference b_.distutils.
bool SchemeCrossCheck::sysconfig_decides() const {
  return version_at_least(3, 10) || b_.distutils == nullptr;
}

// Undoes the supposed patch on the platlib template and tests whether purelib comes out. With
// platlibdir "lib64", "$platbase/$platlibdir/python3.9/site-packages" becomes
// "$platbase/lib64/python3.9/site-packages", then "$base/lib/python3.9/site-packages", which must
// equal the purelib template. Both unix_prefix and unix_home have to pass, and the result is
// remembered.
bool SchemeCrossCheck::red_hat_patched_lib() {
  if (red_hat_lib_) return *red_hat_lib_;
  auto patched = [this](const std::optional<distutils_backend::LibTemplates>& entry) {
    if (!entry) return false;
    std::string platlib = entry->platlib;
    if (platlib.find("/$platlibdir/") != std::string::npos && !b_.distutils->platlibdir.empty())
      platlib = replace_all(platlib, "/$platlibdir/", "/" + b_.distutils->platlibdir + "/");
    // Without this test a scheme whose two templates differ only in $platbase and $base would pass
    // as patched, since there would be nothing to undo.
    if (platlib.find("/lib64/") == std::string::npos) return false;
    std::string unpatched = replace_all(platlib, "/lib64/", "/lib/");
    return replace_all(unpatched, "$platbase/", "$base/") == entry->purelib;
  };
  const auto& source = *b_.distutils;
  red_hat_lib_ =
      patched(source.scheme_entry("unix_prefix")) && patched(source.scheme_entry("unix_home"));
  return *red_hat_lib_;
}

// Looks at the template text, not at an expanded folder; a missing unix_user scheme counts as no.
bool SchemeCrossCheck::user_platlib_is_usersite() const {
  auto entry = b_.distutils->scheme_entry("unix_user");
  return entry && entry->platlib == "$usersite";
}

// The presence of both scheme names is the whole test; their templates are not looked at.
bool SchemeCrossCheck::debian_scheme() {
  if (!debian_)
    debian_ = b_.distutils->scheme_entry("deb_system").has_value() &&
              b_.distutils->scheme_entry("unix_local").has_value();
  return *debian_;
}

// Asks the install command for its default folders and expects "/local" added to both prefixes:
// for prefix and exec_prefix "/usr", both answers must be "/usr/local".
bool SchemeCrossCheck::red_hat_scheme() {
  if (red_hat_scheme_) return *red_hat_scheme_;
  const auto& source = *b_.distutils;
  distutils_backend::InstallCommandQuery query;
  // A prefix set in a configuration file could otherwise pass for the distribution's own change.
  query.ignore_config_files = true;
  auto answer = source.install_command(query);
  // An option without a folder reads as empty text, which cannot equal a path ending in "/local",
  // so the detector then answers false.
  auto folder = [&](const char* option) {
    auto it = answer.folders.find(option);
    return it == answer.folders.end() ? std::string() : it->second;
  };
  red_hat_scheme_ = folder("exec_prefix") == utils::normpath(source.exec_prefix) + "/local" &&
                    folder("prefix") == utils::normpath(source.prefix) + "/local";
  return *red_hat_scheme_;
}

// The tests are case-sensitive and use the unexpanded templates, so the name of the actual install
// folder cannot affect them. "$base/Lib/site-packages" fails, while "$base/lib/python3.9" would
// pass; both library keys must pass.
bool SchemeCrossCheck::msys2_mingw() {
  if (msys2_) return *msys2_;
  const auto paths = b_.distutils->nt_paths_unexpanded();
  auto mingw = [&](const char* key) {
    auto it = paths.find(key);
    if (it == paths.end()) return false;
    const std::string& p = it->second;
    return p.find("Lib") == std::string::npos && p.find("lib") != std::string::npos &&
           !p.ends_with("site-packages");
  };
  msys2_ = mingw("platlib") && mingw("purelib");
  return *msys2_;
}

// Expects folders already known to differ and a non-null b_.distutils. The rules are tried in turn
// and the first match ends the search. Some of them, such as the lib64, MSYS2 and build-tree
// rules, never look at the folders, so they excuse whatever difference their key shows. In the
// /usr/local rule the path tests stand before red_hat_scheme(), which has to query the install
// command.
bool SchemeCrossCheck::quirk_explains(std::string_view key, const std::string& old_folder,
                                      const std::string& new_folder, const SchemeArgs& args) {
  const auto& source = *b_.distutils;
  const auto old_parts = parts(old_folder);
  const auto new_parts = parts(new_folder);
  const bool windows = source.windows();

  // PyPy names its library folder after itself in sysconfig only.
  if (source.implementation_name == "pypy" && args.home && any_of(key, {"platlib", "purelib"}) &&
      parent(old_parts) == parent(new_parts) && name_of(old_parts).starts_with("python") &&
      name_of(new_parts).starts_with("pypy"))
    return true;

  // A macOS framework keeps user headers one level higher in sysconfig.
  if (args.user && source.osx_framework && key == "headers" &&
      parent(parent(old_parts)) == parent(new_parts) &&
      name_of(parent(old_parts)).starts_with("python"))
    return true;

  // Red Hat patches distutils' platlib to lib64 without telling sysconfig.
  if (key == "platlib" && red_hat_patched_lib()) return true;

  // distutils put user platlib into the user site before $platlibdir existed.
  if (args.user && key == "platlib" && !windows && version_at_least(3, 9) &&
      source.platlibdir != "lib" && user_platlib_is_usersite())
    return true;

  // Debian and Red Hat send system installs to /usr/local through distutils only.
  if (!args.user && !args.home && !args.prefix && !source.in_virtualenv &&
      begins_with(old_parts, {"usr", "local"}) && begins_with(new_parts, {"usr"}) &&
      !begins_with(new_parts, {"usr", "local"}) && (red_hat_scheme() || debian_scheme()))
    return true;

  // Older interpreters put the abiflags into distutils' folder names only.
  if (!version_at_least(3, 8) && !windows && any_of(key, {"headers", "platlib", "purelib"})) {
    // With ldversion "3.7m" and abiflags "m", the distutils folder "/usr/include/python3.7m/demo"
    // is reduced to "/usr/include/python3.7/demo" before it is compared.
    const std::string& ld = source.ldversion;
    const std::string& flags = source.abiflags;
    // Since ldversion ends with the flags, a component ending with ldversion is at least as long
    // as the flags, and the erase below removes exactly those.
    if (!ld.empty() && !flags.empty() && ld.ends_with(flags)) {
      auto stripped = old_parts;
      for (auto& part : stripped)
        if (part.ends_with(ld)) part.erase(part.size() - flags.size());
      // The whole path has to agree after stripping; otherwise the remaining rules still get their
      // turn.
      if (stripped == new_parts) return true;
    }
  }

  if (windows && any_of(key, {"platlib", "purelib"}) && msys2_mingw()) return true;

  // An interpreter run from its build tree has its headers in the tree.
  if (source.python_build && !windows && key == "headers") return true;
  return false;
}

// Returns true for a repeated mismatch as well, although nothing is logged then. Callers use the
// result to decide on log_context, which filters its own repeats.
bool SchemeCrossCheck::warn_if_mismatch(const std::string& old_folder,
                                        const std::string& new_folder, const std::string& key) {
  if (same_path(old_folder, new_folder)) return false;
  if (mismatches_logged_.emplace(old_folder, new_folder, key).second)
    logger().log(level_,
                 "Value for {} does not match. Please report this to <{}>\ndistutils: "
                 "{}\nsysconfig: {}",
                 key, SCHEME_MISMATCH_ISSUE_URL, old_folder, new_folder);
  return true;
}

// Logs each combination of these four options once, so repeated queries with the same options add
// no further context block.
void SchemeCrossCheck::log_context(const SchemeArgs& args) {
  if (!contexts_logged_.emplace(args.user, args.home, args.root, args.prefix).second) return;
  logger().log(level_, "Additional context:\nuser = {}\nhome = {}\nroot = {}\nprefix = {}",
               args.user ? "True" : "False", optional_repr(args.home), optional_repr(args.root),
               optional_repr(args.prefix));
}

// The sysconfig back-end runs first on every version, so its exceptions, such as the one for
// --user with --prefix, reach the caller even where the distutils answer would be returned.
models::Scheme SchemeCrossCheck::get_scheme(std::string_view dist_name, const SchemeArgs& args) {
  models::Scheme new_scheme = sysconfig_backend::get_scheme(dist_name, args, *b_.sysconfig);
  if (sysconfig_decides()) return new_scheme;

  const auto& source = *b_.distutils;
  const models::Scheme old_scheme = distutils_backend::get_scheme(dist_name, args, source);

  // Collects the keys whose difference no quirk explains, in SCHEME_KEYS order.
  std::vector<std::string_view> noted;
  for (auto key : models::SCHEME_KEYS) {
    const std::string& old_folder = old_scheme[key];
    const std::string& new_folder = new_scheme[key];
    if (same_path(old_folder, new_folder)) continue;
    if (quirk_explains(key, old_folder, new_folder, args)) continue;
    noted.push_back(key);
  }
  // With everything explained, the second distutils computation below is spared.
  if (noted.empty()) return old_scheme;

  // A difference that disappears without the configuration files is theirs.
  const auto unconfigured = distutils_backend::distutils_scheme(dist_name, args, true, source);
  // Covers all keys, not just the noted ones: a single folder moved by a configuration file
  // replaces every mismatch report of this call with the deprecation notice. Exact text comparison
  // is enough because both sides come from distutils.
  for (auto key : models::SCHEME_KEYS) {
    if (unconfigured.at(std::string(key)) == old_scheme[key]) continue;
    utils::deprecated(
        "Configuring installation scheme with distutils config files is deprecated and will no "
        "longer work in the near future. If you are using a Homebrew or Linuxbrew Python, "
        "please see discussion at " +
            std::string(BREW_DISTUTILS_DISCUSSION_URL),
        std::nullopt, std::nullopt);
    return old_scheme;
  }

  // The "scheme." prefix keeps these records apart from those of library(), which logs under plain
  // "purelib" and "platlib".
  for (auto key : noted)
    warn_if_mismatch(old_scheme[key], new_scheme[key], "scheme." + std::string(key));
  log_context(args);
  return old_scheme;
}

models::Scheme SchemeCrossCheck::get_scheme_quietly(std::string_view dist_name,
                                                    const SchemeArgs& args) {
  // Whatever the reports say, the answer is one back-end's scheme.
  if (sysconfig_decides()) return sysconfig_backend::get_scheme(dist_name, args, *b_.sysconfig);
  return distutils_backend::get_scheme(dist_name, args, *b_.distutils);
}

// Default arguments go to log_context because this query takes no options.
std::string SchemeCrossCheck::get_bin_prefix() {
  std::string new_folder = b_.sysconfig_bin_prefix();
  if (sysconfig_decides()) return new_folder;
  std::string old_folder = distutils_backend::get_bin_prefix(*b_.distutils);
  if (warn_if_mismatch(old_folder, new_folder, "bin_prefix")) log_context({});
  return old_folder;
}

// Does not consult distutils, whatever the version. The empty project name does no harm, as it
// enters only the headers folder and just `scripts` is used.
std::string SchemeCrossCheck::get_bin_user() {
  return sysconfig_backend::get_scheme("", {.user = true}, *b_.sysconfig).scripts;
}

// Serves both library queries. The Debian exception below applies to either of them, compares
// exact text and returns before anything is logged.
std::string SchemeCrossCheck::library(bool plat) {
  std::string new_folder = plat ? b_.sysconfig_platlib() : b_.sysconfig_purelib();
  if (sysconfig_decides()) return new_folder;
  const auto& source = *b_.distutils;
  std::string old_folder =
      plat ? distutils_backend::get_platlib(source) : distutils_backend::get_purelib(source);
  // Debian's own packages live there; sysconfig names the /usr/local folder.
  if (debian_scheme() && old_folder == "/usr/lib/python3/dist-packages") return old_folder;
  if (warn_if_mismatch(old_folder, new_folder, plat ? "platlib" : "purelib")) log_context({});
  return old_folder;
}

std::string SchemeCrossCheck::get_purelib() {
  return library(false);
}

std::string SchemeCrossCheck::get_platlib() {
  return library(true);
}

std::vector<std::string> SchemeCrossCheck::get_prefixed_libs(std::string_view prefix) {
  // Merges the pair only when both texts are identical; "/x/lib" and "/x/lib/" stay two entries.
  auto as_list = [](std::pair<std::string, std::string> libs) {
    if (libs.first == libs.second) return std::vector<std::string>{libs.first};
    return std::vector<std::string>{libs.first, libs.second};
  };
  auto new_pair = b_.sysconfig_prefixed_libs(prefix);
  if (sysconfig_decides()) return as_list(new_pair);
  auto old_pair = distutils_backend::get_prefixed_libs(prefix, *b_.distutils);
  // Both checks are stored before they are combined; written directly into the `||`, a purelib
  // mismatch would keep the platlib one from being logged.
  const bool pure = warn_if_mismatch(old_pair.first, new_pair.first, "prefixed-purelib");
  const bool plat = warn_if_mismatch(old_pair.second, new_pair.second, "prefixed-platlib");
  if (pure || plat) log_context({.prefix = std::string(prefix)});
  return as_list(old_pair);
}

namespace {

// Both statics are set on first use, so changing the environment variable later does not alter the
// log level. All free functions share this object and with it the records of what was already
// logged.
SchemeCrossCheck& facade() {
  static const int level = mismatch_level_from_environment();
  static SchemeCrossCheck check(Backends::current(), level);
  return check;
}

}  // namespace

models::Scheme get_scheme(std::string_view dist_name, const SchemeArgs& args) {
  return facade().get_scheme(dist_name, args);
}

models::Scheme get_scheme_quietly(std::string_view dist_name, const SchemeArgs& args) {
  return facade().get_scheme_quietly(dist_name, args);
}

std::string get_bin_prefix() {
  return facade().get_bin_prefix();
}

std::string get_bin_user() {
  return facade().get_bin_user();
}

std::string get_purelib() {
  return facade().get_purelib();
}

std::string get_platlib() {
  return facade().get_platlib();
}

std::vector<std::string> get_prefixed_libs(std::string_view prefix) {
  return facade().get_prefixed_libs(prefix);
}

}  // namespace skarn::locations
