#include "skarn/network/netrc.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"
#include "support/env_var.h"
#include "support/scratch_folder.h"

namespace skarn::network {
namespace {

TEST(Netrc, ParsesMachinesDefaultsMacrosAndQuotes) {
  auto n = Netrc::parse(
      "# a comment\n"
      "machine one.example login alice password s3cret\n"
      "machine two.example\n  account acct\n  password \"with blank\"\n"
      "macdef init\n  cd /pub\n  ls\n\n"
      "default login anon password guest\n");
  EXPECT_EQ(n.hosts.at("one.example").login, "alice");
  EXPECT_EQ(n.hosts.at("one.example").password, "s3cret");
  EXPECT_EQ(n.hosts.at("two.example").account, "acct");
  EXPECT_EQ(n.hosts.at("two.example").password, "with blank");
  EXPECT_EQ(n.authenticators("elsewhere")->login, "anon");
  EXPECT_EQ(Netrc::parse("machine a login b").authenticators("z"), std::nullopt);
}

TEST(Netrc, MalformedFilesAreErrors) {
  for (const char* text : {"login alone", "machine a login b color red", "machine"})
    EXPECT_THROW(Netrc::parse(text), ValueError) << text;
}

TEST(Netrc, LookedUpByHostWithTheAccountForAnEmptyLogin) {
  test::ScratchFolder home;
  test::write_file(
      home.path() / ".netrc",
      "machine idx.example login u password p\nmachine acct.example account a password q\n");
  test::EnvVar home_var("HOME", home.str().c_str());
  test::EnvVar netrc_var("NETRC", nullptr);
  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(get_netrc_auth("https://idx.example:8443/simple/"), (Pair{{"u", "p"}}));
  EXPECT_EQ(get_netrc_auth("https://acct.example/"), (Pair{{"a", "q"}}));
  EXPECT_EQ(get_netrc_auth("https://other.example/"), std::nullopt);

  test::write_file(home.path() / "named", "machine idx.example login n password m\n");
  ::setenv("NETRC", (home.str() + "/named").c_str(), 1);
  EXPECT_EQ(get_netrc_auth("https://idx.example/"), (Pair{{"n", "m"}}));
  test::write_file(home.path() / "named", "garbage here\n");
  EXPECT_EQ(get_netrc_auth("https://idx.example/"), std::nullopt);
  ::unsetenv("NETRC");
}

}  // namespace
}  // namespace skarn::network
