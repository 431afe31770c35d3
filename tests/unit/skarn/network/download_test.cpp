#include "skarn/network/download.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/network/adapters.h"
#include "skarn/network/session.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/hashes.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/served_folder.h"
#include "support/test_server.h"

namespace skarn::network {
namespace {

namespace fs = std::filesystem;
namespace lg = utils::logging;
using models::Link;
using test::LogCapture;
using test::ScratchFolder;
using test::TestServer;

constexpr const char* LOGGER = "skarn.network.download";

using test::read_file;

// The bytes the test server sends for /download/...?size=n.
std::string pattern(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(i % 256);
  return out;
}

using test::messages;

class DownloadTest : public test::ServedFolderTest {
 protected:
  void SetUp() override { session_.timeout = 10; }

  SkarnSession session_;
  ScratchFolder target_;
  test::LoggerLevel level_{LOGGER, lg::INFO};
};

TEST_F(DownloadTest, NamesWritesAndAnnouncesTheFile) {
  struct Case {
    std::string path;  // on the test server
    std::string name;  // of the file written
    std::size_t size;
    bool length_shown;
    std::string content_type;
  };
  const Case cases[] = {
      {"/download/pkg-1.0.tar.gz?size=5000", "pkg-1.0.tar.gz", 5000, true, ""},
      // Without Content-Length the body runs until the server closes.
      {"/download/pkg-2.0.tar.gz?size=70000&length=0", "pkg-2.0.tar.gz", 70000, false, ""},
      {"/download/big-1.0.zip?size=90000&type=application/zip", "big-1.0.zip", 90000, true,
       "application/zip"},
      {"/download/archive?size=10&type=application/zip", "archive.zip", 10, true,
       "application/zip"},
      {"/download/empty.whl", "empty.whl", 0, false, ""},
      {"/download/x.whl?size=3&disposition=attachment;%20filename%3D%22real-1.0.whl%22",
       "real-1.0.whl", 3, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture logs(LOGGER);
    Link link(server_->url(c.path) + "#sha256=00");
    auto [path, type] = Downloader(session_, "on")(link, target_.str());
    EXPECT_EQ(path, target_.str() + "/" + c.name);
    EXPECT_EQ(type, c.content_type);
    EXPECT_EQ(read_file(path), pattern(c.size));
    std::string shown = server_->url(c.path);
    if (c.length_shown) shown += " (" + utils::format_size(c.size) + ")";
    EXPECT_EQ(messages(logs), std::vector<std::string>{"Downloading " + shown});
  }
  // The fragment never goes to the server, and nothing is decoded on the way.
  auto last = server_->requests().back();
  EXPECT_EQ(last["path"].get<std::string>().find('#'), std::string::npos);
  EXPECT_EQ(last["headers"]["Accept-Encoding"], "identity");
}

// A link already standing at the file's name (planted by someone who can
// write the folder, or left behind) is replaced by the download, never
// written through.
TEST_F(DownloadTest, ALinkAtTheFileNameIsReplacedNotFollowed) {
  ScratchFolder elsewhere;
  const fs::path sentinel = elsewhere.path() / "sentinel";
  std::ofstream(sentinel) << "original";
  for (const fs::path& pointed_at : {sentinel, elsewhere.path() / "absent"}) {
    SCOPED_TRACE(pointed_at.string());
    const fs::path planted = target_.path() / "pkg-1.0.tar.gz";
    fs::remove(planted);
    fs::create_symlink(pointed_at, planted);
    Link link(server_->url("/download/pkg-1.0.tar.gz?size=100"));
    auto [path, type] = Downloader(session_, "off")(link, target_.str());
    EXPECT_EQ(path, planted.string());
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ(read_file(path), pattern(100));
    EXPECT_EQ(read_file(sentinel.string()), "original");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "absent"));
  }
}

TEST_F(DownloadTest, HashesAreCheckedWhileTheFileIsWritten) {
  // Shown with and without a progress display: both feed the same check.
  for (const char* size : {"5000", "90000"}) {
    Link link(server_->url(std::string("/download/pkg-1.0.tar.gz?size=") + size));
    auto [path, type] = Downloader(session_, "off")(link, target_.str());
    std::string digest = utils::hash_file(path).hexdigest();
    utils::Hashes good({{"sha256", {digest}}});
    EXPECT_NO_THROW(Downloader(session_, "on")(link, target_.str(), &good));
    utils::Hashes bad({{"sha256", {std::string(64, '0')}}});
    try {
      Downloader(session_, "on")(link, target_.str(), &bad);
      FAIL() << "no error";
    } catch (const HashMismatch& e) {
      EXPECT_EQ(e.gots, (HashMismatch::Gots{{"sha256", digest}}));
    }
    utils::MissingHashes missing;
    EXPECT_THROW(Downloader(session_, "on")(link, target_.str(), &missing), HashMissing);
  }
}

TEST_F(DownloadTest, ContentDispositionNeverLeavesTheFolder) {
  struct Case {
    std::string disposition;
    std::string name;
  };
  const Case cases[] = {
      {"attachment; filename=\"../../evil-1.0.whl\"", "evil-1.0.whl"},
      {"attachment; filename=/etc/passwd", "passwd"},
      {"attachment; filename=\"sub/dir/\"", "link-1.0.whl"},
      {"attachment; filename=\"..\"", "link-1.0.whl"},
      {"attachment; filename=.", "link-1.0.whl"},
      {"attachment; filename=\"\"", "link-1.0.whl"},
      {"inline", "link-1.0.whl"},
      {"attachment; name=\"a;b\"; FileName=\"semi;colon-1.0.whl\"", "semi;colon-1.0.whl"},
      {"attachment; filename=\"quo\\\"te.whl\"", "quo\"te.whl"},
      {"attachment; filename=first.whl; filename=last.whl", "last.whl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    EXPECT_EQ(parse_content_disposition(c.disposition, "link-1.0.whl"), c.name);
  }
  // And through a real answer: the file lands inside the target folder.
  ScratchFolder outer;
  fs::create_directory(outer.path() / "in");
  Link link(
      server_->url("/download/link-1.0.whl?size=4&disposition=attachment;%20filename%3D"
                   "%22..%2F..%2Fescaped.whl%22"));
  auto [path, type] = Downloader(session_, "off")(link, (outer.path() / "in").string());
  EXPECT_EQ(path, (outer.path() / "in" / "escaped.whl").string());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(outer.path() / "escaped.whl"));
  EXPECT_EQ(sanitize_content_filename("a/b/c.whl"), "c.whl");
}

TEST_F(DownloadTest, ARedirectGivesTheExtensionOnlyWhenTheTypeGivesNone) {
  // The link's name ("redirect-to") has no extension.
  Link plain(server_->url("/redirect-to?url=/download/pkg.whl"));
  EXPECT_EQ(Downloader(session_, "off")(plain, target_.str()).first,
            target_.str() + "/redirect-to.whl");
  Link typed(server_->url("/redirect-to?url=/download/pkg.whl%3Ftype%3Dapplication/octet-stream"));
  auto [path, type] = Downloader(session_, "off")(typed, target_.str());
  EXPECT_EQ(type, "application/octet-stream");
  EXPECT_EQ(fs::path(path).extension(), ".bin");
}

TEST_F(DownloadTest, AnErrorStatusIsLoggedAndRaised) {
  LogCapture logs(LOGGER);
  Link link(server_->url("/status/404"));
  EXPECT_THROW(Downloader(session_, "on")(link, target_.str()), NetworkConnectionError);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].levelno, lg::CRITICAL);
  EXPECT_EQ(logs.records()[0].msg, "HTTP error 404 while getting " + link.str());
  EXPECT_TRUE(fs::is_empty(target_.path()));
}

