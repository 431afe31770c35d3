#include "skarn/network/session.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "skarn/network/cache.h"
#include "skarn/network/errors.h"
#include "skarn/network/utils.h"
#include "skarn/utils/exceptions.h"
#include "support/fake_keyring.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/served_folder.h"
#include "support/test_server.h"

namespace skarn::network {
namespace {

using test::ScratchFolder;
using test::TestServer;

std::string text_of(const test::LogCapture& logs) {
  std::string out;
  for (const auto& r : logs.records()) out += r.msg + "\n";
  return out;
}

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

class ServerTest : public test::ServedFolderTest {};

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

TEST_F(ServerTest, RetriesForcedStatusesWithBackoff) {
  Session s(5);
  auto r = s.session.get(server_->url("/flaky/a/3/503"));
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->content(), "ok");
  EXPECT_EQ(server_->count("/flaky/a/3/503"), 4u);
  EXPECT_EQ(s.sleeps, (std::vector<double>{0, 0.5, 1}));

  Session few(2);
  EXPECT_THROW(few.session.get(server_->url("/flaky/b/9/520")), RetryError);
  EXPECT_EQ(server_->count("/flaky/b/9/520"), 3u);

  // Other failures are answers, and POST is never repeated.
  Session once(5);
  EXPECT_EQ(once.session.get(server_->url("/status/502"))->status_code, 502);
  EXPECT_EQ(once.session.request("POST", server_->url("/flaky/c/1/500"))->status_code, 500);
  EXPECT_EQ(server_->count("/flaky/c/1/500"), 1u);
}

TEST(RetryPolicy, BackoffDoublesFromTheSecondRetryUpToTwoMinutes) {
  RetryPolicy p;
  const std::pair<int, double> cases[] = {{1, 0}, {2, 0.5}, {3, 1}, {4, 2}, {5, 4}, {20, 120}};
  for (auto [n, want] : cases) EXPECT_DOUBLE_EQ(p.backoff(n), want) << n;
}

TEST_F(ServerTest, ConnectionFailuresCountAgainstTheRetries) {
  // A port that nobody listens on: bind one, then let it go.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  Session s(3);
  test::LogCapture logs("skarn._vendor.connectionpool");
  EXPECT_THROW(s.session.get("http://127.0.0.1:" + std::to_string(port) + "/x"), ConnectionError);
  EXPECT_EQ(s.sleeps, (std::vector<double>{0, 0.5, 1}));
  EXPECT_NE(text_of(logs).find("Retrying (Retry(total=2"), std::string::npos) << text_of(logs);
}

TEST_F(ServerTest, FollowsRedirectsAndKeepsTheHistory) {
  Session s;
  auto r = s.session.get(server_->url("/redirect/3"));
  EXPECT_EQ(r->content(), "done");
  EXPECT_EQ(r->url, server_->url("/redirect/0"));
  ASSERT_EQ(r->history.size(), 3u);
  EXPECT_EQ(r->history[0]->url, server_->url("/redirect/3"));
  EXPECT_EQ(r->history[0]->status_code, 302);

  EXPECT_NO_THROW(s.session.get(server_->url("/redirect/30")));
  EXPECT_THROW(s.session.get(server_->url("/redirect/31")), TooManyRedirects);

  // HEAD follows only when asked.
  EXPECT_EQ(s.session.head(server_->url("/redirect/1"))->status_code, 302);
  RequestArgs follow;
  follow.allow_redirects = true;
  EXPECT_EQ(s.session.head(server_->url("/redirect/1"), follow)->status_code, 200);
}

TEST_F(ServerTest, RedirectsToOtherHostsLoseTheAuthorization) {
  Session s;
  std::string port = std::to_string(server_->port());
  auto same = s.session.get("http://u:p@127.0.0.1:" + port + "/redirect-to?url=/headers");
  EXPECT_TRUE(nlohmann::json::parse(same->content()).contains("Authorization"));
  auto other = s.session.get("http://u:p@127.0.0.1:" + port +
                             "/redirect-to?code=301&url=http://localhost:" + port + "/headers");
  EXPECT_FALSE(nlohmann::json::parse(other->content()).contains("Authorization"));
  for (const auto& req : server_->requests())
    EXPECT_EQ(req["path"].get<std::string>().find("u:p"), std::string::npos);
}

TEST_F(ServerTest, RefusesRedirectsToOtherSchemes) {
  Session s;
  EXPECT_THROW(s.session.get(server_->url("/redirect-to?url=file:///etc/passwd")), InvalidSchema);
}

TEST_F(ServerTest, BodiesArriveAsSentAndInBlocks) {
  Session s;
  auto gz = s.session.get(server_->url("/gzip"));
  EXPECT_EQ(gz->headers.get("content-encoding"), "gzip");
  EXPECT_TRUE(gz->content().starts_with("\x1f\x8b"));

  RequestArgs download;
  download.headers = HEADERS;
  auto r = s.session.get(server_->url("/bytes/100000"), download);
  std::vector<std::size_t> sizes;
  std::string body;
  response_chunks(*r, [&](std::string_view b) {
    sizes.push_back(b.size());
    body += b;
  });
  ASSERT_EQ(body.size(), 100000u);
  EXPECT_EQ(static_cast<unsigned char>(body[257]), 1);
  EXPECT_EQ(sizes.size(), 10u);
  EXPECT_EQ(sizes.front(), 10240u);
  EXPECT_EQ(sizes.back(), 100000u - 9 * 10240u);
}

TEST_F(ServerTest, LargeReadsAndBlanksInUrls) {
  Session s;
  // Reads larger than what a transfer buffers before pausing still complete.
  auto r = s.session.get(server_->url("/bytes/3000000"));
  std::string first = r->read(2 * 1024 * 1024);
  EXPECT_GT(first.size(), 0u);
  EXPECT_EQ(first.size() + r->content().size(), 3000000u);
  EXPECT_EQ(s.session.get(server_->url("/page/with blank"))->status_code, 200);
  EXPECT_EQ(server_->count("/page/with%20blank"), 1u);
}

TEST_F(ServerTest, InactivityEndsTheRequestButSlowStartsDoNot) {
  Session s;
  RequestArgs quick;
  quick.timeout = 0.5;
  auto start = std::chrono::steady_clock::now();
  auto r = s.session.get(server_->url("/stall/3"), quick);
  EXPECT_THROW(r->content(), ReadTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  RequestArgs patient;
  patient.timeout = 5;
  EXPECT_EQ(s.session.get(server_->url("/stall/1"), patient)->content(), "late");
}

TEST_F(ServerTest, ReusesConnections) {
  Session s;
  auto before = server_->requests().size();
  for (int i = 0; i < 20; ++i) s.session.get(server_->url("/page/" + std::to_string(i)))->content();
  auto all = server_->requests();
  std::set<int> connections;
  for (std::size_t i = before; i < all.size(); ++i) connections.insert(all[i]["conn"].get<int>());
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(ServerTest, StatusCheckNamesTheStatusAndUrl) {
  Session s;
  auto r = s.session.get(server_->url("/status/404"));
  try {
    raise_for_status(r);
    FAIL();
  } catch (const NetworkConnectionError& e) {
    EXPECT_EQ(e.str(), "404 Client Error: Not Found for url: " + server_->url("/status/404"));
    EXPECT_EQ(e.response.get(), r.get());
  }
  auto bad = s.session.get(server_->url("/status/502"));
  EXPECT_THROW(raise_for_status(bad), NetworkConnectionError);
}

TEST(RaiseForStatus, OnlyClientAndServerErrors) {
  const std::pair<int, bool> cases[] = {{200, false}, {399, false}, {400, true}, {499, true},
                                        {500, true},  {599, true},  {600, false}};
  for (auto [code, raises] : cases) {
    auto r = std::make_shared<Response>();
    r->status_code = code;
    r->reason = "R\xe9";  // not UTF-8: read as ISO-8859-1
    r->url = "https://x/";
    if (!raises) {
      EXPECT_NO_THROW(raise_for_status(r)) << code;
      continue;
    }
    try {
      raise_for_status(r);
      ADD_FAILURE() << code;
    } catch (const NetworkConnectionError& e) {
      EXPECT_NE(e.str().find("R\xc3\xa9 for url: https://x/"), std::string::npos) << e.str();
    }
  }
}

TEST_F(ServerTest, CachesTrustedHostResponsesByTheirRules) {
  ScratchFolder cache;
  Session s(0, cache.str(), {"127.0.0.1"});
  auto first = s.session.get(server_->url("/max-age/60"));
  EXPECT_EQ(first->content(), "fresh for 60");
  EXPECT_FALSE(is_from_cache(*first));
  auto second = s.session.get(server_->url("/max-age/60"));
  EXPECT_EQ(second->content(), "fresh for 60");
  EXPECT_TRUE(is_from_cache(*second));
  EXPECT_EQ(server_->count("/max-age/60"), 1u);

  // Revalidation: the stored ETag goes out, the 304 is answered from the store.
  RequestArgs revalidate;
  revalidate.headers.set("Cache-Control", "max-age=0");
  s.session.get(server_->url("/etag/t1"), revalidate)->content();
  auto again = s.session.get(server_->url("/etag/t1"), revalidate);
  EXPECT_EQ(again->status_code, 200);
  EXPECT_EQ(again->content(), "tagged t1");
  EXPECT_TRUE(is_from_cache(*again));
  auto log = server_->requests();
  EXPECT_EQ(log.back()["headers"]["If-None-Match"], "\"t1\"");

  // A range never comes from the store, nor goes into it.
  RequestArgs range;
  range.headers = HEADERS;
  range.headers.set("Range", "bytes=0-9");
  s.session.get(server_->url("/bytes/50"))->content();
  auto part = s.session.get(server_->url("/bytes/50"), range);
  EXPECT_EQ(part->status_code, 206);
  EXPECT_EQ(part->content().size(), 10u);
  EXPECT_EQ(server_->count("/bytes/50"), 2u);
}

TEST_F(ServerTest, LargeBodiesAreStoredFromATemporaryFile) {
  ScratchFolder cache;
  Session s(0, cache.str(), {"127.0.0.1"});
  std::string url = server_->url("/bytes/3000000?etag=big");
  std::string first;
  RequestArgs download;
  download.headers = HEADERS;
  response_chunks(*s.session.get(url, download), [&](std::string_view b) { first += b; });
  auto again = s.session.get(url, download);
  EXPECT_TRUE(is_from_cache(*again));
  EXPECT_EQ(again->content(), first);
  EXPECT_EQ(first.size(), 3000000u);
  EXPECT_EQ(server_->requests().back()["headers"]["If-None-Match"], "\"big\"");
}

TEST_F(ServerTest, CredentialsStayOutOfTheCacheKeys) {
  ScratchFolder cache;
  Session s(0, cache.str(), {"127.0.0.1"});
  const std::string port = std::to_string(server_->port());
  const std::string plain = server_->url("/max-age/60?creds");
  // One resource reached with a user and password, with a token, bare, and
  // through a redirect whose target names credentials: one entry answers all.
  const std::pair<std::string, bool> fetches[] = {
      {"http://u:s3cret@127.0.0.1:" + port + "/max-age/60?creds", false},
      {"http://t0ken@127.0.0.1:" + port + "/max-age/60?creds", true},
      {plain, true},
      {server_->url("/redirect-to?url=http://u:s3cret@127.0.0.1:" + port + "/max-age/60%3Fcreds"),
       true},
  };
  for (const auto& [url, cached] : fetches) {
    auto response = s.session.get(url);
    EXPECT_EQ(response->content(), "fresh for 60") << url;
    EXPECT_EQ(is_from_cache(*response), cached) << url;
  }
  EXPECT_EQ(server_->count("/max-age/60?creds"), 1u);

  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache.path())) {
    if (!e.is_regular_file()) continue;
    entries.push_back(e.path().string());
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find("t0ken"), std::string::npos) << e.path();
  }
  EXPECT_EQ(entries,
            std::vector<std::string>{SafeFileCache(cache.str()).get_cache_path(cache_url(plain))});
}

