#include "skarn/commands/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarn/cli/cmdoptions.h"
#include "skarn/utils/exceptions.h"

namespace skarn::commands {
namespace {

using cli::make_command;

TEST(InstallCommandOptions, OwnGroupThenIndexThenGeneral) {
  auto command = make_command<InstallCommand>("install", "Install packages.");
  std::vector<std::string> titles;
  for (const auto& group : command->parser->option_groups()) titles.push_back(group->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"Install Options", "Package Index Options",
                                              "General Options"}));
  // The catalogue's order, with --no-clean closing the command's group.
  const auto& own = command->parser->option_groups()[0]->option_list();
  const auto& catalogue = cli::cmdoptions::install_group().options;
  ASSERT_EQ(own.size(), catalogue.size() + 1);
  for (std::size_t i = 0; i < catalogue.size(); ++i)
    EXPECT_EQ(own[i]->get_opt_string(), catalogue[i]().get_opt_string()) << i;
  EXPECT_EQ(own.back()->get_opt_string(), "--no-clean");
}

TEST(InstallCommandOptions, ParsesAnInstallLineAndStopsInRun) {
  auto command = make_command<InstallCommand>("install", "Install packages.");
  cli::ParseResult parsed =
      command->parse_args({"--no-index", "-f", "links", "--target", "/t", "--no-clean", "-i",
                           "http://127.0.0.1/s", "kairn-hello"});
  EXPECT_TRUE(parsed.values.get("no_index").truthy());
  EXPECT_EQ(parsed.values.get("target_dir").as_text(), "/t");
  EXPECT_TRUE(parsed.values.get("no_clean").truthy());
  EXPECT_EQ(parsed.values.get("index_url").as_text(), "http://127.0.0.1/s");
  ASSERT_TRUE(parsed.values.get("find_links").is_list());
  EXPECT_EQ(parsed.args, (std::vector<std::string>{"kairn-hello"}));
  EXPECT_THROW(command->run(parsed.values, parsed.args), CommandError);
}

}  // namespace
}  // namespace skarn::commands
