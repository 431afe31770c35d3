#include "skarn/network/lazy_wheel.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "skarn/metadata/base.h"
#include "skarn/network/errors.h"
#include "skarn/network/session.h"
#include "skarn/utils/exceptions.h"
#include "support/env_var.h"
#include "support/scratch_folder.h"
#include "support/test_server.h"
#include "support/zip_builder.h"

namespace skarn::network {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;
using test::TestServer;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

using test::read_file;

// Where the central directory begins, from the end record (no comment).
std::int64_t central_directory_offset(const std::string& zip) {
  const auto* p = reinterpret_cast<const unsigned char*>(zip.data() + zip.size() - 22 + 16);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::int64_t>(p[3]) << 24);
}

class LazyWheelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    root_ = new ScratchFolder();
    server_ = new TestServer(folder_->str(), {"--root", root_->str()});
    auto wheel = [](const std::string& file, test::ZipMembers members) {
      members.push_back({"demo-1.0.dist-info/METADATA",
                         "Metadata-Version: 2.1\nName: Demo\n"
                         "Version: 1.0\nRequires-Dist: dep\n"});
      members.push_back({"demo-1.0.dist-info/WHEEL", "Wheel-Version: 1.0\n"});
      members.push_back({"demo-1.0.dist-info/RECORD", ""});
      test::write_zip((root_->path() / file).string(), members);
    };
    // The directory near the end; far from it (behind many members); a big wheel.
    wheel("near.whl", {{"demo/a.bin", random_bytes(22000, 1)}});
    test::ZipMembers many = {{"demo/a.bin", random_bytes(12000, 2)}};
    for (int i = 0; i < 60; ++i)
      many.push_back({"demo/" + std::string(50, 'n') + std::to_string(100 + i), ""});
    wheel("far.whl", many);
    wheel("big.whl", {{"demo/a.bin", random_bytes(400000, 3)}});
    test::write_file(root_->path() / "plain.txt", random_bytes(30000, 4));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
    delete folder_;
  }
  void SetUp() override { session_.timeout = 10; }

  // The Range headers sent since `from` requests were logged.
  static std::vector<std::string> ranges_since(std::size_t from) {
    std::vector<std::string> out;
    auto log = server_->requests();
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i]["headers"].contains("Range")) out.push_back(log[i]["headers"]["Range"]);
    return out;
  }
  static std::int64_t bytes_served(std::size_t from) {
    std::int64_t total = 0;
    for (const auto& r : ranges_since(from)) {
      auto dash = r.find('-');
      total += std::stoll(r.substr(dash + 1)) - std::stoll(r.substr(6, dash - 6)) + 1;
    }
    return total;
  }

  static ScratchFolder* folder_;
  static ScratchFolder* root_;
  static TestServer* server_;
  SkarnSession session_;
  ScratchFolder tmp_;
  test::EnvVar tmpdir_{"TMPDIR", tmp_.str().c_str()};
};
ScratchFolder* LazyWheelTest::folder_ = nullptr;
ScratchFolder* LazyWheelTest::root_ = nullptr;
TestServer* LazyWheelTest::server_ = nullptr;

TEST_F(LazyWheelTest, ServersWithoutRangesFailAfterOneHead) {
  const std::string urls[] = {
      "/ranged/near.whl?accept=-",     // no Accept-Ranges
      "/ranged/near.whl?accept=none",  //
      "/redirect-to?url=/ranged/near.whl",
      "/download/x.whl?size=10&length=0",  // no Content-Length
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto before = server_->requests().size();
    EXPECT_THROW(LazyZipOverHTTP(server_->url(url), session_), HTTPRangeRequestUnsupported);
    auto log = server_->requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back()["method"], "HEAD");
    EXPECT_EQ(log.back()["headers"]["Accept-Encoding"], "identity");
    EXPECT_TRUE(fs::is_empty(tmp_.path()));  // the temporary copy is gone
  }
  try {
    LazyZipOverHTTP(server_->url("/ranged/near.whl?accept=-"), session_);
  } catch (const HTTPRangeRequestUnsupported& e) {
    EXPECT_EQ(e.str(), "range request is not supported");
  }
  EXPECT_THROW(LazyZipOverHTTP(server_->url("/status/404"), session_), NetworkConnectionError);
}

TEST_F(LazyWheelTest, FetchesTheTailInChunksUntilTheDirectoryReads) {
  struct Case {
    std::string file;
    std::size_t fetches;
  };
  for (const auto& c : {Case{"near.whl", 1}, Case{"far.whl", 2}}) {
    SCOPED_TRACE(c.file);
    std::string zip = read_file(root_->path() / c.file);
    auto length = static_cast<std::int64_t>(zip.size());
    auto cd = central_directory_offset(zip);
    // The fixture puts the directory on the intended side of 20480.
    ASSERT_GT(length, 20481);
    ASSERT_LT(length, 30720);
    ASSERT_EQ(cd >= 20480, c.fetches == 1);
    ASSERT_GE(cd, 10240);

    auto before = server_->requests().size();
    LazyZipOverHTTP file(server_->url("/ranged/" + c.file), session_);
    std::string last = std::to_string(length - 1);
    std::vector<std::string> want = {"bytes=20480-" + last};
    if (c.fetches == 2) want.push_back("bytes=10240-20479");
    EXPECT_EQ(ranges_since(before), want);
    for (const auto& r : server_->requests())
      if (r["headers"].contains("Range")) {
        EXPECT_EQ(r["headers"]["Cache-Control"], "no-cache");
      }
    EXPECT_EQ(file.fetched_starts(), std::vector<std::int64_t>{c.fetches == 1 ? 20480 : 10240});
    EXPECT_EQ(file.fetched_ends(), std::vector<std::int64_t>{length - 1});
    EXPECT_EQ(file.size(), static_cast<std::uint64_t>(length));
    EXPECT_EQ(file.tell(), 0);
    EXPECT_EQ(file.mode(), "rb");
    EXPECT_TRUE(file.readable() && file.seekable() && !file.writable());
    EXPECT_EQ(fs::file_size(file.name()), static_cast<std::uintmax_t>(length));
  }
}