TEST_F(ServerTest, PlainHttpIsNeverCached) {
  ScratchFolder cache;
  Session s(0, cache.str());
  s.session.get(server_->url("/max-age/60?plain"))->content();
  EXPECT_FALSE(is_from_cache(*s.session.get(server_->url("/max-age/60?plain"))));
  EXPECT_EQ(server_->count("/max-age/60?plain"), 2u);
}

TEST_F(ServerTest, CredentialsFromTheUrlAreRememberedForTheHost) {
  Session s;
  std::string port = std::to_string(server_->port());
  EXPECT_EQ(s.session.get("http://u:p@127.0.0.1:" + port + "/auth/u/p/a")->content(), "hello u");
  EXPECT_EQ(s.session.get(server_->url("/auth/u/p/b"))->status_code, 200);
}

class PromptTest : public ServerTest {
 protected:
  AuthPrompts prompts(std::vector<std::string> answers) {
    auto queue = std::make_shared<std::vector<std::string>>(std::move(answers));
    auto next = [this, queue](std::string_view q) {
      asked.emplace_back(q);
      std::string a = queue->empty() ? "" : queue->front();
      if (!queue->empty()) queue->erase(queue->begin());
      return a;
    };
    return {next, next,
            [next](std::string_view q, const std::vector<std::string>&) { return next(q); }};
  }
  std::vector<std::string> asked;
};

