#include "skarn/vcs/git.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "standards/text.h"

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/regex.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"

namespace skarn::vcs {
namespace {

namespace logging = utils::logging;

logging::Logger& logger() {
  static auto& l = logging::getLogger("skarn.vcs.git");
  return l;
}

// Output kept out of the INFO log, standard output alone returned.
RunOptions quiet(const std::string& cwd) {
  return RunOptions{.show_stdout = false, .cwd = cwd, .stdout_only = true};
}

// For commands whose output is not parsed, so it may be shown and standard error need not be kept
// apart.
RunOptions shown(const std::string& cwd) {
  return RunOptions{.show_stdout = true, .cwd = cwd};
}

std::string trim(std::string_view text) {
  return std::string(standards::text::strip(text));
}

// Splits at newlines and drops a carriage return before them. Empty lines inside the text are
// kept, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Versions compare element by element, so {2, 9} is below {2, 17} and {2, 17, 1} is above it. An
// empty vector is below both limits, so an unparsed version takes the path for old git.
const std::vector<int> PARTIAL_CLONE_VERSION = {2, 17};
const std::vector<int> FETCH_TAGS_VERSION = {1, 9};

}  // namespace

Git::Git()
    : VersionControl(VcsTraits{
          .name = "git",
          .dirname = ".git",
          .repo_name = "clone",
          .schemes = {"git+http", "git+https", "git+ssh", "git+git", "git+file"},
          // A checkout's commands must see that checkout, never the caller's repository.
          .unset_environ = {"GIT_DIR", "GIT_WORK_TREE"},
          .default_arg_rev = "HEAD",
      }) {}

// Accepts only a full id of 40 hex digits in either case; a shortened id is not a hash here.
bool Git::looks_like_hash(std::string_view sha) {
  if (sha.size() != 40) return false;
  for (char c : sha)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// "git version 2.39.2" gives {2, 39, 2} and "git version 2.17" gives {2, 17}. Text after the
// numbers is ignored, and output of another form gives an empty vector.
std::vector<int> Git::parse_git_version(std::string_view output) {
  // ASCII classes: a digit is one the number parse below reads.
  static const utils::Regex pattern(R"(^git version (\d+)\.(\d+)(?:\.(\d+))?.*$)",
                                    utils::Regex::Classes::ascii);
  const auto m = pattern.full_match(output);
  if (!m) return {};
  std::vector<int> version;
  for (std::size_t i = 1; i < m->size(); ++i) {
    // Digits only, but a run too long for an int is no version either.
    const auto digits = m->group(i);
    // The third number is optional, so its group may be unset.
    if (!digits) continue;
    try {
      version.push_back(std::stoi(std::string(*digits)));
    } catch (const std::out_of_range&) {
      return {};
    }
  }
  return version;
}

std::string Git::_git_remote_to_skarn_url(const std::string& url) {
  static const utils::Regex has_scheme(R"(^\w+://)", utils::Regex::Classes::ascii);
  static const utils::Regex scp_like(R"(^(\w+@)?([^/:]+):(\w[^:]*)$)",
                                     utils::Regex::Classes::ascii);
  // The order matters: an existing local path is tested before the scp form, because a directory
  // called "a:b" would match that pattern too.
  if (has_scheme.search(url)) return url;
  // path_to_url makes a relative path absolute: a file URL must name one.
  if (path_exists(url)) return utils::path_to_url(url);
  if (const auto m = scp_like.full_match(url))
    return fmt::format("ssh://{}{}/{}", m->group(1).value_or(""), *m->group(2), *m->group(3));
  throw RemoteNotValidError(url);
}

bool Git::should_add_vcs_url_prefix(std::string_view) const {
  return true;
}

// Git takes the revision as a bare argument, so the same form suits fetch, checkout and reset.
std::vector<std::string> Git::get_base_rev_args(const std::string& rev) const {
  return {rev};
}

// Runs git on each call. If the output cannot be parsed, it warns and returns an empty vector, and
// callers go on.
std::vector<int> Git::get_git_version() const {
  const std::string output = run_command(
      {std::string("version")},
      RunOptions{.show_stdout = false, .command_desc = "git version", .stdout_only = true});
  const std::string text = trim(output);
  std::vector<int> version = parse_git_version(text);
  if (version.empty()) logger().warning("Can't parse git version: {}", text);
  return version;
}

// "refs/heads/feature/x" gives "feature/x". A detached HEAD prints nothing, which fails the prefix
// test and gives an absent result.
std::optional<std::string> Git::get_current_branch(const std::string& location) const {
  RunOptions options = quiet(location);
  // Status 1: HEAD is not a symbolic ref, that is, detached.
  options.extra_ok_returncodes = {1};
  const std::string ref =
      trim(run_command(utils::make_command("symbolic-ref", "-q", "HEAD"), options));
  constexpr std::string_view prefix = "refs/heads/";
  if (ref.starts_with(prefix)) return ref.substr(prefix.size());
  return std::nullopt;
}

// Looks a name up among the refs already in the checkout and returns its id, with true for a
// remote branch and false for a tag. Nothing is fetched.
std::pair<std::optional<std::string>, bool> Git::get_revision_sha(const std::string& dest,
                                                                  const std::string& rev) const {
  RunOptions options = quiet(dest);
  // show-ref exits with an error when nothing matches, which here just means no result.
  options.on_returncode = "ignore";
  const std::string output = run_command(utils::make_command("show-ref", rev), options);
  std::vector<std::pair<std::string, std::string>> refs;
  for (const std::string& line : split_lines(output)) {
    if (line.empty()) continue;
    // A line must be an id and a ref name with exactly one blank between them; anything else means
    // the output was misunderstood.
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos || line.find(' ', blank + 1) != std::string::npos)
      throw std::runtime_error("unexpected show-ref line: " + repr(line));
    refs.emplace_back(line.substr(blank + 1), line.substr(0, blank));
  }
  // show-ref matches trailing parts of names, so "main" can also list
  // "refs/remotes/origin/dev/main". Only the exact full name counts.
  auto find = [&](const std::string& ref) -> std::optional<std::string> {
    for (const auto& [name, sha] : refs)
      if (name == ref) return sha;
    return std::nullopt;
  };
  // A remote branch wins over a tag of the same name. Local branches are not considered, as they
  // may lag behind the remote.
  if (auto sha = find("refs/remotes/origin/" + rev)) return {sha, true};
  if (auto sha = find("refs/tags/" + rev)) return {sha, false};
  return {std::nullopt, false};
}

// Whether the checkout holds the commit shows in the exit status alone.
bool Git::has_commit(const std::string& location, const std::string& rev) const {
  RunOptions options = shown(location);
  // Failure is a normal answer here, so it is not logged as an error.
  options.log_failed_cmd = false;
  try {
    // "^{commit}" makes rev-parse fail unless the object is a commit held here.
    (void)run_command(utils::make_command("rev-parse", "-q", "--verify", rev + "^{commit}"),
                      options);
  } catch (const InstallationError&) {
    return false;
  }
  return true;
}

// Decides whether an unresolved revision needs its own fetch: "refs/pull/1/head" does, a name such
// as "v1.0" does not, and a full commit id does only if it is missing locally.
bool Git::_should_fetch(const std::string& dest, const std::string& rev) const {
  // A ref such as a pull request's is never fetched by a plain clone.
  if (rev.starts_with("refs/")) return true;
  if (!looks_like_hash(rev)) return false;
  return !has_commit(dest, rev);
}

// Turns the requested revision into a commit id where possible. Branches and tags come from local
// refs; otherwise the revision is fetched from the URL if needed, or returned as it is.
RevOptions Git::resolve_revision(const std::string& dest, const utils::HiddenText& url,
                                 const RevOptions& rev_options) const {
  const std::string rev = rev_options.arg_rev().value_or("HEAD");
  auto [sha, is_branch] = get_revision_sha(dest, rev);
  if (sha) {
    RevOptions resolved = rev_options.make_new(*sha);
    // Recorded so that a clone can check out a tracking branch instead of a detached commit.
    if (is_branch) resolved.branch_name = rev;
    return resolved;
  }
  if (!looks_like_hash(rev))
    logger().warning("Did not find branch or tag '{}', assuming revision or ref.", rev);
  // Returned unchanged, which leaves git to interpret it, for example as a shortened commit id.
  if (!_should_fetch(dest, rev)) return rev_options;
  // "--": an scp-like stub may begin with "-" and must not be read as an option.
  (void)run_command(utils::make_command("fetch", "-q", "--", url, rev_options.to_args()),
                    shown(dest));
  // FETCH_HEAD names what the last fetch brought, so no other fetch may come between the two
  // commands.
  return rev_options.make_new(get_revision(dest, "FETCH_HEAD"));
}

// Compares text with the full id of HEAD, so a branch name or a shortened id is never equal. A
// missing or empty name is unequal without running git.
bool Git::is_commit_id_equal(const std::string& dest,
                             const std::optional<std::string>& name) const {
  if (!name || name->empty()) return false;
  return get_revision(dest) == *name;
}

// Clones the default branch first, then moves to the requested revision, since its name can be
// resolved only against the clone's refs.
void Git::fetch_new(const std::string& dest, const utils::HiddenText& url,
                    const RevOptions& rev_options_in) const {
  logger().info("Cloning {}{} to {}", url, rev_options_in.to_display(), utils::display_path(dest));
  if (get_git_version() >= PARTIAL_CLONE_VERSION)
    // Blobs come on demand: only the wanted revision's files are downloaded.
    (void)run_command(utils::make_command("clone", "--filter=blob:none", "-q", "--", url, dest));
  else
    (void)run_command(utils::make_command("clone", "-q", "--", url, dest));

  RevOptions rev_options = rev_options_in;
  if (rev_options.rev) {
    rev_options = resolve_revision(dest, url, rev_options);
    const std::optional<std::string> branch_name = rev_options.branch_name;
    logger().debug("Rev options {}, branch_name {}", rev_options.repr(),
                   branch_name.value_or("None"));
    if (!branch_name) {
      // The checkout is skipped when the clone already stands at the wanted commit.
      if (!is_commit_id_equal(dest, rev_options.rev))
        (void)run_command(utils::make_command("checkout", "-q", rev_options.to_args()),
                          shown(dest));
    } else if (get_current_branch(dest) != branch_name) {
      (void)run_command(
          utils::make_command("checkout", "-b", *branch_name, "--track", "origin/" + *branch_name),
          shown(dest));
    }
  } else {
    // With no revision requested, the id of the cloned HEAD is read for the message below.
    rev_options = rev_options.make_new(get_revision(dest));
  }
  logger().info("Resolved {} to commit {}", url, rev_options.rev.value_or("None"));
  // Last, because the checked-out revision decides which submodules there are.
  update_submodules(dest);
}

// Points origin at the new URL before anything else, so that the plain fetches below already read
// from the new repository.
void Git::switch_(const std::string& dest, const utils::HiddenText& url,
                  const RevOptions& rev_options) const {
  (void)run_command(utils::make_command("config", "remote.origin.url", url), shown(dest));
  // The checkout knows only the old repository's commits: the revision must
  // be looked up in the new one, or the switch would check out the old
  // repository's branch or tag of that name (or fail on an unknown commit).
  // "--force": a tag of the old repository gives way to the new one's.
  if (get_git_version() >= FETCH_TAGS_VERSION)
    (void)run_command(utils::make_command("fetch", "-q", "--tags", "--force"), shown(dest));
  else
    (void)run_command(utils::make_command("fetch", "-q"), shown(dest));
  RevOptions resolved = rev_options;
  if (rev_options.rev) {
    resolved = resolve_revision(dest, url, rev_options);
  } else {
    // No revision: the new repository's HEAD, not whatever the old one's
    // default branch was called.
    (void)run_command(utils::make_command("fetch", "-q", "--", url, "HEAD"), shown(dest));
    // Replaces the empty revision with the fetched commit, so the checkout has a definite target.
    resolved = rev_options.make_new(get_revision(dest, "FETCH_HEAD"));
  }
  (void)run_command(utils::make_command("checkout", "-q", resolved.to_args()), shown(dest));
  update_submodules(dest);
}

// Fetches, resolves the revision against the refreshed refs, then resets to it. The hard reset
// discards local changes to tracked files.
void Git::update(const std::string& dest, const utils::HiddenText& url,
                 const RevOptions& rev_options) const {
  if (get_git_version() >= FETCH_TAGS_VERSION)
    (void)run_command(utils::make_command("fetch", "-q", "--tags"), shown(dest));
  else
    (void)run_command(utils::make_command("fetch", "-q"), shown(dest));
  // Must follow the fetch; before it, a branch name would resolve to the commit seen last time.
  const RevOptions resolved = resolve_revision(dest, url, rev_options);
  (void)run_command(utils::make_command("reset", "--hard", "-q", resolved.to_args()), shown(dest));
  update_submodules(dest);
}

void Git::update_submodules(const std::string& location) const {
  // Without this file in the working tree there are no submodules to set up, and the git call is
  // saved.
  if (!path_exists(utils::join_path(location, ".gitmodules"))) return;
  (void)run_command(utils::make_command("submodule", "update", "--init", "--recursive", "-q"),
                    shown(location));
}

// Lists the configured remote URLs, one "key value" line each. Origin is preferred; without it,
// the first remote listed is used.
std::string Git::get_remote_url(const std::string& location) const {
  RunOptions options = quiet(location);
  // Status 1: no remote matches.
  options.extra_ok_returncodes = {1};
  const std::string output =
      run_command(utils::make_command("config", "--get-regexp", R"(remote\..*\.url)"), options);
  std::vector<std::string> lines;
  for (std::string& line : split_lines(output))
    if (!line.empty()) lines.push_back(std::move(line));
  if (lines.empty()) throw RemoteNotFoundError();
  // Points into lines, which must stay unchanged while found is in use.
  const std::string* found = &lines.front();
  for (const std::string& line : lines) {
    if (line.starts_with("remote.origin.url ")) {
      found = &line;
      break;
    }
  }
  // The value is the rest of the line: a local remote's path may hold blanks.
  const std::size_t blank = found->find(' ');
  // A line without a blank is a key that has no value.
  if (blank == std::string::npos) throw RemoteNotValidError(*found);
  return _git_remote_to_skarn_url(trim(std::string_view(*found).substr(blank + 1)));
}

std::string Git::get_revision(const std::string& location) const {
  return get_revision(location, "HEAD");
}

// rev-parse expands a name such as "HEAD" or "FETCH_HEAD" to the full commit id.
std::string Git::get_revision(const std::string& location, const std::string& rev) const {
  return trim(run_command(utils::make_command("rev-parse", rev), quiet(location)));
}

// True only if the URL names a revision, HEAD is that very commit, and no remote branch or tag
// bears the same text as its name.
bool Git::is_immutable_rev_checkout(const std::string& url, const std::string& dest) const {
  const RevOptions rev_options = get_url_rev_options(utils::hide_url(url)).second;
  if (!rev_options.rev) return false;
  if (!is_commit_id_equal(dest, rev_options.rev)) return false;
  // A branch or tag of that name can move: only a bare commit id is pinned.
  return !get_revision_sha(dest, *rev_options.rev).first;
}

// Rewrites two URL forms before the base class splits them: file URLs, whose path is decoded, and
// scp-like stubs, which get a temporary scheme.
VersionControl::UrlRevAndAuth Git::get_url_rev_and_auth(std::string_view url_in) const {
  std::string url(url_in);
  utils::urlparse::SplitResult parts = utils::urlparse::urlsplit(url);
  if (parts.scheme.ends_with("file")) {
    // The path goes to git as a local path: percent escapes decoded.
    const std::size_t slashes = parts.path.find_first_not_of('/');
    // The leading slashes are taken from the undecoded path, and those of the decoded one are
    // dropped. "/%5Csrv" decodes to "/\srv", becomes "//srv" and ends as "/srv", so an escaped
    // backslash adds no slash in front.
    const std::string initial_slashes =
        parts.path.substr(0, slashes == std::string::npos ? parts.path.size() : slashes);
    std::string local = utils::urlparse::unquote(parts.path);
    std::replace(local.begin(), local.end(), '\\', '/');
    const std::size_t start = local.find_first_not_of('/');
    parts.path = initial_slashes + (start == std::string::npos ? "" : local.substr(start));
    // For "git+file" this is 4, giving the prefix "git+" and the scheme "file". Without a plus,
    // npos + 1 wraps to 0, so the prefix is empty and the scheme stays whole.
    const std::size_t after_plus = parts.scheme.find('+') + 1;
    const std::string prefix = parts.scheme.substr(0, after_plus);
    parts.scheme = parts.scheme.substr(after_plus);
    url = prefix + utils::urlparse::urlunsplit(parts);
  }
  if (url.find("://") == std::string::npos) {
    // An scp-like stub (git+user@host:path): parsed as ssh, given back bare.
    std::string with_scheme;
    for (std::size_t i = 0; i < url.size();) {
      if (url.compare(i, 4, "git+") == 0) {
        with_scheme += "git+ssh://";
        i += 4;
      } else {
        with_scheme += url[i++];
      }
    }
    UrlRevAndAuth parsed = VersionControl::get_url_rev_and_auth(with_scheme);
    std::string bare;
    for (std::size_t i = 0; i < parsed.url.size();) {
      // Takes the added scheme out again, leaving "user@host:team/app.git" for git.
      if (parsed.url.compare(i, 6, "ssh://") == 0)
        i += 6;
      else
        bare += parsed.url[i++];
    }
    parsed.url = std::move(bare);
    return parsed;
  }
  return VersionControl::get_url_rev_and_auth(url);
}

// Finds the repository root as the parent of the git directory, then searches from there for the
// project's folder.
std::optional<std::string> Git::get_subdirectory(const std::string& location) const {
  std::string git_dir =
      trim(run_command(utils::make_command("rev-parse", "--git-dir"), quiet(location)));
  // Git may print a relative path such as ".git", which is relative to the location and not to
  // this process's directory.
  if (!git_dir.starts_with('/')) git_dir = utils::join_path(location, git_dir);
  const std::string repo_root = utils::abspath(utils::join_path(git_dir, ".."));
  return find_path_to_project_root_from_repo_root(location, repo_root);
}

std::optional<std::string> Git::get_repository_root(const std::string& location) const {
  return repository_root_from_tool(location, utils::make_command("rev-parse", "--show-toplevel"),
                                   logger());
}

}  // namespace skarn::vcs
