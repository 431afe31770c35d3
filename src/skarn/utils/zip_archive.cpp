#include "skarn/utils/zip_archive.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "skarn/utils/filesystem.h"
#include "skarn/utils/repr.h"

namespace skarn::utils {
namespace {

// Turns the bare integer code that zip_open reports into text. There is no archive handle to ask
// at that point, so a temporary error object carries the code.
std::string error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The state a libzip source callback works on.
struct StreamSource {
  // This reference keeps the stream alive for as long as libzip may call back.
  std::shared_ptr<SeekableStream> stream;
  std::uint64_t offset = 0;
  zip_error_t error{};
};

// Serves libzip's requests from the stream in userdata. Failures are stored in the state's error,
// which libzip fetches afterwards with ZIP_SOURCE_ERROR. No exception may leave this function,
// because its caller is C code.
zip_int64_t stream_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<StreamSource*>(userdata);
  try {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        src->offset = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        std::uint64_t size = src->stream->size();
        if (src->offset >= size) return 0;
        // Clamped to what is left: with size 100, offset 90 and len 64, 10 bytes are requested.
        // The check above keeps the subtraction from wrapping.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - src->offset));
        std::size_t got = src->stream->read_at(src->offset, static_cast<char*>(data), want);
        // Advances by what was really read, so after a short read the next call continues at the
        // right byte.
        src->offset += got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = src->stream->size();
        // libzip ignores a stat field unless its valid bit is set.
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&src->error, data, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&src->error);
        // The state ends here, so the source must not be used after this command.
        delete src;
        return 0;
      case ZIP_SOURCE_SEEK: {
        // Resolves start-, current- and end-relative seeks to an absolute offset; a target outside
        // the stream gives -1 with the error already set.
        zip_int64_t at = zip_source_seek_compute_offset(src->offset, src->stream->size(), data, len,
                                                        &src->error);
        if (at < 0) return -1;
        src->offset = static_cast<std::uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(src->offset);
      case ZIP_SOURCE_SUPPORTS:
        // No write commands are listed, so libzip treats the source as read-only. The -1 ends the
        // variadic list.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  } catch (...) {
    // A failing stream (a broken range request) reads as an I/O error.
    zip_error_set(&src->error, ZIP_ER_READ, EIO);
    return -1;
  }
}

}  // namespace

std::string ZipError::repr() const {
  return kind + "(" + skarn::repr(message()) + ")";
}

// Copies at most what remains after the offset: 10 bytes held, offset 8 and n 5 give 2. An offset
// at or past the end gives 0.
std::size_t BytesStream::read_at(std::uint64_t offset, char* out, std::size_t n) {
  if (offset >= data_.size()) return 0;
  n = std::min<std::size_t>(n, data_.size() - offset);
  std::memcpy(out, data_.data() + offset, n);
  return n;
}

// Takes ownership of the handle and records the names. A null stream means the archive was opened
// from a path.
ZipArchive::ZipArchive(struct zip* handle, std::shared_ptr<SeekableStream> stream)
    : handle_(handle), stream_(std::move(stream)) {
  zip_int64_t count = zip_get_num_entries(handle_, 0);
  names_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(handle_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!name) continue;
    names_.emplace_back(name);
    // Entries without a name are skipped, so a position in names_ can differ from the archive
    // index; the map therefore stores i itself. emplace keeps an existing key, so a duplicated
    // name resolves to its first entry.
    index_.emplace(names_.back(), static_cast<std::uint64_t>(i));
  }
}

ZipArchive ZipArchive::open_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw ZipError("BadZipFile", error_text(errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN));
  // A second descriptor of the one open file, for the reads beside the
  // library's own (the stored names), so that the file is opened only once.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  int err = 0;
  struct zip* handle = zip_fdopen(fd, ZIP_RDONLY, &err);  // owns fd once it opens
  if (handle) {
    ZipArchive archive(handle, nullptr);
    archive.fd_ = std::exchange(own.fd, -1);
    return archive;
  }
  ::close(fd);
  // The library refuses a whole archive for one directory record it cannot
  // read (a ZIP64 size that is not there, say). The other members stay
  // readable, so a wheel with one such member is refused by the member it
  // names rather than as an archive that does not open.
  std::string reason = error_text(err);
  if (auto archive = open_without_inconsistent_records(path, reason)) {
    archive->fd_ = std::exchange(own.fd, -1);
    return std::move(*archive);
  }
  throw ZipError("BadZipFile", reason);
}

