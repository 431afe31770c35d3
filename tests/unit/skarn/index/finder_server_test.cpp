// The finder against index and find-links pages served on 127.0.0.1 by a
// small static server: several indexes, yanked files, Requires-Python,
// pre-releases, format control, redirects and pages that fail mid-way.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "skarn/index/package_finder.h"
#include "skarn/network/session.h"
#include "support/test_server.h"
#include "unit/skarn/cli/fixtures.h"

namespace skarn::index {
namespace {

namespace fs = std::filesystem;
using skarn::test_support::LogCapture;

// Serves a folder as a web server would (index.html for folders, a redirect
// to add the missing "/"), plus /truncated/<name>: an HTML head promising
// more body than is sent before the connection closes.
constexpr const char* SERVER = R"PY(
import http.server, socketserver, sys, os
root = sys.argv[1]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        if self.path.startswith("/truncated/"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"<a href='foo-9.0.tar.gz'>")
            self.wfile.flush()
            self.close_connection = True
            return
        if self.path.startswith("/stall/"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.flush()
            import time
            time.sleep(3)
            return
        return super().do_GET()
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Ties the Python process to the object's lifetime: the constructor starts it and the destructor
// stops it. Copying is deleted because two owners would stop the same process twice.
class StaticServer {
 public:
  // The script binds port 0, so the system picks a free port and test runs cannot collide on a
  // fixed one. It prints the chosen number as its first line, flushed at once, and url() builds
  // addresses from server_.port.
  explicit StaticServer(const std::string& root)
      : server_(test::start_port_server({"/usr/bin/python3", "-c", SERVER, root})) {}
  ~StaticServer() { test::stop_port_server(server_); }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port) + path;
  }

 private:
  test::ServerProcess server_;
};

// The folder and the server are static and shared by the whole suite, so tests must treat the
// pages as read-only. The session is a plain member and therefore new for each test, which lets
// one test shorten its timeout without touching the others.
class FinderOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "finder-server-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a
    // std::string, not a literal.
    root = new fs::path(mkdtemp(tmpl.data()));
    // The escaped value reads as >=4 once the entity is decoded, which the 3.11 target of finder()
    // fails. The archives named here need not exist, except foo-1.0, because candidates are judged
    // by their links.
    write("one/foo/index.html",
          "<a href='../../files/foo-1.0.tar.gz'>1.0</a>"
          "<a href='../../files/foo-3.0.tar.gz' data-yanked='bad release'>3.0</a>"
          "<a href='../../files/foo-2.5.tar.gz' data-requires-python='&gt;=4'>2.5</a>");
    // These links start at the server root, while those of the first index climb with "../..", so
    // both ways of resolving an href are covered. Both end under /files/.
    write("two/foo/index.html",
          "<a href='/files/foo-2.0.tar.gz'>2.0</a>"
          "<a href='/files/foo-1.5-py3-none-any.whl'>1.5</a>"
          "<a href='/files/foo-4.0b1.tar.gz'>4.0b1</a>");
    write("links/foo.html", "<a href='../files/foo-2.2.zip'>2.2</a>");
    // The server derives the type from the .txt ending and sends text/plain. If the page were
    // parsed all the same, version 7.0 would show up among the candidates.
    write("plain/foo.txt", "<a href='foo-7.0.tar.gz'>7.0</a>");
    // This one must really exist, since a test names it as a find-links location and the server
    // has to answer a HEAD request for it.
    write("files/foo-1.0.tar.gz", "not a real archive");
    server = new StaticServer(root->string());
  }
  // The server goes first, so nothing is still serving the folder when it is removed. The
  // error_code overload keeps a failed removal from throwing out of the teardown.
  static void TearDownTestSuite() {
    delete server;
    std::error_code ec;
    fs::remove_all(*root, ec);
    delete root;
  }
  static void write(const std::string& rel, const std::string& text) {
    fs::create_directories((*root / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // server can be asked for it.
    std::ofstream(*root / rel) << text;
  }

  // Pins the target to CPython 3.11 on linux_x86_64, so results do not depend on the machine
  // running the tests. Yanked files are allowed by default here, unlike in the folder-based finder
  // tests.
  std::unique_ptr<PackageFinder> finder(std::vector<std::string> index_urls,
                                        std::vector<std::string> find_links = {},
                                        bool allow_yanked = true) {
    models::SearchScope scope;
    scope.index_urls = std::move(index_urls);
    scope.find_links = std::move(find_links);
    models::SelectionPreferences prefs(allow_yanked);
    return PackageFinder::create(
        LinkCollector(session, scope), prefs,
        models::TargetPython(std::vector<std::string>{"linux_x86_64"}, std::vector<int>{3, 11},
                             std::vector<std::string>{"cp311"}, "cp"));
  }
  // Returns the applicable versions from the worst ranked to the best, so the last entry is
  // normally the chosen one.
  static std::vector<std::string> versions(const BestCandidateResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.iter_applicable()) out.push_back(c.version.str());
    return out;
  }

  static fs::path* root;
  static StaticServer* server;
  network::SkarnSession session;
};
fs::path* FinderOnServer::root = nullptr;
StaticServer* FinderOnServer::server = nullptr;

