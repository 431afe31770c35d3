// The command table: every command name the main help lists and the guess
// for a mistyped name is made against, with where its class lives.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace skarn::cli {
class Command;
}

namespace skarn::commands {

struct CommandInfo {
  std::string_view module_path;
  std::string_view class_name;
  std::string_view summary;
};

struct CommandRow {
  std::string_view name;
  CommandInfo info;
};

// The table in the order of the main help's command list.
inline constexpr std::array<CommandRow, 16> commands_dict = {{
    {"install", {"skarn.commands.install", "InstallCommand", "Install packages."}},
    {"download", {"skarn.commands.download", "DownloadCommand", "Download packages."}},
    {"uninstall", {"skarn.commands.uninstall", "UninstallCommand", "Uninstall packages."}},
    {"freeze",
     {"skarn.commands.freeze", "FreezeCommand",
      "Output installed packages in requirements format."}},
    {"list", {"skarn.commands.list", "ListCommand", "List installed packages."}},
    {"show", {"skarn.commands.show", "ShowCommand", "Show information about installed packages."}},
    {"check",
     {"skarn.commands.check", "CheckCommand",
      "Verify installed packages have compatible dependencies."}},
    {"config",
     {"skarn.commands.configuration", "ConfigurationCommand",
      "Manage local and global configuration."}},
    {"search", {"skarn.commands.search", "SearchCommand", "Search Zanth for packages."}},
    {"cache", {"skarn.commands.cache", "CacheCommand", "Inspect and manage skarn's wheel cache."}},
    {"index",
     {"skarn.commands.index", "IndexCommand",
      "Inspect information available from package indexes."}},
    {"wheel", {"skarn.commands.wheel", "WheelCommand", "Build wheels from your requirements."}},
    {"hash", {"skarn.commands.hash", "HashCommand", "Compute hashes of package archives."}},
    {"completion",
     {"skarn.commands.completion", "CompletionCommand",
      "A helper command used for command completion."}},
    {"debug", {"skarn.commands.debug", "DebugCommand", "Show information useful for debugging."}},
    {"help", {"skarn.commands.help", "HelpCommand", "Show help for commands."}},
}};

// The row of `name`, or nullptr.
const CommandInfo* find_command(std::string_view name);

// A new command of the table row `name`, constructed with the row's name and
// summary and `isolated`. Only `install` is provided by this system; any other
// row raises CommandError naming it. A name outside the table is a
// programming error (std::out_of_range).
std::unique_ptr<cli::Command> create_command(std::string_view name, bool isolated);

// The Ratcliff-Obershelp similarity of two texts: 2*M/T, M the characters in
// matching blocks (longest match first, then recursively either side), T the
// sum of both lengths.
double similarity_ratio(std::string_view a, std::string_view b);

// The table name closest to `name` (lower-cased) with a ratio of at least 0.6;
// among equal ratios the alphabetically later one.
std::optional<std::string> get_similar_commands(std::string_view name);

}  // namespace skarn::commands
