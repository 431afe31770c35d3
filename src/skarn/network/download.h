// Fetching the files of chosen links into a folder: one link at a time
// (Downloader) or several in turn (BatchDownloader), each announced with one
// "Downloading" or "Using cached" line and shown with a progress display when
// it is large or of unknown size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/models/link.h"
#include "skarn/utils/hashes.h"

namespace skarn::network {

class SkarnSession;

// The file path written and the response's "Content-Type" (empty when none).
using DownloadResult = std::pair<std::string, std::string>;

// The base name of `filename`: what follows its last "/".
std::string sanitize_content_filename(std::string_view filename);

// The file name a "Content-Disposition" value asks for, reduced to a base
// name; `default_filename` when it names none, or names only "." or "..".
std::string parse_content_disposition(std::string_view content_disposition,
                                      std::string_view default_filename);

// Whether a download of `size` bytes (absent: not stated) gets a progress
// display: only when this module logs at INFO, the answer is not from the
// cache, and the size is unknown, zero or above 40000 bytes.
bool shows_download_progress(std::optional<std::uint64_t> size, bool from_cache);

class Downloader {
 public:
  // `progress_bar`: a kind of `--progress-bar`.
  Downloader(SkarnSession& session, std::string progress_bar);

  // Writes the link's file into the folder `location`. Throws
  // NetworkConnectionError for an error status; a failed write leaves what
  // was written. With a non-empty `hashes` the file is checked as it is
  // written (HashMismatch, HashMissing once it is whole on disk).
  DownloadResult operator()(const models::Link& link, std::string_view location,
                            const utils::Hashes* hashes = nullptr) const;

 private:
  SkarnSession& session_;
  std::string progress_bar_;
};

class BatchDownloader {
 public:
  BatchDownloader(SkarnSession& session, std::string progress_bar);

  // Downloads the links one by one as `next` is called; the files written
  // before an error stay on disk.
  class Sequence {
   public:
    std::optional<std::pair<models::Link, DownloadResult>> next();

   private:
    friend class BatchDownloader;
    Sequence(const BatchDownloader& owner, std::vector<models::Link> links, std::string location);
    const BatchDownloader& owner_;
    std::vector<models::Link> links_;
    std::string location_;
    std::size_t index_ = 0;
  };

  // The batch downloader must outlive the sequence.
  Sequence operator()(std::vector<models::Link> links, std::string location) const;

 private:
  SkarnSession& session_;
  std::string progress_bar_;
};

}  // namespace skarn::network
