// The HTTP response cache: the file store under the cache folder `http`, the
// byte form of its entries, and the caching rules that decide what is kept and
// when a kept response answers a request without the network.
//
// The store never fails a run: every file-system error is a miss or a no-op.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/network/cache_writer.h"
#include "skarn/network/headers.h"

namespace skarn::network {

// The key-value store of cache entries: one file per key, written atomically.
// Stores on one folder, in one process, see each other's writes at once,
// whether those are written yet or still pending.
class SafeFileCache {
 public:
  // Whether `set` writes before it returns, or hands the entry to the
  // process's writer and returns at once.
  enum class Writes { now, background };

  explicit SafeFileCache(std::string directory, Writes writes = Writes::now)
      : directory_(std::move(directory)), writes_(writes) {}

  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
  void set(std::string_view key, std::string_view value) const;
  // Takes the bytes over: a large body (or its spool file) is never copied.
  void set(std::string_view key, EntryBytes value) const;
  void del(std::string_view key) const;
  void close() const {}

  // The entry file of a key: five one-character folders, then the whole SHA-224.
  [[nodiscard]] std::string get_cache_path(std::string_view key) const;
  [[nodiscard]] const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  Writes writes_;
};

// A response as the cache keeps it.
struct StoredResponse {
  std::string body;  // exactly as received, not content-decoded
  Headers headers;
  int status = 200;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string reason;
  bool decode_content = false;
};

// What a request brings to the cache: its method, URL and headers.
struct CacheRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
};

// "cc=4," and a MessagePack map of the response and the request's values of
// the headers the response varies on.
std::string serialize_entry(const CacheRequest& request, const StoredResponse& response);

// The entry's bytes before and after the body, for a body of `body_size`
// bytes that is written in between (the body is the first member packed).
struct EntryParts {
  std::string head;
  std::string tail;
};
EntryParts serialize_entry_parts(const CacheRequest& request, const StoredResponse& response,
                                 std::uint64_t body_size);

// The stored response when the entry decodes (format 4, or the older format 2)
// and matches the request's varying headers; absent otherwise.
std::optional<StoredResponse> deserialize_entry(const CacheRequest& request, std::string_view data);
// The same, the body taken out of the entry's text rather than copied.
std::optional<StoredResponse> deserialize_entry(const CacheRequest& request, std::string&& data);

// The key of a URL: scheme and authority lower-cased, path ("/" when empty),
// the query kept, the fragment dropped.
std::string cache_url(std::string_view url);

// Reads a time in one of the three HTTP date forms (RFC 1123, RFC 850, asctime).
bool parse_http_date(std::string_view text, std::chrono::system_clock::time_point& out);

// The caching rules over one store.
class CacheController {
 public:
  using Clock = std::chrono::system_clock;

  explicit CacheController(const SafeFileCache& cache) : cache_(cache) {}

  // A stored response that may answer the request without the network.
  std::optional<StoredResponse> cached_request(const CacheRequest& request,
                                               Clock::time_point now = Clock::now()) const;
  // One look at the store: the entry that may answer the request, or else the
  // validators ("If-None-Match", "If-Modified-Since") of the entry kept.
  struct Lookup {
    std::optional<StoredResponse> fresh;
    Headers validators;
  };
  Lookup lookup(const CacheRequest& request, Clock::time_point now = Clock::now()) const;
  // The validators of a stored entry, to be sent with the request.
  [[nodiscard]] Headers conditional_headers(const CacheRequest& request) const;
  // Whether a response with this head may be stored once its body is read
  // (everything but the body's length is known from the head).
  [[nodiscard]] bool may_store(const CacheRequest& request, const StoredResponse& head) const;
  // Stores a completely read response when the rules allow it.
  void cache_response(const CacheRequest& request, const StoredResponse& response) const;
  // The same, the body handed to the store rather than copied.
  void cache_response(const CacheRequest& request, StoredResponse&& response) const;
  // The same for a body kept in the file `body` of `body_size` bytes, which
  // the store takes over (the head's body is ignored).
  void cache_spooled_response(const CacheRequest& request, const StoredResponse& head,
                              std::unique_ptr<std::FILE, FileCloser> body,
                              std::uint64_t body_size) const;
  // A 304 answer: the stored entry with its headers refreshed, stored again as 200.
  std::optional<StoredResponse> update_cached_response(const CacheRequest& request,
                                                       const StoredResponse& not_modified) const;

 private:
  // The storing rules for a completely read body of `body_size` bytes; deletes
  // the entry when the exchange forbids storing.
  bool store_allowed(const CacheRequest& request, const StoredResponse& head,
                     std::uint64_t body_size) const;
  std::optional<StoredResponse> load(const CacheRequest& request) const;
  const SafeFileCache& cache_;
};

}  // namespace skarn::network
