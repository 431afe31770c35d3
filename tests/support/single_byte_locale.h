// Switches the process to a single-byte Latin-1 locale, compiled into a
// scratch folder, for the life of the object; then puts the old locale and
// LOCPATH back. Under it the C library's case functions fold bytes that are
// parts of UTF-8 characters ("\xc3" to "\xe3"), so a test can show that text
// handling does not depend on the user's locale. `available()` is false
// where no locale sources or no localedef are installed.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/env_var.h"
#include "support/scratch_folder.h"

namespace skarn::test {

class SingleByteLocale {
 public:
  static constexpr const char* NAME = "en_US.ISO-8859-1";

  SingleByteLocale() {
    if (const char* old = std::setlocale(LC_ALL, nullptr)) old_ = old;
    if (!std::filesystem::exists("/usr/share/i18n/locales/en_US")) return;
    const std::string target = folder_.str() + "/" + NAME;
    const std::string command = "localedef -i en_US -f ISO-8859-1 '" + target + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(target)) return;
    locpath_.emplace("LOCPATH", folder_.str().c_str());
    available_ = std::setlocale(LC_ALL, NAME) != nullptr;
  }
  SingleByteLocale(const SingleByteLocale&) = delete;
  SingleByteLocale& operator=(const SingleByteLocale&) = delete;
  ~SingleByteLocale() { std::setlocale(LC_ALL, old_.c_str()); }

  [[nodiscard]] bool available() const { return available_; }

 private:
  std::string old_ = "C";
  ScratchFolder folder_;
  std::optional<EnvVar> locpath_;
  bool available_ = false;
};

}  // namespace skarn::test
