#include "skarn/utils/virtualenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"

namespace skarn::utils {
namespace {

auto& logger() {
  static auto& instance = logging::getLogger("skarn.utils.virtualenv");
  return instance;
}

// Strict UTF-8 as the interpreter decodes it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Continuation bytes and the leads 0xC0 and 0xC1, which could only begin overlong forms, get
    // length 0 and are refused. The size check on the next line lets the inner loop read without
    // one of its own.
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
    // Keeps the payload bits of the lead byte; each later byte adds six. For E2 82 AC the value
    // goes from 0x2 to 0x82 to 0x20AC.
    char32_t cp = b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Two-byte overlong forms were already refused by their lead byte, so only the longer ones are
    // tested here.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Line boundaries of the interpreter's str.splitlines.
bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1C && c <= 0x1E) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// White space as the interpreter's regular expressions see it in text.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The lines are views into text, which must outlive them. A break at the very end adds no empty
// last line.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
  std::vector<std::u32string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_break(text[i])) continue;
    lines.push_back(text.substr(start, i - start));
    // "\r\n" is one break; without this step an empty line would appear between the two.
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Leaves s untouched when word does not match.
bool consume(std::u32string_view& s, std::u32string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

void skip_space(std::u32string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
}

// The value of a line matching, from its start,
// include-system-site-packages\s*=\s*(true|false); absent otherwise.
std::optional<bool> include_system_site_packages(std::u32string_view line) {
  // The match is case-sensitive and allows no blank before the key. Text after the value is
  // ignored, so "falsehood" reads as false, while "False" gives no value.
  if (!consume(line, U"include-system-site-packages")) return std::nullopt;
  skip_space(line);
  if (!consume(line, U"=")) return std::nullopt;
  skip_space(line);
  if (line.starts_with(U"true")) return true;
  if (line.starts_with(U"false")) return false;
  return std::nullopt;
}

// The whole file, or absent when it cannot be opened or read (a folder too).
std::optional<std::string> read_file(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool running_under_pep405(const VirtualenvFacts& facts) {
  return facts.prefix != facts.base_prefix;
}

bool running_under_legacy(const VirtualenvFacts& facts) {
  // Being set is what counts; even an empty value would do.
  return facts.real_prefix.has_value();
}

}  // namespace

VirtualenvFacts VirtualenvFacts::current() {
  // Known without starting the interpreter: asking whether this is a virtual
  // environment is no reason to pay for a start.
  return VirtualenvFacts{interpreter::prefix(), interpreter::base_prefix(),
                         interpreter::real_prefix(), interpreter::site_module_dir()};
}

bool running_under_virtualenv(const VirtualenvFacts& facts) {
  return running_under_pep405(facts) || running_under_legacy(facts);
}

bool running_under_virtualenv() {
  return running_under_virtualenv(VirtualenvFacts::current());
}

// One line with false decides, wherever it stands; a line with true does not end the scan. Without
// such a line the answer is false, so the global packages count as visible.
std::optional<bool> pyvenv_cfg_hides_global(std::string_view text) {
  auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  for (auto line : split_lines(*decoded)) {
    auto include = include_system_site_packages(line);
    if (include && !*include) return true;
  }
  return false;
}

bool virtualenv_no_global(const VirtualenvFacts& facts) {
  // Tested first, so where both markers are present the configuration file decides and the older
  // marker file is not looked at.
  if (running_under_pep405(facts)) {
    // A file that cannot be decoded is as unusable as one that cannot be opened.
    auto text = read_file(std::filesystem::path(facts.prefix) / "pyvenv.cfg");
    auto hides = text ? pyvenv_cfg_hides_global(*text) : std::nullopt;
    if (hides) return *hides;
    logger().warning(
        "Could not access 'pyvenv.cfg' despite a virtual environment being active. Assuming "
        "global site-packages is not accessible in this environment.");
    return true;
  }
  if (running_under_legacy(facts)) {
    std::error_code ec;
    // With the error code passed in, a failed lookup gives false instead of throwing.
    return std::filesystem::exists(
        std::filesystem::path(facts.site_module_dir) / "no-global-site-packages.txt", ec);
  }
  // Outside a virtual environment nothing is hidden.
  return false;
}

bool virtualenv_no_global() {
  return virtualenv_no_global(VirtualenvFacts::current());
}

}  // namespace skarn::utils
