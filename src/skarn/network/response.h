// Requests and responses of the session. A response's body is read on demand
// from its source (a live transfer, a stored cache entry, a local file), so a
// download passes through in blocks and never has to fit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/network/headers.h"
#include "skarn/utils/exceptions.h"

namespace skarn::network {

struct Request : public HttpRequestHandle {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

// Options that go with one send, unchanged across retries and redirects.
struct SendOptions {
  std::optional<double> timeout;  // seconds: connect limit and inactivity limit
  bool allow_redirects = true;
};

// Where the bytes of a body come from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `max` bytes appended to `out`; false once the body is exhausted.
  virtual bool read(std::string& out, std::size_t max) = 0;
  // Gives up the rest of the body (and the connection it came on).
  virtual void close() {}
  // The whole body when it is already held in memory and none of it was
  // read, handed over rather than copied; absent otherwise.
  virtual std::optional<std::string> take_whole() { return std::nullopt; }
};

// The whole body in memory.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  bool read(std::string& out, std::size_t max) override;
  std::optional<std::string> take_whole() override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class Response : public HttpResponseHandle {
 public:
  int status_code = 0;
  std::string reason;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string url;  // the final URL of this response
  std::shared_ptr<const Request> request_;
  std::vector<std::shared_ptr<Response>> history;  // earlier hops, first first
  bool from_cache = false;                         // answered from the HTTP cache

  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() override { close(); }

  [[nodiscard]] std::shared_ptr<const HttpRequestHandle> request() const override {
    return request_;
  }

  void set_body(std::unique_ptr<BodySource> body) { body_ = std::move(body); }
  std::unique_ptr<BodySource> take_body() { return std::move(body_); }
  // The next block of at most `max` raw bytes; empty at the end of the body.
  std::string read(std::size_t max);
  // The rest of the body, read whole and kept; later calls return the same bytes.
  const std::string& content();
  // The same bytes handed over: the response keeps none.
  std::string take_content();
  // The same, or absent when the body is longer than `max_size` bytes, by
  // its declared length or by what arrives: then no more than one byte past
  // the bound is read, and the rest of the body is given up.
  std::optional<std::string> take_content(std::uint64_t max_size);
  // Reads and drops what is left, so the connection can serve the next request.
  void drain();
  void close();

  [[nodiscard]] bool is_redirect() const;

 private:
  std::unique_ptr<BodySource> body_;
  std::optional<std::string> content_;
};

using ResponsePtr = std::shared_ptr<Response>;

// Whether the response came from the HTTP cache (also after a 304 revalidation).
inline bool is_from_cache(const Response& response) {
  return response.from_cache;
}

}  // namespace skarn::network
