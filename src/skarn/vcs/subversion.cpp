/*
 * Drives the `svn` client for checkouts, switches and updates, and works out a working copy's URL
 * and revision from its metadata. The commands that contact the server share
 * `get_remote_call_options`, which depends on whether prompting is possible and on the client
 * version, asked for once and then cached. Both `get_remote_url` and `get_revision` rely on
 * `_get_svn_url_rev`, which reads the old entries formats directly and otherwise asks the client.
 * The first walks up to find the project, the second walks down to find the highest revision.
 */
#include "skarn/vcs/subversion.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/prompts.h"
#include "skarn/utils/regex.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urls.h"

namespace skarn::vcs {
namespace {

namespace fs = std::filesystem;

utils::logging::Logger& logger() {
  static auto& l = utils::logging::getLogger("skarn.vcs.subversion");
  return l;
}

const std::vector<int> FORCE_INTERACTIVE_VERSION = {1, 8};

// A decimal number of digits only; absent for anything else.
std::optional<long> parse_number(std::string_view text) {
  // Eighteen digits stay below 10^18 and so fit a 64-bit `long`, which lets the loop go without an
  // overflow check.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Splits at "\n", "\r" or "\r\n". Blank lines inside the text are kept, because the entries reader
// finds fields by position, but a final line end adds no empty line: "a\r\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

// The pattern must have a first group that takes part in every match. Numbers that `parse_number`
// refuses are left out.
std::vector<long> all_numbers(std::string_view text, const utils::Regex& pattern) {
  std::vector<long> numbers;
  for (const auto& m : pattern.find_all(text))
    if (auto n = parse_number(*m.group(1))) numbers.push_back(*n);
  return numbers;
}

// Looks at the link itself, so a symbolic link to a folder gives false, as does a missing path.
// This keeps the walk in `get_revision` from leaving the tree or going round in circles.
bool is_real_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

}  // namespace

// An explicit choice wins; without one, prompting depends on whether the console is interactive.
Subversion::Subversion(std::optional<bool> use_interactive)
    : VersionControl(VcsTraits{
          .name = "svn",
          .dirname = ".svn",
          .repo_name = "checkout",
          .schemes = {"svn+ssh", "svn+http", "svn+https", "svn+svn", "svn+file"},
      }),
      use_interactive_(use_interactive.value_or(utils::is_console_interactive())) {}

bool Subversion::should_add_vcs_url_prefix(std::string_view) const {
  return true;
}

std::vector<std::string> Subversion::get_base_rev_args(const std::string& rev) const {
  return {"-r", rev};
}

// Outside ssh the login is split off the host part, leaving a URL without credentials;
// `make_rev_args` can turn such a login into client options.
std::pair<std::string, AuthInfo> Subversion::get_netloc_and_auth(std::string netloc,
                                                                 std::string_view scheme) const {
  // ssh sends its own user name: the URL keeps it.
  if (scheme == "ssh") return VersionControl::get_netloc_and_auth(std::move(netloc), scheme);
  auto [rest, auth] = utils::split_auth_from_netloc(netloc);
  return {std::move(rest), std::move(auth)};
}

VersionControl::UrlRevAndAuth Subversion::get_url_rev_and_auth(std::string_view url) const {
  UrlRevAndAuth parsed = VersionControl::get_url_rev_and_auth(url);
  if (parsed.url.starts_with("ssh://")) parsed.url = "svn+" + parsed.url;
  return parsed;
}

// Each option is added on its own, so a user name without a password works. An empty value counts
// as absent, and the password stays wrapped as `HiddenText` in the argument list.
utils::CommandArgs Subversion::make_rev_args(
    const std::optional<std::string>& username,
    const std::optional<utils::HiddenText>& password) const {
  utils::CommandArgs args;
  if (username && !username->empty())
    args.insert(args.end(), {std::string("--username"), *username});
  if (password && !password->secret.empty())
    args.insert(args.end(), {std::string("--password"), *password});
  return args;
}

// Turns "svn, version 1.14.1 (r123)" into {1, 14, 1}, and "1.10.0-rc1" into {1, 10, 0} by cutting
// at the hyphen. A part that is not a plain number makes the whole result empty, never a shortened
// version.
std::vector<int> Subversion::call_vcs_version() const {
  const std::string output = run_command(utils::make_command("--version"),
                                         RunOptions{.show_stdout = false, .stdout_only = true});
  constexpr std::string_view prefix = "svn, version ";
  if (!output.starts_with(prefix)) return {};
  std::string_view word = std::string_view(output).substr(prefix.size());
  word = word.substr(0, word.find_first_of(" \t\r\n"));
  word = word.substr(0, word.find('-'));
  std::vector<int> version;
  while (true) {
    const std::size_t dot = word.find('.');
    const auto number = parse_number(word.substr(0, dot));
    // The upper limit keeps the cast to `int` within range.
    if (!number || *number > 1000000) return {};
    version.push_back(static_cast<int>(*number));
    if (dot == std::string_view::npos) break;
    word = word.substr(dot + 1);
  }
  return version;
}

std::vector<int> Subversion::get_vcs_version() const {
  // The optional separates "not asked yet" from "asked but unreadable": an empty version is cached
  // too, so the client is not started again for it. If the command throws, nothing is stored.
  if (!vcs_version_) vcs_version_ = call_vcs_version();
  return *vcs_version_;
}

// Versions compare number by number, so {1, 14, 1} passes {1, 8} while {1, 7, 9} does not. An
// empty, unreadable version sorts below both and gets no option. The client is not asked for its
// version when prompting is off.
std::vector<std::string> Subversion::get_remote_call_options() const {
  // Without a terminal a prompt for credentials would wait forever.
  if (!use_interactive_) return {"--non-interactive"};
  // From 1.8 on the client only prompts when told to, even on a terminal.
  if (get_vcs_version() >= FORCE_INTERACTIVE_VERSION) return {"--force-interactive"};
  return {};
}

void Subversion::fetch_new(const std::string& dest, const utils::HiddenText& url,
                           const RevOptions& rev_options) const {
  logger().info("Checking out {}{} to {}", url, rev_options.to_display(),
                utils::display_path(dest));
  (void)run_command(utils::make_command("checkout", "-q", get_remote_call_options(),
                                        rev_options.to_args(), url, dest));
}

void Subversion::switch_(const std::string& dest, const utils::HiddenText& url,
                         const RevOptions& rev_options) const {
  (void)run_command(
      utils::make_command("switch", get_remote_call_options(), rev_options.to_args(), url, dest));
}

// The URL is not passed on, since a working copy records where it came from; moving it to another
// URL is the task of `switch_`.
void Subversion::update(const std::string& dest, const utils::HiddenText&,
                        const RevOptions& rev_options) const {
  (void)run_command(
      utils::make_command("update", get_remote_call_options(), rev_options.to_args(), dest));
}

bool Subversion::is_commit_id_equal(const std::string&, const std::optional<std::string>&) const {
  return false;
}

// Picks a reader by how the entries file starts: plain text in formats 8 to 10, XML, or anything
// else, including a missing file, for which `svn info` is run. The revision is the highest one
// found, and 0 if there is none.
Subversion::UrlRev Subversion::_get_svn_url_rev(const std::string& location) const {
  // The tool writes these lines: ASCII classes are enough.
  using utils::Regex;
  static const Regex entries_url(R"re(url="([^"]+)")re", Regex::Classes::ascii);
  static const Regex entries_rev(R"re(committed-rev="(\d+)")re", Regex::Classes::ascii);
  static const Regex info_rev(R"re(\s*revision="(\d+)")re", Regex::Classes::ascii);
  static const Regex info_url(R"re(<url>(.*)</url>)re", Regex::Classes::ascii);

  const std::string entries = utils::join_path(utils::join_path(location, dirname()), "entries");
  std::string data;
  if (std::ifstream in(entries, std::ios::binary); in)
    data.assign(std::istreambuf_iterator<char>(in), {});

  UrlRev result;
  std::vector<long> revs;
  if (data.starts_with("8") || data.starts_with("9") || data.starts_with("10")) {
    std::vector<std::vector<std::string>> parts;
    std::size_t start = 0;
    while (true) {
      // Entries are separated by a form feed on its own line, three characters in all, hence the
      // step of 3 below.
      const std::size_t end = data.find("\n\f\n", start);
      parts.push_back(split_lines(std::string_view(data).substr(
          start, end == std::string::npos ? std::string::npos : end - start)));
      if (end == std::string::npos) break;
      start = end + 3;
    }
    // Only the first entry is preceded by the format number. Dropping it lines up the fields with
    // the other entries: "10", "", "dir", "42", URL becomes "", "dir", "42", URL, with the URL at
    // index 3.
    auto& first = parts.front();
    if (!first.empty()) first.erase(first.begin());  // the format number
    // A short first entry has no URL; an unreadable revision is none.
    if (first.size() > 3) result.url = first[3];
    // Index 9 holds the revision in which the entry was last committed. Entries cut short before
    // it, or with it blank, add nothing.
    for (const auto& entry : parts)
      if (entry.size() > 9 && !entry[9].empty())
        if (auto n = parse_number(entry[9])) revs.push_back(*n);
  } else if (data.starts_with("<?xml")) {
    const auto m = entries_url.search(data);
    if (!m) throw std::runtime_error("Badly formatted data: " + repr(data));
    result.url = std::string(*m->group(1));
    revs = all_numbers(data, entries_rev);
  } else {
    // Working copies of 1.7 and newer: their entries file is a stub.
    std::string xml;
    try {
      xml = run_command(utils::make_command("info", "--xml", location),
                        RunOptions{.show_stdout = false, .stdout_only = true});
    } catch (const InstallationError&) {
      // A failing client, as for a folder that is no working copy, is reported as an absent URL,
      // which the callers check for.
      return result;
    }
    if (const auto m = info_url.search(xml)) result.url = std::string(*m->group(1));
    revs = all_numbers(xml, info_rev);
  }
  // Guarantees at least one element, since dereferencing the maximum of an empty range would be
  // undefined.
  revs.push_back(0);
  result.revision = *std::max_element(revs.begin(), revs.end());
  return result;
}

// Climbs from `location` to the nearest folder that can be installed, so the URL names the project
// and not a folder inside it. The root is recognised by being its own parent.
std::string Subversion::get_remote_url(const std::string& location) const {
  std::string current = location;
  while (!utils::is_installable_dir(current)) {
    std::string parent = utils::dirname(current);
    if (parent == current) {
      // A working copy whose project lies in a subfolder (a #subdirectory=
      // link) has no project at or above its top: the top's own URL is the
      // remote then.
      if (is_repository_directory(location)) {
        current = location;
        break;
      }
      logger().warning(
          "Could not find Python project for directory {} (tried all parent directories)",
          location);
      throw RemoteNotFoundError();
    }
    current = std::move(parent);
  }
  auto url = _get_svn_url_rev(current).url;
  if (!url) throw RemoteNotFoundError();
  return *url;
}

// Takes the highest revision over the working copy's folders, because parts of it can be at
// different revisions. Old clients keep metadata in every folder; where only the top has it, the
// subfolders are dropped at the first check and the top alone decides.
std::string Subversion::get_revision(const std::string& location) const {
  long revision = 0;
  std::optional<std::string> root_url;
  // Top-down: a folder outside the working copy, or of another repository,
  // hides everything below it.
  std::vector<fs::path> pending = {fs::path(location)};
  while (!pending.empty()) {
    const fs::path base = std::move(pending.back());
    pending.pop_back();
    if (!is_real_dir(base / dirname())) continue;
    const bool is_top = base == fs::path(location);
    if (fs::exists(base / dirname() / "entries")) {
      const UrlRev found = _get_svn_url_rev(base.string());
      // The top is the sole entry in `pending` at first, so `root_url` is settled before any
      // subfolder is compared with it. The added slash makes the prefix end at a path boundary:
      // with a top of ".../trunk", a folder from ".../trunk2" does not match.
      if (is_top) {
        // Without the top's URL no other folder can be placed in its tree.
        if (found.url) root_url = *found.url + "/";
      } else if (!found.url || !root_url || !found.url->starts_with(*root_url)) {
        // Leaves before the children are queued, which is how the whole subtree gets skipped.
        continue;
      }
      revision = std::max(revision, found.revision);
    }
    std::error_code ec;
    // With the error code, a folder that cannot be opened yields no children instead of throwing.
    for (const auto& child : fs::directory_iterator(base, ec)) {
      if (child.path().filename() == dirname() || !is_real_dir(child.path())) continue;
      pending.push_back(child.path());
    }
  }
  return std::to_string(revision);
}

}  // namespace skarn::vcs