TEST_F(PromptTest, AsksOnceAndSavesOnlyWhatWorked) {
  auto keyring = std::make_shared<test::FakeKeyring>();
  Session s;
  s.session.auth = MultiDomainBasicAuth(true, std::nullopt, keyring, prompts({"u", "p", "y"}));
  auto r = s.session.get(server_->url("/auth/u/p/prompted"));
  EXPECT_EQ(r->status_code, 200);
  ASSERT_EQ(r->history.size(), 1u);
  EXPECT_EQ(r->history[0]->status_code, 401);
  std::string netloc = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(asked, (std::vector<std::string>{"User for " + netloc + ": ",
                                             "Password: ", "Save credentials to keyring [y/N]: "}));
  EXPECT_EQ((keyring->passwords[{netloc, "u"}]), "p");
}

TEST_F(PromptTest, AnEmptyUserStillRetriesOnceAndWarns) {
  Session s;
  s.session.auth = MultiDomainBasicAuth(true, std::nullopt, nullptr, prompts({""}));
  test::LogCapture logs("skarn.network.auth");
  auto r = s.session.get(server_->url("/auth/u/p/nobody"));
  EXPECT_EQ(r->status_code, 401);
  EXPECT_EQ(server_->count("/auth/u/p/nobody"), 2u);
  EXPECT_NE(text_of(logs).find("401 Error, Credentials not correct for"), std::string::npos);

  s.session.auth.prompting = false;
  EXPECT_EQ(s.session.get(server_->url("/auth/u/p/quiet"))->status_code, 401);
  EXPECT_EQ(server_->count("/auth/u/p/quiet"), 1u);
}

