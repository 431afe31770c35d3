#include "skarn/commands/location_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"

namespace skarn::commands {
namespace {

TEST(ParseDistutilsArgs, LocationOptionsByExactNameOrUniqueAbbreviation) {
  using Found = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::vector<std::string>, Found> cases[] = {
      {{"--prefix=/x"}, {{"prefix", "/x"}}},
      {{"--pre=/x"}, {{"prefix", "/x"}}},               // unique abbreviation
      {{"--install-scripts"}, {}},                      // value missing
      {{"--install-scripts", "/bin"}, {}},              // value in the next argument
      {{"--install-p=/x"}, {}},                         // platlib or purelib
      {{"--install-lib=/l"}, {{"install_lib", "/l"}}},  // exact beats prefix of nothing
      {{"--user"}, {{"user", "1"}}},
      {{"--user=1"}, {}},  // takes no value
      {{"--root=/a", "--home=/h", "--root=/b"}, {{"root", "/b"}, {"home", "/h"}}},
      {{"--exec-prefix=", "-p", "x", "--optimize=1", "--"}, {{"exec_prefix", ""}}},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(parse_distutils_args(args), want) << (args.empty() ? "" : args[0]);
}

TEST(RejectLocationOptions, NamesEveryOffender) {
  req::InstallRequirementArgs with_options;
  with_options.install_options = {"--prefix=/x", "--install-scripts=/s", "--compile"};
  auto offender = std::make_shared<req::InstallRequirement>(
      standards::Requirement("six"), std::string("-r reqs.txt (line 2)"), with_options);
  auto clean =
      std::make_shared<req::InstallRequirement>(standards::Requirement("idna"), req::ComesFrom{});
  EXPECT_NO_THROW(reject_location_related_install_options({clean}, {"--compile"}));
  try {
    reject_location_related_install_options({clean, offender}, {"--root=/r"});
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.str(),
              "Location-changing options found in --install-option: ['--prefix', "
              "'--install-scripts'] from six (from -r reqs.txt (line 2)); ['--root'] from command "
              "line. This is unsupported, use skarn-level options like --user, --prefix, --root, "
              "and --target instead.");
  }
}

}  // namespace
}  // namespace skarn::commands