TEST_F(FinderOnServer, SeveralIndexesYankedAndRequiresPython) {
  // One index URL ends in a slash and the other does not. Both must lead to the project page
  // /foo/, also when the project is asked for as "Foo".
  auto f = finder({server->url("/one"), server->url("/two/")});
  const auto& result = f->find_best_candidate("Foo");
  // 3.0 is yanked (ranked last), 2.5 needs another Python, 4.0b1 is a pre-release.
  EXPECT_EQ(versions(result), (std::vector<std::string>{"3.0", "1.0", "1.5", "2.0"}));
  EXPECT_EQ(result.best_candidate->link.url(), server->url("/files/foo-2.0.tar.gz"));
  EXPECT_EQ(result.best_candidate->link.comes_from(), server->url("/two/foo/"));

  auto pre = finder({server->url("/two")});
  // Set before the first query, because a finder keeps the result it has computed for a name.
  pre->set_allow_all_prereleases();
  EXPECT_EQ(pre->find_best_candidate("foo").best_candidate->version.str(), "4.0b1");

  // The specifier >2 rules out 1.0, and 2.5 already fell to its Requires-Python, so the yanked 3.0
  // is all that is left and gets chosen despite its rank.
  auto yanked_only = finder({server->url("/one")});
  EXPECT_EQ(yanked_only->find_best_candidate("foo", standards::SpecifierSet(">2"))
                .best_candidate->version.str(),
            "3.0");
}

TEST_F(FinderOnServer, FormatControl) {
  auto no_binary = finder({server->url("/two")});
  // Dropping the 1.5 wheel leaves 2.0 and 4.0b1, and the pre-release gives way to the final
  // version. Below, the ":all:" entry has the opposite effect for every project and leaves just
  // the wheel.
  no_binary->format_control->no_binary.insert("foo");
  EXPECT_EQ(versions(no_binary->find_best_candidate("foo")), (std::vector<std::string>{"2.0"}));
  auto only_binary = finder({server->url("/two")});
  only_binary->format_control->only_binary.insert(":all:");
  EXPECT_EQ(versions(only_binary->find_best_candidate("foo")), (std::vector<std::string>{"1.5"}));
}

TEST_F(FinderOnServer, FindLinksPagesRedirectsAndSkippedPages) {
  LogCapture log("skarn.index.collector", utils::logging::DEBUG);
  // The last location lacks its final slash, so the server answers with a redirect to /one/foo/.
  auto f = finder({}, {server->url("/links/foo.html"), server->url("/plain/foo.txt"),
                       server->url("/truncated/foo.html"), server->url("/files/foo-1.0.tar.gz"),
                       server->url("/one/foo")});
  // This list is neither ranked nor freed of duplicates: foo-1.0 appears twice, once as a location
  // of its own and once from the redirected page. Version 2.5 is absent because of its
  // Requires-Python.
  const auto& all = f->find_all_candidates("foo");
  std::vector<std::string> got;
  for (const auto& c : all) got.push_back(c.link.url());
  // The archive location is a file candidate; the redirected folder page
  // resolves its links against the final URL; the other pages are skipped.
  EXPECT_EQ(got, (std::vector<std::string>{
                     server->url("/files/foo-1.0.tar.gz"), server->url("/files/foo-2.2.zip"),
                     server->url("/files/foo-1.0.tar.gz"), server->url("/files/foo-3.0.tar.gz")}));
  auto warnings = log.at(utils::logging::WARNING);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Skipping page " + server->url("/plain/foo.txt") +
                             " because the GET request got Content-Type: text/plain.The only "
                             "supported Content-Type is text/html");
  // A location that looks like an archive is probed with HEAD first, so no body is downloaded just
  // to learn that it is not HTML. The reported type is left out of the comparison.
  EXPECT_TRUE(warnings[1].starts_with("Skipping page " + server->url("/files/foo-1.0.tar.gz") +
                                      " because the HEAD request got Content-Type: "))
      << warnings[1];
  // The server promises 100000 bytes and sends 25, so the fetch fails after a good status line.
  // The foo-9.0 link in those bytes must not become a candidate, which the list above has
  // confirmed.
  bool truncated_logged = false;
  for (const auto& m : log.at(utils::logging::DEBUG))
    if (m.starts_with("Could not fetch URL " + server->url("/truncated/foo.html") + ": "))
      truncated_logged = true;
  EXPECT_TRUE(truncated_logged);
}

TEST_F(FinderOnServer, BodyTimeoutSkipsThePage) {
  LogCapture log("skarn.index.collector", utils::logging::DEBUG);
  // The server sends its headers at once and then sleeps for 3 seconds, so half a second runs out
  // while the body is being read, not while connecting.
  session.timeout = 0.5;
  auto f = finder({}, {server->url("/stall/foo.html"), server->url("/links/foo.html")});
  // The one candidate is foo-2.2.zip from the second page: a stalled page costs its own links and
  // no others.
  EXPECT_EQ(f->find_all_candidates("foo").size(), 1u);
  auto debug = log.at(utils::logging::DEBUG);
  EXPECT_NE(
      std::find(debug.begin(), debug.end(),
                "Could not fetch URL " + server->url("/stall/foo.html") + ": timed out - skipping"),
      debug.end());
}

TEST_F(FinderOnServer, MissingPagesAreSkipped) {
  LogCapture log("skarn.index.collector", utils::logging::DEBUG);
  auto f = finder({server->url("/nowhere"), server->url("/two")});
  // The index that answers 404 comes first, so this also shows that the search goes on to the next
  // one.
  EXPECT_EQ(f->find_best_candidate("foo").best_candidate->version.str(), "2.0");
  bool logged = false;
  for (const auto& m : log.at(utils::logging::DEBUG))
    if (m.starts_with("Could not fetch URL " + server->url("/nowhere/foo/") + ": 404"))
      logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace skarn::index
