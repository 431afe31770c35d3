#include "skarn/build_env.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ranges>

#include "skarn/cli/spinners.h"
#include "skarn/index/package_finder.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/interpreter/sysconfig.h"
#include "skarn/locations/locations.h"
#include "skarn/metadata/metadata.h"
#include "skarn/network/certs.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc_env.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/subprocess.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.build_env");
  return instance;
}

// enter() overwrites exactly these three and exit() restores what was saved under these names, so
// a variable newly set in enter() must be listed here too.
constexpr const char* kSavedVariables[] = {"PATH", "PYTHONNOUSERSITE", "PYTHONPATH"};

// A list literal of the language, each item an exact string literal.
std::string list_literal(const std::vector<std::string>& items, char open, char close) {
  std::string out(1, open);
  out += fmt::to_string(fmt::join(
      items | std::views::transform([](const auto& item) { return skarn::repr(item); }), ", "));
  if (items.size() == 1 && open == '(') out += ",";
  return out + close;
}

// The stream is closed before it is checked, because buffered text may reach the disk only then
// and a failed write would otherwise go unnoticed.
void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw OSError(errno, path);
}

std::string format_set(const std::set<std::string>& names) {
  if (names.empty()) return ":none:";
  return fmt::to_string(fmt::join(names, ","));
}

// The oldest moment a zip entry can carry: 1980-01-01 00:00, local time as
// the format stores it.
std::time_t earliest_zip_time() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The message is put together first: the text from zip_strerror() belongs to the archive, which
// zip_discard() frees.
[[noreturn]] void zip_failure(zip_t* archive, const std::string& what) {
  std::string message = fmt::format("{}: {}", what, zip_strerror(archive));
  zip_discard(archive);
  throw InstallationError(message);
}

// Entry names are relative to the folder's parent, so the folder itself is the top level: for
// /a/skarn, the file /a/skarn/x.py becomes skarn/x.py. With ZIP_EXCL an existing zip_path is an
// error.
void zip_folder(const std::string& package_folder, const std::string& zip_path) {
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) {
    zip_error_t err;
    zip_error_init_with_code(&err, error);
    std::string message = fmt::format("Cannot create {}: {}", zip_path, zip_error_strerror(&err));
    zip_error_fini(&err);
    throw InstallationError(message);
  }
  const fs::path root(package_folder);
  const fs::path parent = root.parent_path();
  const std::time_t earliest = earliest_zip_time();
  std::vector<fs::path> entries{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path());
  for (const fs::path& entry : entries) {
    std::string name = entry.lexically_relative(parent).generic_string();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      zip_discard(archive);
      throw OSError(errno, entry.string());
    }
    zip_int64_t index;
    if (S_ISDIR(st.st_mode)) {
      index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the file only in zip_close(), so it must still exist then. The archive takes
      // over the source once zip_file_add() succeeds; after a failure it must be freed here.
      zip_source_t* source = zip_source_file(archive, entry.c_str(), 0, -1);
      if (!source) zip_failure(archive, "Cannot read " + entry.string());
      index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) zip_failure(archive, "Cannot add " + name);
    // A file dated 1970, before the format's range, is stored as 1980; later times are kept.
    const std::time_t mtime = std::max<std::time_t>(st.st_mtime, earliest);
    if (zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), mtime, 0) != 0)
      zip_failure(archive, "Cannot date " + name);
  }
  // The archive is written here, so most I/O errors surface at this point. A failed close leaves
  // the archive open, which is why zip_failure() can still discard it.
  if (zip_close(archive) != 0) zip_failure(archive, "Cannot write " + zip_path);
}

// The target's library folders that a build must not see: its pure and
// platform folders, and every site folder its start-up adds. The second part
// matters where a distribution keeps its packages elsewhere (Debian's
// /usr/lib/python3/dist-packages is neither folder), which would otherwise
// leak the system's setuptools into an isolated build.
std::vector<std::string> system_site_folders() {
  std::vector<std::string> folders{locations::get_purelib(), locations::get_platlib()};
  const auto sites = nlohmann::json::parse(
      interpreter::eval_json("_j.dumps(__import__('site').getsitepackages())"));
  for (const auto& site : sites) folders.push_back(site.get<std::string>());
  return folders;
}

}  // namespace

Prefix::Prefix(std::string path_) : path(std::move(path_)) {
  const auto& scheme =
      interpreter::sysconfig::get_paths("posix_prefix", {{"base", path}, {"platbase", path}});
  bin_dir = scheme.at("scripts");
  lib_dirs = locations::get_prefixed_libs(path);
}

