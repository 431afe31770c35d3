#include "standards/tags.h"

#include <algorithm>
#include <set>

#include "standards/text.h"
#include "standards/unicode_lower.h"

namespace skarn::standards {

namespace {

// "-" separates the parts of a tag and "." the alternatives within a part, so neither may stay
// inside a name.
std::string normalize(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '-' || c == '.') c = '_';
  return out;
}

// An empty text gives one empty piece, so the result has at least one element. The pieces are
// views into `s` and must not outlive its characters. For the last piece `p` is npos, and substr
// clamps the oversized count to the end.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// The stable ABI begins with Python 3.2, so (3, 1) fails and (3, 2) passes. A version without a
// minor part fails too, which lets callers read v[1] after a true result.
bool abi3_applies(const std::vector<int>& v) {
  return v.size() > 1 && (v[0] > 3 || (v[0] == 3 && v[1] >= 2));
}

}  // namespace

Tag::Tag(std::string_view i, std::string_view a, std::string_view p)
    : interpreter(text::unicode_lower(i)),
      abi(text::unicode_lower(a)),
      platform(text::unicode_lower(p)) {}

std::vector<Tag> parse_tag(std::string_view text) {
  auto parts = split(text, '-');
  if (parts.size() != 3) throw InvalidTag("Invalid tag: '" + std::string(text) + "'");
  std::vector<Tag> out;
  for (auto i : split(parts[0], '.'))
    for (auto a : split(parts[1], '.'))
      for (auto p : split(parts[2], '.')) {
        // Tag lower-cases its parts, so duplicates are compared after case folding:
        // "PY3.py3-none-any" gives one tag.
        Tag t(i, a, p);
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
      }
  return out;
}

std::string interpreter_short_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> SHORT[] = {
      {"python", "py"}, {"cpython", "cp"}, {"pypy", "pp"}, {"ironpython", "ip"}, {"jython", "jy"}};
  for (auto [longer, shorter] : SHORT)
    if (name == longer) return std::string(shorter);
  return std::string(name);
}

std::string version_nodot(const std::vector<int>& version) {
  std::string out;
  for (int n : version) out += std::to_string(n);
  return out;
}

std::string interpreter_version(const TagFacts& f) {
  // A configured version text is used as it stands and wins over the major and minor numbers.
  if (!f.py_version_nodot.empty()) return f.py_version_nodot;
  return version_nodot({f.python_major, f.python_minor});
}

std::vector<std::string> cpython_abis(const std::vector<int>& v, const TagFacts& f) {
  // The min keeps a one-part version from being read past its end.
  std::vector<int> two(v.begin(), v.begin() + std::min<std::size_t>(2, v.size()));
  std::string version = version_nodot(two);
  std::string debug, pymalloc, ucs4;
  // A set py_debug decides alone, even when it is false; the two markers count only when it is
  // absent.
  if (f.py_debug.value_or(false) ||
      (!f.py_debug && (f.has_gettotalrefcount || f.has_debug_extension)))
    debug = "d";
  std::vector<std::string> abis;
  // Vectors compare element by element as numbers, so {3, 10} is not before {3, 8}. A lone {3} is
  // a prefix of {3, 8} and does count as before it.
  bool before_38 = two < std::vector<int>{3, 8};
  if (before_38) {
    // An absent flag counts as true, so 3.7 with default facts gives "cp37m".
    if (f.with_pymalloc.value_or(true)) pymalloc = "m";
    // Before 3.3 the ABI depended on the width of a Unicode unit. The recorded size wins and
    // wide_unicode is the fallback: 2.7 with default facts gives "cp27mu".
    if (two < std::vector<int>{3, 3})
      if (f.unicode_size ? *f.unicode_size == 4 : f.wide_unicode) ucs4 = "u";
  } else if (!debug.empty()) {
    // Since 3.8 a debug build can also load extensions of the release ABI. The insert below puts
    // the build's own "d" name ahead of this one.
    abis.push_back("cp" + version);
  }
  abis.insert(abis.begin(), "cp" + version + debug + pymalloc + ucs4);
  return abis;
}

