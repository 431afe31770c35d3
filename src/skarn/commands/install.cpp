#include "skarn/commands/install.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "skarn/cli/cmdoptions.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/locations/locations.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/virtualenv.h"
#include "standards/names.h"

namespace skarn::commands {
namespace {

namespace logging = skarn::utils::logging;

logging::Logger& logger() {
  return logging::getLogger("skarn.commands.install");
}

// The legacy build tool's location options; true for those taking a value.
constexpr std::pair<std::string_view, bool> LOCATION_OPTIONS[] = {
    {"exec-prefix", true},
    {"home", true},
    {"install-base", true},
    {"install-data", true},
    {"install-headers", true},
    {"install-lib", true},
    {"install-platlib", true},
    {"install-purelib", true},
    {"install-scripts", true},
    {"prefix", true},
    {"root", true},
    {"user", false},
};

// The location option one argument names, as the legacy build tool's long
// option parser reads it: the exact name or a unique abbreviation, a value
// only after "=" in the same argument. Absent for anything else.
std::optional<std::pair<std::string, std::string>> location_option_of(std::string_view arg) {
  if (arg.size() < 3 || arg.substr(0, 2) != "--") return std::nullopt;
  arg.remove_prefix(2);
  const std::size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::string value = has_value ? std::string(arg.substr(eq + 1)) : std::string();

  const std::pair<std::string_view, bool>* match = nullptr;
  int prefix_matches = 0;
  for (const auto& option : LOCATION_OPTIONS) {
    if (option.first == name) {
      match = &option;
      prefix_matches = 1;
      break;
    }
    if (option.first.substr(0, name.size()) == name) {
      match = &option;
      ++prefix_matches;
    }
  }
  if (!match || prefix_matches != 1) return std::nullopt;
  const bool takes_value = match->second;
  if (takes_value != has_value) return std::nullopt;
  std::string key(match->first);
  std::replace(key.begin(), key.end(), '-', '_');
  return std::pair{std::move(key), takes_value ? value : std::string("1")};
}

// "['--prefix', '--root']": the option names as a list of quoted texts.
std::string option_list_text(const std::vector<std::pair<std::string, std::string>>& found) {
  std::string text = "[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::string name = found[i].first;
    std::replace(name.begin(), name.end(), '_', '-');
    text += (i ? ", " : "") + repr("--" + name);
  }
  return text + "]";
}

bool lexists(const std::string& path, bool* is_link = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (is_link) *is_link = S_ISLNK(st.st_mode);
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> list_dir(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw OSError(errno, folder);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Whether `path` is `folder` or lies below it, by whole components.
bool is_within(const std::string& path, const std::string& folder) {
  const std::string p = utils::normpath(path), f = utils::normpath(folder);
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 &&
                    (f.back() == '/' || p[f.size()] == '/'));
}

void remove_entry(const std::string& path) {
  bool link = false;
  if (!lexists(path, &link)) return;
  if (!link && is_dir(path))
    utils::rmtree(path);
  else if (::unlink(path.c_str()) != 0)
    throw OSError(errno, path);
}

}  // namespace

bool decide_user_install(std::optional<bool> use_user_site,
                         const std::optional<std::string>& prefix_path,
                         const std::optional<std::string>& target_dir,
                         const std::optional<std::string>& root_path, bool isolated_mode) {
  if (use_user_site && !*use_user_site) {
    logger().debug("Non-user install by explicit request");
    return false;
  }
  if (use_user_site && *use_user_site) {
    if (prefix_path)
      throw CommandError(
          "Can not combine '--user' and '--prefix' as they imply different installation "
          "locations");
    if (utils::virtualenv_no_global())
      throw InstallationError(
          "Can not perform a '--user' install. User site-packages are not visible in this "
          "virtualenv.");
    logger().debug("User install by explicit request");
    return true;
  }
  if (prefix_path || target_dir) {
    logger().debug("Non-user install due to --prefix or --target option");
    return false;
  }
  if (!interpreter::facts().enable_user_site) {
    logger().debug("Non-user install because user site-packages disabled");
    return false;
  }
  if (site_packages_writable(root_path, isolated_mode)) {
    logger().debug("Non-user install because site-packages writeable");
    return false;
  }
  logger().info("Defaulting to user installation because normal site-packages is not writeable");
  return true;
}

std::vector<std::string> get_lib_location_guesses(bool user, const std::optional<std::string>& home,
                                                  const std::optional<std::string>& root,
                                                  bool isolated,
                                                  const std::optional<std::string>& prefix) {
  const models::Scheme scheme = locations::get_scheme(
      "", {.user = user, .home = home, .root = root, .isolated = isolated, .prefix = prefix});
  return {scheme.purelib, scheme.platlib};
}

bool site_packages_writable(const std::optional<std::string>& root, bool isolated) {
  std::set<std::string> folders;
  for (auto& folder : get_lib_location_guesses(false, std::nullopt, root, isolated))
    folders.insert(std::move(folder));
  return std::all_of(folders.begin(), folders.end(),
                     [](const std::string& f) { return utils::test_writable_dir(f); });
}

std::vector<std::pair<std::string, std::string>> parse_distutils_args(
    const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& arg : args) {
    auto option = location_option_of(arg);
    if (!option) continue;
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const auto& entry) { return entry.first == option->first; });
    if (it != found.end())
      it->second = std::move(option->second);
    else
      found.push_back(std::move(*option));
  }
  return found;
}