// The script finds what to remove by adding it again: with known_paths empty, addsitedir() appends
// each system folder even if it is already on sys.path, followed by what its .pth files add.
// Everything past the original length is therefore a system path. With sys.path [/lib, /sp] and
// the site /sp, the tail is [/sp] and [/lib] remains.
std::string make_sitecustomize(const std::vector<std::string>& system_sites,
                               const std::vector<std::string>& lib_dirs) {
  // os.path.normcase changes nothing on POSIX, so the folders are written
  // as they are.
  std::vector<std::string> sites = system_sites;
  // unique() drops only neighbouring repeats, hence the sort. Order is free for these folders,
  // while lib_dirs keeps its own because it decides which prefix wins.
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return fmt::format(
      "import os, site, sys\n"
      "\n"
      "# The target interpreter's own library folders (and whatever their .pth\n"
      "# files add) are taken off the module search path...\n"
      "original_sys_path = sys.path[:]\n"
      "known_paths = set()\n"
      "for path in {}:\n"
      "    site.addsitedir(path, known_paths=known_paths)\n"
      "system_paths = set(os.path.normcase(path) for path in sys.path[len(original_sys_path):])\n"
      "sys.path[:] = [path for path in original_sys_path\n"
      "               if os.path.normcase(path) not in system_paths]\n"
      "\n"
      "# ...and the build environment's folders take their place, in order.\n"
      "for path in {}:\n"
      "    assert path not in sys.path\n"
      "    site.addsitedir(path)\n",
      list_literal(sites, '{', '}'), list_literal(lib_dirs, '[', ']'));
}

// A path that is not a folder, or does not exist, is returned as it is, without a temporary
// directory. A folder is zipped, and runnable points inside the archive, as in
// /tmp/d/__env_skarn__.zip/skarn; dir holds the directory that path depends on.
StandaloneSkarn _create_standalone_skarn(const std::string& package_folder) {
  std::error_code ec;
  if (!fs::is_directory(package_folder, ec)) return {std::nullopt, package_folder};
  StandaloneSkarn out{utils::TempDirectory(utils::TempDirectoryOptions{.kind = "standalone-skarn"}),
                      ""};
  const std::string zip_path = utils::join_path(out.dir->path(), "__env_skarn__.zip");
  zip_folder(package_folder, zip_path);
  out.runnable = utils::join_path(zip_path, "skarn");
  return out;
}

StandaloneSkarn _create_standalone_skarn() {
  return _create_standalone_skarn(utils::realpath(interpreter::executable()));
}

BuildEnvironment::BuildEnvironment()
    : temp_dir_(utils::TempDirectoryOptions{.kind = std::string(utils::tempdir_kinds::BUILD_ENV),
                                            .globally_managed = true}) {
  for (const char* name : {"normal", "overlay"})
    prefixes_.emplace_back(name, Prefix(utils::join_path(temp_dir_.path(), name)));
  // The indexes follow the order of the loop above. The references are taken only after both
  // insertions, since a growing vector would invalidate them.
  const Prefix& normal = prefixes_[0].second;
  const Prefix& overlay = prefixes_[1].second;
  bin_dirs_ = {overlay.bin_dir, normal.bin_dir};
  lib_dirs_ = overlay.lib_dirs;
  lib_dirs_.insert(lib_dirs_.end(), normal.lib_dirs.begin(), normal.lib_dirs.end());

  site_dir_ = utils::join_path(temp_dir_.path(), "site");
  utils::ensure_dir(site_dir_);
  // Python's site module imports sitecustomize at start-up if it is on the search path, and
  // enter() puts this folder there through PYTHONPATH.
  write_text(utils::join_path(site_dir_, "sitecustomize.py"),
             make_sitecustomize(system_site_folders(), lib_dirs_));
}

