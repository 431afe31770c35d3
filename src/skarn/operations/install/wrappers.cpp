#include "skarn/operations/install/wrappers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/locations/base.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/regex.h"

namespace skarn::operations::install {

namespace fs = std::filesystem;

namespace {

// The platform writer's messages go where the platform components log.
auto& logger() {
  static auto& l =
      utils::logging::getLogger(std::string(utils::logging::PLATFORM_LOGGER_NAME) + ".scripts");
  return l;
}

[[noreturn]] void invalid_specification(std::string_view specification) {
  throw ScriptSpecificationError(fmt::format("Invalid specification '{}'", specification));
}

// Creates the folder and each missing parent, top down, one log line each.
void make_dirs(const fs::path& folder) {
  std::vector<fs::path> missing;
  // Climbs until something exists. A relative path runs out as an empty one; the root is its own
  // parent, so without the break below the loop could not end there.
  for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    logger().info("Creating {}", it->string());
    // EEXIST is accepted because another process may have created the folder since the check, and
    // because "a/b/" is collected as both "a/b" and "a/b/", so its second mkdir finds the folder
    // of the first.
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno, it->string());
  }
}

// Replaces `path` with a new file holding `data`; nothing is left behind
// when the write fails.
void write_new_file(const fs::path& path, std::string_view data) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path.string());
  utils::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.fd < 0) throw OSError(errno, path.string());
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(file.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      file.reset();
      ::unlink(path.c_str());
      throw OSError(error, path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(file.release()) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw OSError(error, path.string());
  }
}

bool has_blank(std::string_view text) {
  return text.find(' ') != std::string_view::npos;
}

// The text as one shell word in double quotes. The four characters that keep
// a meaning there ("$", "`", "\"" and "\\") are escaped with a backslash, so
// an interpreter path such as /opt/$(cmd)/x runs nothing; the escapes are
// harmless inside the served language's triple-quoted string too.
std::string in_double_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Whether the shell would read the text as other than one plain word.
bool needs_shell_quoting(std::string_view text) {
  // An allow list: a character outside it, such as "~" or "&", asks for quotes, and so does a
  // non-ASCII letter.
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-=:,@%") !=
         std::string_view::npos;
}

}  // namespace

MissingCallableSuffix::MissingCallableSuffix(std::string entry_point)
    : InstallationError("Invalid script entry point: " + entry_point +
                        " - A callable suffix is required. Cf "
                        "https://packaging.python.org/specifications/entry-points/#use-for-scripts "
                        "for more information.") {}

std::string ExportEntry::repr() const {
  std::string shown_flags;
  for (const auto& flag : flags) shown_flags += (shown_flags.empty() ? "" : ", ") + flag;
  return fmt::format("<ExportEntry {} = {}:{} [{}]>", name, prefix, suffix.value_or("None"),
                     shown_flags);
}

ExportEntry parse_export_entry(std::string_view specification) {
  static const utils::Regex shape(
      R"(([\w.+-]+)\s*=\s*(\w+(?:[:.]\w+)*)\s*(\[\s*([\w-]+(?:=\w+)?(?:\s*,\s*[\w-]+(?:=\w+)?)*)\s*\])?)");
  const std::string text(specification);
  const auto m = shape.search(text);
  if (!m) invalid_specification(specification);
  const auto brackets =
      std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), ']');
  // Group 3 needs at least one flag, so "a = b:c []" matches without it and has 2 brackets where 0
  // are allowed. It is refused instead of losing the bracket part unnoticed.
  if (brackets != (m->group(3) ? 2 : 0)) invalid_specification(specification);

  ExportEntry entry;
  entry.name = std::string(*m->group(1));
  // "." and ".." would name the scripts folder or its parent, not a file in it.
  if (entry.name == "." || entry.name == "..") invalid_specification(specification);
  const std::string callable(*m->group(2));
  const auto colon = callable.find(':');
  if (colon == std::string::npos) {
    entry.prefix = callable;
  } else {
    // The pattern lets colons and dots mix, so "a:b:c" gets this far and is refused here.
    // "pkg.mod:Cls.run" splits into prefix "pkg.mod" and suffix "Cls.run".
    if (callable.find(':', colon + 1) != std::string::npos) invalid_specification(specification);
    entry.prefix = callable.substr(0, colon);
    entry.suffix = callable.substr(colon + 1);
  }
  if (const auto flags = m->group(4)) {
    static const utils::Regex flag(R"([\w-]+(?:=\w+)?)");
    for (const auto& f : flag.find_all(*flags)) entry.flags.emplace_back(*f.group());
  }
  return entry;
}

