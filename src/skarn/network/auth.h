// Credentials for the session's requests: from the URL, the index URL it lies
// under, the netrc file, the key ring and finally the user, remembered per
// network location for the rest of the run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "skarn/network/keyring.h"
#include "skarn/network/response.h"

namespace skarn::network {

// The questions the handler may ask; the terminal's unless a test says otherwise.
struct AuthPrompts {
  std::function<std::string(std::string_view)> input;     // a line as typed
  std::function<std::string(std::string_view)> password;  // a line without echo
  std::function<std::string(std::string_view, const std::vector<std::string>&)> ask;
};
AuthPrompts terminal_prompts();

// User name and password; either may be missing while they are looked up.
using AuthInfo = std::pair<std::optional<std::string>, std::optional<std::string>>;

// "Basic " and the Base64 form of "user:password".
std::string basic_auth_header(std::string_view username, std::string_view password);

class MultiDomainBasicAuth {
 public:
  explicit MultiDomainBasicAuth(bool prompting = true,
                                std::optional<std::vector<std::string>> index_urls = std::nullopt,
                                std::shared_ptr<Keyring> keyring = process_keyring(),
                                AuthPrompts prompts = terminal_prompts());

  // Prepares an outgoing request: takes the credentials out of its URL and
  // sends them, or ones found elsewhere, as its "Authorization" header.
  // Without `allow_stored` (a plain-http request to a host nobody trusted)
  // only credentials written in the URL itself are used.
  void operator()(Request& request, bool allow_stored = true);

  // Sends the request once more with credentials from the key ring or the
  // user when the server answered 401; `resend` goes through the same adapter.
  using Resend = std::function<ResponsePtr(const std::shared_ptr<const Request>&)>;
  ResponsePtr handle_401(const ResponsePtr& response, const Resend& resend);

  std::optional<std::pair<std::string, std::string>> get_keyring_auth(
      const std::optional<std::string>& url, const std::optional<std::string>& username);
  AuthInfo get_new_credentials(std::string_view original_url, bool allow_netrc = true,
                               bool allow_keyring = false, bool allow_index = true);
  // The index URL that `url` lies under, as configured (credentials kept).
  [[nodiscard]] std::optional<std::string> get_index_url(std::string_view url) const;

  bool prompting;
  std::optional<std::vector<std::string>> index_urls;
  std::map<std::string, std::pair<std::string, std::string>> passwords;
  std::optional<std::tuple<std::string, std::string, std::string>> credentials_to_save;

 private:
  std::tuple<std::optional<std::string>, std::optional<std::string>, bool> prompt_for_password(
      const std::string& netloc);
  bool should_save_password_to_keyring();

  std::shared_ptr<Keyring> keyring_;
  AuthPrompts prompts_;
};

}  // namespace skarn::network
