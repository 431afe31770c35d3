#include "skarn/network/lazy_wheel.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "skarn/metadata/base.h"
#include "skarn/metadata/metadata.h"
#include "skarn/network/session.h"
#include "skarn/network/utils.h"
#include "skarn/utils/scope_exit.h"
#include "standards/names.h"

namespace skarn::network {
namespace {

constexpr const char* RANGE_UNSUPPORTED = "range request is not supported";

std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n < 0) return std::nullopt;
  return n;
}

// The sparse copy as it stands, without fetching: probing whether the
// fetched tail already holds the whole central directory.
class LocalStream : public utils::SeekableStream {
 public:
  LocalStream(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  std::uint64_t size() override { return length_; }
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) override {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0) throw OSError(errno);
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
  std::uint64_t length_;
};

// The first byte a "Content-Range: bytes <first>-<last>/<length>" names.
std::optional<std::int64_t> content_range_start(const std::optional<std::string>& header) {
  if (!header || !header->starts_with("bytes ")) return std::nullopt;
  const std::string first = header->substr(6, header->find('-') - 6);
  return whole_number(first);
}

}  // namespace

LazyZipOverHTTP::LazyZipOverHTTP(const std::string& url, SkarnSession& session,
                                 std::size_t chunk_size)
    : session_(session), url_(url.substr(0, url.find('#'))), chunk_size_(chunk_size) {
  RequestArgs args;
  args.headers = HEADERS;
  args.allow_redirects = false;
  ResponsePtr head = session_.head(url_, std::move(args));
  raise_for_status(head);
  auto length = whole_number(head->headers.get("Content-Length"));
  // A redirect or an unstated length: the file cannot be read by ranges here.
  if (head->status_code != 200 || !length) throw HTTPRangeRequestUnsupported(RANGE_UNSUPPORTED);
  length_ = *length;

  std::string pattern = (std::filesystem::temp_directory_path() / "tmpXXXXXXXX").string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw OSError(errno, pattern);
  name_ = pattern;
  // A constructor that throws runs no destructor: the temporary file goes here.
  utils::ScopeExit close_on_failure([this] { close(); });
  if (::ftruncate(fd_, static_cast<off_t>(length_)) != 0) throw OSError(errno, name_);
  if (head->headers.get("Accept-Ranges").value_or("none").find("bytes") == std::string::npos)
    throw HTTPRangeRequestUnsupported(RANGE_UNSUPPORTED);
  check_zip();
  close_on_failure.dismiss();
}

LazyZipOverHTTP::~LazyZipOverHTTP() {
  close();
}

void LazyZipOverHTTP::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(name_.c_str());
}

void LazyZipOverHTTP::check_zip() {
  std::int64_t end = length_ - 1;
  auto local = std::make_shared<LocalStream>(fd_, static_cast<std::uint64_t>(length_));
  auto chunk = static_cast<std::int64_t>(chunk_size_);
  for (std::int64_t start = end > 0 ? (end - 1) / chunk * chunk : -1; start >= 0; start -= chunk) {
    download(start, end);
    try {
      utils::ZipArchive::open_stream(local).close();
      return;
    } catch (const utils::ZipError&) {
      // The central directory reaches further back: fetch the next chunk.
    }
  }
}

std::string LazyZipOverHTTP::read(std::optional<std::size_t> size) {
  std::int64_t pos = tell();
  auto window = static_cast<std::int64_t>(std::max(size.value_or(0), chunk_size_));
  std::int64_t stop = size ? std::min(pos + window, length_) : length_;
  std::int64_t start = std::max<std::int64_t>(0, stop - window);
  // Reading to the end needs every byte from the position on.
  if (!size) start = std::max<std::int64_t>(0, std::min(start, pos));
  if (start <= stop - 1) download(start, stop - 1);
  return read_local(size ? *size
                         : static_cast<std::size_t>(std::max<std::int64_t>(0, length_ - pos)));
}

std::string LazyZipOverHTTP::read_local(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw OSError(errno, name_);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::size_t LazyZipOverHTTP::read_at(std::uint64_t offset, char* out, std::size_t n) {
  seek(static_cast<std::int64_t>(offset));
  std::string data = read(n);
  std::memcpy(out, data.data(), data.size());
  return data.size();
}

std::int64_t LazyZipOverHTTP::seek(std::int64_t offset, int whence) {
  int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (how < 0) throw ValueError("invalid whence (" + std::to_string(whence) + ")");
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (pos < 0) throw OSError(errno, name_);
  return pos;
}

std::int64_t LazyZipOverHTTP::tell() const {
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) throw OSError(errno, name_);
  return pos;
}

