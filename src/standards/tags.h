// Compatibility tags (interpreter, ABI, platform) and the lists of tags an
// interpreter supports, most preferred first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standards/errors.h"

namespace skarn::standards {

// One tag; its three parts are lower-cased.
struct Tag {
  Tag(std::string_view interpreter, std::string_view abi, std::string_view platform);

  std::string interpreter;
  std::string abi;
  std::string platform;

  std::string str() const { return interpreter + "-" + abi + "-" + platform; }
  friend bool operator==(const Tag&, const Tag&) = default;
  friend auto operator<=>(const Tag&, const Tag&) = default;
};

// Every tag of a compressed tag text ("py2.py3-none-any" gives two), each once,
// in the order of the cross product. Throws InvalidTag unless there are three parts.
std::vector<Tag> parse_tag(std::string_view text);

// What the tag rules need to know about an interpreter and its system; the
// caller reads these once from the interpreter.
struct TagFacts {
  std::string implementation_name = "cpython";  // sys.implementation.name
  int python_major = 3;                         // sys.version_info
  int python_minor = 0;
  std::string py_version_nodot;           // the configuration variable; "" when unset
  std::optional<bool> py_debug;           // Py_DEBUG; absent when unset
  bool has_gettotalrefcount = false;      // a debug build's marker
  bool has_debug_extension = false;       // "_d.pyd" among the extension suffixes
  std::optional<bool> with_pymalloc;      // WITH_PYMALLOC (interpreters before 3.8)
  std::optional<int> unicode_size;        // Py_UNICODE_SIZE (interpreters before 3.3)
  bool wide_unicode = true;               // sys.maxunicode == 0x10FFFF
  std::string soabi;                      // SOABI; "" when unset
  std::string platform_system = "Linux";  // platform.system()
  std::string sysconfig_platform;         // sysconfig.get_platform(), "linux-x86_64"
  bool is_32bit = false;                  // sys.maxsize <= 2**32
  // Linux: whether the executable's binary format suits the architecture
  // (asked only for armv7l and i686), and the C library versions.
  bool elf_abi_compatible = true;
  std::optional<std::pair<int, int>> glibc_version;
  std::optional<std::pair<int, int>> musl_version;
  // macOS: platform.mac_ver() release and machine.
  std::pair<int, int> mac_version{0, 0};
  std::string mac_machine;
};

// "cp" for cpython, "pp" for pypy, "ip", "jy", "py"; other names as they are.
std::string interpreter_short_name(std::string_view implementation_name);
// The version text of the interpreter without dots ("311").
std::string interpreter_version(const TagFacts& facts);
// A version joined without dots: (3, 11) -> "311".
std::string version_nodot(const std::vector<int>& version);

// The CPython ABI names of a two-part version, own flags first ("cp311", or
// "cp311d" then "cp311" for a debug build).
std::vector<std::string> cpython_abis(const std::vector<int>& python_version,
                                      const TagFacts& facts);
// The interpreter's own ABI name for the generic tags (SOABI with "." and "-"
// turned into "_"), or nothing.
std::vector<std::string> generic_abi(const TagFacts& facts);

// The tag families; absent `abis` means the interpreter's own; platforms are given.
std::vector<Tag> cpython_tags(const std::vector<int>& python_version,
                              const std::optional<std::vector<std::string>>& abis,
                              const std::vector<std::string>& platforms, const TagFacts& facts);
std::vector<Tag> generic_tags(std::string_view interpreter,
                              const std::optional<std::vector<std::string>>& abis,
                              const std::vector<std::string>& platforms, const TagFacts& facts);
std::vector<Tag> compatible_tags(const std::vector<int>& python_version,
                                 const std::optional<std::string>& interpreter,
                                 const std::vector<std::string>& platforms);

// macOS platforms for a release and architecture, newest first.
std::vector<std::string> mac_platforms(std::pair<int, int> version, std::string_view arch);
// The architecture tag of the running macOS interpreter.
std::string mac_arch(std::string_view machine, bool is_32bit);
// Linux platforms: manylinux (each with its legacy alias), musllinux, then "linux_<arch>".
std::vector<std::string> linux_platforms(const TagFacts& facts);
// The running system's platforms, most specific first.
std::vector<std::string> platform_tags(const TagFacts& facts);

// Every tag the interpreter described by `facts` supports, most preferred first.
std::vector<Tag> sys_tags(const TagFacts& facts);

}  // namespace skarn::standards

template <>
struct std::hash<skarn::standards::Tag> {
  std::size_t operator()(const skarn::standards::Tag& t) const {
    std::hash<std::string> h;
    return (h(t.interpreter) * 31 + h(t.abi)) * 31 + h(t.platform);
  }
};
