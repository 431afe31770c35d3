#include "skarn/operations/install/legacy.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "skarn/cli/spinners.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/locations/base.h"
#include "skarn/operations/install/wheel.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/hidden_text.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/setuptools_build.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/unpacking.h"
#include "standards/text.h"

namespace skarn::operations::install {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.operations.install.legacy");
  return instance;
}

// Without a root, or for a path that is not absolute, the path comes back unchanged; an empty
// string therefore stays empty, which the record loop below relies on.
std::string rooted(const std::optional<std::string>& root, const std::string& path) {
  if (!root || !path.starts_with('/')) return path;
  return locations::change_root(*root, path);
}

// A path relative to a folder, climbing out with "..", both absolute and normalised.
std::string relative_to(const std::string& path, const std::string& base) {
  // Empty parts are skipped, so the leading slash adds no component: "/usr/lib" gives usr and lib.
  const auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    std::istringstream in(p);
    for (std::string part; std::getline(in, part, '/');)
      if (!part.empty()) parts.push_back(part);
    return parts;
  };
  const auto a = split(utils::normpath(path)), b = split(utils::normpath(base));
  // For /lib/site/demo.py against /lib/site/demo.egg-info two components are shared; the one left
  // in the base gives "..", the one left in the path gives "/demo.py", together "../demo.py".
  // Equal paths leave nothing and give ".".
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < a.size(); ++i) out += (out.empty() ? "" : "/") + a[i];
  return out.empty() ? "." : out;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw OSError(errno, path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The loop ends in the same way at the end of the file and on a read error; this check keeps a
  // cut-off list from passing as complete.
  if (in.bad()) throw OSError(EIO, path);
  return lines;
}

// Any stat failure counts as absent, not just a missing file.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The innermost scheme folder holding `path` (by whole components); empty
// when none does.
std::string scheme_folder_around(const models::Scheme& scheme, const std::string& path) {
  std::string innermost;
  for (std::string_view key : models::SCHEME_KEYS) {
    const std::string folder = utils::normpath(utils::abspath(scheme[key]));
    const bool holds = path != folder && utils::is_within_directory(folder, path);
    if (holds && folder.size() > innermost.size()) innermost = folder;
  }
  return innermost;
}

// What a record names, as absolute rooted paths, into `written`: the files
// in record order, then the folders between them and their scheme folder,
// outermost first. A relative line names no place we could find again.
void note_recorded(const std::vector<std::string>& record_lines,
                   const std::optional<std::string>& root, const models::Scheme& scheme,
                   WrittenPaths& written) {
  std::set<std::string> folders;
  for (const auto& line : record_lines) {
    const std::string path = rooted(root, std::string(standards::text::strip(line)));
    if (!path.starts_with('/')) continue;
    const std::string normal = utils::normpath(path);
    written.files.push_back(normal);
    const std::string around = scheme_folder_around(scheme, normal);
    if (around.empty()) continue;
    for (std::string dir = utils::dirname(normal); dir.size() > around.size();
         dir = utils::dirname(dir))
      folders.insert(dir);
  }
  std::vector<std::string> ordered(folders.begin(), folders.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  written.folders.insert(written.folders.end(), ordered.begin(), ordered.end());
}

// After a failed or interrupted run: what the record names, when the script
// got as far as writing one. Never raises, so the run's own error goes on.
void note_recorded_after_failure(const std::string& record_filename,
                                 const std::optional<std::string>& root,
                                 const models::Scheme& scheme, WrittenPaths* written) noexcept {
  if (!written || record_filename.empty() || !file_exists(record_filename)) return;
  try {
    note_recorded(read_lines(record_filename), root, scheme, *written);
  } catch (const std::exception& e) {
    logger().debug("Could not read the record file {}: {}", record_filename, e.what());
  }
}

}  // namespace

