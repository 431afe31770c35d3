#include "skarn/operations/prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "skarn/distributions/base.h"
#include "skarn/metadata/metadata.h"
#include "skarn/metadata/reader_backend.h"
#include "skarn/models/wheel.h"
#include "skarn/network/adapters.h"
#include "skarn/network/lazy_wheel.h"
#include "skarn/network/session.h"
#include "skarn/operations/install/wheel.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_tracker.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/hidden_text.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/unpacking.h"
#include "skarn/utils/urls.h"
#include "skarn/vcs/versioncontrol.h"
#include "standards/names.h"

namespace skarn::operations {
namespace {

utils::logging::Logger& logger() {
  static auto& l = utils::logging::getLogger("skarn.operations.prepare");
  return l;
}

const models::Link& link_of(const req::InstallRequirement& req) {
  if (!req.link) throw std::logic_error("a linked requirement needs a link: " + req.str());
  return *req.link;
}

// Checks a file this run fetched into its own temporary folder; one that
// fails is deleted at once, so nothing can unpack or reuse it later.
void check_fetched_file(const utils::Hashes& hashes, const std::string& path) {
  // Without expected hashes there is nothing to compare, and the file is accepted as it is.
  if (!hashes) return;
  try {
    hashes.check_against_path(path);
  } catch (const HashError&) {
    ::unlink(path.c_str());
    throw;
  }
}

// Gives a hash error raised for this requirement the requirement, so its
// report names the offending line.
template <typename Body>
auto with_hash_error_context(const req::InstallRequirement& req, Body&& body) {
  try {
    return body();
  } catch (HashError& e) {
    // A requirement already set deeper down is kept. The bare throw passes on the same error
    // object, so its exact type survives for the handlers above.
    if (!e.req) e.req = snapshot_requirement(req);
    throw;
  }
}

std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (utils::DirEntry& e : utils::list_dir(dir)) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

// Deletes what a failed download left in its own fresh folder.
void remove_downloads(const std::string& folder) {
  for (const auto& name : directory_entries(folder))
    ::unlink(utils::join_path(folder, name).c_str());
}

void copy_stat(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw OSError(errno, source);
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) throw OSError(errno, target);
  // The times are best effort: the result of the call is ignored, while a failing stat or chmod
  // throws.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, target.c_str(), times, 0);
}

struct TreeCopy {
  std::string source;         // the top folder
  std::string target_parent;  // the absolute parent of the target
  std::string target_name;

  void copy_dir(const std::string& from, const std::string& to) const {
    if (::mkdir(to.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, to);
    bool top = from == source;
    // The target may lie inside the source, and copying it into itself would not end. With source
    // /p and target /p/build/x, the entry "x" is skipped when the walk reaches /p/build.
    bool holds_target = utils::abspath(from) == target_parent;
    for (const auto& name : directory_entries(from)) {
      // Skipped at the top level only; a folder of the same name deeper down is copied.
      if (top && (name == ".tox" || name == ".nox")) continue;
      if (holds_target && name == target_name) continue;
      copy_entry(utils::join_path(from, name), utils::join_path(to, name));
    }
    // Comes after the children: adding entries changes the folder's own modification time, and a
    // read-only mode copied earlier could keep the children from being created.
    copy_stat(from, to);
  }

  void copy_entry(const std::string& from, const std::string& to) const {
    struct stat st {};
    // lstat describes a link itself, so links are recreated with their own text and not followed.
    // A link to a parent folder therefore causes no endless walk.
    if (::lstat(from.c_str(), &st) != 0) throw OSError(errno, from);
    if (S_ISLNK(st.st_mode)) {
      // Some file systems report a size of 0 for links, hence the extra room: a reported size of
      // 10 gives a buffer of 266. readlink adds no terminating null, so the string is cut to the
      // returned length.
      std::string target(static_cast<std::size_t>(st.st_size) + 256, '\0');
      ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) throw OSError(errno, from);
      target.resize(static_cast<std::size_t>(n));
      if (::symlink(target.c_str(), to.c_str()) != 0) throw OSError(errno, to);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      copy_dir(from, to);
      return;
    }
    try {
      utils::copy2_fixed(from, to);
    } catch (const utils::SpecialFileError& e) {
      // A socket or named pipe left in a project folder (a running tool's)
      // cannot be copied and is no part of the project.
      logger().warning("Ignoring special file error '{}' encountered copying {} to {}.", e.str(),
                       from, to);
    }
  }
};

}  // namespace

