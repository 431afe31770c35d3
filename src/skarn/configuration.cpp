#include "skarn/configuration.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/appdirs.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/ini.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "standards/text.h"

extern char** environ;

namespace skarn {
namespace {

constexpr std::string_view ENV_PREFIX = "SKARN_";
constexpr std::string_view DEVNULL = "/dev/null";

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.configuration");
  return l;
}

// stat follows symbolic links, so a dangling link counts as absent, while a directory counts as
// existing.
bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty() || base.ends_with('/')) return std::string(base) + std::string(name);
  return std::string(base) + "/" + std::string(name);
}

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is refused rather than read past the end.
      if (i + k >= bytes.size()) return false;
      auto d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the number of continuation bytes: C0 AF has one and yields 0x2F, below 0x80, so
    // it is overlong. ED A0 80 yields 0xD800, a surrogate, and is refused by the range test.
    static constexpr std::uint32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for_length[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

using standards::text::lower;

// Whether `bytes` decode in `encoding` (strictly: no surrogates in UTF-8).
bool decodes_in(std::string_view bytes, const std::string& encoding) {
  std::string enc = lower(encoding);
  // Dropping the separators lets "UTF-8", "utf_8" and "utf8" all take the strict check above
  // instead of iconv.
  std::erase_if(enc, [](char c) { return c == '-' || c == '_'; });
  if (enc == "utf8") return valid_utf8(bytes);
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return true;  // unknown here: read it as it is
  std::string in(bytes);
  char* inbuf = in.data();
  std::size_t inleft = in.size();
  bool ok = true;
  char out[4096];
  while (inleft > 0) {
    char* outbuf = out;
    std::size_t outleft = sizeof out;
    // E2BIG only says that the 4096-byte output is full; iconv has moved inbuf on, so the next
    // round continues there and overwrites the output, which nobody needs. Other errors, a
    // truncated last character included, mean the text does not decode.
    if (iconv(cd, &inbuf, &inleft, &outbuf, &outleft) == static_cast<std::size_t>(-1) &&
        errno != E2BIG) {
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  return ok;
}

// The character set of the environment's locale, as the interpreter takes it
// at start-up without changing this process's locale: the C and POSIX
// locales read as UTF-8, as the interpreter's UTF-8 mode has it there.
std::string locale_encoding() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (!loc) return "UTF-8";
  // Copied into a string before freelocale, since the returned pointer need not stay valid once
  // the locale is freed.
  std::string codeset = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  if (codeset.empty() || codeset == "ANSI_X3.4-1968") return "UTF-8";
  return codeset;
}

}  // namespace

// "--Index_URL" becomes "index-url". Underscores are replaced before the prefix test, so a leading
// "__" is dropped as well.
std::string _normalize_name(std::string_view name) {
  std::string out = lower(name);
  std::replace(out.begin(), out.end(), '_', '-');
  if (out.starts_with("--")) out.erase(0, 2);
  return out;
}

Configuration::Configuration(bool isolated, std::optional<std::string> load_only)
    : isolated(isolated), load_only(std::move(load_only)) {
  if (this->load_only && std::find(VALID_LOAD_ONLY.begin(), VALID_LOAD_ONLY.end(),
                                   *this->load_only) == VALID_LOAD_ONLY.end()) {
    const auto valid = VALID_LOAD_ONLY | std::views::transform([](Kind k) { return repr(k); });
    throw ConfigurationError("Got invalid value for load_only - should be one of " +
                             fmt::to_string(fmt::join(valid, ", ")));
  }
}

void Configuration::load() {
  // Clearing first keeps a second load() from mixing in values whose file or variable has since
  // gone.
  parsers_.clear();
  config_.clear();
  load_config_files();
  if (!isolated) load_environment_vars();
}

Configuration::Items Configuration::items() const {
  utils::OrderedItems merged;
  for (Kind variant : OVERRIDE_ORDER) {
    auto it = config_.find(variant);
    if (it == config_.end()) continue;
    for (const auto& [key, value] : it->second.items()) merged.set(key, value);
  }
  return std::move(merged).take();
}

Configuration::Items Configuration::get_environ_vars() const {
  Items vars;
  for (char** env = environ; env && *env; ++env) {
    std::string_view entry(*env);
    // Splits at the first "=", so a value may itself contain more of them: SKARN_A=b=c gives "a"
    // and "b=c".
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, eq);
    if (!key.starts_with(ENV_PREFIX)) continue;
    std::string name = lower(key.substr(ENV_PREFIX.size()));
    if (std::find(std::begin(ENV_NAMES_IGNORED), std::end(ENV_NAMES_IGNORED), name) !=
        std::end(ENV_NAMES_IGNORED))
      continue;
    vars.emplace_back(std::move(name), std::string(entry.substr(eq + 1)));
  }
  return vars;
}