ZipArchive ZipArchive::open_stream(std::shared_ptr<SeekableStream> stream) {
  zip_error_t error;
  zip_error_init(&error);
  // Freed by hand only if no source is created from it; after that, ZIP_SOURCE_FREE deletes it.
  auto* state = new StreamSource{stream, 0, {}};
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function_create(stream_callback, state, &error);
  if (!source) {
    zip_error_fini(&state->error);
    delete state;
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError("BadZipFile", text);
  }
  // On success the archive owns the source, and discarding the handle frees it. On failure the
  // source still belongs to this function.
  struct zip* handle = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!handle) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);  // frees the state too
    throw ZipError("BadZipFile", text);
  }
  zip_error_fini(&error);
  return ZipArchive(handle, std::move(stream));
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      stream_(std::move(other.stream_)),
      fd_(std::exchange(other.fd_, -1)),
      names_(std::move(other.names_)),
      index_(std::move(other.index_)),
      unreadable_(std::move(other.unreadable_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    stream_ = std::move(other.stream_);
    fd_ = std::exchange(other.fd_, -1);
    names_ = std::move(other.names_);
    index_ = std::move(other.index_);
    unreadable_ = std::move(other.unreadable_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  close();
}

void ZipArchive::close() {
  if (handle_) zip_discard(handle_);
  handle_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ZipArchive::contains(std::string_view name) const {
  return index_.contains(std::string(name)) || unreadable_.contains(std::string(name));
}

std::string ZipArchive::read(std::string_view name, std::uint64_t max_size) const {
  auto found = index_.find(std::string(name));
  if (auto bad = unreadable_.find(std::string(name)); bad != unreadable_.end())
    throw ZipError("BadZipFile", bad->second);
  if (found == index_.end())
    throw ZipError("KeyError", "There is no item named " + skarn::repr(name) + " in the archive");
  if (!handle_) throw ZipError("ValueError", "Attempt to use ZIP archive that was already closed");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_, found->second, 0, &st) != 0)
    throw ZipError("BadZipFile", zip_strerror(handle_));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(
      zip_fopen_index(handle_, found->second, 0), zip_fclose);
  if (!member) throw ZipError("BadZipFile", zip_strerror(handle_));
  const auto too_large = [&] {
    return ZipError("BadZipFile", fmt::format("member larger than {} bytes", max_size));
  };
  if ((st.valid & ZIP_STAT_SIZE) && st.size > max_size) throw too_large();
  // The declared size only hints: a small archive can claim any size, and a
  // compressed member can hold far more than it claims.
  constexpr std::uint64_t kReserveAtMost = 1 << 20;
  std::string data;
  if (st.valid & ZIP_STAT_SIZE)
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, kReserveAtMost)));
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(member.get(), buf, sizeof buf);
    if (n < 0) throw ZipError("BadZipFile", zip_file_strerror(member.get()));
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > max_size - data.size()) throw too_large();
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::vector<ZipArchive::Entry> ZipArchive::entries() const {
  if (!handle_) throw ZipError("ValueError", "Attempt to use ZIP archive that was already closed");
  // Extracting the whole archive would leave out the members set aside.
  if (!unreadable_.empty()) throw ZipError("BadZipFile", unreadable_.begin()->second);
  std::vector<Entry> out;
  const zip_int64_t count = zip_get_num_entries(handle_, 0);
  out.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(handle_, index, ZIP_FL_ENC_GUESS);
    if (!name) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(handle_, index, 0, &opsys, &attributes) != 0)
      attributes = 0;
    zip_stat_t st;
    zip_stat_init(&st);
    const bool sized = zip_stat_index(handle_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    out.push_back({name, index, attributes, sized ? st.size : 0});
  }
  return out;
}

