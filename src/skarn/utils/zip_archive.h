// Read-only access to a ZIP archive (wheels, zipped eggs): the member list
// from the central directory, and one member's bytes on demand. Opening reads
// only the central directory; nothing else of the archive is touched until a
// member is read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "skarn/utils/exceptions.h"

struct zip;

namespace skarn::utils {

// A failure of the archive reader. `kind` is what the failure is called in
// messages ("BadZipFile" for damaged data, "KeyError" for a missing member).
class ZipError : public GeneralError {
 public:
  ZipError(std::string kind, std::string message)
      : GeneralError(std::move(message)), kind(std::move(kind)) {}
  const char* type_name() const override { return "ZipError"; }
  // The representation form: the kind and the quoted message, "KeyError('...')".
  [[nodiscard]] std::string repr() const;

  std::string kind;
};

// A byte source with random access, such as a file fetched by ranges.
class SeekableStream {
 public:
  virtual ~SeekableStream() = default;
  [[nodiscard]] virtual std::uint64_t size() = 0;
  // Reads up to `n` bytes at `offset` into `out`; returns how many were read.
  virtual std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) = 0;
};

// A stream over bytes held in memory.
class BytesStream : public SeekableStream {
 public:
  explicit BytesStream(std::string data) : data_(std::move(data)) {}
  std::uint64_t size() override { return data_.size(); }
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) override;

 private:
  std::string data_;
};

class ZipArchive {
 public:
  // Throws ZipError "BadZipFile" when the file is no readable ZIP archive
  // (ZIP64 archives are fine). A directory record that the library cannot
  // read does not refuse the archive: that member is listed, reading it
  // throws "BadZipFile" with the library's reason, and `entries` throws it too.
  static ZipArchive open_file(const std::string& path);
  static ZipArchive open_stream(std::shared_ptr<SeekableStream> stream);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Member names in archive order.
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  [[nodiscard]] bool contains(std::string_view name) const;
  // The member's bytes. Throws ZipError "KeyError" for a missing member and
  // "BadZipFile" for data that does not read back or that is (or says it is)
  // larger than `max_size`: the sizes an archive declares are not trusted.
  [[nodiscard]] std::string read(std::string_view name, std::uint64_t max_size = UINT64_MAX) const;
  void close();

  // One member as the central directory lists it (duplicate names included),
  // for callers that extract members one by one.
  struct Entry {
    std::string name;
    std::uint64_t index = 0;
    std::uint32_t external_attributes = 0;  // the upper 16 bits hold a Unix mode
    // What the directory says the member unpacks to: a hint, never a bound.
    std::uint64_t declared_size = 0;
  };
  [[nodiscard]] std::vector<Entry> entries() const;
  // Hands the member's bytes to `sink` in blocks, never holding the member
  // whole. Throws ZipError "BadZipFile" for data that does not read back.
  void stream(std::uint64_t index, const std::function<void(std::string_view)>& sink) const;
  // The first member name of the file's central directory that holds a NUL
  // byte, as stored (the reader shows such bytes as blanks); absent when
  // there is none or the directory cannot be walked.
  static std::optional<std::string> stored_name_with_nul(const std::string& path);
  // The same for this archive, read through the descriptor it was opened
  // with: the file is opened once however many readers look at it.
  [[nodiscard]] std::optional<std::string> stored_name_with_nul() const;

 private:
  ZipArchive(struct zip* handle, std::shared_ptr<SeekableStream> stream);
  // The archive with its unreadable directory records set aside, when those
  // are what made the library refuse it for `reason`.
  static std::optional<ZipArchive> open_without_inconsistent_records(const std::string& path,
                                                                     const std::string& reason);
  struct zip* handle_ = nullptr;
  std::shared_ptr<SeekableStream> stream_;  // kept alive while the handle reads from it
  int fd_ = -1;  // the opened file, for reads beside the handle's own (its copy)
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint64_t> index_;
  // Members listed whose records were set aside, with the library's reason.
  std::unordered_map<std::string, std::string> unreadable_;
};

}  // namespace skarn::utils
