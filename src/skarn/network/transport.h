// The connection layer under the session's adapters: libcurl easy transfers
// driven through one multi handle, so connections stay open between requests,
// with a share handle for name lookups and TLS sessions. A transfer hands its
// head over as soon as it is complete and its body block by block, pausing
// the connection while the reader falls behind, so memory stays bounded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "skarn/network/response.h"

namespace skarn::network {

// How one transfer goes out.
struct TransferSettings {
  bool verify = true;                      // check the server's certificate and name
  std::string ca_bundle;                   // the trusted roots when verifying
  std::optional<std::string> client_cert;  // one PEM file with key and certificate
  std::optional<std::string> proxy;        // proxy URL; none means a direct connection
  std::optional<double> timeout;           // connect limit and inactivity limit, seconds
};

class CurlPool : public std::enable_shared_from_this<CurlPool> {
 public:
  static std::shared_ptr<CurlPool> create();
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // Sends the request and waits for the head of the answer; the body is read
  // later from the response. Throws ConnectionError (and its kinds),
  // ReadTimeout, InvalidURL or InvalidSchema when no head arrives.
  ResponsePtr start(const std::shared_ptr<const Request>& request,
                    const TransferSettings& settings);

  struct Impl;

 private:
  CurlPool();
  std::unique_ptr<Impl> impl_;
};

}  // namespace skarn::network