File::File(std::string path_, std::optional<std::string> content_type_)
    : path(std::move(path_)), content_type(std::move(content_type_)) {
  // Reads the member, because the parameter path_ has been moved from by now.
  if (!content_type) content_type = network::guess_mime_type(path);
}

void unpack_vcs_link(const models::Link& link, const std::string& location) {
  const vcs::VersionControl* backend = vcs::vcs().get_backend_for_scheme(link.scheme());
  // The caller has already classed the link as version control, so a missing backend is a
  // programming error. The message takes credentials out of the URL.
  if (!backend)
    throw std::logic_error("no version-control backend for " +
                           utils::redact_auth_from_url(link.url()));
  backend->unpack(location, utils::hide_url(link.url()));
}

// Looks for a file with the link's file name in the download folder. Without hashes the name alone
// decides; with hashes a mismatch deletes the file and returns nothing, which makes the caller
// fetch it again.
std::optional<std::string> _check_download_dir(const models::Link& link,
                                               const std::string& download_dir,
                                               const utils::Hashes& hashes) {
  std::string download_path = utils::join_path(download_dir, link.filename());
  struct stat st {};
  // A stat that fails for whatever reason counts as not downloaded.
  if (::stat(download_path.c_str(), &st) != 0) return std::nullopt;
  logger().info("File was already downloaded {}", download_path);
  if (hashes) {
    try {
      // Only a mismatch leads to another download; a different hash error goes up to the caller,
      // and the file stays.
      hashes.check_against_path(download_path);
    } catch (const HashMismatch&) {
      logger().warning("Previously-downloaded file {} has bad hash. Re-downloading.",
                       download_path);
      if (::unlink(download_path.c_str()) != 0) throw OSError(errno, download_path);
      return std::nullopt;
    }
  }
  return download_path;
}

// A file found in the download folder ends the search before a temporary folder is made. Its
// content type is left out, so File guesses it from the path.
File get_http_url(const models::Link& link, const network::Downloader& download,
                  const std::optional<std::string>& download_dir, const utils::Hashes& hashes) {
  if (download_dir)
    if (auto reused = _check_download_dir(link, *download_dir, hashes))
      return File(*reused, std::nullopt);
  // The returned File points into this folder, so the folder has to outlive the function; that is
  // why it is managed globally.
  utils::TempDirectory temp_dir(
      utils::TempDirectoryOptions{.kind = "unpack", .globally_managed = true});
  // Hashed while it is written: one pass over the data.
  try {
    auto [from_path, content_type] = download(link, temp_dir.path(), &hashes);
    return File(from_path, content_type);
  } catch (const HashError&) {
    // Removes the rejected data before the error leaves, since the caller gets no path by which to
    // delete it.
    remove_downloads(temp_dir.path());
    throw;
  }
}

File get_file_url(const models::Link& link, const std::optional<std::string>& download_dir,
                  const utils::Hashes& hashes) {
  std::optional<std::string> reused;
  if (download_dir) reused = _check_download_dir(link, *download_dir, hashes);
  std::string from_path = reused ? *reused : link.file_path();
  // Covers the link's own file as well as a reused one, which is thus hashed a second time. On
  // failure the file is left in place, as it may be the user's original.
  if (hashes) hashes.check_against_path(from_path);
  return File(from_path, std::nullopt);
}

void _copy_source_tree(const std::string& source, const std::string& target) {
  // Made absolute so that TreeCopy can compare the target's parent with each folder it visits,
  // however the two paths were written.
  std::string target_abspath = utils::abspath(target);
  TreeCopy copy{source, utils::dirname(target_abspath),
                std::string(utils::basename(target_abspath))};
  copy.copy_dir(source, target);
}

