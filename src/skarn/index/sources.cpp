#include "skarn/index/sources.h"

#include <filesystem>

#include "skarn/network/adapters.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urls.h"
#include "skarn/vcs/versioncontrol.h"

namespace skarn::index {
namespace {

auto& logger() {
  static auto& log = utils::logging::getLogger("skarn.index.sources");
  return log;
}

// The error_code overload keeps a failed lookup from throwing: a path whose status cannot be read
// counts as missing.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

bool is_html_file(const std::string& url) {
  return network::guess_mime_type(url) == "text/html";
}

_FlatDirectorySource::_FlatDirectorySource(CandidatesFromPage candidates_from_page,
                                           std::string path)
    : candidates_from_page_(std::move(candidates_from_page)), path_(utils::normalize_path(path)) {}

std::vector<std::string> _FlatDirectorySource::entry_urls() const {
  // The order the file system lists entries in, as a directory listing gives it.
  std::vector<std::string> urls;
  if (const auto entries = utils::try_list_dir(path_))
    for (const utils::DirEntry& entry : *entries)
      urls.push_back(utils::path_to_url(path_ + "/" + entry.name));
  return urls;
}

// Lists the folder afresh, as file_links does, so the two can differ if the folder changes between
// the calls.
std::vector<models::InstallationCandidate> _FlatDirectorySource::page_candidates() const {
  std::vector<models::InstallationCandidate> out;
  for (const auto& url : entry_urls()) {
    if (!is_html_file(url)) continue;
    auto found = candidates_from_page_(models::Link(url));
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  }
  return out;
}

std::vector<models::Link> _FlatDirectorySource::file_links() const {
  std::vector<models::Link> out;
  for (const auto& url : entry_urls())
    if (!is_html_file(url)) out.emplace_back(url);
  return out;
}

_LocalFileSource::_LocalFileSource(CandidatesFromPage candidates_from_page, models::Link link)
    : candidates_from_page_(std::move(candidates_from_page)), link_(std::move(link)) {}

// Uses the same test as file_links with the opposite sense, so the file is either read as a page
// or offered as a link, not both.
std::vector<models::InstallationCandidate> _LocalFileSource::page_candidates() const {
  if (!is_html_file(link_.url())) return {};
  return candidates_from_page_(link_);
}

std::vector<models::Link> _LocalFileSource::file_links() const {
  if (is_html_file(link_.url())) return {};
  return {link_};
}

_RemoteFileSource::_RemoteFileSource(CandidatesFromPage candidates_from_page,
                                     PageValidator page_validator, models::Link link)
    : candidates_from_page_(std::move(candidates_from_page)),
      page_validator_(std::move(page_validator)),
      link_(std::move(link)) {}

std::vector<models::InstallationCandidate> _RemoteFileSource::page_candidates() const {
  // The validator runs first, so a rejected link does not reach the page callback.
  if (!page_validator_(link_)) return {};
  return candidates_from_page_(link_);
}

_IndexDirectorySource::_IndexDirectorySource(CandidatesFromPage candidates_from_page,
                                             models::Link link)
    : candidates_from_page_(std::move(candidates_from_page)), link_(std::move(link)) {}

std::pair<std::optional<std::string>, std::shared_ptr<LinkSource>> build_source(
    const std::string& location, const CandidatesFromPage& candidates_from_page,
    const PageValidator& page_validator, bool expand_dir, bool cache_link_parsing) {
  std::optional<std::string> path;
  std::optional<std::string> url;
  // The disk is asked before the scheme, so an existing entry whose name happens to begin with
  // "file:" is taken as a path.
  if (path_exists(location)) {
    url = utils::path_to_url(location);
    path = location;
  } else if (location.starts_with("file:")) {
    // Existence is not required here: a file URL with no target ends at the last warning and
    // returns its URL with a null source.
    url = location;
    path = utils::url_to_path(location);
  } else if (vcs::is_url(location)) {
    url = location;
  }
  if (!url) {
    logger().warning(
        "Location '{}' is ignored: it is either a non-existing path or lacks a specific scheme.",
        location);
    return {std::nullopt, nullptr};
  }
  // Dereferences url, so it may be called only after the check above has returned for an absent
  // one.
  auto make_link = [&] {
    return models::Link(*url, std::nullopt, std::nullopt, std::nullopt, cache_link_parsing);
  };
  if (!path)
    return {url,
            std::make_shared<_RemoteFileSource>(candidates_from_page, page_validator, make_link())};
  std::error_code ec;
  // An error while asking reads as false, so the location falls through to the next test.
  if (std::filesystem::is_directory(*path, ec)) {
    // With expand_dir, a folder holding a.whl and b.html gives a file link for the first and a
    // page for the second; without it, the folder's own link goes to the page callback.
    if (expand_dir)
      return {url, std::make_shared<_FlatDirectorySource>(candidates_from_page, *path)};
    return {url, std::make_shared<_IndexDirectorySource>(candidates_from_page, make_link())};
  }
  if (std::filesystem::is_regular_file(*path, ec))
    return {url, std::make_shared<_LocalFileSource>(candidates_from_page, make_link())};
  logger().warning("Location '{}' is ignored: it is neither a file nor a directory.", location);
  return {url, nullptr};
}

}  // namespace skarn::index