TEST_F(PromptTest, NoInputRefusesTheQuestion) {
  Session s;
  s.session.auth = MultiDomainBasicAuth(true, std::nullopt, nullptr);
  ::setenv("SKARN_NO_INPUT", "1", 1);
  EXPECT_THROW(s.session.get(server_->url("/auth/u/p/batch")), NoInputError);
  ::unsetenv("SKARN_NO_INPUT");
}

TEST(LocalFiles, ServedWithTypeLengthAndDate) {
  ScratchFolder dir;
  test::write_file(dir.path() / "index.html", "<p>hi</p>");
  Session s;
  auto r = s.session.get("file://" + dir.str() + "/index.html");
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->headers.get("Content-Type"), "text/html");
  EXPECT_EQ(r->headers.get("Content-Length"), "9");
  EXPECT_TRUE(r->headers.get("Last-Modified")->ends_with(" GMT"));
  EXPECT_EQ(r->content(), "<p>hi</p>");
  auto missing = s.session.get("file://" + dir.str() + "/nope.whl");
  EXPECT_EQ(missing->status_code, 404);
  EXPECT_EQ(missing->reason, "FileNotFoundError");
  EXPECT_TRUE(missing->content().starts_with("FileNotFoundError: [Errno 2]"));
}

TEST(MimeTypes, GuessedFromTheExtension) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"a.html", "text/html"},        {"a.txt", "text/plain"}, {"a.tar.gz", "application/x-tar"},
      {"a.tgz", "application/x-tar"}, {"a.whl", std::nullopt}, {"a.gz", std::nullopt},
      {"a.json", "application/json"}, {"noext", std::nullopt}};
  for (const auto& [name, want] : cases) EXPECT_EQ(guess_mime_type(name), want) << name;
}

