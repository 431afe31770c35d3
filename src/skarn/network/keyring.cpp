/*
 * Reaches the desktop's secret service through libsecret, loaded at run time, and offers it as the
 * process's one Keyring. The first use of slot runs load, which opens the library and builds a
 * SecretServiceKeyring; if either step fails, the slot holds null. Callers get shared pointers
 * from process_keyring, and disable_keyring empties the slot for good because load does not run
 * again.
 */
#include "skarn/network/keyring.h"

#include <stdexcept>

#include <dlfcn.h>

#include "skarn/utils/logging.h"

namespace skarn::network {
namespace {

// The parts of libsecret's and GLib's C interface that are used, declared
// here because their headers are not part of the build.
struct SecretSchemaAttribute {
  const char* name;
  int type;  // 0: string
};
// The library reads this struct through a pointer, so the order, types and array sizes must match
// its own definition, reserved members included.
struct SecretSchema {
  const char* name;
  int flags;
  SecretSchemaAttribute attributes[32];
  int reserved;
  void* reserved1[7];
};
struct GError {
  unsigned domain;
  int code;
  char* message;
};

using LookupFn = char* (*)(const SecretSchema*, void*, GError**, ...);
using StoreFn = int (*)(const SecretSchema*, const char*, const char*, const char*, void*, GError**,
                        ...);
using FreeFn = void (*)(char*);
using ErrorFreeFn = void (*)(GError*);

// Passwords kept under the generic schema, keyed by service and user name.
class SecretServiceKeyring : public Keyring {
 public:
  explicit SecretServiceKeyring(void* lib) {
    lookup_ = reinterpret_cast<LookupFn>(::dlsym(lib, "secret_password_lookup_sync"));
    store_ = reinterpret_cast<StoreFn>(::dlsym(lib, "secret_password_store_sync"));
    free_ = reinterpret_cast<FreeFn>(::dlsym(lib, "secret_password_free"));
    // This GLib function is found through the libsecret handle because dlsym also searches the
    // library's dependencies.
    error_free_ = reinterpret_cast<ErrorFreeFn>(::dlsym(lib, "g_error_free"));
    if (!lookup_ || !store_ || !free_ || !error_free_)
      throw std::runtime_error("libsecret lacks the password functions");
    schema_.name = "org.freedesktop.Secret.Generic";
    // These names must equal the ones passed to the lookup and store calls. The remaining entries
    // stay zeroed, and the first null name ends the list.
    schema_.attributes[0] = {"service", 0};
    schema_.attributes[1] = {"username", 0};
  }

  std::optional<std::string> get_password(std::string_view service,
                                          std::string_view username) override {
    std::string s(service), u(username);
    GError* error = nullptr;
    // The attributes are variadic name and value pairs, so the closing nullptr is needed to end
    // them.
    char* found =
        lookup_(&schema_, nullptr, &error, "service", s.c_str(), "username", u.c_str(), nullptr);
    check(error);
    if (!found) return std::nullopt;
    // Copied first, because the library's buffer must be released with its own free function.
    std::string password(found);
    free_(found);
    return password;
  }

  void set_password(std::string_view service, std::string_view username,
                    std::string_view password) override {
    std::string s(service), u(username), p(password);
    std::string label = "Password for '" + u + "' on '" + s + "'";
    GError* error = nullptr;
    store_(&schema_, nullptr, label.c_str(), p.c_str(), nullptr, &error, "service", s.c_str(),
           "username", u.c_str(), nullptr);
    check(error);
  }

 private:
  void check(GError* error) {
    if (!error) return;
    // The text is copied before the GError that owns it is freed.
    std::string message = error->message ? error->message : "secret service error";
    error_free_(error);
    throw std::runtime_error(message);
  }

  SecretSchema schema_{};
  LookupFn lookup_ = nullptr;
  StoreFn store_ = nullptr;
  FreeFn free_ = nullptr;
  ErrorFreeFn error_free_ = nullptr;
};

std::shared_ptr<Keyring> load() {
  // The handle stays open, since the key ring's function pointers lead into the library.
  void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;  // not installed: simply no key ring
  try {
    return std::make_shared<SecretServiceKeyring>(lib);
  } catch (const std::exception& e) {
    utils::logging::getLogger("skarn._internal.network.auth")
        .warning("Keyring is skipped due to an exception: {}", e.what());
    return nullptr;
  }
}

std::shared_ptr<Keyring>& slot() {
  static std::shared_ptr<Keyring> keyring = load();
  return keyring;
}

}  // namespace

std::optional<KeyringCredential> Keyring::get_credential(std::string_view,
                                                         std::optional<std::string_view>) {
  return std::nullopt;
}

std::shared_ptr<Keyring> process_keyring() {
  return slot();
}

void disable_keyring() {
  // Only the slot's reference is dropped; a caller still holding the pointer can go on using it.
  slot().reset();
}

}  // namespace skarn::network