std::vector<std::string> generic_abi(const TagFacts& f) {
  if (f.soabi.empty()) return {};
  return {normalize(f.soabi)};
}

std::vector<Tag> cpython_tags(const std::vector<int>& v,
                              const std::optional<std::vector<std::string>>& given_abis,
                              const std::vector<std::string>& platforms, const TagFacts& f) {
  std::vector<int> two(v.begin(), v.begin() + std::min<std::size_t>(2, v.size()));
  std::string interpreter = "cp" + version_nodot(two);
  std::vector<std::string> abis;
  // A given but empty list stays empty and is not replaced by the interpreter's own ABIs; the
  // "none" tags, and "abi3" where it applies, still follow.
  if (given_abis)
    abis = *given_abis;
  else if (v.size() > 1)
    abis = cpython_abis(v, f);
  // Both names get their tags at fixed places below, so leaving them in the list would emit those
  // tags twice and too early.
  for (std::string_view explicit_abi : {"abi3", "none"}) {
    auto it = std::find(abis.begin(), abis.end(), explicit_abi);
    if (it != abis.end()) abis.erase(it);
  }
  // For 3.11 the order is cp311-cp311, cp311-abi3, cp311-none, then cp310-abi3 down to cp32-abi3,
  // each over the platforms in their given order.
  std::vector<Tag> out;
  for (const auto& abi : abis)
    for (const auto& p : platforms) out.emplace_back(interpreter, abi, p);
  if (abi3_applies(v))
    for (const auto& p : platforms) out.emplace_back(interpreter, "abi3", p);
  for (const auto& p : platforms) out.emplace_back(interpreter, "none", p);
  // An extension built against the stable ABI of an older minor also loads in a newer one. The
  // countdown ends at 2, the first minor with that ABI.
  if (abi3_applies(v))
    for (int minor = v[1] - 1; minor > 1; --minor)
      for (const auto& p : platforms)
        out.emplace_back("cp" + version_nodot({v[0], minor}), "abi3", p);
  return out;
}

std::vector<Tag> generic_tags(std::string_view interpreter,
                              const std::optional<std::vector<std::string>>& given_abis,
                              const std::vector<std::string>& platforms, const TagFacts& f) {
  std::vector<std::string> abis = given_abis ? *given_abis : generic_abi(f);
  // "none" goes last as the least specific choice; if the caller listed it, its place is kept.
  if (std::find(abis.begin(), abis.end(), "none") == abis.end()) abis.emplace_back("none");
  std::vector<Tag> out;
  for (const auto& abi : abis)
    for (const auto& p : platforms) out.emplace_back(interpreter, abi, p);
  return out;
}

namespace {

// For (3, 11) this gives py311, py3, py310 and so on down to py30. `v` must not be empty, as v[0]
// is read without a check.
std::vector<std::string> py_interpreter_range(const std::vector<int>& v) {
  std::vector<std::string> out;
  if (v.size() > 1) out.push_back("py" + version_nodot({v[0], v[1]}));
  out.push_back("py" + std::to_string(v[0]));
  if (v.size() > 1)
    for (int minor = v[1] - 1; minor >= 0; --minor)
      out.push_back("py" + version_nodot({v[0], minor}));
  return out;
}

}  // namespace

std::vector<Tag> compatible_tags(const std::vector<int>& v,
                                 const std::optional<std::string>& interpreter,
                                 const std::vector<std::string>& platforms) {
  // Tags bound to a platform come before those for "any", and among the latter the interpreter's
  // own name comes before the "py" names.
  std::vector<Tag> out;
  auto range = py_interpreter_range(v);
  for (const auto& version : range)
    for (const auto& p : platforms) out.emplace_back(version, "none", p);
  if (interpreter) out.emplace_back(*interpreter, "none", "any");
  for (const auto& version : range) out.emplace_back(version, "none", "any");
  return out;
}

// ---- macOS ----

