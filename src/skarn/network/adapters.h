// Transport adapters: what the session mounts on URL prefixes. The HTTP
// adapters carry the retry policy and decide certificate verification; the
// caching ones put the HTTP cache in front; the local-file one serves "file:".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn/network/cache.h"
#include "skarn/network/response.h"
#include "skarn/network/transport.h"

namespace skarn::network {

// What the session resolves for one send: its options, the TLS material and
// the proxy chosen for the URL.
struct SendSettings {
  SendOptions options;
  bool verify = true;
  std::string ca_bundle;
  std::optional<std::string> client_cert;
  std::optional<std::string> proxy;
};

// How often and after which answers a request is sent again.
struct RetryPolicy {
  int total = 0;
  std::vector<int> status_forcelist{500, 503, 520, 527};
  double backoff_factor = 0.25;
  // Sleeps the given seconds; replaceable so tests need not wait.
  std::function<void(double)> sleep;

  // The pause before the n-th consecutive retry: none before the first,
  // then the factor times 2^(n-1), at most 120 seconds.
  [[nodiscard]] double backoff(int consecutive) const;
  [[nodiscard]] bool forces_retry(const std::string& method, int status) const;
};

class BaseAdapter {
 public:
  virtual ~BaseAdapter() = default;
  virtual ResponsePtr send(const std::shared_ptr<const Request>& request,
                           const SendSettings& settings) = 0;
  virtual void close() {}
};

class HTTPAdapter : public BaseAdapter {
 public:
  HTTPAdapter(std::shared_ptr<CurlPool> pool, std::shared_ptr<const RetryPolicy> retries)
      : pool_(std::move(pool)), retries_(std::move(retries)) {}
  ResponsePtr send(const std::shared_ptr<const Request>& request,
                   const SendSettings& settings) override;

 protected:
  // Whether the server's certificate is checked for this send.
  virtual bool verifies(const SendSettings& settings) const { return settings.verify; }

 private:
  std::shared_ptr<CurlPool> pool_;
  std::shared_ptr<const RetryPolicy> retries_;
};

// Reaches servers whose certificates are never checked: plain "http://" and trusted hosts.
class InsecureHTTPAdapter : public HTTPAdapter {
 public:
  using HTTPAdapter::HTTPAdapter;

 protected:
  bool verifies(const SendSettings&) const override { return false; }
};

// The HTTP cache in front of a verifying adapter. Range requests pass it by:
// a stored whole body must never answer for a part of it.
class CachingAdapter : public HTTPAdapter {
 public:
  CachingAdapter(std::shared_ptr<CurlPool> pool, std::shared_ptr<const RetryPolicy> retries,
                 std::shared_ptr<SafeFileCache> cache)
      : HTTPAdapter(std::move(pool), std::move(retries)), cache_(std::move(cache)) {}
  ResponsePtr send(const std::shared_ptr<const Request>& request,
                   const SendSettings& settings) override;
  void close() override { cache_->close(); }

 private:
  std::shared_ptr<SafeFileCache> cache_;
};

class InsecureCachingAdapter : public CachingAdapter {
 public:
  using CachingAdapter::CachingAdapter;

 protected:
  bool verifies(const SendSettings&) const override { return false; }
};

// Serves "file:" URLs from the local file system, as a web server would.
class LocalFSAdapter : public BaseAdapter {
 public:
  ResponsePtr send(const std::shared_ptr<const Request>& request,
                   const SendSettings& settings) override;
};

// The MIME type guessed from a file name's extension, or absent.
std::optional<std::string> guess_mime_type(std::string_view filename);
// The usual extension (".zip") of a MIME type, or absent for an unknown type.
std::optional<std::string> guess_extension(std::string_view type);

}  // namespace skarn::network
