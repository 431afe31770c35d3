#include "skarn/network/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "support/python_oracle.h"

namespace skarn::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CacheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skarn-cache-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/http";
  }
  void TearDown() override {
    chmod(root_.c_str(), 0700);
    fs::remove_all(root_);
  }
  std::string root_, dir_;
};

TEST_F(CacheStore, EntryPathIsFiveFoldersThenTheWholeDigest) {
  SafeFileCache cache(dir_);
  // hashlib.sha224(b"https://example.invalid/").hexdigest()
  EXPECT_EQ(cache.get_cache_path("https://example.invalid/"),
            dir_ + "/6/4/4/b/9/644b9407b532061dbc35b88d7a2c7d01f2326eef54816bf604ee0268");
}

TEST_F(CacheStore, StoresReadsAndDeletes) {
  SafeFileCache cache(dir_);
  EXPECT_EQ(cache.get("k"), std::nullopt);
  cache.set("k", std::string("a\0b", 3));
  EXPECT_EQ(cache.get("k"), std::string("a\0b", 3));
  cache.set("k", "new");
  EXPECT_EQ(cache.get("k"), "new");
  cache.del("k");
  EXPECT_EQ(cache.get("k"), std::nullopt);
  cache.del("k");  // a missing entry is no error
  // Nothing but the entry file is left in its folder: no temporary files.
  cache.set("k", "v");
  auto folder = fs::path(cache.get_cache_path("k")).parent_path();
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(CacheStore, UnwritableFolderIsSilentlyAMiss) {
  if (geteuid() == 0) {
    // Root writes anywhere; a path under a regular file fails for everyone.
    std::ofstream(root_ + "/file") << "x";
    SafeFileCache cache(root_ + "/file/http");
    cache.set("k", "v");
    EXPECT_EQ(cache.get("k"), std::nullopt);
    cache.del("k");
    return;
  }
  fs::create_directories(dir_);
  chmod(dir_.c_str(), 0500);
  SafeFileCache cache(dir_);
  cache.set("k", "v");
  EXPECT_EQ(cache.get("k"), std::nullopt);
}

// The stores the session makes: writes go to the process's writer, which the
// tests hold still so that what a store sees of a pending write shows.
class BackgroundStore : public CacheStore {
 protected:
  using Writes = SafeFileCache::Writes;

  // The files below the cache folder by path, with their bytes.
  std::map<std::string, std::string> on_disk() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().string()] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return out;
  }
};

TEST_F(BackgroundStore, PendingWritesAreSeenByEitherStoreOnTheFolder) {
  enum class Op { set, del };
  struct Case {
    const char* name;
    std::vector<std::pair<Op, std::string>> steps;  // on the writing store
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"one store", {{Op::set, "v1"}}, "v1"},
      {"the last of several", {{Op::set, "v1"}, {Op::set, "v2"}, {Op::set, "v3"}}, "v3"},
      {"deleted after it was handed over", {{Op::set, "v1"}, {Op::del, ""}}, std::nullopt},
      {"stored again after a delete", {{Op::set, "v1"}, {Op::del, ""}, {Op::set, "v2"}}, "v2"},
  };
  for (const auto& c : cases) {
    for (bool other_store : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << c.name << (other_store ? ", read by the other store" : ""));
      fs::remove_all(dir_);
      SafeFileCache writer(dir_, Writes::background), reader(dir_, Writes::background);
      const SafeFileCache& looker = other_store ? reader : writer;
      {
        CacheWriterPause pause;
        for (const auto& [op, value] : c.steps) {
          if (op == Op::set)
            writer.set("k", value);
          else
            writer.del("k");
        }
        EXPECT_TRUE(on_disk().empty()) << "a store waited for the writer";
        EXPECT_EQ(looker.get("k"), c.seen);
      }
      drain_cache_writes();
      std::map<std::string, std::string> want;
      if (c.seen) want[writer.get_cache_path("k")] = *c.seen;
      EXPECT_EQ(on_disk(), want) << "the entry alone, complete, and no temporary file";
    }
  }
}

