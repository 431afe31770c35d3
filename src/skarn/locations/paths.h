// Lexical path helpers after the interpreter's POSIX rules, used by the scheme
// computation and the location probes.
#pragma once

#include <string>
#include <string_view>

namespace skarn::locations {

// Joins two path texts: an absolute `tail` replaces `head`; an empty `tail`
// leaves `head` with a trailing separator.
std::string join_path(std::string_view head, std::string_view tail);

// Removes redundant separators, "." and resolvable ".." components.
std::string normpath(std::string_view path);

// `path` made absolute against the working folder and normalised; the
// working folder's error is thrown as std::system_error.
std::string abspath(std::string_view path);

// Whether `path` is `base` or lies under it, compared by whole components of
// the normalised texts (/opt/env2 is not under /opt/env).
bool is_within(std::string_view path, std::string_view base);

// A leading "~" expanded, made absolute and, unless `resolve_symlinks` is
// false, with symbolic links resolved.
std::string normalize_path(std::string_view path, bool resolve_symlinks = true);

// `path` for messages: absolute, or "./" and the rest when it lies under the
// working folder.
std::string display_path(std::string_view path);

}  // namespace skarn::locations
