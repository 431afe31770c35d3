// Turning a requirement the resolver chose into a distribution whose
// metadata can be read: fetch what its link names (a remote or local file, a
// local folder, a version-control repository), check the file against the
// allowed hashes, unpack source archives into a build folder, and let the
// requirement's distribution kind produce the metadata under the build
// tracker. Remote wheels may first be read by byte ranges only and fetched
// whole in one batch once resolution is over.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/metadata/base.h"
#include "skarn/models/link.h"
#include "skarn/models/scheme.h"
#include "skarn/network/download.h"
#include "skarn/utils/hashes.h"

namespace skarn::index {
class PackageFinder;
}
namespace skarn::network {
class SkarnSession;
}
namespace skarn::req {
class InstallRequirement;
class RequirementTracker;
}  // namespace skarn::req

namespace skarn::operations {

// One fetched file and its MIME type: the type given (possibly empty, as for
// a response without Content-Type), or when none is given at all the type
// guessed from the file name (absent when nothing fits).
struct File {
  File(std::string path, std::optional<std::string> content_type);
  std::string path;
  std::optional<std::string> content_type;
};

// A remote link's file: reused from `download_dir` when found there and
// intact, else downloaded into a new globally managed "unpack" folder. The
// file is checked against `hashes` when the set is not empty; a downloaded
// file that fails is deleted before the error leaves.
File get_http_url(const models::Link& link, const network::Downloader& download,
                  const std::optional<std::string>& download_dir, const utils::Hashes& hashes);
// A local file link's file (or its copy in `download_dir`), checked likewise.
File get_file_url(const models::Link& link, const std::optional<std::string>& download_dir,
                  const utils::Hashes& hashes);
// A fresh checkout of a version-control link into `location`.
void unpack_vcs_link(const models::Link& link, const std::string& location);
// Copies a project folder, symbolic links as links, leaving out ".tox" and
// ".nox" at its top and the target itself when it lies inside the source.
void _copy_source_tree(const std::string& source, const std::string& target);
// Fetches by link kind and unpacks what is not a wheel into `location`; the
// fetched file, or nothing for folders and version-control links.
std::optional<File> unpack_url(const models::Link& link, const std::string& location,
                               const network::Downloader& download,
                               const std::optional<std::string>& download_dir,
                               const utils::Hashes& hashes);
// The path of an intact earlier download of the link in `download_dir`. A
// copy whose hash does not match is deleted (and announced) and none is
// returned, so it is fetched again.
std::optional<std::string> _check_download_dir(const models::Link& link,
                                               const std::string& download_dir,
                                               const utils::Hashes& hashes);
// The metadata of a requirement whose files are in place, produced by its
// distribution kind while the tracker holds its link.
metadata::DistributionRef _get_prepared_distribution(req::InstallRequirement& req,
                                                     req::RequirementTracker& req_tracker,
                                                     index::PackageFinder& finder,
                                                     bool build_isolation);

// How a run prepares its requirements, decided once from its options.
struct PreparerOptions {
  // Where source archives are unpacked and built.
  std::string build_dir;
  // A folder whose earlier downloads may be reused (the install command
  // gives none).
  std::optional<std::string> download_dir = std::nullopt;
  // Where editable version-control checkouts go.
  std::string src_dir;
  bool build_isolation = true;
  // A kind of `--progress-bar`.
  std::string progress_bar = "on";
  bool require_hashes = false;
  bool use_user_site = false;
  // Remote wheels read by byte ranges for their metadata only.
  bool lazy_wheel = false;
  bool in_tree_build = true;
};

class RequirementPreparer {
 public:
  RequirementPreparer(req::RequirementTracker& req_tracker, network::SkarnSession& session,
                      index::PackageFinder& finder, PreparerOptions options);
  RequirementPreparer(const RequirementPreparer&) = delete;
  RequirementPreparer& operator=(const RequirementPreparer&) = delete;

  // The distribution's metadata; for a remote wheel read by byte ranges only
  // its metadata, with `needs_more_preparation` set on the requirement.
  metadata::DistributionRef prepare_linked_requirement(req::InstallRequirement& req,
                                                       bool parallel_builds = false);
  // Fetches (one batch) and fully prepares every requirement still marked
  // `needs_more_preparation`, in order.
  void prepare_linked_requirements_more(
      const std::vector<std::shared_ptr<req::InstallRequirement>>& reqs,
      bool parallel_builds = false);
  metadata::DistributionRef prepare_editable_requirement(req::InstallRequirement& req);
  // The installed distribution that satisfies the requirement; nothing is
  // fetched or checked.
  metadata::DistributionRef prepare_installed_requirement(req::InstallRequirement& req,
                                                          std::string_view skip_reason);

  // The hashes a linked requirement's file must match (empty: nothing is
  // checked). Throws VcsHashUnsupported, DirectoryUrlHashUnsupported or
  // HashUnpinned in hash-checking mode.
  [[nodiscard]] utils::Hashes _get_linked_req_hashes(const req::InstallRequirement& req) const;

  std::string src_dir;
  std::string build_dir;
  std::optional<std::string> download_dir;
  bool build_isolation;
  req::RequirementTracker& req_tracker;
  index::PackageFinder& finder;
  bool require_hashes;
  bool use_user_site;
  bool use_lazy_wheel;
  bool in_tree_build;
  // Set when the chosen wheels will be compiled into this scheme: each
  // wheel's sources are handed to the compile workers once it is fetched.
  std::optional<models::Scheme> compile_ahead_into;

 private:
  void _log_preparing_link(const req::InstallRequirement& req);
  void _ensure_link_req_src_dir(req::InstallRequirement& req, bool parallel_builds);
  metadata::DistributionRef _fetch_metadata_using_lazy_wheel(const models::Link& link);
  void _complete_partial_requirements(
      const std::vector<std::shared_ptr<req::InstallRequirement>>& partially_downloaded_reqs,
      bool parallel_builds);
  metadata::DistributionRef _prepare_linked_requirement(req::InstallRequirement& req,
                                                        bool parallel_builds);

  network::SkarnSession& _session;
  network::Downloader _download;
  network::BatchDownloader _batch_download;
  // Files fetched in this run, by the link's full URL.
  std::map<std::string, std::string> _downloaded;
  std::pair<std::string, std::string> _previous_requirement_header;
};

}  // namespace skarn::operations
