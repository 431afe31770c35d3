#include "skarn/cli/main_parser.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "skarn/cli/cmdoptions.h"
#include "skarn/commands/commands.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/misc.h"

namespace skarn::cli {
namespace {

// Argument zero as the entry sets it for the installer role.
constexpr std::string_view kProgramName = "skarn";

}  // namespace

std::unique_ptr<ConfigOptionParser> create_main_parser() {
  auto parser = std::make_unique<ConfigOptionParser>(
      ParserSettings{.usage = "\n%prog <command> [options]",
                     .prog = utils::get_prog(kProgramName),
                     .formatter = std::make_unique<UpdatingDefaultsHelpFormatter>(),
                     .add_help_option = false},
      "global");
  // Set after construction: a parser given a version text up front adds a
  // --version option of its own, which clashes with the general -V/--version.
  parser->set_version(utils::get_skarn_version());
  // The site configuration file sits in the interpreter's prefix, which is
  // known without starting the interpreter.
  parser->config.site_folder = interpreter::prefix();
  parser->disable_interspersed_args();
  parser->add_option_group(cmdoptions::make_option_group(cmdoptions::general_group(), *parser));
  parser->main = true;
  std::string description;
  for (const auto& row : commands::commands_dict)
    description += fmt::format("\n{:<27} {}", row.name, row.info.summary);
  parser->set_description(description);
  return parser;
}

std::pair<std::string, std::vector<std::string>> parse_command(
    const std::vector<std::string>& args) {
  auto parser = create_main_parser();
  auto [general_options, args_else] = parser->parse_args(args);

  if (general_options.get("version").truthy()) {
    parser->out() << parser->get_version() << '\n' << std::flush;
    throw SystemExit{0};
  }
  if (args_else.empty() || (args_else.size() == 1 && args_else[0] == "help")) {
    parser->print_help();
    parser->out() << std::flush;
    throw SystemExit{0};
  }

  const std::string& cmd_name = args_else[0];
  if (!commands::find_command(cmd_name)) {
    std::string text = "unknown command \"" + cmd_name + "\"";
    if (auto guess = commands::get_similar_commands(cmd_name))
      text += " - maybe you meant \"" + *guess + "\"";
    throw CommandError(text);
  }
  std::vector<std::string> cmd_args = args;
  cmd_args.erase(std::find(cmd_args.begin(), cmd_args.end(), cmd_name));
  return {cmd_name, cmd_args};
}

}  // namespace skarn::cli