TEST_F(BackgroundStore, DrainLeavesEveryEntryCompleteOnDisk) {
  SafeFileCache cache(dir_, Writes::background);
  // More than the writer may hold in memory, so stores also write the oldest
  // pending entries themselves; and a body spooled to a file.
  const std::string big(3 << 20, 'b');
  std::unique_ptr<std::FILE, FileCloser> spool(std::tmpfile());
  ASSERT_TRUE(spool);
  std::fputs("spooled body", spool.get());
  std::map<std::string, std::string> want;
  {
    CacheWriterPause pause;
    for (int i = 0; i < 4; ++i) {
      const std::string key = "big" + std::to_string(i);
      cache.set(key, EntryBytes{.head = "h", .body = big, .tail = key});
      want[cache.get_cache_path(key)] = "h" + big + key;
    }
    cache.set("spooled", EntryBytes{.head = "<", .spool = std::move(spool), .tail = ">"});
    want[cache.get_cache_path("spooled")] = "<spooled body>";
    drain_cache_writes();
    const auto got = on_disk();
    EXPECT_TRUE(got == want) << "entries whole, no temporary files";
    EXPECT_EQ(got.size(), want.size());
  }
}

TEST_F(BackgroundStore, UnwritableFolderIsStillSilentlyAMiss) {
  std::ofstream(root_ + "/file") << "x";  // a path under a regular file fails even for root
  SafeFileCache cache(root_ + "/file/http", Writes::background);
  {
    CacheWriterPause pause;
    cache.set("k", "v");
    EXPECT_EQ(cache.get("k"), std::nullopt);
    cache.set("k", "v");
    cache.del("k");
  }
  cache.set("k", "v");
  drain_cache_writes();
  EXPECT_EQ(cache.get("k"), std::nullopt);
}

TEST(CacheUrl, NormalisesSchemeAndHostButNotPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Example.COM/Simple/Pkg/#frag", "https://example.com/Simple/Pkg/"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com/a?x=1#f", "https://example.com/a?x=1"},
      {"http://example.com/a", "http://example.com/a"},
      {"https://example.com/a?", "https://example.com/a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cache_url(in), want) << in;
}

CacheRequest get(const std::string& url, Headers headers = {}) {
  return CacheRequest{"GET", url, std::move(headers)};
}

TEST(CacheEntry, RoundTripsAndHonoursVary) {
  StoredResponse r;
  r.body = std::string(
      "\x00\xff"
      "body",
      6);
  r.headers = {{"Content-Type", "text/html"},
               {"Vary", "Accept-Encoding, X-Test"},
               {"Transfer-Encoding", "chunked"}};
  r.status = 200;
  r.reason = "OK";
  auto req = get("https://h/", {{"Accept-Encoding", "gzip"}});
  std::string entry = serialize_entry(req, r);
  ASSERT_TRUE(entry.starts_with("cc=4,"));

  auto back = deserialize_entry(req, entry);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, r.body);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(back->reason, "OK");
  EXPECT_EQ(back->headers.get("content-type"), "text/html");
  EXPECT_FALSE(back->headers.contains("transfer-encoding"));

  EXPECT_FALSE(deserialize_entry(get("https://h/", {{"Accept-Encoding", "br"}}), entry));
  EXPECT_FALSE(deserialize_entry(get("https://h/"), entry));
  EXPECT_FALSE(
      deserialize_entry(get("https://h/", {{"Accept-Encoding", "gzip"}, {"X-Test", "1"}}), entry));
}

// An entry read from the store gives up its text as the body: an entry can
// hold a page of hundreds of megabytes. Both readings agree, for a body of
// a few bytes as for a large one.
TEST(CacheEntry, BodyTakenOutOfTheEntryText) {
  for (std::size_t size : {std::size_t{3}, std::size_t{1} << 20}) {
    StoredResponse r;
    r.body = std::string(size, 'p');
    r.body.front() = '<';
    r.body.back() = '>';
    r.headers = {{"ETag", "\"x\""}};
    auto req = get("https://h/");
    std::string entry = serialize_entry(req, r);
    auto viewed = deserialize_entry(req, std::string_view(entry));
    ASSERT_TRUE(viewed) << size;
    const char* buffer = entry.data();
    auto taken = deserialize_entry(req, std::move(entry));
    ASSERT_TRUE(taken) << size;
    EXPECT_EQ(taken->body, r.body) << size;
    EXPECT_EQ(viewed->body, r.body) << size;
    EXPECT_EQ(taken->headers.get("etag"), "\"x\"") << size;
    if (size > 15) {
      EXPECT_EQ(taken->body.data(), buffer) << size;  // not copied
    }
  }
}