namespace {

// The architecture itself comes first, followed by the multi-architecture formats that can contain
// it. An empty result means that the release does not run this architecture.
std::vector<std::string> mac_binary_formats(std::pair<int, int> version, std::string_view arch) {
  std::vector<std::string> formats{std::string(arch)};
  // Pairs compare by major and then minor, so (11, 0) is above (10, 6).
  std::pair<int, int> v104{10, 4}, v105{10, 5}, v106{10, 6};
  if (arch == "x86_64") {
    if (version < v104) return {};
    formats.insert(formats.end(), {"intel", "fat64", "fat32"});
  } else if (arch == "i386") {
    if (version < v104) return {};
    formats.insert(formats.end(), {"intel", "fat32", "fat"});
  } else if (arch == "ppc64") {
    // ppc64 is limited to 10.4 and 10.5, so both ends are checked.
    if (version > v105 || version < v104) return {};
    formats.emplace_back("fat64");
  } else if (arch == "ppc") {
    if (version > v106) return {};
    formats.insert(formats.end(), {"fat32", "fat"});
  }
  if (arch == "arm64" || arch == "x86_64") formats.emplace_back("universal2");
  if (arch == "x86_64" || arch == "i386" || arch == "ppc64" || arch == "ppc" || arch == "intel")
    formats.emplace_back("universal");
  return formats;
}

std::string mac_tag(int major, int minor, std::string_view format) {
  return "macosx_" + std::to_string(major) + "_" + std::to_string(minor) + "_" +
         std::string(format);
}

}  // namespace

// A 32-bit interpreter may run on a 64-bit machine, so "ppc64" becomes "ppc" and "x86_64" becomes
// "i386".
std::string mac_arch(std::string_view machine, bool is_32bit) {
  if (!is_32bit) return std::string(machine);
  if (machine.starts_with("ppc")) return "ppc";
  return "i386";
}

std::vector<std::string> mac_platforms(std::pair<int, int> version, std::string_view arch) {
  std::vector<std::string> out;
  // Minors that mac_binary_formats rejects add nothing: x86_64 on 10.9 counts down to 0 but yields
  // tags only to 10.4.
  if (version >= std::pair{10, 0} && version < std::pair{11, 0})
    // Before macOS 11 each yearly release raised the minor number.
    for (int minor = version.second; minor >= 0; --minor)
      for (const auto& format : mac_binary_formats({10, minor}, arch))
        out.push_back(mac_tag(10, minor, format));
  // The minor number is ignored here, so (12, 6) starts at macosx_12_0. After 11_0 the list goes
  // on with 10_16 down to 10_4.
  if (version >= std::pair{11, 0}) {
    // From macOS 11 on each yearly release raises the major number.
    for (int major = version.first; major > 10; --major)
      for (const auto& format : mac_binary_formats({major, 0}, arch))
        out.push_back(mac_tag(major, 0, format));
    // x86_64 runs binaries of earlier releases; arm64 only "universal2" ones.
    for (int minor = 16; minor > 3; --minor) {
      if (arch == "x86_64") {
        for (const auto& format : mac_binary_formats({10, minor}, arch))
          out.push_back(mac_tag(10, minor, format));
      } else {
        // mac_binary_formats would also return the plain architecture, which must not appear for
        // 10.x releases here.
        out.push_back(mac_tag(10, minor, "universal2"));
      }
    }
  }
  return out;
}

// ---- Linux ----

