#include "skarn/network/session.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "skarn/network/errors.h"
#include "skarn/network/utils.h"
#include "skarn/utils/exceptions.h"
#include "support/fake_keyring.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/test_server.h"

namespace skarn::network {
namespace {

using test::ScratchFolder;
using test::TestServer;

// Sessions of these tests never wait between retries; they record the pauses.
struct Session {
  explicit Session(int retries = 0, std::optional<std::string> cache = std::nullopt,
                   std::vector<std::string> trusted = {})
      : session(retries, std::move(cache), trusted) {
    session.retry_policy().sleep = [this](double s) { sleeps.push_back(s); };
    session.timeout = 10;
  }
  SkarnSession session;
  std::vector<double> sleeps;
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    server_ = new TestServer(folder_->str());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  static ScratchFolder* folder_;
  static TestServer* server_;
};
ScratchFolder* ServerTest::folder_ = nullptr;
TestServer* ServerTest::server_ = nullptr;

TEST_F(ServerTest, FetchesAPageWithTheSessionHeaders) {
  Session s;
  auto r = s.session.get(server_->url("/headers"));
  EXPECT_EQ(r->status_code, 200);
  auto sent = nlohmann::json::parse(r->content());
  EXPECT_EQ(sent["User-Agent"], s.session.user_agent());
  EXPECT_EQ(sent["Accept-Encoding"], "gzip, deflate");
  EXPECT_EQ(sent["Accept"], "*/*");
  EXPECT_FALSE(is_from_cache(*r));
}

}  // namespace
}  // namespace skarn::network
