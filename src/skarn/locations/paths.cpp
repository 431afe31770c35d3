/*
 * Treats paths as text, splitting them into components and joining them again. abspath, is_within
 * and normalize_path all rest on normpath. The working folder is read for relative input and by
 * display_path, and only normalize_path follows symbolic links.
 */
#include "skarn/locations/paths.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "skarn/utils/appdirs.h"

namespace skarn::locations {
namespace {

// "/a//b/" gives "a" and "b"; a leading separator leaves no trace, so callers test for it
// themselves. The views point into the text passed in, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // ERANGE means the buffer was too small and is answered by doubling it; other errors are
    // final.
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string join_path(std::string_view head, std::string_view tail) {
  if (tail.starts_with('/') || head.empty()) return std::string(tail);
  std::string out(head);
  if (!out.ends_with('/')) out += '/';
  out += tail;
  return out;
}

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  // POSIX keeps exactly two leading separators; three or more collapse to one.
  std::string_view lead = path.starts_with("//") && !path.starts_with("///") ? "//"
                          : path.starts_with('/')                            ? "/"
                                                                             : "";
  std::vector<std::string_view> out;
  for (auto part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // Cancels the previous component unless that is itself a kept "..": "a/../../b" becomes
      // "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        continue;
      }
      // Nothing lies above the root, so "/../b" becomes "/b".
      if (!lead.empty()) continue;
    }
    out.push_back(part);
  }
  std::string result(lead);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string abspath(std::string_view path) {
  if (path.starts_with('/')) return normpath(path);
  return normpath(join_path(current_dir(), path));
}

bool is_within(std::string_view path, std::string_view base) {
  // The views in `p` and `b` refer to these strings, so they need names of their own.
  const std::string np = normpath(path), nb = normpath(base);
  if (np.starts_with('/') != nb.starts_with('/')) return false;
  auto p = components(np);
  auto b = components(nb);
  if (p.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

std::string normalize_path(std::string_view path, bool resolve_symlinks) {
  std::string absolute = abspath(utils::expanduser(path));
  if (!resolve_symlinks) return absolute;
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(absolute, ec);
  // When resolving fails, the unresolved absolute path is returned instead of an error.
  if (ec) return absolute;
  return normpath(resolved.string());
}

std::string display_path(std::string_view path) {
  std::string absolute = abspath(path);
  std::string cwd = current_dir();
  // The added separator keeps "/work2/a" from matching "/work". "/work/a" becomes "./a", while the
  // working folder itself is shown in full.
  if (absolute.starts_with(cwd + "/")) return "." + absolute.substr(cwd.size());
  return absolute;
}

}  // namespace skarn::locations
