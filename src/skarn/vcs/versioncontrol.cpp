#include "skarn/vcs/versioncontrol.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/prompts.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::vcs {
namespace {

namespace logging = utils::logging;

logging::Logger& logger() {
  // Bound on the first call, so the lookup by name happens once per process.
  static auto& l = logging::getLogger("skarn.vcs.versioncontrol");
  return l;
}

// The page that explains what to do about a tool that may not be executed.
constexpr std::string_view PERMISSION_DENIED_HELP_URL =
    "https://skarn.tolmar.invalid/en/latest/reference/skarn_freeze/#fixing-permission-denied";

using standards::text::lower;

// Looks at the entry itself without following a symbolic link, so a dangling link counts as
// present. A lookup that fails for another reason, such as a parent folder that may not be
// searched, reads as absent instead of throwing.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// "Git" for the registration warning, without namespaces.
std::string class_name(const std::type_info& cls) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(cls.name(), nullptr, nullptr, &status), std::free);
  // When demangling fails, the raw type name is still good enough for a warning.
  std::string name = status == 0 && demangled ? demangled.get() : cls.name();
  // Keeps what follows the last "::", so "skarn::vcs::Git" gives "Git".
  const std::size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

}  // namespace

// -- RevOptions --

std::optional<std::string> RevOptions::arg_rev() const {
  // Only an absent revision falls back to the default; an empty string is returned as it is.
  if (rev) return rev;
  return vc_class->default_arg_rev();
}

