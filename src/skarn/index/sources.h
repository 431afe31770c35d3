// Link sources: what one configured location (a find-links folder or page, a
// local file, a remote URL, a local index folder) offers the finder for one
// project: pages to read through the finder's callback, and file links.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarn/models/candidate.h"
#include "skarn/models/link.h"

namespace skarn::index {

using CandidatesFromPage =
    std::function<std::vector<models::InstallationCandidate>(const models::Link&)>;
using PageValidator = std::function<bool(const models::Link&)>;

class LinkSource {
 public:
  virtual ~LinkSource() = default;
  // The source's own link, when it has one.
  [[nodiscard]] virtual std::optional<models::Link> link() const = 0;
  // The candidates found on the source's pages, through the callback.
  [[nodiscard]] virtual std::vector<models::InstallationCandidate> page_candidates() const = 0;
  // Links that are themselves candidate files.
  [[nodiscard]] virtual std::vector<models::Link> file_links() const = 0;
};

// Whether the MIME type guessed from the URL's file name is text/html.
bool is_html_file(const std::string& url);

// A local find-links folder: its HTML files are pages, everything else a file link.
class _FlatDirectorySource : public LinkSource {
 public:
  _FlatDirectorySource(CandidatesFromPage candidates_from_page, std::string path);
  [[nodiscard]] std::optional<models::Link> link() const override { return std::nullopt; }
  [[nodiscard]] std::vector<models::InstallationCandidate> page_candidates() const override;
  [[nodiscard]] std::vector<models::Link> file_links() const override;

 private:
  std::vector<std::string> entry_urls() const;
  CandidatesFromPage candidates_from_page_;
  std::string path_;
};

// An existing local file, given as a path or a file URL.
class _LocalFileSource : public LinkSource {
 public:
  _LocalFileSource(CandidatesFromPage candidates_from_page, models::Link link);
  [[nodiscard]] std::optional<models::Link> link() const override { return link_; }
  [[nodiscard]] std::vector<models::InstallationCandidate> page_candidates() const override;
  [[nodiscard]] std::vector<models::Link> file_links() const override;

 private:
  CandidatesFromPage candidates_from_page_;
  models::Link link_;
};

// A URL that is not local: a page when the origin may be read, and always a file link.
class _RemoteFileSource : public LinkSource {
 public:
  _RemoteFileSource(CandidatesFromPage candidates_from_page, PageValidator page_validator,
                    models::Link link);
  [[nodiscard]] std::optional<models::Link> link() const override { return link_; }
  [[nodiscard]] std::vector<models::InstallationCandidate> page_candidates() const override;
  [[nodiscard]] std::vector<models::Link> file_links() const override { return {link_}; }

 private:
  CandidatesFromPage candidates_from_page_;
  PageValidator page_validator_;
  models::Link link_;
};

// A local folder used as an index: its page is the folder's "index.html".
class _IndexDirectorySource : public LinkSource {
 public:
  _IndexDirectorySource(CandidatesFromPage candidates_from_page, models::Link link);
  [[nodiscard]] std::optional<models::Link> link() const override { return link_; }
  [[nodiscard]] std::vector<models::InstallationCandidate> page_candidates() const override {
    return candidates_from_page_(link_);
  }
  [[nodiscard]] std::vector<models::Link> file_links() const override { return {}; }

 private:
  CandidatesFromPage candidates_from_page_;
  models::Link link_;
};

// The source for one location, with the URL it stands for; (absent, absent)
// for an ignored location, (URL, absent) for a path of an unknown kind.
std::pair<std::optional<std::string>, std::shared_ptr<LinkSource>> build_source(
    const std::string& location, const CandidatesFromPage& candidates_from_page,
    const PageValidator& page_validator, bool expand_dir, bool cache_link_parsing);

}  // namespace skarn::index