TEST(CacheEntry, GarbageAndOtherVersionsAreUnusable) {
  auto req = get("https://h/");
  // The last two declare four billion elements in five bytes: refused, never reserved for.
  for (std::string_view bad : {"cc=4", "", "garbage", "cc=4,\xc1", "cc=3,\x80", "xx=4,\x80",
                               "cc=4,\xdd\xff\xff\xff\xff", "cc=4,\xdf\xff\xff\xff\xff"})
    EXPECT_FALSE(deserialize_entry(req, bad)) << bad;
}

// The older entry form, made by the interpreter's zlib, json and base64.
TEST(CacheEntry, ReadsTheOlderCompressedForm) {
  const char* script = R"PY(
import base64, json, sys, zlib
b = lambda s: base64.b64encode(s.encode("latin-1")).decode()
entry = {"response": {"body": b("hi\x00"), "headers": {b("ETag"): b("x")}, "status": 200,
                      "version": 11, "reason": b("OK"), "strict": 0, "decode_content": False},
         "vary": {b("Accept"): b("text/html")}}
data = b"cc=2," + zlib.compress(json.dumps(entry).encode())
print(json.dumps(list(data)))
)PY";
  auto bytes = skarn::test::run_python_oracle(script, nullptr);
  std::string entry;
  for (int v : bytes) entry += static_cast<char>(v);
  auto back = deserialize_entry(get("https://h/", {{"Accept", "text/html"}}), entry);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, std::string("hi\0", 3));
  EXPECT_EQ(back->headers.get("ETag"), "x");
  EXPECT_EQ(back->reason, "OK");
  EXPECT_FALSE(deserialize_entry(get("https://h/"), entry));
}

struct ControllerFixture : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/skarn-cache-XXXXXX";
    root_ = mkdtemp(tmpl);
    cache_ = std::make_unique<SafeFileCache>(root_ + "/http");
    ctl_ = std::make_unique<CacheController>(*cache_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static StoredResponse ok(Headers h, std::string body = "page") {
    StoredResponse r;
    r.headers = std::move(h);
    r.body = std::move(body);
    r.reason = "OK";
    return r;
  }

  std::string root_;
  std::unique_ptr<SafeFileCache> cache_;
  std::unique_ptr<CacheController> ctl_;
};

constexpr const char* kDate = "Mon, 21 Dec 2026 10:00:00 GMT";
const auto kThen = std::chrono::system_clock::from_time_t(1797847200);  // kDate

TEST(HttpDate, ReadsTheThreeForms) {
  for (const char* form : {"Mon, 21 Dec 2026 10:00:00 GMT", "Monday, 21-Dec-26 10:00:00 GMT",
                           "Mon Dec 21 10:00:00 2026"}) {
    std::chrono::system_clock::time_point t{};
    EXPECT_TRUE(parse_http_date(form, t)) << form;
    EXPECT_EQ(t, kThen) << form;
  }
  std::chrono::system_clock::time_point t{};
  EXPECT_FALSE(parse_http_date("yesterday", t));
}

TEST_F(ControllerFixture, FreshEntriesAnswerAndStaleOnesGo) {
  auto req = get("https://h/simple/");
  ctl_->cache_response(req, ok({{"Date", kDate}, {"Cache-Control", "max-age=600"}}));
  EXPECT_TRUE(ctl_->cached_request(req, kThen + 10s));
  // The request's own max-age=0 skips the lookup (index pages are revalidated).
  EXPECT_FALSE(ctl_->cached_request(get("https://h/simple/", {{"Cache-Control", "max-age=0"}}),
                                    kThen + 10s));
  // min-fresh pushes the age past the lifetime.
  EXPECT_FALSE(ctl_->cached_request(get("https://h/simple/", {{"Cache-Control", "min-fresh=600"}}),
                                    kThen + 10s));
  // Stale without a validator: deleted.
  EXPECT_FALSE(ctl_->cached_request(req, kThen + 601s));
  EXPECT_FALSE(cache_->get(cache_url(req.url)));
}