std::string build_shebang(std::string_view executable) {
  std::string path(executable);
  if (has_blank(path)) {
    constexpr std::string_view env = "/usr/bin/env ";
    if (path.starts_with(env)) {
      std::string rest = path.substr(env.size());
      // Only the part after env is quoted; quoting the whole would make the shell look for one
      // program with a blank in its name. A part that starts with a quote is taken as already
      // quoted.
      if ((has_blank(rest) || needs_shell_quoting(rest)) && !rest.starts_with('"'))
        path = std::string(env) + in_double_quotes(rest);
    } else if (!path.starts_with('"')) {
      path = in_double_quotes(path);
    }
  }
  // The kernel reads at most 127 bytes of a "#!" line, and splits at blanks.
  if (!has_blank(path) && path.size() + 3 <= 127) return "#!" + path + "\n";
  // The shell reads the path now: a long one without blanks is quoted too
  // when it holds anything the shell would act on.
  if (!path.starts_with('"') && !has_blank(path) && needs_shell_quoting(path))
    path = in_double_quotes(path);
  // The shell joins the empty quotes and 'exec' into the command exec, which replaces the shell,
  // so the third line is not run. The interpreter sees one string from the first three quotes to
  // the last three and passes over it.
  return "#!/bin/sh\n'''exec' " + path + " \"$0\" \"$@\"\n' '''\n";
}

// For suffix "Cls.run" the script imports Cls, the part before the first dot, and calls Cls.run().
// Expects a suffix, which SkarnScriptMaker checks before writing.
std::string script_text(const ExportEntry& entry) {
  const std::string func = entry.suffix.value_or("");
  const std::string import_name = func.substr(0, func.find('.'));
  return fmt::format(
      "# -*- coding: utf-8 -*-\n"
      "import re\n"
      "import sys\n"
      "from {} import {}\n"
      "if __name__ == '__main__':\n"
      "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
      "    sys.exit({}())\n",
      entry.prefix, import_name, func);
}

ScriptMaker::ScriptMaker(std::string target_dir, std::string executable)
    : target_dir_(fs::absolute(target_dir).string()), executable_(std::move(executable)) {
  if (executable_.empty()) executable_ = interpreter::executable();
}

std::vector<std::string> ScriptMaker::make(std::string_view specification, const ScriptOptions&) {
  // Parsed before anything touches the disk, so a malformed specification creates no folder.
  const ExportEntry entry = parse_export_entry(specification);
  const fs::path target = fs::path(target_dir_) / entry.name;
  make_dirs(target_dir_);
  // symlink_status looks at the link itself, so a dangling link also counts as an existing file.
  // The empty result tells the caller that nothing was written.
  if (!clobber && fs::exists(fs::symlink_status(target))) return {};
  write_new_file(target, build_shebang(executable_) + script_text(entry));
  if (set_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) throw OSError(errno, target.string());
    // Adds read and execute for everyone and masks out the file type bits: 0644 becomes 0755.
    const mode_t mode = (st.st_mode | 0555) & 07777;
    logger().info("changing mode of {} to {:o}", target.string(), mode);
    if (::chmod(target.c_str(), mode) != 0) throw OSError(errno, target.string());
  }
  return {target.string()};
}

std::vector<std::string> ScriptMaker::make_multiple(const std::vector<std::string>& specifications,
                                                    const ScriptOptions& options) {
  std::vector<std::string> written;
  for (const auto& specification : specifications) {
    // make is virtual, so the check in SkarnScriptMaker runs here too, for each specification just
    // before its file is written.
    auto paths = make(specification, options);
    written.insert(written.end(), paths.begin(), paths.end());
  }
  return written;
}

void _raise_for_invalid_entrypoint(std::string_view specification) {
  const ExportEntry entry = parse_export_entry(specification);
  if (!entry.suffix) throw MissingCallableSuffix(entry.repr());
}

std::vector<std::string> SkarnScriptMaker::make(std::string_view specification,
                                                const ScriptOptions& options) {
  _raise_for_invalid_entrypoint(specification);
  return ScriptMaker::make(specification, options);
}

