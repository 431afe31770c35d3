#include "skarn/vcs/mercurial.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unistd.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/ini.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::vcs {
namespace {

utils::logging::Logger& logger() {
  static auto& l = utils::logging::getLogger("skarn.vcs.mercurial");
  return l;
}

// Options for commands whose output is used as a value, such as a path or a revision.
// `get_repository_root` starts from the same set and changes one more field.
RunOptions quiet(const std::string& cwd) {
  return RunOptions{.show_stdout = false, .cwd = cwd, .stdout_only = true};
}

std::string strip(std::string_view text) {
  return std::string(standards::text::strip(text));
}

// The INI text of `ini`, one "key = value" line per value, continuation
// lines indented; comments are not kept.
std::string write_ini(const utils::IniFile& ini) {
  std::string out;
  auto write_section = [&](const std::string& name, const utils::IniFile::Items& items) {
    out += "[" + name + "]\n";
    for (const auto& [key, value] : items) {
      std::string shown;
      for (char c : value) {
        shown += c;
        // The tab marks the rest of the value as a continuation: "a\nb" under key k is written as
        // "k = a", then a tab and "b". Without it, "b" would be read back as a line of its own.
        if (c == '\n') shown += '\t';
      }
      out += key + " = " + shown + "\n";
    }
    out += "\n";
  };
  // The defaults are held apart from the sections, so they need their own header here, and an
  // empty set writes none.
  if (!ini.defaults.empty()) write_section("DEFAULT", ini.defaults);
  for (const auto& section : ini.sections) write_section(section.name, section.items);
  return out;
}

// Thrown for what leaves the checkout as it is, with a warning.
struct SwitchFailure {
  std::string reason;
};

}  // namespace

Mercurial::Mercurial()
    : VersionControl(VcsTraits{
          .name = "hg",
          .dirname = ".hg",
          .repo_name = "clone",
          .schemes = {"hg+file", "hg+http", "hg+https", "hg+ssh", "hg+static-http"},
      }) {}

std::vector<std::string> Mercurial::get_base_rev_args(const std::string& rev) const {
  return {rev};
}

// The clone leaves the working folder empty, and the second command fills it at the requested
// revision. Files are thus written once, not first at the default branch's tip and then again.
void Mercurial::fetch_new(const std::string& dest, const utils::HiddenText& url,
                          const RevOptions& rev_options) const {
  logger().info("Cloning hg {}{} to {}", url, rev_options.to_display(), utils::display_path(dest));
  (void)run_command(utils::make_command("clone", "--noupdate", "-q", url, dest));
  (void)run_command(utils::make_command("update", "-q", rev_options.to_args()),
                    RunOptions{.cwd = dest});
}

void Mercurial::switch_(const std::string& dest, const utils::HiddenText& url,
                        const RevOptions& rev_options) const {
  const std::string repo_config = utils::join_path(utils::join_path(dest, dirname()), "hgrc");
  try {
    std::string text;
    {
      std::ifstream in(repo_config, std::ios::binary);
      // A missing file reads as empty, and so has no paths section.
      if (in) text.assign(std::istreambuf_iterator<char>(in), {});
      if (in.bad()) throw SwitchFailure{"cannot read " + repo_config};
    }
    utils::IniFile ini = utils::parse_ini(text, repo_config);
    utils::IniFile::Section* paths = nullptr;
    for (auto& section : ini.sections)
      if (section.name == "paths") paths = &section;
    if (!paths) throw SwitchFailure{"No section: 'paths'"};
    bool replaced = false;
    for (auto& [key, value] : paths->items) {
      if (key == "default") {
        value = url.secret;
        replaced = true;
      }
    }
    if (!replaced) paths->items.emplace_back("default", url.secret);
    const std::string written = write_ini(ini);
    // Written beside and renamed over: a failed write leaves the old file whole.
    // A link standing at the partial name is replaced, never written through.
    const std::string partial = repo_config + ".skarn-tmp";
    try {
      const utils::UniqueFd file(utils::create_new_file(partial));
      utils::write_all(file.fd, written, partial);
    } catch (const OSError& e) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      throw SwitchFailure{"cannot write " + repo_config + ": " + e.strerror};
    }
    std::error_code ec;
    std::filesystem::rename(partial, repo_config, ec);
    if (ec) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      throw SwitchFailure{"cannot write " + repo_config + ": " + ec.message()};
    }
  } catch (const SwitchFailure& failure) {
    logger().warning("Could not switch Mercurial repository to {}: {}", url, failure.reason);
    return;
  }
  // The revision must come from the new repository, which the clone has not
  // seen yet.
  (void)run_command(utils::make_command("pull", "-q"), RunOptions{.cwd = dest});
  (void)run_command(utils::make_command("update", "-q", rev_options.to_args()),
                    RunOptions{.cwd = dest});
}

// The URL is not used: a pull without a source reads the default path stored in the checkout. The
// pull comes first because the update can only reach changesets already in the local store.
void Mercurial::update(const std::string& dest, const utils::HiddenText&,
                       const RevOptions& rev_options) const {
  (void)run_command(utils::make_command("pull", "-q"), RunOptions{.cwd = dest});
  (void)run_command(utils::make_command("update", "-q", rev_options.to_args()),
                    RunOptions{.cwd = dest});
}

bool Mercurial::is_commit_id_equal(const std::string&, const std::optional<std::string>&) const {
  return false;
}

std::string Mercurial::get_remote_url(const std::string& location) const {
  std::string url =
      strip(run_command(utils::make_command("showconfig", "paths.default"), quiet(location)));
  // A local default path compares equal to the file URL of the same folder.
  if (_is_local_repository(url)) url = utils::path_to_url(url);
  return strip(url);
}

std::string Mercurial::get_revision(const std::string& location) const {
  return strip(run_command(utils::make_command("parents", "--template={rev}"), quiet(location)));
}

// `{node}` names the same changeset in every clone, whereas the `{rev}` number used by
// `get_revision` depends on the order in which this clone received its changesets.
std::string Mercurial::get_requirement_revision(const std::string& location) const {
  return strip(run_command(utils::make_command("parents", "--template={node}"), quiet(location)));
}

std::optional<std::string> Mercurial::get_subdirectory(const std::string& location) const {
  // A relative answer is resolved against `location`, so that the search below compares two paths
  // with the same base.
  std::string repo_root = strip(run_command(utils::make_command("root"), quiet(location)));
  if (!repo_root.starts_with('/'))
    repo_root = utils::abspath(utils::join_path(location, repo_root));
  return find_path_to_project_root_from_repo_root(location, repo_root);
}

std::optional<std::string> Mercurial::get_repository_root(const std::string& location) const {
  return repository_root_from_tool(location, utils::make_command("root"), logger());
}

}  // namespace skarn::vcs
