// The one HTTP(S) and file session of a run: default headers with the user
// agent, credentials, adapters chosen by the longest URL prefix (caching,
// verifying, non-verifying, local files), trusted hosts, the secure-origin
// policy, retries, timeouts, proxies and redirects.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "skarn/network/adapters.h"
#include "skarn/network/auth.h"
#include "skarn/network/response.h"

namespace skarn::models {
class Link;
}

namespace skarn::network {

// Scheme and host: texts where "*" matches anything (a host may be an IP
// network in CIDR form); port: a number, "*" or absent (both match any port).
struct SecureOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};

extern const std::vector<SecureOrigin> SECURE_ORIGINS;

// What a caller may add to one request.
struct RequestArgs {
  Headers headers;
  std::optional<double> timeout;
  std::optional<bool> allow_redirects;  // default: GET follows, HEAD does not
  std::string body;
};

inline constexpr int MAX_REDIRECTS = 30;

class SkarnSession {
 public:
  // `cache`: the HTTP cache folder, or absent for none; `trusted_hosts`:
  // "host" or "host:port" texts; `retries`: retries of each request.
  explicit SkarnSession(int retries = 0, std::optional<std::string> cache = std::nullopt,
                        const std::vector<std::string>& trusted_hosts = {},
                        std::optional<std::vector<std::string>> index_urls = std::nullopt);
  ~SkarnSession();
  SkarnSession(const SkarnSession&) = delete;
  SkarnSession& operator=(const SkarnSession&) = delete;

  void update_index_urls(std::vector<std::string> new_index_urls);
  void add_trusted_host(const std::string& host,
                        const std::optional<std::string>& source = std::nullopt,
                        bool suppress_logging = false);
  [[nodiscard]] std::vector<SecureOrigin> iter_secure_origins() const;
  // Whether pages may be read from the location; warns when not.
  bool is_secure_origin(const models::Link& location) const;
  bool is_secure_origin_url(std::string_view url, bool warn = true) const;

  ResponsePtr request(const std::string& method, const std::string& url, RequestArgs args = {});
  ResponsePtr get(const std::string& url, RequestArgs args = {}) {
    return request("GET", url, std::move(args));
  }
  ResponsePtr head(const std::string& url, RequestArgs args = {}) {
    return request("HEAD", url, std::move(args));
  }

  // Mounts `adapter` on a URL prefix; the longest matching prefix serves a URL.
  void mount(const std::string& prefix, std::shared_ptr<BaseAdapter> adapter);
  // Throws InvalidSchema when no prefix matches.
  [[nodiscard]] std::shared_ptr<BaseAdapter> get_adapter(std::string_view url) const;
  // Closes every mounted adapter.
  void close();

  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  // The retry policy all HTTP adapters share (tests replace its sleep).
  [[nodiscard]] RetryPolicy& retry_policy() { return *retries_; }

  std::vector<std::pair<std::string, std::optional<int>>> skarn_trusted_origins;
  std::optional<double> timeout;
  Headers headers;
  MultiDomainBasicAuth auth;
  // true: the bundle CURL_CA_BUNDLE names, else that of `where()`; a path
  // outranks the environment.
  std::variant<bool, std::string> verify = true;
  std::optional<std::string> cert;             // client certificate (key and certificate)
  std::map<std::string, std::string> proxies;  // scheme to proxy URL

 private:
  ResponsePtr send_hop(const std::shared_ptr<Request>& request, const SendOptions& options);
  SendSettings settings_for(std::string_view url, const SendOptions& options) const;
  std::optional<std::string> proxy_for(std::string_view url) const;
  std::shared_ptr<Request> redirected(const Request& previous, const Response& response) const;

  std::string user_agent_;
  std::shared_ptr<CurlPool> pool_;
  std::shared_ptr<RetryPolicy> retries_;
  std::shared_ptr<BaseAdapter> trusted_host_adapter_;
  std::vector<std::pair<std::string, std::shared_ptr<BaseAdapter>>> adapters_;  // longest first
};

// Whether no_proxy (or NO_PROXY) exempts the URL's host from environment proxies.
bool should_bypass_proxies(std::string_view url, std::string_view no_proxy);
// The proxies named by *_proxy variables (lower-case names win), by scheme.
std::map<std::string, std::string> environment_proxies();

}  // namespace skarn::network