TEST_F(LazyWheelTest, ReadsFetchAWindowAndNeverTheSameBytesTwice) {
  std::string zip = read_file(root_->path() / "big.whl");
  LazyZipOverHTTP file(server_->url("/ranged/big.whl"), session_);
  auto before = server_->requests().size();

  EXPECT_TRUE(file.read(100) == zip.substr(0, 100));
  EXPECT_EQ(ranges_since(before), std::vector<std::string>{"bytes=0-10239"});
  EXPECT_EQ(file.tell(), 100);

  // Overlapping the first window: only the missing part goes out.
  file.seek(5000);
  EXPECT_TRUE(file.read(10000) == zip.substr(5000, 10000));
  EXPECT_EQ(ranges_since(before), (std::vector<std::string>{"bytes=0-10239", "bytes=10240-15239"}));
  EXPECT_EQ(file.fetched_starts().front(), 0);
  EXPECT_EQ(file.fetched_ends().front(), 15239);

  // Touching the fetched range: a separate interval.
  file.seek(15240);
  file.read(10);
  EXPECT_EQ(file.fetched_starts()[1], 15240);

  // Near the end the window reaches back to keep its size.
  auto length = static_cast<std::int64_t>(zip.size());
  EXPECT_EQ(file.seek(-50, 2), length - 50);
  EXPECT_TRUE(file.read(100) == zip.substr(zip.size() - 50));
  EXPECT_EQ(file.fetched_starts().back(), length - 10240);
  EXPECT_EQ(file.fetched_ends().back(), length - 1);

  // A read without a size gives the true rest of the file.
  file.seek(200000);
  EXPECT_TRUE(file.read(std::nullopt) == zip.substr(200000));
  EXPECT_EQ(file.seek(10, 1), length + 10);
  EXPECT_EQ(file.truncate(1000), 1000);
  EXPECT_EQ(fs::file_size(file.name()), 1000u);
  std::string name = file.name();
  file.close();
  EXPECT_TRUE(file.closed());
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(LazyWheelTest, AFailedRangeIsNotRecorded) {
  LazyZipOverHTTP file(server_->url("/ranged/big.whl"), session_);
  auto starts = file.fetched_starts();
  // The file disappears from the server: the range answer is a 404.
  fs::rename(root_->path() / "big.whl", root_->path() / "gone.whl");
  file.seek(0);
  EXPECT_THROW(file.read(10), HTTPError);
  fs::rename(root_->path() / "gone.whl", root_->path() / "big.whl");
  EXPECT_EQ(file.fetched_starts(), starts);
}

// A server may answer a range with another part of the file than asked: the
// whole file (a 200), or a range that starts earlier. Its bytes go where they
// belong, never at the requested offset; an answer that leaves bytes out
// ends the attempt as a server without ranges (a full download follows).
TEST_F(LazyWheelTest, AnswersOtherThanTheRangeNeverPutWrongBytesInPlace) {
  const std::string wheel = read_file(root_->path() / "far.whl");
  for (const char* mode : {"whole", "early"}) {
    SCOPED_TRACE(mode);
    const std::string url = server_->url("/ranged/far.whl?ranges=") + mode;
    auto dist = dist_from_wheel_url("demo", url, session_);
    EXPECT_EQ(dist->version().str(), "1.0");
    LazyZipOverHTTP file(url, session_);
    for (std::int64_t at : {std::int64_t{0}, std::int64_t{5000}, std::int64_t{12345}}) {
      file.seek(at);
      EXPECT_EQ(file.read(300), wheel.substr(static_cast<std::size_t>(at), 300)) << at;
    }
  }
  // The whole file came with the first answer: nothing more is asked for.
  LazyZipOverHTTP whole(server_->url("/ranged/far.whl?ranges=whole"), session_);
  EXPECT_EQ(whole.fetched_starts(), std::vector<std::int64_t>{0});
  EXPECT_EQ(whole.fetched_ends(),
            std::vector<std::int64_t>{static_cast<std::int64_t>(wheel.size()) - 1});
  auto before = server_->requests().size();
  whole.seek(100);
  EXPECT_EQ(whole.read(50), wheel.substr(100, 50));
  EXPECT_EQ(server_->requests().size(), before);
  whole.close();

  EXPECT_THROW(LazyZipOverHTTP(server_->url("/ranged/far.whl?ranges=short"), session_),
               HTTPRangeRequestUnsupported);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(LazyWheelTest, AWheelsMetadataCostsAFractionOfTheWheel) {
  auto size = static_cast<std::int64_t>(fs::file_size(root_->path() / "big.whl"));
  auto before = server_->requests().size();
  auto dist = dist_from_wheel_url("DEMO", server_->url("/ranged/big.whl#sha256=00"), session_);
  EXPECT_EQ(dist->canonical_name(), "demo");
  EXPECT_EQ(dist->raw_name(), "Demo");
  auto served = bytes_served(before);
  EXPECT_LT(served, size / 4) << served << " of " << size;
  for (const auto& r : server_->requests())
    EXPECT_EQ(r["path"].get<std::string>().find('#'), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // Not a ZIP archive: everything is fetched, then the archive reader fails.
  EXPECT_THROW(dist_from_wheel_url("demo", server_->url("/ranged/plain.txt"), session_),
               utils::ZipError);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace skarn::network
