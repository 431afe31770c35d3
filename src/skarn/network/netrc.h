// The user's netrc file: login and password per machine, with a default entry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace skarn::network {

struct NetrcEntry {
  std::string login;
  std::string account;
  std::string password;
};

class Netrc {
 public:
  // Throws ValueError naming the line of a token that does not belong.
  static Netrc parse(std::string_view text);
  // The entry of the host, else the "default" entry, else absent.
  [[nodiscard]] std::optional<NetrcEntry> authenticators(std::string_view host) const;

  std::map<std::string, NetrcEntry> hosts;
  std::optional<NetrcEntry> default_entry;
};

// The file named by NETRC, else the first of ~/.netrc and ~/_netrc that exists.
std::optional<std::string> netrc_path();

// (login, password) for the URL's network location up to its first ":"; the
// account stands in for an empty login. A missing, unreadable or malformed
// file gives nothing.
std::optional<std::pair<std::string, std::string>> get_netrc_auth(std::string_view url);

}  // namespace skarn::network
