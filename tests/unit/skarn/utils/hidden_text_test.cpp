#include "skarn/utils/hidden_text.h"

#include <gtest/gtest.h>

namespace skarn::utils {
namespace {

TEST(HiddenText, FormsAndEquality) {
  const HiddenText a{"secret", "****"};
  const HiddenText b{"secret", "shown differently"};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, (HiddenText{"other", "****"}));
  EXPECT_EQ(a.str(), "****");
  EXPECT_EQ(a.debug(), "<HiddenText '****'>");
  EXPECT_EQ(fmt::format("x {} y", a), "x **** y");
  EXPECT_EQ(hide_value("pw"), (HiddenText{"pw", "****"}));
  EXPECT_EQ(hide_value("pw").redacted, "****");
  const HiddenText url = hide_url("https://u:pw@h/x");
  EXPECT_EQ(url.secret, "https://u:pw@h/x");
  EXPECT_EQ(url.redacted, "https://u:****@h/x");
}

TEST(ShellQuote, SafeCharactersAndQuotes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a@b%c+d=e:f,g.h/i-j_k9", "a@b%c+d=e:f,g.h/i-j_k9"},
      {"", "''"},
      {"with space", "'with space'"},
      {"it's", "'it'\"'\"'s'"},
      {"****", "'****'"},
      {"$HOME", "'$HOME'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

TEST(CommandArgs, DisplayShowsRedactionsAndRevealGivesSecrets) {
  const std::vector<std::string> extra = {"--depth", "1"};
  const CommandArgs args = make_command("git", "clone", hide_url("https://user:pw@host/r.git"),
                                        extra, make_command("dir name"));
  EXPECT_EQ(format_command_args(args),
            "git clone 'https://user:****@host/r.git' --depth 1 'dir name'");
  EXPECT_EQ(reveal_command_args(args),
            (std::vector<std::string>{"git", "clone", "https://user:pw@host/r.git", "--depth", "1",
                                      "dir name"}));
}

}  // namespace
}  // namespace skarn::utils
