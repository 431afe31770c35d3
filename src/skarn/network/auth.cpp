#include "skarn/network/auth.h"

#include <cstdlib>

#include <openssl/evp.h>

#include "skarn/network/netrc.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"

#include "skarn/utils/prompts.h"

namespace skarn::network {
namespace {

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.network.auth");
  return l;
}

std::string rstrip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An empty text counts as missing here, unlike in the plain optional tests, so handle_401 still
// prompts when both halves are empty.
bool present(const std::optional<std::string>& s) {
  return s && !s->empty();
}

}  // namespace

AuthPrompts terminal_prompts() {
  return {[](std::string_view m) { return utils::ask_input(m); },
          [](std::string_view m) { return utils::ask_password(m); },
          [](std::string_view m, const std::vector<std::string>& o) { return utils::ask(m, o); }};
}

std::string basic_auth_header(std::string_view username, std::string_view password) {
  std::string plain = std::string(username) + ":" + std::string(password);
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL.
  // "user:pass" has 9 bytes, so 4 * (11 / 3) + 1 = 13; it returns 12, and the resize cuts the NUL
  // off.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// `keyring` may be null: the lookup, the save question and the save itself check for it.
MultiDomainBasicAuth::MultiDomainBasicAuth(bool prompting,
                                           std::optional<std::vector<std::string>> index_urls,
                                           std::shared_ptr<Keyring> keyring, AuthPrompts prompts)
    : prompting(prompting),
      index_urls(std::move(index_urls)),
      keyring_(std::move(keyring)),
      prompts_(std::move(prompts)) {}

std::optional<std::string> MultiDomainBasicAuth::get_index_url(std::string_view url) const {
  if (!index_urls) return std::nullopt;
  for (const auto& u : *index_urls) {
    std::string prefix = rstrip_slashes(utils::remove_auth_from_url(u)) + "/";
    if (url.starts_with(prefix)) return u;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> MultiDomainBasicAuth::get_keyring_auth(
    const std::optional<std::string>& url, const std::optional<std::string>& username) {
  if (!url || url->empty() || !keyring_) return std::nullopt;
  try {
    if (keyring_->has_get_credential()) {
      logger().debug("Getting credentials from keyring for {}", utils::redact_auth_from_url(*url));
      std::optional<std::string_view> user;
      if (username) user = *username;
      if (auto cred = keyring_->get_credential(*url, user))
        return std::pair{cred->username, cred->password};
      return std::nullopt;
    }
    if (username) {
      logger().debug("Getting password from keyring for {}", utils::redact_auth_from_url(*url));
      auto password = keyring_->get_password(*url, *username);
      if (password && !password->empty()) return std::pair{*username, *password};
    }
  } catch (const std::exception& e) {
    logger().warning("Keyring is skipped due to an exception: {}", e.what());
    if (keyring_ == process_keyring()) disable_keyring();
    keyring_.reset();
  }
  return std::nullopt;
}

AuthInfo MultiDomainBasicAuth::get_new_credentials(std::string_view original_url, bool allow_netrc,
                                                   bool allow_keyring, bool allow_index) {
  auto split = utils::split_auth_netloc_from_url(original_url);
  auto [username, password] = split.auth;
  // Only a complete pair ends the search here. A lone user name is kept for the key ring lookup
  // and, if nothing better turns up, returned without a password.
  if (username && password) {
    logger().debug("Found credentials in url for {}", split.netloc);
    return {username, password};
  }
  std::optional<std::string> index_url;
  if (allow_index) index_url = get_index_url(split.url);
  std::optional<std::string> index_url_bare;
  if (index_url) {
    index_url_bare = utils::remove_auth_from_url(*index_url);
    logger().debug("Found index url {}", *index_url_bare);
    auto index_auth = utils::split_auth_netloc_from_url(*index_url).auth;
    if (index_auth.first) {
      // Both halves are taken from the index URL together, so its user name is not joined to a
      // password from the request's URL.
      username = index_auth.first;
      password = index_auth.second;
      if (username && password) {
        logger().debug("Found credentials in index url for {}", split.netloc);
        return {username, password};
      }
    }
  }
  if (allow_netrc) {
    if (auto netrc = get_netrc_auth(original_url)) {
      logger().debug("Found credentials in netrc for {}", split.netloc);
      return {netrc->first, netrc->second};
    }
  }
  if (allow_keyring) {
    auto found = get_keyring_auth(index_url_bare, username);
    // The index URL is the narrower key and goes first; the bare network location is the fallback,
    // and also serves when no index matched.
    if (!found) found = get_keyring_auth(split.netloc, username);
    if (found) {
      logger().debug("Found credentials in keyring for {}", split.netloc);
      return {found->first, found->second};
    }
  }
  return {username, password};
}

void MultiDomainBasicAuth::operator()(Request& request, bool allow_stored) {
  auto split = utils::split_auth_netloc_from_url(request.url);
  // The key ring stays out of this step; it is consulted once a server has answered 401.
  auto [username, password] = get_new_credentials(request.url, allow_stored, false, allow_stored);
  if (allow_stored && (!username || !password)) {
    if (auto it = passwords.find(split.netloc); it != passwords.end()) {
      const auto& [u, p] = it->second;
      // A remembered password is used only if the URL names no user or the same one, so it is not
      // sent under another name.
      if (!username || *username == u) {
        username = u;
        password = p;
      }
    }
  }
  std::optional<std::pair<std::string, std::string>> pair;
  // One half is enough: a lone user name "token" is sent as "token:" with an empty password.
  if (username || password) {
    pair = std::pair{username.value_or(""), password.value_or("")};
    passwords[split.netloc] = *pair;
  }
  request.url = split.url;
  if (pair) request.headers.set("Authorization", basic_auth_header(pair->first, pair->second));
}

// The last value is true only for a password typed by the user; one that came from the key ring
// need not be offered for saving.
std::tuple<std::optional<std::string>, std::optional<std::string>, bool>
MultiDomainBasicAuth::prompt_for_password(const std::string& netloc) {
  std::string username = prompts_.input("User for " + netloc + ": ");
  if (username.empty()) return {std::nullopt, std::nullopt, false};
  if (auto found = get_keyring_auth(netloc, username);
      found && !found->first.empty() && !found->second.empty())
    return {found->first, found->second, false};
  std::string password = prompts_.password("Password: ");
  return {username, password, true};
}

bool MultiDomainBasicAuth::should_save_password_to_keyring() {
  if (!keyring_) return false;
  return prompts_.ask("Save credentials to keyring [y/N]: ", {"y", "n"}) == "y";
}

ResponsePtr MultiDomainBasicAuth::handle_401(const ResponsePtr& response, const Resend& resend) {
  if (response->status_code != 401 || !prompting) return response;
  auto netloc = utils::urlparse::urlsplit(response->url).netloc;
  auto [username, password] = get_new_credentials(response->url, false, true);
  bool save = false;
  if (!present(username) && !present(password))
    std::tie(username, password, save) = prompt_for_password(netloc);
  credentials_to_save.reset();
  if (username && password) {
    passwords[netloc] = {*username, *password};
    if (save && should_save_password_to_keyring())
      credentials_to_save = std::tuple{netloc, *username, *password};
  }
  response->drain();

  auto retry = std::make_shared<Request>();
  if (auto original = std::dynamic_pointer_cast<const Request>(response->request()))
    *retry = *original;
  retry->headers.set("Authorization",
                     basic_auth_header(username.value_or(""), password.value_or("")));
  auto answer = resend(retry);
  answer->history.insert(answer->history.begin(), response);
  if (answer->status_code == 401)
    logger().warning("401 Error, Credentials not correct for {}",
                     utils::redact_auth_from_url(retry->url));
  if (credentials_to_save) {
    auto [where, user, pass] = *credentials_to_save;
    credentials_to_save.reset();
    if (answer->status_code < 400 && keyring_) {
      logger().info("Saving credentials to keyring");
      try {
        keyring_->set_password(where, user, pass);
      } catch (const std::exception&) {
        logger().log_exc(utils::logging::ERROR, describe_exception(std::current_exception()),
                         "Failed to save credentials");
      }
    }
  }
  return answer;
}

}  // namespace skarn::network