void BuildEnvironment::enter() {
  // Only the outermost entry saves, so an accidental nested entry cannot
  // make leaving keep the changed values.
  if (depth_++ > 0) return;
  save_env_.clear();
  for (const char* name : kSavedVariables) {
    const char* value = std::getenv(name);
    save_env_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::vector<std::string> path = bin_dirs_;
  if (const auto& old_path = save_env_["PATH"]; old_path && !old_path->empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t colon = old_path->find(':', start);
      path.push_back(old_path->substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  ::setenv("PATH", fmt::to_string(fmt::join(path, ":")).c_str(), 1);
  ::setenv("PYTHONNOUSERSITE", "1", 1);
  ::setenv("PYTHONPATH", site_dir_.c_str(), 1);
}

// Only the call matching the outermost enter() restores: after two entries the first exit() just
// lowers the depth to 1. A call without an entry does nothing and leaves the depth at 0.
void BuildEnvironment::exit() noexcept {
  if (depth_ == 0 || --depth_ > 0) return;
  for (const auto& [name, value] : save_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  save_env_.clear();
}

// Looks only in the prefixes' library folders. A requirement that is met appears in neither set;
// with demo 1.0 installed, "demo>=2" yields the conflict ("demo==1.0", "demo>=2").
std::pair<ConflictingReqs, MissingReqs> BuildEnvironment::check_requirements(
    const std::vector<std::string>& reqs) const {
  ConflictingReqs conflicting;
  MissingReqs missing;
  if (reqs.empty()) return {conflicting, missing};
  auto env = metadata::get_environment(lib_dirs_);
  for (const std::string& req_str : reqs) {
    auto req = utils::get_requirement(req_str);
    auto dist = env->get_distribution(req->name);
    if (!dist) {
      missing.insert(req_str);
      continue;
    }
    const standards::AnyVersion version = dist->version();
    // A version outside the standard scheme needs ===, which compares plain text.
    const std::string installed_req_str =
        fmt::format("{}{}{}", req->name, version.standard() ? "==" : "===", version.str());
    if (!req->specifier.contains(version)) conflicting.emplace(installed_req_str, req_str);
  }
  return {conflicting, missing};
}

// Passes the finder's settings on as options, so that the child installer searches the same places
// under the same format rules as this process.
utils::CommandArgs build_env_install_args(const index::PackageFinder& finder,
                                          const std::string& prefix_path,
                                          const std::vector<std::string>& requirements,
                                          bool verbose) {
  utils::CommandArgs args = utils::make_command(
      std::vector<std::string>{"install", "--ignore-installed", "--no-user", "--prefix",
                               prefix_path, "--no-warn-script-location"});
  if (verbose) args.emplace_back(std::string("-v"));
  const models::FormatControl empty;
  const models::FormatControl& formats = finder.format_control ? *finder.format_control : empty;
  args.emplace_back(std::string("--no-binary"));
  args.emplace_back(format_set(formats.no_binary));
  args.emplace_back(std::string("--only-binary"));
  args.emplace_back(format_set(formats.only_binary));
  const auto& index_urls = finder.index_urls();
  // Having no index must be said outright, or the child would use its default one. Otherwise the
  // first URL replaces that default and the rest are added: a, b, c become -i a --extra-index-url
  // b --extra-index-url c.
  if (index_urls.empty()) {
    args.emplace_back(std::string("--no-index"));
  } else {
    args.emplace_back(std::string("-i"));
    args.emplace_back(utils::hide_url(index_urls.front()));
    for (std::size_t i = 1; i < index_urls.size(); ++i) {
      args.emplace_back(std::string("--extra-index-url"));
      args.emplace_back(utils::hide_url(index_urls[i]));
    }
  }
  for (const std::string& link : finder.find_links()) {
    args.emplace_back(std::string("--find-links"));
    args.emplace_back(utils::hide_url(link));
  }
  for (const std::string& host : finder.trusted_hosts()) {
    args.emplace_back(std::string("--trusted-host"));
    args.emplace_back(host);
  }
  if (finder.allow_all_prereleases()) args.emplace_back(std::string("--pre"));
  if (finder.prefer_binary()) args.emplace_back(std::string("--prefer-binary"));
  // Ends the options, so a requirement starting with a dash is not read as one.
  args.emplace_back(std::string("--"));
  for (const std::string& req : requirements) args.emplace_back(req);
  return args;
}

// Each prefix can be filled once. It is marked before anything runs, so an empty list uses up the
// turn and so does an install that fails; a second call throws logic_error, as does an unknown
// prefix name.
void BuildEnvironment::install_requirements(index::PackageFinder& finder,
                                            const std::vector<std::string>& requirements,
                                            std::string_view prefix_as_string,
                                            std::string_view message) {
  auto found = std::find_if(prefixes_.begin(), prefixes_.end(),
                            [&](const auto& entry) { return entry.first == prefix_as_string; });
  if (found == prefixes_.end())
    throw std::logic_error(fmt::format("no build-environment prefix {}", prefix_as_string));
  Prefix& prefix = found->second;
  if (prefix.setup)
    throw std::logic_error(fmt::format("the prefix {} was already filled", prefix_as_string));
  prefix.setup = true;
  if (requirements.empty()) return;

  // Must stay alive until the child has finished, because the command line may point into its
  // temporary archive.
  StandaloneSkarn standalone = _create_standalone_skarn();
  utils::CommandArgs args =
      utils::make_command(std::vector<std::string>{interpreter::executable(), standalone.runnable});
  const utils::CommandArgs rest = build_env_install_args(
      finder, prefix.path, requirements, logger().effective_level() <= utils::logging::DEBUG);
  args.insert(args.end(), rest.begin(), rest.end());
  cli::open_spinner(message, [&](cli::SpinnerInterface& spinner) {
    utils::SubprocessOptions options;
    options.spinner = &spinner;
    options.extra_environ = {{"_SKARN_STANDALONE_CERT", network::where()}};
    utils::call_subprocess(args, options);
  });
}

}  // namespace skarn