TEST_F(ControllerFixture, ValidatedEntriesStayAndAreRevalidated) {
  auto req = get("https://h/f.whl");
  ctl_->cache_response(req, ok({{"ETag", "\"abc\""}, {"Last-Modified", kDate}}, "wheel"));
  EXPECT_FALSE(ctl_->cached_request(req, kThen));
  ASSERT_TRUE(cache_->get(cache_url(req.url)));
  Headers cond = ctl_->conditional_headers(req);
  EXPECT_EQ(cond.get("If-None-Match"), "\"abc\"");
  EXPECT_EQ(cond.get("If-Modified-Since"), kDate);

  StoredResponse not_modified;
  not_modified.status = 304;
  not_modified.headers = {{"ETag", "\"abc\""}, {"Content-Length", "0"}, {"X-New", "1"}};
  auto updated = ctl_->update_cached_response(req, not_modified);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 200);
  EXPECT_EQ(updated->body, "wheel");
  EXPECT_EQ(updated->headers.get("X-New"), "1");
  EXPECT_FALSE(updated->headers.contains("Content-Length"));
}

TEST_F(ControllerFixture, StoresOnlyWhatTheRulesAllow) {
  struct Case {
    const char* label;
    int status;
    Headers headers;
    std::string body;
    Headers request_headers;
    bool stored;
  };
  const Case cases[] = {
      {"etag", 200, {{"ETag", "x"}}, "b", {}, true},
      {"301 always", 301, {}, "", {}, true},
      {"date and max-age", 200, {{"Date", kDate}, {"Cache-Control", "max-age=5"}}, "b", {}, true},
      {"date and expires", 203, {{"Date", kDate}, {"Expires", kDate}}, "b", {}, true},
      {"no validator", 200, {{"Date", kDate}}, "b", {}, false},
      {"max-age zero", 200, {{"Date", kDate}, {"Cache-Control", "max-age=0"}}, "b", {}, false},
      {"status 404", 404, {{"ETag", "x"}}, "b", {}, false},
      {"short body", 200, {{"ETag", "x"}, {"Content-Length", "10"}}, "b", {}, false},
      {"length past any integer",
       200,
       {{"ETag", "x"}, {"Content-Length", "99999999999999999999999"}},
       "b",
       {},
       false},
      {"no-store", 200, {{"ETag", "x"}, {"Cache-Control", "no-store"}}, "b", {}, false},
      {"request no-store", 200, {{"ETag", "x"}}, "b", {{"Cache-Control", "no-store"}}, false},
      {"vary star", 200, {{"ETag", "x"}, {"Vary", "*"}}, "b", {}, false},
      {"vary on a secret",
       200,
       {{"ETag", "x"}, {"Vary", "Accept, Authorization"}},
       "b",
       {{"Authorization", "Basic dTpw"}},
       false},
      {"vary on an absent secret", 200, {{"ETag", "x"}, {"Vary", "Authorization"}}, "b", {}, true},
  };
  for (const auto& c : cases) {
    auto req = get(std::string("https://h/") + c.label, c.request_headers);
    StoredResponse r = ok(c.headers, c.body);
    r.status = c.status;
    ctl_->cache_response(req, r);
    EXPECT_EQ(cache_->get(cache_url(req.url)).has_value(), c.stored) << c.label;
  }
  // Only GET is stored.
  CacheRequest head{"HEAD", "https://h/head", {}};
  ctl_->cache_response(head, ok({{"ETag", "x"}}));
  EXPECT_FALSE(cache_->get(cache_url(head.url)));
}

TEST_F(ControllerFixture, UndecodableEntryIsSkipped) {
  auto req = get("https://h/x");
  cache_->set(cache_url(req.url), "cc=4");
  EXPECT_FALSE(ctl_->cached_request(req, kThen));
}

}  // namespace
}  // namespace skarn::network