TEST(SecureOrigins, BuiltInRowsThenTrustedHosts) {
  Session s(0, std::nullopt, {"trusted.example", "ported.example:81", "10.1.2.3"});
  test::LogCapture logs("skarn.network.session");
  const std::pair<std::string_view, bool> cases[] = {
      {"git+https://any.where/repo", true},
      {"https://index.example.invalid/simple/", true},
      {"http://localhost:8080/simple/", true},
      {"ftp://localhost/x", true},
      {"http://127.9.9.9/simple/", true},
      {"http://[::1]:3000/simple/", true},
      {"file:///srv/index/", true},
      {"ssh://git@host/repo", true},
      {"http://index.example.invalid/simple/", false},
      {"http://trusted.example/simple/", true},
      {"http://trusted.example:8080/simple/", true},
      {"http://ported.example:81/simple/", true},
      {"http://ported.example:82/simple/", false},
      {"http://ported.example/simple/", false},
      {"http://10.1.2.3/x", true},
      {"http://10.1.2.4/x", false},
  };
  for (auto [url, want] : cases) EXPECT_EQ(s.session.is_secure_origin_url(url), want) << url;
  std::string text = text_of(logs);
  EXPECT_NE(
      text.find(
          "The repository located at index.example.invalid is not a trusted or secure host and is "
          "being ignored. If this repository is available via HTTPS we recommend you "
          "use HTTPS instead, otherwise you may silence this warning and allow it "
          "anyway with '--trusted-host index.example.invalid'."),
      std::string::npos)
      << text;
}