// Returns the local file, or nothing for version control and folders, where location itself holds
// the result. A wheel is returned without being unpacked, so location is not used for it. Hashes
// are applied to single files only.
std::optional<File> unpack_url(const models::Link& link, const std::string& location,
                               const network::Downloader& download,
                               const std::optional<std::string>& download_dir,
                               const utils::Hashes& hashes) {
  if (link.is_vcs()) {
    unpack_vcs_link(link, location);
    return std::nullopt;
  }
  if (link.is_existing_dir()) {
    struct stat st {};
    // Clears an old target first; otherwise files that are no longer in the source would remain
    // among the copied ones.
    if (::stat(location.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) utils::rmtree(location);
    _copy_source_tree(link.file_path(), location);
    return std::nullopt;
  }
  // Existing folders have been dealt with above, so a file link is treated as a single file here.
  File file = link.is_file() ? get_file_url(link, download_dir, hashes)
                             : get_http_url(link, download, download_dir, hashes);
  if (!link.is_wheel())
    utils::unpack_file(file.path, location, file.content_type.value_or(""),
                       utils::redact_auth_from_url(link.url()));
  return file;
}

metadata::DistributionRef _get_prepared_distribution(req::InstallRequirement& req,
                                                     req::RequirementTracker& req_tracker,
                                                     index::PackageFinder& finder,
                                                     bool build_isolation) {
  auto abstract_dist = distributions::make_distribution_for_install_requirement(req);
  {
    // The inner block ends the life of entry once the metadata is prepared, also when that step
    // throws, and before the distribution is read.
    auto entry = req_tracker.track(req);
    abstract_dist->prepare_distribution_metadata(finder, build_isolation);
  }
  return abstract_dist->get_metadata_distribution();
}

RequirementPreparer::RequirementPreparer(req::RequirementTracker& req_tracker_,
                                         network::SkarnSession& session,
                                         index::PackageFinder& finder_, PreparerOptions options)
    : src_dir(std::move(options.src_dir)),
      build_dir(std::move(options.build_dir)),
      download_dir(std::move(options.download_dir)),
      build_isolation(options.build_isolation),
      req_tracker(req_tracker_),
      finder(finder_),
      require_hashes(options.require_hashes),
      use_user_site(options.use_user_site),
      use_lazy_wheel(options.lazy_wheel),
      in_tree_build(options.in_tree_build),
      _session(session),
      _download(session, options.progress_bar),
      _batch_download(session, options.progress_bar) {}

void RequirementPreparer::_log_preparing_link(const req::InstallRequirement& req) {
  const models::Link& link = link_of(req);
  std::pair<std::string, std::string> header;
  if (link.is_file() && !req.original_link_is_in_wheel_cache)
    header = {"Processing {}", utils::display_path(link.file_path())};
  else
    header = {"Collecting {}", req.req ? *req.req_text() : req.str()};
  if (header != _previous_requirement_header) {
    _previous_requirement_header = header;
    logger().info(fmt::runtime(header.first), header.second);
  }
  if (req.original_link_is_in_wheel_cache) {
    auto indent = utils::logging::indent_log();
    logger().info("Using cached {}", link.filename());
  }
}

void RequirementPreparer::_ensure_link_req_src_dir(req::InstallRequirement& req,
                                                   bool parallel_builds) {
  const models::Link& link = link_of(req);
  // Wheels get no source folder. This also lets a wheel marked by the lazy path pass through here
  // again without meeting the check for a second unpack.
  if (link.is_wheel()) return;
  if (req.source_dir)
    throw std::logic_error("a requirement is unpacked once: " + req.str() + " already has " +
                           *req.source_dir);
  // The user's own folder becomes the source folder, so the build directory is not touched and the
  // check below, which would refuse a folder holding a project, is not reached.
  if (in_tree_build && link.is_existing_dir()) {
    req.source_dir = link.file_path();
    return;
  }
  req.ensure_has_source_dir(build_dir, true, parallel_builds);
  // An earlier run that failed may have left a project here; it may hold
  // the user's changes, so it is never deleted silently.
  if (utils::is_installable_dir(*req.source_dir))
    throw PreviousBuildDirError(fmt::format(
        "skarn can't proceed with requirements '{}' due to apre-existing build directory ({}). "
        "This is likely due to a previous installation that failed . skarn is being "
        "responsible and not assuming it can delete this. Please delete it and try again.",
        req.str(), *req.source_dir));
}

utils::Hashes RequirementPreparer::_get_linked_req_hashes(
    const req::InstallRequirement& req) const {
  // The rules below apply only when hashes are required. They run from the kind of link to the
  // pin, so a version-control link is reported as such and not as unpinned.
  if (!require_hashes) return req.hashes(true);
  const models::Link& link = link_of(req);
  if (link.is_vcs()) throw VcsHashUnsupported();
  if (link.is_existing_dir()) throw DirectoryUrlHashUnsupported();
  // A link given with the requirement already names one file, so the pin matters only without it:
  // "foo>=1" is refused, since the file chosen could change between runs.
  if (!req.original_link && !req.is_pinned()) throw HashUnpinned();
  utils::Hashes pinned = req.hashes(false);
  if (pinned) return pinned;
  return utils::MissingHashes();
}

// Null means that the wheel has to be fetched in the ordinary way; it is not an error.
metadata::DistributionRef RequirementPreparer::_fetch_metadata_using_lazy_wheel(
    const models::Link& link) {
  if (!use_lazy_wheel) return nullptr;
  // A hash covers the whole file, and this path reads only parts of it, so there would be nothing
  // to check the hash against.
  if (require_hashes) {
    logger().debug("Lazy wheel is not used as hash checking is required");
    return nullptr;
  }
  if (link.is_file() || !link.is_wheel()) {
    logger().debug("Lazy wheel is not used as {} does not points to a remote wheel", link.repr());
    return nullptr;
  }
  models::Wheel wheel(link.filename());
  std::string name = standards::canonicalize_name(wheel.name);
  logger().info("Obtaining dependency information from {} {}", name, wheel.version);
  // Drops the fragment: "foo-1.0.whl#sha256=ab" becomes "foo-1.0.whl". Without "#", find returns
  // npos and the whole URL is kept.
  std::string url = link.url().substr(0, link.url().find('#'));
  try {
    // Only a server without range support leads back to the ordinary download; other network
    // errors reach the caller.
    return network::dist_from_wheel_url(name, url, _session);
  } catch (const network::HTTPRangeRequestUnsupported&) {
    logger().debug("{} does not support range requests", utils::redact_auth_from_url(url));
    return nullptr;
  }
}

metadata::DistributionRef RequirementPreparer::prepare_linked_requirement(
    req::InstallRequirement& req, bool parallel_builds) {
  const models::Link& link = link_of(req);
  _log_preparing_link(req);
  auto indent = utils::logging::indent_log();
  return with_hash_error_context(req, [&]() -> metadata::DistributionRef {
    std::optional<std::string> file_path;
    if (download_dir && link.is_wheel())
      file_path = _check_download_dir(link, *download_dir, _get_linked_req_hashes(req));
    if (file_path) {
      // Recording the path makes _prepare_linked_requirement take this file instead of downloading
      // it.
      _downloaded[link.url()] = *file_path;
    } else if (auto wheel_dist = _fetch_metadata_using_lazy_wheel(link)) {
      // The distribution has metadata but no local wheel yet; prepare_linked_requirements_more
      // uses this mark to find what is left to fetch.
      req.needs_more_preparation = true;
      return wheel_dist;
    }
    return _prepare_linked_requirement(req, parallel_builds);
  });
}

void RequirementPreparer::prepare_linked_requirements_more(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& reqs, bool parallel_builds) {
  // Collected up front, because the loop below clears marks and the one after it must still visit
  // those requirements.
  std::vector<std::shared_ptr<req::InstallRequirement>> marked;
  for (const auto& r : reqs)
    if (r && r->needs_more_preparation) marked.push_back(r);
  for (const auto& r : marked) {
    const models::Link& link = link_of(*r);
    if (!download_dir || !link.is_wheel()) continue;
    auto file_path = with_hash_error_context(
        *r, [&] { return _check_download_dir(link, *download_dir, _get_linked_req_hashes(*r)); });
    if (file_path) {
      _downloaded[link.url()] = *file_path;
      // The cleared mark sends this requirement to direct preparation in the next loop instead of
      // the batch download.
      r->needs_more_preparation = false;
    }
  }
  std::vector<std::shared_ptr<req::InstallRequirement>> partially_downloaded;
  for (const auto& r : marked) {
    if (r->needs_more_preparation)
      partially_downloaded.push_back(r);
    else
      with_hash_error_context(*r, [&] { return _prepare_linked_requirement(*r, parallel_builds); });
  }
  _complete_partial_requirements(partially_downloaded, parallel_builds);
}

void RequirementPreparer::_complete_partial_requirements(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& partially_downloaded_reqs,
    bool parallel_builds) {
  // Returns before a temporary folder is created for nothing.
  if (partially_downloaded_reqs.empty()) return;
  // Each link once, in the order first seen; an equal later link takes the
  // earlier one's place in the map.
  std::vector<models::Link> links;
  // Keyed by URL: two requirements with one URL lead to one download, and the map holds the later
  // one. The earlier one finds the file through _downloaded in the last loop.
  std::map<std::string, req::InstallRequirement*> req_for_link;
  for (const auto& r : partially_downloaded_reqs) {
    const models::Link& link = link_of(*r);
    if (req_for_link.find(link.url()) == req_for_link.end()) links.push_back(link);
    req_for_link[link.url()] = r.get();
  }
  utils::TempDirectory temp_dir(
      utils::TempDirectoryOptions{.kind = "unpack", .globally_managed = true});
  auto batch = _batch_download(std::move(links), temp_dir.path());
  while (auto item = batch.next()) {
    const auto& [link, result] = *item;
    logger().debug("Downloading link {} to {}", link.str(), result.first);
    // Relies on the batch handing back links with the URL they were given; a different one would
    // make at() throw.
    req::InstallRequirement& r = *req_for_link.at(link.url());
    r.local_file_path = result.first;
    // The batch gets no hashes, so the file is unchecked at this point.
    // _prepare_linked_requirement finds this entry and compares the hashes then.
    _downloaded[link.url()] = result.first;
  }
  for (const auto& r : partially_downloaded_reqs) {
    with_hash_error_context(*r, [&] { return _prepare_linked_requirement(*r, parallel_builds); });
    // Cleared only after success, so a requirement whose preparation throws stays marked.
    r->needs_more_preparation = false;
  }
}

metadata::DistributionRef RequirementPreparer::_prepare_linked_requirement(
    req::InstallRequirement& req, bool parallel_builds) {
  const models::Link& link = link_of(req);
  _ensure_link_req_src_dir(req, parallel_builds);
  utils::Hashes hashes = _get_linked_req_hashes(req);
  std::optional<File> local_file;
  if (in_tree_build && link.is_existing_dir()) {
    // Built where it is: nothing to fetch or copy.
  } else if (auto found = _downloaded.find(link.url()); found == _downloaded.end()) {
    try {
      local_file = unpack_url(link, req.source_dir.value_or(""), _download, download_dir, hashes);
    } catch (const NetworkConnectionError& exc) {
      throw InstallationError(
          fmt::format("Could not install requirement {} because of HTTP error {} for URL {}",
                      req.str(), exc.str(), link.str()));
    }
  } else {
    check_fetched_file(hashes, found->second);
    local_file.emplace(found->second, std::nullopt);
  }
  if (local_file) req.local_file_path = local_file->path;
  if (compile_ahead_into && local_file && link.is_wheel() && req.name())
    install::compile_ahead(*req.name(), local_file->path, *compile_ahead_into);
  return _get_prepared_distribution(req, req_tracker, finder, build_isolation);
}

metadata::DistributionRef RequirementPreparer::prepare_editable_requirement(
    req::InstallRequirement& req) {
  if (!req.editable) throw std::logic_error("not an editable requirement: " + req.str());
  logger().info("Obtaining {}", req.str());
  auto indent = utils::logging::indent_log();
  // Refused before the source folder is created or updated, so nothing is fetched for a
  // requirement that cannot be checked.
  if (require_hashes)
    throw InstallationError(fmt::format(
        "The editable requirement {} cannot be installed when requiring hashes, because there "
        "is no single file to hash.",
        req.str()));
  req.ensure_has_source_dir(src_dir);
  req.update_editable();
  auto dist = _get_prepared_distribution(req, req_tracker, finder, build_isolation);
  req.check_if_exists(use_user_site);
  return dist;
}

// Needs satisfied_by to be set and a reason for the log line; nothing is fetched or built. The
// installed distribution is wrapped so that callers get the same type as from the other prepare
// methods.
metadata::DistributionRef RequirementPreparer::prepare_installed_requirement(
    req::InstallRequirement& req, std::string_view skip_reason) {
  if (!req.satisfied_by)
    throw std::logic_error("req should have been satisfied but isn't: " + req.str());
  if (skip_reason.empty()) throw std::logic_error("a skip reason is needed for " + req.str());
  auto installed = std::make_shared<metadata::reader_backend::Distribution>(req.satisfied_by);
  logger().info("Requirement {}: {} ({})", skip_reason, req.str(), installed->version().str());
  {
    auto indent = utils::logging::indent_log();
    if (require_hashes)
      logger().debug(
          "Since it is already installed, we are trusting this package without checking its "
          "hash. To ensure a completely repeatable environment, install into an empty "
          "virtualenv.");
  }
  return installed;
}

}  // namespace skarn::operations
