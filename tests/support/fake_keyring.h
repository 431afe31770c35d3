// A key ring held in memory, for tests of the credential handler only.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "skarn/network/keyring.h"

namespace skarn::test {

// Answers credential lookups from a public map that a test fills directly or through set_password.
// Lookups and stores first append a line to calls, so even a lookup that then throws is on record,
// and passwords never appear in those lines.
class FakeKeyring : public network::Keyring {
 public:
  explicit FakeKeyring(bool with_get_credential = false)
      : with_get_credential_(with_get_credential) {}

  bool has_get_credential() const override { return with_get_credential_; }
  std::optional<network::KeyringCredential> get_credential(
      std::string_view service, std::optional<std::string_view> username) override {
    calls.push_back("get_credential " + std::string(service));
    if (fail) throw std::runtime_error("keyring broke");
    // Without a username the first entry for the service wins, and the map sorts by service, then
    // username: with "bob" and "amy" stored for one service, "amy" is returned.
    for (const auto& [key, password] : passwords)
      if (key.first == service && (!username || key.second == *username))
        return network::KeyringCredential{key.second, password};
    return std::nullopt;
  }
  std::optional<std::string> get_password(std::string_view service,
                                          std::string_view username) override {
    calls.push_back("get_password " + std::string(service) + " " + std::string(username));
    if (fail) throw std::runtime_error("keyring broke");
    auto it = passwords.find({std::string(service), std::string(username)});
    if (it == passwords.end()) return std::nullopt;
    return it->second;
  }
  void set_password(std::string_view service, std::string_view username,
                    std::string_view password) override {
    calls.push_back("set_password " + std::string(service) + " " + std::string(username));
    // Replaces the password already held for the same pair.
    passwords[{std::string(service), std::string(username)}] = std::string(password);
  }

  // Keyed by service, then username.
  std::map<std::pair<std::string, std::string>, std::string> passwords;
  std::vector<std::string> calls;
  // Makes both lookups throw; set_password ignores it.
  bool fail = false;

 private:
  bool with_get_credential_;
};

}  // namespace skarn::test