TEST_F(DownloadTest, AWriteFailurePassesOn) {
  Link link(server_->url("/download/pkg-1.0.whl?size=10"));
  EXPECT_THROW(Downloader(session_, "on")(link, target_.str() + "/missing"), OSError);
  fs::create_directory(target_.path() / "pkg-1.0.whl");
  EXPECT_THROW(Downloader(session_, "on")(link, target_.str()), OSError);
}

TEST_F(DownloadTest, ACachedAnswerSaysSoAndIsStillWritten) {
  ScratchFolder cache;
  SkarnSession cached(0, cache.str(), {"127.0.0.1"});
  Link link(server_->url("/max-age/61"));
  Downloader download(cached, "on");
  {
    LogCapture logs(LOGGER);
    download(link, target_.str());
    EXPECT_EQ(messages(logs)[0].rfind("Downloading ", 0), 0u);
  }
  fs::remove(target_.path() / "61");
  LogCapture logs(LOGGER);
  auto [path, type] = download(link, target_.str());
  EXPECT_EQ(messages(logs), std::vector<std::string>{"Using cached " + link.url() + " (12 bytes)"});
  EXPECT_EQ(read_file(path), "fresh for 61");
  EXPECT_EQ(server_->count("/max-age/61"), 1u);
}

TEST_F(DownloadTest, ProgressDisplayOnlyForLargeOrUnsizedLiveDownloads) {
  struct Case {
    std::optional<std::uint64_t> size;
    bool cached;
    int level;
    bool shown;
  };
  const Case cases[] = {
      {40001, false, lg::INFO, true},
      {40000, false, lg::INFO, false},
      {std::nullopt, false, lg::INFO, true},
      {0, false, lg::INFO, true},
      {100, false, lg::INFO, false},
      {90000, true, lg::INFO, false},
      {90000, false, lg::DEBUG, true},
      {90000, false, lg::WARNING, false},
      {std::nullopt, false, lg::WARNING, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.value_or(-1) << " " << c.cached << " " << c.level);
    test::LoggerLevel level(LOGGER, c.level);
    EXPECT_EQ(shows_download_progress(c.size, c.cached), c.shown);
  }
}