Configuration::FileList Configuration::get_configuration_files() const {
  std::vector<std::string> global_files;
  for (const auto& dir : utils::site_config_dirs("skarn"))
    global_files.push_back(join_path(dir, CONFIG_BASENAME));
  // Both files are of the user kind and are stored in this order, so for the same key the one in
  // the user configuration folder replaces the one under ~/.skarn.
  std::vector<std::string> user_files = {
      join_path(join_path(utils::expanduser("~"), ".skarn"), CONFIG_BASENAME),
      join_path(utils::user_config_dir("skarn"), CONFIG_BASENAME)};
  std::string site = site_folder ? *site_folder : interpreter::prefix();
  return {{kinds::GLOBAL, std::move(global_files)},
          {kinds::USER, std::move(user_files)},
          {kinds::SITE, {join_path(site, CONFIG_BASENAME)}}};
}

Configuration::FileList Configuration::iter_config_files() const {
  const char* config_file = std::getenv("SKARN_CONFIG_FILE");
  FileList files;
  // The env entry is added even when the variable is unset, with no files, because
  // load_config_files() takes the first entry to be this one. Its place here gives it no low
  // precedence; OVERRIDE_ORDER decides that.
  files.emplace_back(
      kinds::ENV, config_file ? std::vector<std::string>{config_file} : std::vector<std::string>{});
  FileList located = get_configuration_files();
  // Dereferences the search result unchecked, so get_configuration_files() must keep returning an
  // entry for every kind asked for here.
  auto of = [&](Kind kind) {
    return std::find_if(located.begin(), located.end(),
                        [&](const auto& p) { return p.first == kind; })
        ->second;
  };
  files.emplace_back(kinds::GLOBAL, of(kinds::GLOBAL));
  bool env_file_exists = config_file && *config_file && path_exists(config_file);
  if (!isolated && !env_file_exists) files.emplace_back(kinds::USER, of(kinds::USER));
  files.emplace_back(kinds::SITE, of(kinds::SITE));
  return files;
}

void Configuration::load_config_files() {
  FileList files = iter_config_files();
  const auto& env_files = files.front().second;
  // Naming the null device turns off all files, the global and site ones too; load() still reads
  // the environment variables afterwards.
  if (!env_files.empty() && env_files.front() == DEVNULL) {
    logger().debug(
        "Skipping loading configuration files due to environment's SKARN_CONFIG_FILE being "
        "os.devnull");
    return;
  }
  for (const auto& [variant, fnames] : files) {
    for (const auto& fname : fnames) {
      // The env kind is not among VALID_LOAD_ONLY, so any load_only also skips the file named by
      // SKARN_CONFIG_FILE.
      if (load_only && variant != *load_only) {
        logger().debug("Skipping file '{}' (variant: {})", fname, variant);
        continue;
      }
      load_file(variant, fname);
      // Reached for absent files as well, since load_file() returns quietly for them; the list
      // holds the files tried, not those found.
      parsers_[variant].push_back(fname);
    }
  }
}

void Configuration::load_file(Kind variant, const std::string& fname) {
  logger().verbose("For variant '{}', will try loading '{}'", variant, fname);
  if (!path_exists(fname)) return;
  const int fd = ::open(fname.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // a file that cannot be opened counts as empty
  std::string text;
  bool whole = false;
  try {
    whole = utils::read_at_most(fd, MAX_CONFIGURATION_FILE_SIZE, text);
  } catch (const OSError&) {
    ::close(fd);
    return;  // nor can one that cannot be read (a folder)
  }
  ::close(fd);
  if (!whole) throw ConfigurationFileTooLarge(fname, MAX_CONFIGURATION_FILE_SIZE);
  if (!decodes_in(text, locale_encoding())) {
    // The interpreter's own name of the encoding; starting it is worth it
    // only on this error path.
    const std::string& encoding = interpreter::facts().preferred_encoding;
    throw ConfigurationFileCouldNotBeLoaded("contains invalid " + encoding + " characters", fname);
  }
  utils::IniFile ini;
  try {
    ini = utils::parse_ini(text, fname);
  } catch (const utils::IniError& error) {
    throw ConfigurationFileCouldNotBeLoaded("could not be loaded", std::nullopt, error.what());
  }
  for (const auto& section : ini.sections)
    for (auto& [name, value] : ini.items(section))
      store(variant, section.name + "." + _normalize_name(name), value);
}

// Variables that normalise alike, such as SKARN_NO_INPUT and SKARN_no_input, share one key, and
// the later one in the environment block wins.
void Configuration::load_environment_vars() {
  for (auto& [name, value] : get_environ_vars())
    store(kinds::ENV_VAR, ":env:." + _normalize_name(name), value);
}

void Configuration::store(Kind variant, std::string key, std::string value) {
  config_[variant].set(std::move(key), std::move(value));
}

}  // namespace skarn