TEST(TrustedHosts, MountTheTrustedAdapterOnBothSchemesAndEveryPort) {
  ScratchFolder cache;
  for (bool cached : {false, true}) {
    Session s(0, cached ? std::optional<std::string>(cache.str()) : std::nullopt,
              {"plain.example", "ported.example:8443"});
    s.session.add_trusted_host("plain.example");
    EXPECT_EQ(s.session.skarn_trusted_origins.size(), 2u);
    EXPECT_EQ(s.session.skarn_trusted_origins[1],
              (std::pair<std::string, std::optional<int>>{"ported.example", 8443}));
    auto trusted = s.session.get_adapter("http://plain.example/");
    auto is_trusted = [&](std::string_view url) { return s.session.get_adapter(url) == trusted; };
    EXPECT_TRUE(is_trusted("https://plain.example/simple/"));
    EXPECT_TRUE(is_trusted("https://PLAIN.example:9999/simple/"));
    EXPECT_TRUE(is_trusted("http://plain.example:81/"));
    EXPECT_TRUE(is_trusted("https://ported.example:8443/x"));
    EXPECT_FALSE(is_trusted("https://ported.example/x"));
    EXPECT_FALSE(is_trusted("https://plain.example.org/x"));
    auto secure = s.session.get_adapter("https://index.example.invalid/");
    EXPECT_EQ(dynamic_cast<CachingAdapter*>(secure.get()) != nullptr, cached);
    EXPECT_EQ(dynamic_cast<InsecureCachingAdapter*>(trusted.get()) != nullptr, cached);
    EXPECT_NE(dynamic_cast<InsecureHTTPAdapter*>(
                  s.session.get_adapter("http://index.example.invalid/").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<LocalFSAdapter*>(s.session.get_adapter("FILE:///x").get()), nullptr);
    EXPECT_THROW(s.session.get_adapter("ftp://x/"), InvalidSchema);
  }
}

TEST(Proxies, NoProxyExemptsHostsSuffixesAndNetworks) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"http://example.com/", "example.com", true},
      {"http://www.example.com/", ".example.com", true},
      {"http://www.example.com/", "example.com", true},
      {"http://badexample.com/", "example.com", false},
      {"http://example.com:8080/", "example.com:8080", true},
      {"http://10.0.0.7/", "10.0.0.0/8", true},
      {"http://11.0.0.7/", "10.0.0.0/8", false},
      {"http://anything/", "*", true},
      {"http://other/", "a, b ,c", false},
  };
  for (auto [url, no_proxy, want] : cases)
    EXPECT_EQ(should_bypass_proxies(url, no_proxy), want) << url << " " << no_proxy;
}

TEST(Auth, StoredCredentialsStayOffUntrustedPlainHttp) {
  MultiDomainBasicAuth auth(true, std::vector<std::string>{"http://u:p@example.com/simple"},
                            nullptr);
  auth.passwords["example.com"] = {"u", "p"};
  Request clear;
  clear.url = "http://example.com/simple/pkg/";
  auth(clear, false);
  EXPECT_FALSE(clear.headers.contains("Authorization"));
  Request own;
  own.url = "http://me:secret@example.com/simple/pkg/";
  auth(own, false);
  EXPECT_EQ(own.url, "http://example.com/simple/pkg/");
  EXPECT_EQ(own.headers.get("Authorization"), basic_auth_header("me", "secret"));
  Request trusted;
  trusted.url = "http://example.com/simple/pkg/";
  auth(trusted, true);
  EXPECT_TRUE(trusted.headers.contains("Authorization"));
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The machine's own CA-bundle variable would outrank every bundle under test.
    if (const char* v = std::getenv("CURL_CA_BUNDLE")) saved_bundle_ = v;
    ::unsetenv("CURL_CA_BUNDLE");
    folder_ = new ScratchFolder();
    ca_ = folder_->str() + "/ca";
    test::make_test_ca(ca_);
    server_ =
        new TestServer(folder_->str(), {"--tls", ca_ + "/server.pem", ca_ + "/server.key"}, true);
    client_server_ = new TestServer(
        folder_->str(),
        {"--tls", ca_ + "/server.pem", ca_ + "/server.key", "--client-ca", ca_ + "/ca.pem"}, true);
  }
  static void TearDownTestSuite() {
    delete client_server_;
    delete server_;
    delete folder_;
    if (saved_bundle_) ::setenv("CURL_CA_BUNDLE", saved_bundle_->c_str(), 1);
  }
  static inline std::optional<std::string> saved_bundle_;
  static ScratchFolder* folder_;
  static std::string ca_;
  static TestServer* server_;
  static TestServer* client_server_;
};
ScratchFolder* TlsTest::folder_ = nullptr;
std::string TlsTest::ca_;
TestServer* TlsTest::server_ = nullptr;
TestServer* TlsTest::client_server_ = nullptr;