// A fake file host: answers every request with the same small body.
class FakeFileHost : public BaseAdapter {
 public:
  ResponsePtr send(const std::shared_ptr<const Request>& request, const SendSettings&) override {
    auto response = std::make_shared<Response>();
    response->status_code = 200;
    response->url = request->url;
    response->request_ = request;
    response->headers.set("Content-Length", "5");
    response->set_body(std::make_unique<StringBody>("hello"));
    return response;
  }
};

TEST_F(DownloadTest, TheShownUrlIsShortOnThePublicFileHostAndRedactedElsewhere) {
  session_.mount("https://files.zanth.invalid/", std::make_shared<FakeFileHost>());
  session_.mount("https://mirror.invalid/", std::make_shared<FakeFileHost>());
  LogCapture logs(LOGGER);
  Downloader download(session_, "off");
  download(Link("https://files.zanth.invalid/a/b/pkg-1.0.whl?x=1#sha256=00"), target_.str());
  download(Link("https://user:secret@mirror.invalid/p/pkg-2.0.whl?x=1#md5=00"), target_.str());
  EXPECT_EQ(messages(logs), (std::vector<std::string>{
                                "Downloading pkg-1.0.whl (5 bytes)",
                                "Downloading https://user:****@mirror.invalid/p/pkg-2.0.whl?x=1 "
                                "(5 bytes)"}));
  EXPECT_EQ(read_file(target_.str() + "/pkg-2.0.whl"), "hello");
}

TEST_F(DownloadTest, ABatchDownloadsInTurnAndStopsAtTheFirstError) {
  std::vector<Link> links = {Link(server_->url("/download/a-1.0.whl?size=7")),
                             Link(server_->url("/status/410")),
                             Link(server_->url("/download/c-1.0.whl?size=7"))};
  LogCapture logs(LOGGER);
  BatchDownloader batch(session_, "on");
  // Nothing is fetched before the caller asks.
  auto before = server_->requests().size();
  auto sequence = batch(links, target_.str());
  EXPECT_EQ(server_->requests().size(), before);
  auto first = sequence.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, links[0]);
  EXPECT_EQ(first->second.first, target_.str() + "/a-1.0.whl");
  EXPECT_EQ(server_->requests().size(), before + 1);
  EXPECT_THROW(sequence.next(), NetworkConnectionError);
  EXPECT_TRUE(fs::exists(target_.path() / "a-1.0.whl"));
  EXPECT_FALSE(fs::exists(target_.path() / "c-1.0.whl"));

  auto all = batch({links[0], links[2]}, target_.str());
  std::vector<std::string> names;
  while (auto item = all.next()) names.push_back(fs::path(item->second.first).filename());
  EXPECT_EQ(names, (std::vector<std::string>{"a-1.0.whl", "c-1.0.whl"}));
}

TEST(GuessExtensionTest, ReadsTheWholeTypeValue) {
  EXPECT_EQ(guess_extension("application/zip"), ".zip");
  EXPECT_EQ(guess_extension("Application/ZIP"), ".zip");
  EXPECT_EQ(guess_extension("application/octet-stream"), ".bin");
  EXPECT_EQ(guess_extension("application/zip; charset=binary"), std::nullopt);
  EXPECT_EQ(guess_extension("application/x-no-such-type"), std::nullopt);
  EXPECT_EQ(guess_extension(""), std::nullopt);
}

}  // namespace
}  // namespace skarn::network