namespace {

std::optional<std::string_view> legacy_manylinux(int major, int minor) {
  if (major != 2) return std::nullopt;
  if (minor == 17) return "manylinux2014";
  if (minor == 12) return "manylinux2010";
  if (minor == 5) return "manylinux1";
  return std::nullopt;
}

// Only the first "linux" is replaced: "linux_x86_64" with "manylinux_2_17" gives
// "manylinux_2_17_x86_64". A text without it comes back unchanged.
std::string replace_linux(std::string_view linux_tag, std::string_view with) {
  std::string out(linux_tag);
  std::size_t p = out.find("linux");
  if (p != std::string::npos) out.replace(p, 5, with);
  return out;
}

// The binary format fact matters only for the two 32-bit architectures; one that is not named here
// gets no manylinux tags.
bool manylinux_abi(std::string_view arch, const TagFacts& f) {
  if (arch == "armv7l" || arch == "i686") return f.elf_abi_compatible;
  return arch == "x86_64" || arch == "aarch64" || arch == "ppc64" || arch == "ppc64le" ||
         arch == "s390x";
}

void manylinux_platforms(std::string_view linux_tag, std::string_view arch, const TagFacts& f,
                         std::vector<std::string>& out) {
  if (!f.glibc_version || !manylinux_abi(arch, f)) return;
  // The oldest glibc with manylinux tags: 2.17, or 2.5 on x86 machines.
  std::pair<int, int> too_old{2, 16};
  if (arch == "x86_64" || arch == "i686") too_old = {2, 4};
  auto [major, minor] = *f.glibc_version;
  std::vector<std::pair<int, int>> maxima{{major, minor}};
  // A later major is taken to run binaries of each earlier one down to 2, counted from minor 50.
  // For glibc 2.x this loop adds nothing.
  for (int m = major - 1; m > 1; --m) maxima.emplace_back(m, 50);
  for (auto [max_major, max_minor] : maxima) {
    // The lower bound is exclusive: glibc 2.31 gives 2_31 down to 2_5 on x86_64 and down to 2_17
    // on aarch64. For other majors -1 lets minor 0 through.
    int min_minor = max_major == too_old.first ? too_old.second : -1;
    for (int m = max_minor; m > min_minor; --m) {
      out.push_back(replace_linux(
          linux_tag, "manylinux_" + std::to_string(max_major) + "_" + std::to_string(m)));
      // The alias follows its numbered form directly, so both share one level of preference.
      if (auto legacy = legacy_manylinux(max_major, m))
        out.push_back(replace_linux(linux_tag, *legacy));
    }
  }
}

}  // namespace

std::vector<std::string> linux_platforms(const TagFacts& f) {
  std::string linux_tag = normalize(f.sysconfig_platform);
  // The platform text can name the 64-bit machine although the interpreter is 32-bit, so the tag
  // is changed to the matching 32-bit architecture.
  if (f.is_32bit) {
    if (linux_tag == "linux_x86_64")
      linux_tag = "linux_i686";
    else if (linux_tag == "linux_aarch64")
      linux_tag = "linux_armv7l";
  }
  std::size_t underscore = linux_tag.find('_');
  // Cutting at the first underscore keeps later ones: "linux_x86_64" gives "x86_64".
  std::string arch = underscore == std::string::npos ? "" : linux_tag.substr(underscore + 1);
  std::vector<std::string> out;
  manylinux_platforms(linux_tag, arch, f, out);
  if (f.musl_version)
    for (int m = f.musl_version->second; m >= 0; --m)
      out.push_back("musllinux_" + std::to_string(f.musl_version->first) + "_" + std::to_string(m) +
                    "_" + arch);
  out.push_back(linux_tag);
  return out;
}

std::vector<std::string> platform_tags(const TagFacts& f) {
  if (f.platform_system == "Darwin")
    return mac_platforms(f.mac_version, mac_arch(f.mac_machine, f.is_32bit));
  if (f.platform_system == "Linux") return linux_platforms(f);
  // Other systems have a single platform, such as "win-amd64" turned into "win_amd64".
  return {normalize(f.sysconfig_platform)};
}

std::vector<Tag> sys_tags(const TagFacts& f) {
  std::string name = interpreter_short_name(f.implementation_name);
  std::vector<int> version{f.python_major, f.python_minor};
  std::vector<std::string> platforms = platform_tags(f);
  std::vector<Tag> out;
  if (name == "cp")
    out = cpython_tags(version, std::nullopt, platforms, f);
  else
    out = generic_tags(name + interpreter_version(f), std::nullopt, platforms, f);
  // When set, this adds one "<interpreter>-none-any" tag. PyPy uses its major version alone, and
  // interpreters other than these two get no such tag.
  std::optional<std::string> interpreter;
  if (name == "pp")
    interpreter = "pp3";
  else if (name == "cp")
    interpreter = "cp" + interpreter_version(f);
  auto rest = compatible_tags(version, interpreter, platforms);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace skarn::standards
