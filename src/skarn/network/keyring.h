// The key ring: an optional credential store outside the installer, reached
// through three operations. The real one is the desktop's secret service
// (libsecret, loaded at run time when present); without it there is none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace skarn::network {

struct KeyringCredential {
  std::string username;
  std::string password;
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Whether the store can find a credential without being told the user name.
  [[nodiscard]] virtual bool has_get_credential() const { return false; }
  virtual std::optional<KeyringCredential> get_credential(std::string_view service,
                                                          std::optional<std::string_view> username);
  virtual std::optional<std::string> get_password(std::string_view service,
                                                  std::string_view username) = 0;
  virtual void set_password(std::string_view service, std::string_view username,
                            std::string_view password) = 0;
};

// The key ring of this process, looked for once; null when none could be
// loaded or after `disable_keyring`.
std::shared_ptr<Keyring> process_keyring();
// Switches the process's key ring off after an error, for the rest of the run.
void disable_keyring();

}  // namespace skarn::network