void reject_location_related_install_options(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& requirements,
    const std::vector<std::string>& options) {
  std::vector<std::string> offenders;
  for (const auto& requirement : requirements) {
    auto found = parse_distutils_args(requirement->install_options);
    if (!found.empty())
      offenders.push_back(option_list_text(found) + " from " + requirement->str());
  }
  if (auto found = parse_distutils_args(options); !found.empty())
    offenders.push_back(option_list_text(found) + " from command line");
  if (offenders.empty()) return;
  std::string joined;
  for (const auto& offender : offenders) joined += (joined.empty() ? "" : "; ") + offender;
  throw CommandError("Location-changing options found in --install-option: " + joined +
                     ". This is unsupported, use skarn-level options like --user, --prefix, "
                     "--root, and --target instead.");
}

std::string create_os_error_message(const OSError& error, bool show_traceback,
                                    bool using_user_site) {
  std::string text = "Could not install packages due to an OSError";
  text += show_traceback ? "." : ": " + error.str();
  text += "\n";
  if (error.errno_value == EACCES) {
    if (!utils::running_under_virtualenv() && !using_user_site)
      text += "Consider using the `--user` option or check the permissions";
    else
      text += "Check the permissions";
    text += ".\n";
  }
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "\n";
  return text.substr(first, last - first + 1) + "\n";
}

std::function<bool(const req::InstallRequirement&)> get_check_binary_allowed(
    const models::FormatControl& format_control) {
  return [format_control](const req::InstallRequirement& requirement) {
    const auto name = requirement.name();
    const std::string canonical = name ? standards::canonicalize_name(*name) : std::string();
    return format_control.get_allowed_formats(canonical).count("binary") > 0;
  };
}

void _handle_target_dir(const std::string& target_dir, const std::string& target_temp_dir,
                        bool upgrade,
                        const std::function<void(const std::string&, const std::string&)>& move) {
  const auto mover = move ? move : [](const std::string& from, const std::string& to) {
    utils::move_path(from, to);
  };
  utils::ensure_dir(target_dir);

  const models::Scheme scheme = locations::get_scheme("", {.home = target_temp_dir});
  std::vector<std::string> lib_dirs;
  if (is_dir(scheme.purelib)) lib_dirs.push_back(scheme.purelib);
  if (is_dir(scheme.platlib) && scheme.platlib != scheme.purelib)
    lib_dirs.push_back(scheme.platlib);
  std::vector<std::string> sources = lib_dirs;
  if (is_dir(scheme.data)) sources.push_back(scheme.data);

  std::vector<std::string> failed;
  for (const auto& source : sources) {
    const bool data = source == scheme.data;
    for (const auto& name : list_dir(source)) {
      const std::string item = utils::join_path(source, name);
      // The data folder holds the library folders themselves (home/lib/...);
      // those were moved entry by entry already.
      if (data && std::any_of(lib_dirs.begin(), lib_dirs.end(),
                              [&](const std::string& lib) { return is_within(lib, item); }))
        continue;
      const std::string dest = utils::join_path(target_dir, name);
      bool link = false;
      std::optional<std::string> aside;
      if (lexists(dest, &link)) {
        if (!upgrade) {
          logger().warning(
              "Target directory {} already exists. Specify --upgrade to force replacement.", dest);
          continue;
        }
        if (link) {
          logger().warning(
              "Target directory {} already exists and is a link. skarn will not automatically "
              "replace links, please remove if replacement is desired.",
              dest);
          continue;
        }
        // Moved aside rather than deleted first: if the new entry cannot be
        // moved in, the old one goes back and the target stays usable.
        aside = utils::join_path(target_dir, "~" + utils::random_name_chars(8) + "-" + name);
        try {
          utils::move_path(dest, *aside);
        } catch (const OSError& e) {
          logger().warning("Could not replace {}: {}; the installed version is left in place.",
                           dest, e.str());
          failed.push_back(name);
          continue;
        }
      }
      try {
        mover(item, dest);
      } catch (const OSError& e) {
        if (lexists(dest)) remove_entry(dest);
        if (aside) {
          utils::move_path(*aside, dest);
          logger().warning("Could not replace {}: {}; the installed version is left in place.",
                           dest, e.str());
        } else {
          logger().warning("Could not move {} into {}: {}", name, target_dir, e.str());
        }
        failed.push_back(name);
        continue;
      }
      if (aside) {
        try {
          remove_entry(*aside);
        } catch (const std::exception& e) {
          logger().warning("Could not remove the replaced {}: {}", *aside, e.what());
        }
      }
    }
  }
  if (!failed.empty()) {
    std::string joined;
    for (const auto& name : failed) joined += (joined.empty() ? "" : ", ") + name;
    throw InstallationError("Could not move into the target directory " + target_dir + ": " +
                            joined);
  }
}

std::string InstallCommand::usage() const {
  return R"(
      %prog [options] <requirement specifier> [package-index-options] ...
      %prog [options] -r <requirements file> [package-index-options] ...
      %prog [options] [-e] <vcs project url> ...
      %prog [options] [-e] <local project path> ...
      %prog [options] <archive url/path> ...)";
}

std::string InstallCommand::description() const {
  return R"(Install packages from:

- Zanth (and other indexes) using requirement specifiers.
- VCS project urls.
- Local project directories.
- Local or remote source archives.

skarn also supports installing from "requirements files", which provide
an easy way to specify a whole environment to be installed.)";
}

// Help order: the command's own group, the package-index group, the general
// group; the base then closes the command's group with --no-clean.
void InstallCommand::add_command_options() {
  for (const auto& factory : cli::cmdoptions::install_group().options)
    cmd_opts->add_option(factory());
  parser->insert_option_group(
      0, cli::cmdoptions::make_option_group(cli::cmdoptions::index_group(), *parser));
  parser->insert_option_group(0, std::move(cmd_opts));
}

int InstallCommand::run_command(cli::Values&, std::vector<std::string>) {
  throw CommandError("installing packages is not implemented in this build of skarn yet");
}

}  // namespace skarn::commands