// The index is the one found in Entry, which also reaches members whose name is duplicated.
void ZipArchive::stream(std::uint64_t index,
                        const std::function<void(std::string_view)>& sink) const {
  if (!handle_) throw ZipError("ValueError", "Attempt to use ZIP archive that was already closed");
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zip_fopen_index(handle_, index, 0),
                                                           zip_fclose);
  if (!member) throw ZipError("BadZipFile", zip_strerror(handle_));
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    const zip_int64_t n = zip_fread(member.get(), buf.get(), 1 << 20);
    if (n < 0) throw ZipError("BadZipFile", zip_file_strerror(member.get()));
    if (n == 0) break;
    // The view is valid only during this call, because the next block overwrites the buffer.
    sink(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
}

namespace {

// Reads n bytes, least significant first: 0x34 0x12 gives 0x1234. n may be at most 8, the width of
// the result.
std::uint64_t little_endian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_little_endian(std::string& out, std::uint64_t value, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Fills out with exactly n bytes, looping because pread may return fewer. An error or an early end
// of file gives false, and out is then only partly filled.
bool read_exact(int fd, std::uint64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// One record of a central directory, walked without the archive library.
struct CentralRecord {
  std::string_view name;  // as stored
  std::size_t at = 0;     // where the record starts in the directory
  std::size_t size = 0;   // the whole record: fixed part, name, extra field, comment
  // Every 32-bit size or offset (and 16-bit disk number) that says "see the
  // ZIP64 field" finds its value there, and the extra field is well formed.
  bool consistent = true;
};

struct CentralDirectory {
  std::uint64_t offset = 0;  // where the directory starts in the file
  std::string bytes;
  std::vector<CentralRecord> records;
};

bool extra_field_is_consistent(const unsigned char* record, std::string_view extra) {
  std::size_t wanted = 0;
  for (int field : {24, 20, 42}) wanted += little_endian(record + field, 4) == 0xffffffff ? 8 : 0;
  if (little_endian(record + 34, 2) == 0xffff) wanted += 4;
  bool found = wanted == 0;
  const auto* e = reinterpret_cast<const unsigned char*>(extra.data());
  for (std::size_t at = 0; at < extra.size();) {
    if (at + 4 > extra.size()) return false;
    const std::size_t length = little_endian(e + at + 2, 2);
    if (at + 4 + length > extra.size()) return false;
    if (little_endian(e + at, 2) == 0x0001 && length >= wanted) found = true;
    at += 4 + length;
  }
  return found;
}

// More than a million members' records: no wheel or egg has a directory
// this large, and walking one means holding it.
constexpr std::uint64_t kMaxCentralDirectory = std::uint64_t{64} << 20;

// The central directory of the archive in `fd`, walked record by record;
// absent when its end record or a record does not read as one.
std::optional<CentralDirectory> read_central_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The end record sits within the last 22 + 65535 bytes (its comment).
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535);
  std::string tail;
  if (!read_exact(fd, size - tail_size, tail_size, tail)) return std::nullopt;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::size_t eocd = tail_size - 22 + 1;
  do {
    --eocd;
    if (little_endian(t + eocd, 4) == 0x06054b50) break;
  } while (eocd > 0);
  if (little_endian(t + eocd, 4) != 0x06054b50) return std::nullopt;
  std::uint64_t entries = little_endian(t + eocd + 10, 2);
  std::uint64_t cd_size = little_endian(t + eocd + 12, 4);
  std::uint64_t cd_offset = little_endian(t + eocd + 16, 4);
  if (entries == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    if (eocd < 20 || little_endian(t + eocd - 20, 4) != 0x07064b50) return std::nullopt;
    std::string record;
    if (!read_exact(fd, little_endian(t + eocd - 20 + 8, 8), 56, record)) return std::nullopt;
    const auto* r = reinterpret_cast<const unsigned char*>(record.data());
    if (little_endian(r, 4) != 0x06064b50) return std::nullopt;
    entries = little_endian(r + 32, 8);
    cd_size = little_endian(r + 40, 8);
    cd_offset = little_endian(r + 48, 8);
  }
  if (cd_offset > size || cd_size > size - cd_offset || cd_size > kMaxCentralDirectory)
    return std::nullopt;
  CentralDirectory cd;
  cd.offset = cd_offset;
  if (!read_exact(fd, cd_offset, static_cast<std::size_t>(cd_size), cd.bytes)) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(cd.bytes.data());
  std::size_t at = 0;
  // Every record takes 46 bytes at least, so the count is bounded by the size.
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at + 46 > cd.bytes.size() || little_endian(p + at, 4) != 0x02014b50) return std::nullopt;
    const std::size_t name_len = little_endian(p + at + 28, 2);
    const std::size_t extra_len = little_endian(p + at + 30, 2);
    const std::size_t comment_len = little_endian(p + at + 32, 2);
    const std::size_t record_size = 46 + name_len + extra_len + comment_len;
    if (at + record_size > cd.bytes.size()) return std::nullopt;
    const std::string_view record(cd.bytes.data() + at, record_size);
    cd.records.push_back(
        {record.substr(46, name_len), at, record_size,
         extra_field_is_consistent(p + at, record.substr(46 + name_len, extra_len))});
    at += record_size;
  }
  return cd;
}

