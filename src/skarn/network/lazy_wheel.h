// Reading a remote wheel's metadata without downloading the whole wheel: a
// read-only, seekable file over HTTP that fetches only the byte ranges the
// ZIP reader touches into a sparse temporary copy of the wheel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/zip_archive.h"

namespace skarn::metadata {
class BaseDistribution;
}

namespace skarn::network {

class SkarnSession;

// The server does not serve byte ranges (or would not say how long the file
// is): the caller downloads the whole file instead.
class HTTPRangeRequestUnsupported : public skarn::Exception {
 public:
  using skarn::Exception::Exception;
  const char* type_name() const override { return "HTTPRangeRequestUnsupported"; }
};

// The distribution of the wheel at `url`, read through LazyZipOverHTTP; the
// temporary copy is gone when this returns or fails.
std::shared_ptr<metadata::BaseDistribution> dist_from_wheel_url(std::string_view name,
                                                                const std::string& url,
                                                                SkarnSession& session);

class LazyZipOverHTTP : public utils::SeekableStream {
 public:
  // Sends HEAD for `url` and fetches the tail until it opens as a ZIP
  // archive. Throws HTTPRangeRequestUnsupported, NetworkConnectionError for
  // an error status, or the HTTP client's errors.
  LazyZipOverHTTP(const std::string& url, SkarnSession& session, std::size_t chunk_size = 10240);
  ~LazyZipOverHTTP() override;
  LazyZipOverHTTP(const LazyZipOverHTTP&) = delete;
  LazyZipOverHTTP& operator=(const LazyZipOverHTTP&) = delete;

  // Up to `size` bytes from the position, fetching at least one chunk
  // around them first; absent: the rest of the file.
  std::string read(std::optional<std::size_t> size);
  // `whence` 0: from the start, 1: from the position, 2: from the end.
  std::int64_t seek(std::int64_t offset, int whence = 0);
  [[nodiscard]] std::int64_t tell() const;
  std::int64_t truncate(std::int64_t size);
  void close();

  [[nodiscard]] bool closed() const { return fd_ < 0; }
  [[nodiscard]] std::string_view mode() const { return "rb"; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool readable() const { return true; }
  [[nodiscard]] bool seekable() const { return true; }
  [[nodiscard]] bool writable() const { return false; }

  // The archive reader's view.
  std::uint64_t size() override { return length_; }
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) override;

  // The fetched ranges, inclusive, ascending and pairwise separate.
  [[nodiscard]] const std::vector<std::int64_t>& fetched_starts() const { return left_; }
  [[nodiscard]] const std::vector<std::int64_t>& fetched_ends() const { return right_; }

 private:
  // Fetches the missing parts of [start, end]; the position stays.
  void download(std::int64_t start, std::int64_t end);
  // Writes the answer for [start, end] at the bytes' true offsets; true when
  // the server sent the whole file instead (it ignored the range).
  bool stream_response(std::int64_t start, std::int64_t end);
  void check_zip();
  std::string read_local(std::size_t n);

  SkarnSession& session_;
  std::string url_;
  std::size_t chunk_size_;
  std::int64_t length_ = 0;
  std::string name_;
  int fd_ = -1;
  std::vector<std::int64_t> left_, right_;
};

}  // namespace skarn::network