std::vector<std::string> get_console_script_specs(
    const std::vector<std::pair<std::string, std::string>>& console) {
  std::vector<std::pair<std::string, std::string>> rest = console;
  // Removes each pair with that name and returns the value of the last one, or nothing when the
  // name is absent.
  const auto pop = [&rest](std::string_view name) {
    std::optional<std::string> value;
    for (auto it = rest.begin(); it != rest.end();) {
      if (it->first == name) {
        value = it->second;
        it = rest.erase(it);
      } else {
        ++it;
      }
    }
    return value;
  };
  const auto drop_matching = [&rest](const utils::Regex& pattern) {
    std::erase_if(rest, [&](const auto& entry) { return pattern.full_match(entry.first); });
  };

  const char* raw_options = std::getenv("ENSURESKARN_OPTIONS");
  const std::string options = raw_options ? raw_options : "";
  // Asked only when a versioned name is made: the answers start the interpreter.
  const auto major = [] { return std::to_string(interpreter::facts().version_info.major); };
  const auto major_minor = [] { return locations::get_major_minor_version(); };

  std::vector<std::string> specs;
  if (auto value = pop("skarn"); value && !value->empty()) {
    // With a 3.9 interpreter, an unset variable gives skarn, skarn3 and skarn3.9; "altinstall"
    // gives skarn3.9 alone; another value gives skarn3 and skarn3.9.
    if (!raw_options) specs.push_back("skarn = " + *value);
    if (options != "altinstall") specs.push_back(fmt::format("skarn{} = {}", major(), *value));
    specs.push_back(fmt::format("skarn{} = {}", major_minor(), *value));
    static const utils::Regex versioned(R"(skarn(\d(\.\d)?)?)");
    drop_matching(versioned);
  }
  if (auto value = pop("easy_install"); value && !value->empty()) {
    if (!raw_options) specs.push_back("easy_install = " + *value);
    specs.push_back(fmt::format("easy_install-{} = {}", major_minor(), *value));
    static const utils::Regex versioned(R"(easy_install(-\d\.\d)?)");
    drop_matching(versioned);
  }
  for (const auto& [name, value] : rest) specs.push_back(fmt::format("{} = {}", name, value));
  return specs;
}

std::optional<std::string> message_about_scripts_not_on_PATH(
    const std::vector<std::string>& scripts) {
  if (scripts.empty()) return std::nullopt;

  // The vector keeps folders in the order first seen, while the set sorts the names and merges
  // duplicates.
  std::vector<std::pair<std::string, std::set<std::string>>> grouped;
  for (const auto& script : scripts) {
    const fs::path path(script);
    const std::string folder = path.parent_path().string();
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& group) { return group.first == folder; });
    if (it == grouped.end()) it = grouped.insert(grouped.end(), {folder, {}});
    it->second.insert(path.filename().string());
  }

  const char* raw_path = std::getenv("PATH");
  const std::string path_value = raw_path ? raw_path : "";
  std::vector<std::string> path_entries;
  for (std::size_t start = 0;;) {
    const auto end = path_value.find(':', start);
    path_entries.push_back(path_value.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::set<std::string> not_warn_dirs;
  // A copy, since path_entries is searched for "~" again below. Trailing slashes go because
  // parent_path yields none: "/opt/bin/" has to equal "/opt/bin". The comparison is by text and
  // resolves no links.
  for (std::string entry : path_entries) {
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    not_warn_dirs.insert(entry);
  }
  not_warn_dirs.insert(fs::path(interpreter::executable()).parent_path().string());

  std::vector<std::string> lines;
  for (const auto& [folder, names] : grouped) {
    if (not_warn_dirs.count(folder)) continue;
    const std::vector<std::string> sorted(names.begin(), names.end());
    std::string start;
    if (sorted.size() == 1) {
      start = fmt::format("script {} is", sorted.front());
    } else {
      std::string head;
      for (std::size_t i = 0; i + 1 < sorted.size(); ++i) head += (i ? ", " : "") + sorted[i];
      start = fmt::format("scripts {} and {} are", head, sorted.back());
    }
    lines.push_back(fmt::format("The {} installed in '{}' which is not on PATH.", start, folder));
  }
  if (lines.empty()) return std::nullopt;

  // The argument is evaluated before the push, so lines.size() still counts only the folder lines.
  lines.push_back(
      fmt::format("Consider adding {} to PATH or, if you prefer to suppress this warning, use "
                  "--no-warn-script-location.",
                  lines.size() == 1 ? "this directory" : "these directories"));
  const bool tilde = std::any_of(path_entries.begin(), path_entries.end(),
                                 [](const std::string& e) { return e.starts_with('~'); });
  if (tilde)
    lines.push_back(
        "NOTE: The current PATH contains path(s) starting with `~`, which may not be expanded by "
        "all applications.");

  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) message += (i ? "\n" : "") + lines[i];
  return message;
}

}  // namespace skarn::operations::install