// The file's bytes up to its central directory, then a directory of our
// own in place of the file's.
class FileWithOtherDirectory : public SeekableStream {
 public:
  FileWithOtherDirectory(int fd, std::uint64_t prefix, std::string directory)
      : file_(fd), prefix_(prefix), directory_(std::move(directory)) {}
  std::uint64_t size() override { return prefix_ + directory_.size(); }
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) override {
    if (offset >= prefix_) {
      if (offset - prefix_ >= directory_.size()) return 0;
      const std::size_t from = static_cast<std::size_t>(offset - prefix_);
      n = std::min(n, directory_.size() - from);
      std::memcpy(out, directory_.data() + from, n);
      return n;
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, prefix_ - offset));
    const ssize_t got = ::pread(file_.fd, out, n, static_cast<off_t>(offset));
    if (got < 0) throw OSError(errno);
    return static_cast<std::size_t>(got);
  }

 private:
  UniqueFd file_;
  std::uint64_t prefix_;
  std::string directory_;
};

}  // namespace

std::optional<ZipArchive> ZipArchive::open_without_inconsistent_records(const std::string& path,
                                                                        const std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  const auto cd = read_central_directory(fd);
  if (!cd) return std::nullopt;
  std::string directory;
  std::size_t kept = 0;
  for (const auto& record : cd->records) {
    if (!record.consistent) continue;
    directory.append(cd->bytes, record.at, record.size);
    ++kept;
  }
  // Only records we can tell apart are set aside; any other damage refuses
  // the whole archive, as before. The end record written here has no room
  // for ZIP64 values.
  if (kept == cd->records.size() || kept >= 0xffff || cd->offset >= 0xffffffff ||
      directory.size() >= 0xffffffff)
    return std::nullopt;
  const std::uint64_t directory_size = directory.size();
  put_little_endian(directory, 0x06054b50, 4);
  put_little_endian(directory, 0, 4);
  put_little_endian(directory, kept, 2);
  put_little_endian(directory, kept, 2);
  put_little_endian(directory, directory_size, 4);
  put_little_endian(directory, cd->offset, 4);
  put_little_endian(directory, 0, 2);
  std::optional<ZipArchive> archive;
  try {
    archive = open_stream(std::make_shared<FileWithOtherDirectory>(std::exchange(file.fd, -1),
                                                                   cd->offset, directory));
  } catch (const ZipError&) {
    return std::nullopt;
  }
  // The member list in directory order again, the set-aside names among the others.
  std::vector<std::string> readable = std::move(archive->names_);
  archive->names_.clear();
  std::size_t next = 0;
  for (const auto& record : cd->records) {
    if (record.consistent) {
      if (next < readable.size()) archive->names_.push_back(std::move(readable[next++]));
      continue;
    }
    archive->names_.emplace_back(record.name);
    if (!archive->index_.contains(archive->names_.back()))
      archive->unreadable_.emplace(archive->names_.back(), reason);
  }
  return archive;
}

namespace {

std::optional<std::string> first_name_with_nul(int fd) {
  const auto cd = read_central_directory(fd);
  if (!cd) return std::nullopt;
  for (const auto& record : cd->records)
    if (record.name.find('\0') != std::string_view::npos) return std::string(record.name);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ZipArchive::stored_name_with_nul(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd file(fd);
  return first_name_with_nul(fd);
}

std::optional<std::string> ZipArchive::stored_name_with_nul() const {
  if (fd_ < 0) return std::nullopt;
  return first_name_with_nul(fd_);
}

}  // namespace skarn::utils