utils::CommandArgs RevOptions::to_args() const {
  utils::CommandArgs args;
  if (auto r = arg_rev()) {
    // The strings may be moved from because the vector is a temporary that lives until the loop
    // ends.
    for (auto& a : vc_class->get_base_rev_args(*r)) args.emplace_back(std::move(a));
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

// Reads rev and not arg_rev(), so a checkout that falls back on the default revision shows
// nothing. With rev "v1.0" the text is " (to revision v1.0)", its leading space letting callers
// append it directly.
std::string RevOptions::to_display() const {
  if (!rev || rev->empty()) return "";
  return " (to revision " + *rev + ")";
}

// Goes through make_rev_options, so the new revision meets the same check for a leading "-" as the
// first one did.
RevOptions RevOptions::make_new(std::optional<std::string> new_rev) const {
  return vc_class->make_rev_options(std::move(new_rev), extra_args);
}

std::string RevOptions::repr() const {
  return "<RevOptions " + vc_class->name() + ": rev=" + (rev ? skarn::repr(*rev) : "None") + ">";
}

// -- VersionControl: URLs and revisions --

bool VersionControl::should_add_vcs_url_prefix(std::string_view remote_url) const {
  return !lower(remote_url).starts_with(name() + ":");
}

std::optional<std::string> VersionControl::get_subdirectory(const std::string&) const {
  return std::nullopt;
}

// A separate virtual step, so that a backend can write another revision into a requirement than
// the one get_revision reports.
std::string VersionControl::get_requirement_revision(const std::string& repo_dir) const {
  return get_revision(repo_dir);
}

std::string VersionControl::get_src_requirement(const std::string& repo_dir,
                                                std::string_view project_name) const {
  std::string repo_url = get_remote_url(repo_dir);
  if (should_add_vcs_url_prefix(repo_url)) repo_url = name() + "+" + repo_url;
  const std::string revision = get_requirement_revision(repo_dir);
  return make_vcs_requirement_url(repo_url, revision, project_name, get_subdirectory(repo_dir));
}

// The cautious answer for a backend that cannot tell: the wheel builder keeps a wheel in its
// lasting cache only when this is true.
bool VersionControl::is_immutable_rev_checkout(const std::string&, const std::string&) const {
  return false;
}

RevOptions VersionControl::make_rev_options(std::optional<std::string> rev,
                                            utils::CommandArgs extra_args) const {
  // The revision is handed to the tool as a bare argument: one that begins
  // with "-" would be read as an option (a Mercurial option can run a command).
  if (rev && rev->starts_with('-'))
    throw InstallationError(fmt::format(
        "The revision {} is not supported: a revision may not begin with \"-\".", repr(*rev)));
  // The result holds a plain pointer to this backend, which must therefore outlive it.
  return RevOptions{.vc_class = this, .rev = std::move(rev), .extra_args = std::move(extra_args)};
}

bool VersionControl::_is_local_repository(std::string_view repo) {
  // POSIX paths have no drive part.
  return repo.starts_with('/');
}

std::pair<std::string, AuthInfo> VersionControl::get_netloc_and_auth(std::string netloc,
                                                                     std::string_view) const {
  return {std::move(netloc), AuthInfo{}};
}

VersionControl::UrlRevAndAuth VersionControl::get_url_rev_and_auth(std::string_view url) const {
  utils::urlparse::SplitResult parts = utils::urlparse::urlsplit(url);
  const std::size_t plus = parts.scheme.find('+');
  if (plus == std::string::npos)
    throw ValueError(fmt::format(
        "Sorry, {} is a malformed VCS url. The format is <vcs>+<protocol>://<url>, e.g. "
        "svn+http://svn.example.invalid/svn/MyApp#egg=MyApp",
        repr(utils::redact_auth_from_url(url))));
  // Cut before get_netloc_and_auth is called, because that hook decides by the bare protocol,
  // "ssh" rather than "git+ssh".
  parts.scheme = parts.scheme.substr(plus + 1);
  auto [netloc, auth] = get_netloc_and_auth(std::move(parts.netloc), parts.scheme);
  parts.netloc = std::move(netloc);
  std::optional<std::string> rev;
  if (const std::size_t at = parts.path.rfind('@'); at != std::string::npos) {
    // Copied out before the path is shortened, since the cut discards the "@" and everything
    // behind it.
    rev = parts.path.substr(at + 1);
    parts.path.resize(at);
    if (rev->empty())
      throw InstallationError(
          fmt::format("The URL {} has an empty revision (after @) which is not supported. "
                      "Include a revision after @ or remove @ from the URL.",
                      repr(utils::redact_auth_from_url(url))));
  }
  // The fragment carries data for the installer, such as the egg name, and means nothing to the
  // tool. A query, if there is one, stays in the URL.
  parts.fragment.clear();
  return {utils::urlparse::urlunsplit(parts), std::move(rev), std::move(auth)};
}

utils::CommandArgs VersionControl::make_rev_args(const std::optional<std::string>&,
                                                 const std::optional<utils::HiddenText>&) const {
  return {};
}

std::pair<utils::HiddenText, RevOptions> VersionControl::get_url_rev_options(
    const utils::HiddenText& url) const {
  UrlRevAndAuth parsed = get_url_rev_and_auth(url.secret);
  std::optional<utils::HiddenText> password;
  // Wrapped before it becomes an argument, so the password travels on as hidden text and not as a
  // plain string.
  if (parsed.auth.second) password = utils::hide_value(*parsed.auth.second);
  utils::CommandArgs extra_args = make_rev_args(parsed.auth.first, password);
  // A refused revision throws here, before a caller has touched the disk.
  RevOptions rev_options = make_rev_options(std::move(parsed.rev), std::move(extra_args));
  return {utils::hide_url(std::move(parsed.url)), std::move(rev_options)};
}

std::string VersionControl::normalize_url(std::string_view url) {
  std::string out = utils::urlparse::unquote(url);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

bool VersionControl::compare_urls(std::string_view url1, std::string_view url2) {
  return normalize_url(url1) == normalize_url(url2);
}

// -- VersionControl: checkouts --

void VersionControl::obtain(const std::string& dest, const utils::HiddenText& url) const {
  // Parsing comes first, so a malformed URL or a refused revision throws while the folder is still
  // as it was.
  auto [parsed_url, rev_options] = get_url_rev_options(url);
  if (!path_exists(dest)) {
    fetch_new(dest, parsed_url, rev_options);
    return;
  }

  const std::string rev_display = rev_options.to_display();
  std::string choices;
  std::vector<std::string> answers;
  if (is_repository_directory(dest)) {
    // May throw for a checkout without a usable remote; the exception leaves obtain with the
    // folder unchanged.
    const std::string existing_url = get_remote_url(dest);
    // Compares the real URL, not its display form, because redaction changes the text.
    if (compare_urls(existing_url, parsed_url.secret)) {
      std::string title = repo_name();
      if (!title.empty() && title[0] >= 'a' && title[0] <= 'z')
        title[0] = static_cast<char>(title[0] - 'a' + 'A');
      logger().debug("{} in {} exists, and has correct URL ({})", title, utils::display_path(dest),
                     parsed_url);
      // Gets the revision as requested, possibly absent, and not the backend's default.
      if (!is_commit_id_equal(dest, rev_options.rev)) {
        logger().info("Updating {} {}{}", utils::display_path(dest), repo_name(), rev_display);
        update(dest, parsed_url, rev_options);
      } else {
        logger().info("Skipping because already up-to-date.");
      }
      return;
    }
    // The remote comes from the checkout's own configuration and may carry
    // a password: it is shown redacted like every other URL.
    logger().warning("{} {} in {} exists with URL {}", name(), repo_name(),
                     utils::display_path(dest), utils::redact_auth_from_url(existing_url));
    // Switching is offered only here, because switch_ works on an existing checkout of this
    // backend. The letters must stay in step with the branches that read the response below.
    choices = "(s)witch, (i)gnore, (w)ipe, (b)ackup ";
    answers = {"s", "i", "w", "b"};
  } else {
    logger().warning("Directory {} already exists, and is not a {} {}.", dest, name(), repo_name());
    choices = "(i)gnore, (w)ipe, (b)ackup ";
    answers = {"i", "w", "b"};
  }

  logger().warning("The plan is to install the {} repository {}", name(), parsed_url);
  const std::string response = utils::ask_path_exists("What to do?  " + choices, answers);

  if (response == "w") {
    logger().warning("Deleting {}", utils::display_path(dest));
    // The old content is gone before the new checkout starts, so a failing fetch_new leaves
    // nothing to return to.
    utils::rmtree(dest);
    fetch_new(dest, parsed_url, rev_options);
  } else if (response == "b") {
    const std::string dest_dir = utils::backup_dir(dest);
    logger().warning("Backing up {} to {}", utils::display_path(dest), dest_dir);
    // Moves the folder away, so that fetch_new finds the path free and the old content survives
    // under the backup name.
    utils::replace(dest, dest_dir);
    fetch_new(dest, parsed_url, rev_options);
  } else if (response == "s") {
    logger().info("Switching {} {} to {}{}", repo_name(), utils::display_path(dest), parsed_url,
                  rev_display);
    switch_(dest, parsed_url, rev_options);
  }
  // "i": the folder is left as it is.
}

void VersionControl::unpack(const std::string& location, const utils::HiddenText& url) const {
  // With the path gone, obtain takes its first branch and never gets to the question, so no answer
  // from a user is needed.
  if (path_exists(location)) utils::rmtree(location);
  obtain(location, url);
}

std::string VersionControl::run_command(const utils::CommandArgs& cmd,
                                        const RunOptions& options) const {
  // The backend's name doubles as the program to start, followed by the caller's arguments.
  utils::CommandArgs full = utils::make_command(name(), cmd);
  // The removed environment variables and the redaction are added here and have no counterpart in
  // RunOptions, so a backend can neither forget them nor switch them off. The remaining fields are
  // passed on as the caller set them.
  utils::SubprocessOptions sub{.show_stdout = options.show_stdout,
                               .cwd = options.cwd,
                               .on_returncode = options.on_returncode,
                               .extra_ok_returncodes = options.extra_ok_returncodes,
                               .command_desc = options.command_desc,
                               .extra_environ = options.extra_environ,
                               .unset_environ = unset_environ(),
                               .spinner = options.spinner,
                               .log_failed_cmd = options.log_failed_cmd,
                               .stdout_only = options.stdout_only,
                               // Remote URLs that a checkout keeps can hold a
                               // password, and the tools print them (queries,
                               // progress, errors) without hiding it.
                               .redact_output = utils::redact_urls_in_text};
  try {
    return utils::call_subprocess(full, sub);
  } catch (const OSError& error) {
    // ENOENT means that the program was not found. The two permission codes below get their own
    // message, because the remedy differs.
    if (error.errno_value == ENOENT)
      throw BadCommand(
          fmt::format("Cannot find command '{0}' - do you have '{0}' installed and "
                      "in your PATH?",
                      name()));
    if (error.errno_value == EACCES || error.errno_value == EPERM)
      throw BadCommand(
          fmt::format("No permission to execute '{}' - install it locally, globally (ask admin), "
                      "or check your PATH. See possible solutions at {}.",
                      name(), PERMISSION_DENIED_HELP_URL));
    // Other system errors go on unchanged, as neither message would fit them.
    throw;
  }
}

bool VersionControl::is_repository_directory(const std::string& path) const {
  logger().debug("Checking in {} for {} ({})...", path, dirname(), name());
  // Tests for presence and not for a folder, so a control entry that is a plain file, as ".git" is
  // in a Git worktree, counts too.
  return path_exists(utils::join_path(path, dirname()));
}

// The base looks at the given folder only and does not climb. A backend whose checkouts can be
// recognised from a subfolder has to override this.
std::optional<std::string> VersionControl::get_repository_root(const std::string& location) const {
  if (is_repository_directory(location)) return location;
  return std::nullopt;
}

std::optional<std::string> VersionControl::repository_root_from_tool(const std::string& location,
                                                                     const utils::CommandArgs& cmd,
                                                                     logging::Logger& log) const {
  if (auto loc = VersionControl::get_repository_root(location)) return loc;
  RunOptions options{.show_stdout = false, .cwd = location, .stdout_only = true};
  options.log_failed_cmd = false;
  std::string output;
  try {
    output = run_command(cmd, options);
  } catch (const BadCommand&) {
    log.debug("could not determine if {} is under {} control because {} is not available", location,
              name(), name());
    return std::nullopt;
  } catch (const InstallationError&) {
    return std::nullopt;
  }
  while (!output.empty() && (output.back() == '\r' || output.back() == '\n')) output.pop_back();
  return utils::normalize_path(output);
}

// -- VcsSupport --

VcsSupport::VcsSupport() {
  // Splitting and re-joining URLs of these schemes keeps their "//" part, and
  // relative references resolve against them.
  for (std::string_view scheme : schemes) utils::urlparse::add_netloc_scheme(scheme);
}

void VcsSupport::register_instance(std::unique_ptr<VersionControl> backend,
                                   const std::type_info& cls) {
  // A backend without a name could not be looked up, so it is dropped, and the warning uses the
  // C++ class name as the only label left.
  if (backend->name().empty()) {
    logger().warning("Cannot register VCS {}", class_name(cls));
    return;
  }
  // The newcomer is destroyed on return, without a message, and the backend registered earlier
  // stays.
  if (get_backend(backend->name())) return;
  backends_.push_back(std::move(backend));
  // Reads the name from the stored element, since the parameter is empty after the move.
  logger().debug("Registered VCS backend: {}", backends_.back()->name());
}

std::vector<std::string> VcsSupport::names() const {
  std::vector<std::string> out;
  for (const auto& b : backends_) out.push_back(b->name());
  return out;
}

// The pointers are borrowed: they hold until the backend is unregistered or the registry ends.
std::vector<const VersionControl*> VcsSupport::backends() const {
  std::vector<const VersionControl*> out;
  for (const auto& b : backends_) out.push_back(b.get());
  return out;
}

std::vector<std::string> VcsSupport::dirnames() const {
  std::vector<std::string> out;
  for (const auto& b : backends_) out.push_back(b->dirname());
  return out;
}

std::vector<std::string> VcsSupport::all_schemes() const {
  std::vector<std::string> out;
  for (const auto& b : backends_) out.insert(out.end(), b->schemes().begin(), b->schemes().end());
  return out;
}

// Destroys the backend. Pointers handed out earlier, including the vc_class of a RevOptions,
// dangle afterwards. An unknown name changes nothing.
void VcsSupport::unregister(std::string_view name) {
  std::erase_if(backends_, [&](const auto& b) { return b->name() == name; });
}

const VersionControl* VcsSupport::get_backend(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& b : backends_)
    if (b->name() == wanted) return b.get();
  return nullptr;
}

// Matches the whole scheme exactly, "git+https" and not "git" or "https". Should two backends list
// the same scheme, the one registered first answers.
const VersionControl* VcsSupport::get_backend_for_scheme(std::string_view scheme) const {
  for (const auto& b : backends_) {
    const auto& s = b->schemes();
    if (std::find(s.begin(), s.end(), scheme) != s.end()) return b.get();
  }
  return nullptr;
}

// Each root holds the location, so a longer path lies deeper. With one backend reporting "/a"
// (length 2) and another "/a/b" (length 4), the second wins in whatever order they were
// registered. Null means that no backend recognises the folder.
const VersionControl* VcsSupport::get_backend_for_dir(const std::string& location) const {
  const VersionControl* found = nullptr;
  std::size_t longest = 0;
  for (const auto& b : backends_) {
    const std::optional<std::string> root = b->get_repository_root(location);
    if (!root || root->empty()) continue;
    logger().debug("Determine that {} uses VCS: {}", location, b->name());
    // The innermost root wins; among equally long ones the first registered.
    if (!found || root->size() > longest) {
      found = b.get();
      longest = root->size();
    }
  }
  return found;
}

VcsSupport& vcs() {
  // The initialiser runs once, even when several threads call at the same time.
  // register_builtin_backends must work on the registry it is given: calling vcs() from there
  // would enter this initialiser again, which the language leaves undefined.
  static VcsSupport* registry = [] {
    auto* r = new VcsSupport();  // lives for the whole process, never destroyed
    register_builtin_backends(*r);
    return r;
  }();
  return *registry;
}

// -- Module operations --

bool is_url(std::string_view name, const VcsSupport& registry) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(name.substr(0, colon));
  for (std::string_view known : {"http", "https", "file", "ftp"})
    if (scheme == known) return true;
  const auto all = registry.all_schemes();
  return std::find(all.begin(), all.end(), scheme) != all.end();
}

bool is_url(std::string_view name) {
  // The first call builds the process-wide registry.
  return is_url(name, vcs());
}

std::string make_vcs_requirement_url(std::string_view repo_url, std::string_view rev,
                                     std::string_view project_name,
                                     const std::optional<std::string>& subdir) {
  std::string egg_project_name(project_name);
  std::replace(egg_project_name.begin(), egg_project_name.end(), '-', '_');
  std::string req = fmt::format("{}@{}#egg={}", repo_url, rev, egg_project_name);
  // An empty subdirectory is treated like an absent one, so the fragment never ends in a bare
  // "&subdirectory=".
  if (subdir && !subdir->empty()) req += "&subdirectory=" + *subdir;
  return req;
}

std::optional<std::string> find_path_to_project_root_from_repo_root(const std::string& location,
                                                                    const std::string& repo_root) {
  std::string current = location;
  // Climbs one folder at a time. The top folder is its own parent, which is what ends the loop
  // when no project is found.
  while (!utils::is_installable_dir(current)) {
    std::string parent = utils::dirname(current);
    if (parent == current) {
      logger().warning(
          "Could not find a Python project for directory {} (tried all parent directories)",
          location);
      return std::nullopt;
    }
    current = std::move(parent);
  }
  std::error_code ec;
  // Asks whether both paths are the same folder on disk, so different spellings or symbolic links
  // do not matter. If the question fails, the answer is false and the relative path is worked out
  // below.
  if (std::filesystem::equivalent(repo_root, current, ec)) return std::nullopt;
  // Both sides are made absolute first, since a relative path cannot be worked out between an
  // absolute and a relative one. The root "/r" and the project "/r/pkg/sub" give "pkg/sub".
  return std::filesystem::path(utils::abspath(current))
      .lexically_relative(utils::abspath(repo_root))
      .string();
}

}  // namespace skarn::vcs
