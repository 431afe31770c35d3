#include "skarn/network/auth.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/env_var.h"
#include "support/fake_keyring.h"
#include "support/scratch_folder.h"

namespace skarn::network {
namespace {

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(home_.path() / ".netrc",
                     "machine netrc.example login nu password np\n"
                     "machine idx.example login nu password np\n");
    keyring_->passwords[{"https://kr.example/simple", "ku"}] = "kp";
    keyring_->passwords[{"kr.example", "ku"}] = "kp2";
  }
  test::ScratchFolder home_;
  // Restored when the test ends, so later tests see the environment they started with.
  test::EnvVar home_var_{"HOME", home_.str().c_str()};
  test::EnvVar netrc_var_{"NETRC", nullptr};
  std::shared_ptr<test::FakeKeyring> keyring_ = std::make_shared<test::FakeKeyring>();
};

TEST_F(Credentials, LookedUpInOrder) {
  MultiDomainBasicAuth auth(
      true,
      std::vector<std::string>{"https://iu:ip@idx.example/simple/", "https://ku@kr.example/simple"},
      keyring_);
  struct Case {
    std::string_view url;
    bool netrc, keyring;
    AuthInfo want;
  };
  const Case cases[] = {
      {"https://a:b@idx.example/simple/pkg/", true, true, {"a", "b"}},
      {"https://idx.example/simple/pkg/", true, true, {"iu", "ip"}},
      {"https://idx.example/simplex/", true, true, {"nu", "np"}},
      {"https://netrc.example/x", true, true, {"nu", "np"}},
      {"https://netrc.example/x", false, false, {std::nullopt, std::nullopt}},
      {"https://kr.example/simple/pkg/", false, true, {"ku", "kp"}},
      {"https://kr.example/other/", false, true, {std::nullopt, std::nullopt}},
      {"https://token@nowhere.example/", true, false, {"token", std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth.get_new_credentials(c.url, c.netrc, c.keyring), c.want) << c.url;
}

TEST_F(Credentials, RememberedPerHostForTheSameUserOnly) {
  MultiDomainBasicAuth auth(true, std::vector<std::string>{"https://iu:ip@idx.example/simple"},
                            keyring_);
  Request page;
  page.url = "https://idx.example/simple/pkg/";
  auth(page);
  EXPECT_EQ(page.headers.get("Authorization"), basic_auth_header("iu", "ip"));
  EXPECT_EQ(auth.passwords.at("idx.example"), (std::pair<std::string, std::string>{"iu", "ip"}));

  ::setenv("HOME", "/nonexistent", 1);  // nothing from netrc now
  Request file;
  file.url = "https://idx.example/files/pkg.whl";
  auth(file);
  EXPECT_EQ(file.headers.get("Authorization"), basic_auth_header("iu", "ip"));

  Request token;
  token.url = "https://iu@idx.example/files/x";
  auth(token);
  EXPECT_EQ(token.url, "https://idx.example/files/x");
  EXPECT_EQ(token.headers.get("Authorization"), basic_auth_header("iu", "ip"));

  Request other;
  other.url = "https://someone@idx.example/files/x";
  auth(other);
  EXPECT_EQ(other.headers.get("Authorization"), basic_auth_header("someone", ""));
}

TEST_F(Credentials, KeyringErrorsSwitchItOff) {
  keyring_->fail = true;
  MultiDomainBasicAuth auth(true, std::nullopt, keyring_);
  EXPECT_EQ(auth.get_keyring_auth("kr.example", "ku"), std::nullopt);
  keyring_->fail = false;
  EXPECT_EQ(auth.get_keyring_auth("kr.example", "ku"), std::nullopt);
  EXPECT_EQ(keyring_->calls.size(), 1u);
}

TEST_F(Credentials, StoresWithFullCredentialLookup) {
  auto full = std::make_shared<test::FakeKeyring>(true);
  full->passwords[{"kr.example", "who"}] = "pw";
  MultiDomainBasicAuth auth(true, std::nullopt, full);
  EXPECT_EQ(auth.get_keyring_auth("kr.example", std::nullopt),
            (std::pair<std::string, std::string>{"who", "pw"}));
  EXPECT_EQ(auth.get_keyring_auth(std::nullopt, "who"), std::nullopt);
}

TEST(BasicAuth, HeaderIsBase64OfUserColonPassword) {
  EXPECT_EQ(basic_auth_header("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_auth_header("", ""), "Basic Og==");
}

}  // namespace
}  // namespace skarn::network