void write_installed_files_from_setuptools_record(const std::vector<std::string>& record_lines,
                                                  const std::optional<std::string>& root,
                                                  std::string_view req_description) {
  std::optional<std::string> egg_info_dir;
  for (const auto& line : record_lines) {
    // The parent of each recorded path is tested, so a file directly inside the folder is needed:
    // /lib/demo.egg-info/PKG-INFO qualifies, while a line naming /lib/demo.egg-info itself has the
    // parent /lib and does not. The first match wins.
    const std::string directory = utils::dirname(std::string(standards::text::strip(line)));
    if (directory.ends_with(".egg-info")) {
      egg_info_dir = rooted(root, directory);
      break;
    }
  }
  if (!egg_info_dir)
    throw InstallationError(fmt::format(
        "{} did not indicate that it installed an .egg-info directory. Only setup.py projects "
        "generating .egg-info directories are supported.",
        req_description));
  std::vector<std::string> relative;
  for (const auto& line : record_lines) {
    // Paths get the same root as the .egg-info folder; if just one side had it, the shared prefix
    // would be lost and the relative paths would be wrong.
    const std::string path = rooted(root, std::string(standards::text::strip(line)));
    // Blank lines would otherwise turn into entries that name no installed file.
    if (path.empty()) continue;
    relative.push_back(relative_to(path, *egg_info_dir));
  }
  std::sort(relative.begin(), relative.end());
  utils::ensure_dir(*egg_info_dir);
  std::string content;
  for (const auto& line : relative) content += line + "\n";
  const std::string target = utils::join_path(*egg_info_dir, "installed-files.txt");
  // The list is written in full to a temporary file and takes the final name last, so a failed
  // write leaves an existing installed-files.txt as it was.
  utils::AdjacentTmpFile tmp(target);
  try {
    // fchmod works on the open descriptor, so the mode has to be set before close; 0644 lets other
    // users read the list.
    tmp.write(content);
    ::fchmod(tmp.fd(), 0644);
    tmp.close();
    utils::replace(tmp.path(), target);
  } catch (...) {
    // Removes the temporary file so that none stays in the .egg-info folder, then passes the
    // original error on.
    tmp.close();
    std::remove(tmp.path().c_str());
    throw;
  }
}

bool install_legacy(const std::vector<std::string>& install_options,
                    const std::vector<std::string>& global_options,
                    const std::optional<std::string>& root, const std::optional<std::string>& home,
                    const std::optional<std::string>& prefix, bool use_user_site, bool pycompile,
                    const models::Scheme& scheme, const std::string& setup_py_path, bool isolated,
                    std::string_view req_name, req::BuildEnvironmentBase& build_env,
                    const std::string& unpacked_source_directory, std::string_view req_description,
                    WrittenPaths* written) {
  const std::string header_dir = scheme.headers;
  std::optional<utils::TempDirectory> temp_dir;
  std::string record_filename;
  try {
    temp_dir.emplace(utils::TempDirectoryOptions{.kind = "record"});
    record_filename = utils::join_path(temp_dir->path(), "install-record.txt");
    const auto install_args = utils::make_setuptools_install_args(
        setup_py_path, global_options, install_options, record_filename, root, prefix, header_dir,
        home, use_user_site, isolated, pycompile);
    auto indent = utils::logging::indent_log();
    req::BuildEnvScope inside(build_env);
    cli::open_spinner(fmt::format("Running setup.py install for {}", req_name),
                      [&](cli::SpinnerInterface& spinner) {
                        utils::SubprocessOptions options;
                        options.cwd = unpacked_source_directory;
                        options.spinner = &spinner;
                        utils::call_subprocess(utils::make_command(install_args), options);
                      });
    if (!file_exists(record_filename)) {
      logger().debug("Record file {} not found", record_filename);
      return false;
    }
  } catch (const std::exception&) {
    note_recorded_after_failure(record_filename, root, scheme, written);
    throw LegacyInstallFailure(std::current_exception());
  } catch (...) {
    // An interruption: not wrapped, but what the script recorded is as good.
    note_recorded_after_failure(record_filename, root, scheme, written);
    throw;
  }
  const std::vector<std::string> record_lines = read_lines(record_filename);
  temp_dir.reset();
  if (written) note_recorded(record_lines, root, scheme, *written);
  write_installed_files_from_setuptools_record(record_lines, root, req_description);
  return true;
}

}  // namespace skarn::operations::install