TEST_F(TlsTest, VerifiesAgainstTheGivenBundle) {
  Session system;
  EXPECT_THROW(system.session.get(server_->url("/page/x")), SSLError);
  Session own;
  own.session.verify = ca_ + "/ca.pem";
  EXPECT_EQ(own.session.get(server_->url("/page/x"))->status_code, 200);
  // The bundle named in the environment replaces the default one only: the
  // session's own bundle outranks it.
  ::setenv("CURL_CA_BUNDLE", (ca_ + "/ca.pem").c_str(), 1);
  Session env;
  EXPECT_EQ(env.session.get(server_->url("/page/x"))->status_code, 200);
  ::setenv("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt", 1);
  EXPECT_EQ(own.session.get(server_->url("/page/y"))->status_code, 200);
  Session env_only;
  EXPECT_THROW(env_only.session.get(server_->url("/page/y")), SSLError);
  ::unsetenv("CURL_CA_BUNDLE");
  // Trusted hosts skip the check.
  Session trusted(0, std::nullopt, {"127.0.0.1"});
  EXPECT_EQ(trusted.session.get(server_->url("/page/x"))->status_code, 200);
}

TEST_F(TlsTest, RefusesRedirectsFromHttpsToUntrustedHttp) {
  Session s;
  s.session.verify = ca_ + "/ca.pem";
  test::LogCapture logs("skarn.network.session");
  EXPECT_THROW(s.session.get(server_->url("/redirect-to?url=http://example.invalid/simple/")),
               InvalidSchema);
  EXPECT_NE(text_of(logs).find("The repository located at example.invalid is not a trusted"),
            std::string::npos);
  // Loopback counts as secure, so this one is followed.
  TestServer plain(folder_->str());
  EXPECT_EQ(s.session.get(server_->url("/redirect-to?url=" + plain.url("/page/x")))->status_code,
            200);
}

TEST_F(TlsTest, SendsTheClientCertificate) {
  Session without;
  without.session.verify = ca_ + "/ca.pem";
  EXPECT_THROW(without.session.get(client_server_->url("/page/x"))->content(), ConnectionError);
  Session with;
  with.session.verify = ca_ + "/ca.pem";
  with.session.cert = ca_ + "/client-bundle.pem";
  EXPECT_EQ(with.session.get(client_server_->url("/page/x"))->status_code, 200);
}

TEST_F(TlsTest, ReachesServersThroughAProxy) {
  TestServer proxy(folder_->str(), {"--proxy"});
  TestServer plain(folder_->str());
  Session s;
  s.session.verify = ca_ + "/ca.pem";
  s.session.proxies = {{"http", proxy.url("")}, {"https", proxy.url("")}};
  EXPECT_EQ(s.session.get(plain.url("/page/p"))->status_code, 200);
  EXPECT_EQ(s.session.get(server_->url("/page/s"))->status_code, 200);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], plain.url("/page/p"));
  EXPECT_EQ(seen[1]["method"], "CONNECT");
  EXPECT_EQ(plain.count("/page/p"), 1u);

  // The environment's proxy wins, unless no_proxy exempts the host.
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  Session env;
  env.session.get(plain.url("/page/env"))->content();
  ::setenv("no_proxy", "127.0.0.1", 1);
  env.session.get(plain.url("/page/direct"))->content();
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(proxy.count(plain.url("/page/env")), 1u);
  EXPECT_EQ(proxy.count(plain.url("/page/direct")), 0u);
  EXPECT_EQ(plain.count("/page/direct"), 1u);
}

TEST_F(TlsTest, ProxyCredentialsNeverReachErrorTexts) {
  Session s;
  s.session.proxies = {{"https", "http://agent:hunter2@127.0.0.1:1"}};
  try {
    s.session.get("https://127.0.0.1:1/x");
    FAIL();
  } catch (const RequestException& e) {
    EXPECT_EQ(e.str().find("hunter2"), std::string::npos) << e.str();
  }
}

}  // namespace
}  // namespace skarn::network
