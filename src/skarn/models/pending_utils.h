// Temporary stand-ins for URL and path helpers that the shared utilities will
// provide (credential split and redaction, path <-> file URL, extension
// split). Replace each use with the shared helper once it lands, then delete
// this file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urlparse.h"

namespace skarn::models::pending {

using UserPass = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The last "@" ends the credentials and the first ":" within them ends the user, so
// "user:p@s:s@host" gives host "host", user "user" and password "p@s:s". Both are returned
// percent-decoded. Without "@" both are absent; "user@host" leaves only the password absent, while
// "user:@host" gives an empty one.
inline std::pair<std::string, UserPass> split_auth_from_netloc(std::string_view netloc) {
  std::size_t at = netloc.rfind('@');
  if (at == std::string_view::npos) return {std::string(netloc), {}};
  std::string_view auth = netloc.substr(0, at);
  UserPass user_pass;
  std::size_t colon = auth.find(':');
  user_pass.first = utils::urlparse::unquote(auth.substr(0, colon));
  if (colon != std::string_view::npos)
    user_pass.second = utils::urlparse::unquote(auth.substr(colon + 1));
  return {std::string(netloc.substr(at + 1)), user_pass};
}

inline std::string redact_auth_from_url(std::string_view url) {
  utils::urlparse::SplitResult parts = utils::urlparse::urlsplit(url);
  auto [host, user_pass] = split_auth_from_netloc(parts.netloc);
  if (!user_pass.first) return utils::urlparse::urlunsplit(parts);
  // The user was decoded by the split, so it is encoded again; otherwise a "%3A" in it would come
  // back as a bare ":" and read as the start of a password. A lone user is masked whole:
  // "tok@host" becomes "****@host", "bob:pw@host" becomes "bob:****@host".
  std::string user = user_pass.second ? utils::urlparse::quote(*user_pass.first) + ":****" : "****";
  parts.netloc = user + "@" + host;
  return utils::urlparse::urlunsplit(parts);
}

// Works on the text alone and never touches the disk, so symbolic links are not followed.
// "/a/../../b" gives "/b", "a/../../b" gives "../b", and an empty path gives ".".
inline std::string normpath(std::string_view path) {
  bool absolute = path.starts_with("/");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.emplace_back(part);
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

inline std::string path_to_url(std::string_view path) {
  std::string absolute(path);
  if (!absolute.starts_with("/")) {
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size())) absolute = std::string(cwd.data()) + "/" + absolute;
  }
  return "file://" + utils::urlparse::quote(normpath(absolute));
}

inline std::string url_to_path(std::string_view url) {
  utils::urlparse::SplitResult parts = utils::urlparse::urlsplit(url);
  // Only an empty host or exactly "localhost" counts as local.
  if (!parts.netloc.empty() && parts.netloc != "localhost")
    throw ValueError("non-local file URIs are not supported on this platform: " + repr(url));
  return utils::urlparse::unquote(parts.path);
}

inline std::pair<std::string, std::string> splitext(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::size_t first_non_dot = path.find_first_not_of('.', name_start);
  std::string base(path), ext;
  // The dot must lie in the last segment and follow a character other than a dot, so ".bashrc" and
  // "dir.d/file" have no extension.
  if (dot != std::string_view::npos && dot > name_start &&
      first_non_dot != std::string_view::npos && first_non_dot < dot) {
    base = path.substr(0, dot);
    ext = path.substr(dot);
  }
  // "pkg-1.0.TAR.gz" is first cut into "pkg-1.0.TAR" and ".gz"; the tail is compared in lower case
  // but moved over as written, giving "pkg-1.0" and ".TAR.gz".
  if (base.size() >= 4) {
    std::string tail = base.substr(base.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".tar") {
      ext = base.substr(base.size() - 4) + ext;
      base.resize(base.size() - 4);
    }
  }
  return {base, ext};
}

// Home folder expanded, made absolute, links resolved; absent when nothing
// exists there.
inline std::optional<std::string> normalize_existing_path(std::string_view path) {
  std::string expanded(path);
  if (expanded.starts_with("~")) {
    std::size_t slash = expanded.find('/');
    // For "~bob/x" the slash is at 4, so three characters from position 1 give "bob".
    std::string user =
        expanded.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const char* home = nullptr;
    if (user.empty()) {
      home = std::getenv("HOME");
    } else if (const passwd* entry = getpwnam(user.c_str())) {
      home = entry->pw_dir;
    }
    // With no home found the "~" stays, and the path is resolved as a literal name.
    if (home) expanded = home + (slash == std::string::npos ? "" : expanded.substr(slash));
  }
  char resolved[PATH_MAX];
  if (!realpath(expanded.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

// The HTTP client is built with TLS; the environment probe will answer this.
inline bool has_tls() {
  return true;
}

}  // namespace skarn::models::pending
