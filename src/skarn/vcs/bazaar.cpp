/*
 * Runs the bzr command line for checkouts and parses its text output. The constructor hands the
 * backend's names and URL schemes to the base class. The methods that change a checkout build a
 * command from the revision options and URL and discard its output, while the two queries run
 * quietly and pick their answer out of the printed lines. A query that finds no answer throws.
 */
#include "skarn/vcs/bazaar.h"

#include <fmt/format.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::vcs {
namespace {

utils::logging::Logger& logger() {
  static auto& l = utils::logging::getLogger("skarn.vcs.bazaar");
  return l;
}

// For commands whose output is parsed: it is kept from display, and only standard output is
// returned, so messages on standard error cannot mix into the answer.
RunOptions quiet(const std::string& cwd) {
  return RunOptions{.show_stdout = false, .cwd = cwd, .stdout_only = true};
}

}  // namespace

Bazaar::Bazaar()
    : VersionControl(VcsTraits{
          .name = "bzr",
          .dirname = ".bzr",
          .repo_name = "branch",
          .schemes = {"bzr+http", "bzr+https", "bzr+ssh", "bzr+sftp", "bzr+ftp", "bzr+lp",
                      "bzr+file"},
      }) {}

// The flag and its value are separate arguments, as no shell splits them.
std::vector<std::string> Bazaar::get_base_rev_args(const std::string& rev) const {
  return {"-r", rev};
}

// Only the URL is adjusted after the base class has parsed it; the revision and the login data
// pass through unchanged.
VersionControl::UrlRevAndAuth Bazaar::get_url_rev_and_auth(std::string_view url) const {
  UrlRevAndAuth parsed = VersionControl::get_url_rev_and_auth(url);
  // bzr reads "ssh://" as its own protocol only with its "bzr+" prefix.
  if (parsed.url.starts_with("ssh://")) parsed.url = "bzr+" + parsed.url;
  return parsed;
}

void Bazaar::fetch_new(const std::string& dest, const utils::HiddenText& url,
                       const RevOptions& rev_options) const {
  logger().info("Checking out {}{} to {}", url, rev_options.to_display(),
                utils::display_path(dest));
  (void)run_command(utils::make_command("branch", "-q", rev_options.to_args(), url, dest));
}

void Bazaar::switch_(const std::string& dest, const utils::HiddenText& url,
                     const RevOptions& rev_options) const {
  // bzr brings the working tree to the new branch's tip; a requested
  // revision of that branch is then checked out from it.
  (void)run_command(utils::make_command("switch", url), RunOptions{.cwd = dest});
  // The update must follow the switch, because the revision is looked up in the branch the tree is
  // then bound to.
  if (rev_options.rev)
    (void)run_command(utils::make_command("update", "-q", rev_options.to_args()),
                      RunOptions{.cwd = dest});
}

// The URL is unused: the pull names no location, so bzr takes the one it remembers for the branch.
void Bazaar::update(const std::string& dest, const utils::HiddenText&,
                    const RevOptions& rev_options) const {
  (void)run_command(utils::make_command("pull", "-q", rev_options.to_args()),
                    RunOptions{.cwd = dest});
}

bool Bazaar::is_commit_id_equal(const std::string&, const std::optional<std::string>&) const {
  return false;
}

// Scans the output of "bzr info" line by line, and the first line with a known label wins. "
// parent branch: /srv/repo" is stripped to "/srv/repo" and, if that counts as a local repository,
// returned as a file URL.
std::string Bazaar::get_remote_url(const std::string& location) const {
  const std::string output = run_command(utils::make_command("info"), quiet(location));
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = standards::text::strip(rest.substr(0, end));
    // The last line may lack a newline; an empty rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    for (std::string_view prefix : {"checkout of branch: ", "parent branch: "}) {
      if (!line.starts_with(prefix)) continue;
      const std::string repo(line.substr(prefix.size()));
      if (_is_local_repository(repo)) return utils::path_to_url(repo);
      return repo;
    }
  }
  throw RemoteNotFoundError();
}

std::string Bazaar::get_revision(const std::string& location) const {
  const std::string output = run_command(utils::make_command("revno"), quiet(location));
  const std::string_view text = standards::text::strip(output);
  // No number is no revision: recording an empty or made-up one would be wrong.
  if (text.empty())
    throw InstallationError(fmt::format(
        "Could not read the revision of the bzr branch at {}: 'bzr revno' printed nothing",
        location));
  // Only the last line is the number, as bzr may print notices before it: "notice\n42\n" gives
  // "42". The text was stripped first, so a trailing newline cannot make the last line empty.
  const std::size_t last = text.rfind('\n');
  return std::string(
      standards::text::strip(last == std::string_view::npos ? text : text.substr(last + 1)));
}

}  // namespace skarn::vcs