std::int64_t LazyZipOverHTTP::truncate(std::int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw OSError(errno, name_);
  return size;
}

void LazyZipOverHTTP::download(std::int64_t start, std::int64_t end) {
  // The intervals that overlap [start, end]: [first, last).
  auto first = static_cast<std::size_t>(std::lower_bound(right_.begin(), right_.end(), start) -
                                        right_.begin());
  auto last =
      static_cast<std::size_t>(std::upper_bound(left_.begin(), left_.end(), end) - left_.begin());
  std::int64_t merged_start = first < last ? std::min(start, left_[first]) : start;
  std::int64_t merged_end = first < last ? std::max(end, right_[last - 1]) : end;
  std::int64_t i = merged_start;
  bool whole = false;
  for (std::size_t k = first; k < last && !whole; ++k) {
    if (left_[k] > i) whole = stream_response(i, left_[k] - 1);
    i = right_[k] + 1;
  }
  if (!whole && i <= merged_end) whole = stream_response(i, merged_end);
  if (whole) {
    // Every byte is in place now: nothing is ever fetched again.
    left_.assign(1, 0);
    right_.assign(1, length_ - 1);
    return;
  }
  left_.erase(left_.begin() + static_cast<std::ptrdiff_t>(first),
              left_.begin() + static_cast<std::ptrdiff_t>(last));
  right_.erase(right_.begin() + static_cast<std::ptrdiff_t>(first),
               right_.begin() + static_cast<std::ptrdiff_t>(last));
  left_.insert(left_.begin() + static_cast<std::ptrdiff_t>(first), merged_start);
  right_.insert(right_.begin() + static_cast<std::ptrdiff_t>(first), merged_end);
}

bool LazyZipOverHTTP::stream_response(std::int64_t start, std::int64_t end) {
  RequestArgs args;
  args.headers = HEADERS;
  args.headers.set("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
  args.headers.set("Cache-Control", "no-cache");
  ResponsePtr response = session_.get(url_, std::move(args));
  check_http_status(*response);
  // Where the body begins in the file: a partial answer names its first byte,
  // any other answer is the whole file from byte 0 (a server that ignored the
  // range). Writing a body at the requested offset regardless would put
  // wrong bytes where the archive reader looks.
  const bool partial = response->status_code == 206;
  std::int64_t offset =
      partial ? content_range_start(response->headers.get("Content-Range")).value_or(start) : 0;
  // The bytes kept: the range asked for, or for a whole file all of it.
  const std::int64_t keep_from = partial ? start : 0;
  const std::int64_t keep_to = partial ? end : length_ - 1;
  std::int64_t next = keep_from;  // the first byte not written yet
  response_chunks(
      *response,
      [&](std::string_view block) {
        const std::int64_t block_start = offset;
        offset += static_cast<std::int64_t>(block.size());
        if (block_start > next || offset <= next || next > keep_to) return;
        block.remove_prefix(static_cast<std::size_t>(next - block_start));
        block = block.substr(0, static_cast<std::size_t>(keep_to + 1 - next));
        while (!block.empty()) {
          ssize_t n = ::pwrite(fd_, block.data(), block.size(), static_cast<off_t>(next));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw OSError(errno, name_);
          block.remove_prefix(static_cast<std::size_t>(n));
          next += n;
        }
      },
      chunk_size_);
  // An answer that does not hold every byte asked for leaves a hole that
  // would read as zeros: the file cannot be read by ranges from this server.
  if (next <= keep_to) throw HTTPRangeRequestUnsupported(RANGE_UNSUPPORTED);
  return !partial;
}

std::shared_ptr<metadata::BaseDistribution> dist_from_wheel_url(std::string_view name,
                                                                const std::string& url,
                                                                SkarnSession& session) {
  auto file = std::make_shared<LazyZipOverHTTP>(url, session);
  struct Closer {
    LazyZipOverHTTP& file;
    ~Closer() { file.close(); }
  } closer{*file};
  metadata::MemoryWheel wheel(file->name(), file);
  return metadata::get_wheel_distribution(wheel, standards::canonicalize_name(name));
}

}  // namespace skarn::network
