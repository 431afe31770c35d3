#include "skarn/network/adapters.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "skarn/network/errors.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::network {
namespace {

auto& pool_logger() {
  static auto& logger = utils::logging::getLogger("skarn._vendor.connectionpool");
  return logger;
}

// Sleeps in slices of at most 50 ms so that an interrupt is noticed during a long pause. The check
// after the loop catches one that came in the last slice, and it also runs when the pause is zero.
void interruptible_sleep(double seconds) {
  using namespace std::chrono;
  auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  while (steady_clock::now() < end) {
    check_interrupt();
    // The deadline may pass between the loop test and this line; a negative duration makes
    // `sleep_for` return at once.
    steady_clock::duration left = end - steady_clock::now();
    std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(50)));
  }
  check_interrupt();
}

std::string url_path(std::string_view url) {
  auto parts = utils::urlparse::urlsplit(url);
  std::string path = parts.path.empty() ? "/" : parts.path;
  if (!parts.query.empty()) path += "?" + parts.query;
  return path;
}

std::string pool_name(std::string_view url) {
  auto parts = utils::urlparse::urlsplit(url);
  auto [host, port] = utils::parse_netloc(parts.netloc);
  int p = port.value_or(parts.scheme == "https" ? 443 : 80);
  return fmt::format("{}ConnectionPool(host='{}', port={})",
                     parts.scheme == "https" ? "HTTPS" : "HTTP", host.value_or(""), p);
}

// The failure after the last retry keeps its kind; its text tells what was tried.
[[noreturn]] void raise_exhausted(const RequestException& e, std::string_view url) {
  std::string text = fmt::format("{}: Max retries exceeded with url: {} (Caused by {}('{}'))",
                                 pool_name(url), url_path(url), e.type_name(), e.message());
  // The specific kinds are tested before the general `ConnectionError`, which takes whatever is
  // left, so callers can still tell a certificate failure from a timeout.
  if (dynamic_cast<const SSLError*>(&e)) throw SSLError(text);
  if (dynamic_cast<const ProxyError*>(&e)) throw ProxyError(text);
  if (dynamic_cast<const ConnectTimeout*>(&e)) throw ConnectTimeout(text);
  if (dynamic_cast<const ReadTimeout*>(&e)) throw ReadTimeout(text);
  throw ConnectionError(text);
}

// Any other kind of failure leaves `HTTPAdapter::send` on the first try, without using up a retry.
bool retriable(const RequestException& e) {
  return dynamic_cast<const ConnectionError*>(&e) || dynamic_cast<const ReadTimeout*>(&e);
}

ResponsePtr from_stored(StoredResponse&& stored, const std::shared_ptr<const Request>& request) {
  auto response = std::make_shared<Response>();
  response->status_code = stored.status;
  response->reason = stored.reason;
  response->version = stored.version;
  response->headers = stored.headers;
  if (auto te = response->headers.get("transfer-encoding"); te && iequals(*te, "chunked"))
    response->headers.erase("transfer-encoding");
  response->url = request->url;
  response->request_ = request;
  response->from_cache = true;
  response->set_body(std::make_unique<StringBody>(std::move(stored.body)));
  return response;
}

// Passes the body through and stores the response once the last byte is read.
// A body beyond a small size is kept in an anonymous temporary file instead
// of memory, so a large cached download still streams in bounded memory.
class CachingBody : public BodySource {
 public:
  static constexpr std::size_t SPOOL_LIMIT = 1 << 20;

  CachingBody(std::unique_ptr<BodySource> inner, std::shared_ptr<SafeFileCache> cache,
              CacheRequest request, StoredResponse head)
      : inner_(std::move(inner)),
        cache_(std::move(cache)),
        request_(std::move(request)),
        head_(std::move(head)) {}

  bool read(std::string& out, std::size_t max) override {
    if (!inner_) return false;
    std::size_t before = out.size();
    if (inner_->read(out, max)) {
      keep(std::string_view(out).substr(before));
      return true;
    }
    inner_.reset();
    if (!storing_) return false;
    // The store takes the body over: it may be written after this returns.
    CacheController controller(*cache_);
    if (spool_)
      controller.cache_spooled_response(request_, head_, std::move(spool_), size_);
    else
      controller.cache_response(request_, std::move(head_));
    return false;
  }
  void close() override {
    if (inner_) inner_->close();
    inner_.reset();
  }

 private:
  void keep(std::string_view block) {
    if (!storing_) return;
    size_ += block.size();
    if (!spool_ && head_.body.size() + block.size() > SPOOL_LIMIT) {
      spool_.reset(std::tmpfile());
      if (!spool_ ||
          std::fwrite(head_.body.data(), 1, head_.body.size(), spool_.get()) != head_.body.size())
        storing_ = false;  // no room to keep it: the response is simply not stored
      std::string().swap(head_.body);
    }
    if (!storing_) return;
    if (spool_) {
      if (std::fwrite(block.data(), 1, block.size(), spool_.get()) != block.size())
        storing_ = false;
    } else {
      head_.body.append(block);
    }
  }

  std::unique_ptr<BodySource> inner_;
  std::shared_ptr<SafeFileCache> cache_;
  CacheRequest request_;
  StoredResponse head_;
  std::unique_ptr<std::FILE, FileCloser> spool_;
  std::uint64_t size_ = 0;
  // Once false it stays false: the caller still gets every block, but the copy has a gap and must
  // not be stored.
  bool storing_ = true;
};

class FileBody : public BodySource {
 public:
  explicit FileBody(int fd) : file_(fd) {}
  bool read(std::string& out, std::size_t max) override {
    if (file_.fd < 0) return false;
    std::size_t before = out.size();
    out.resize(before + max);
    ssize_t n;
    do {
      n = ::read(file_.fd, out.data() + before, max);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      out.resize(before);
      int err = errno;
      close();
      if (n < 0) throw OSError(err);
      return false;
    }
    out.resize(before + static_cast<std::size_t>(n));
    return true;
  }
  void close() override { file_.reset(); }

 private:
  utils::UniqueFd file_;
};

const char* os_error_kind(int err) {
  switch (err) {
    case ENOENT:
      return "FileNotFoundError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    case ENOTDIR:
      return "NotADirectoryError";
    case EISDIR:
      return "IsADirectoryError";
    default:
      return "OSError";
  }
}

// RFC 1123 in GMT, spelled out by hand: the locale must not name the days.
std::string http_date(std::time_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // `tm_wday` counts from Sunday and `tm_mon` from January, both from 0, which fixes the order of
  // the two tables. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

using TypeMap = std::unordered_map<std::string, std::string>;

const std::vector<std::pair<std::string, std::vector<std::string>>>& system_mime_types();

// The built-in types, overridden by the system's table as the interpreter's
// own guesser does.
const TypeMap& mime_types() {
  static const TypeMap map = [] {
    TypeMap m = {{".html", "text/html"},
                 {".htm", "text/html"},
                 {".txt", "text/plain"},
                 {".json", "application/json"},
                 {".zip", "application/zip"},
                 {".tar", "application/x-tar"},
                 {".py", "text/x-python"},
                 {".xml", "text/xml"},
                 {".css", "text/css"},
                 {".js", "text/javascript"},
                 {".pdf", "application/pdf"},
                 {".png", "image/png"},
                 {".exe", "application/octet-stream"}};
    // Later entries replace earlier ones, so an extension listed under two types ends up with the
    // last.
    for (const auto& [type, exts] : system_mime_types())
      for (const auto& ext : exts) m[ext] = type;
    return m;
  }();
  return map;
}

// The lines of the system's table in order: a type and its extensions.
const std::vector<std::pair<std::string, std::vector<std::string>>>& system_mime_types() {
  static const auto table = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    // If the file cannot be opened, the loop does not run and the table is empty, leaving just the
    // built-in types.
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type;
      if (!(words >> type)) continue;
      std::vector<std::string> exts;
      for (std::string ext; words >> ext;) exts.push_back("." + ext);
      // Types without extensions are left out; `guess_extension` relies on this when it takes the
      // first one unchecked.
      if (!exts.empty()) lines.emplace_back(std::move(type), std::move(exts));
    }
    return lines;
  }();
  return table;
}

// The result keeps its dot and is a view into `name`: "a/b.tar.gz" gives ".gz". A base name whose
// only dot comes first, such as ".profile", has no extension.
std::string_view extension_of(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base.substr(dot);
}

}  // namespace

double RetryPolicy::backoff(int consecutive) const {
  if (consecutive <= 1) return 0;
  // With the factor 0.25 the second retry waits 0.5 seconds, the third 1, the ninth 64, and the
  // tenth is cut from 128 to 120.
  return std::min(120.0, backoff_factor * std::pow(2.0, consecutive - 1));
}

// Covers only answers that arrived: a POST is not repeated because of its status. A broken
// connection is retried by `send` whatever the method. The method is compared in upper case as
// given.
bool RetryPolicy::forces_retry(const std::string& method, int status) const {
  static constexpr std::string_view idempotent[] = {"GET",    "HEAD",    "PUT",
                                                    "DELETE", "OPTIONS", "TRACE"};
  if (std::find(std::begin(idempotent), std::end(idempotent), method) == std::end(idempotent))
    return false;
  return std::find(status_forcelist.begin(), status_forcelist.end(), status) !=
         status_forcelist.end();
}

ResponsePtr HTTPAdapter::send(const std::shared_ptr<const Request>& request,
                              const SendSettings& settings) {
  TransferSettings ts{verifies(settings), settings.ca_bundle, settings.client_cert, settings.proxy,
                      settings.options.timeout};
  auto sleep = retries_->sleep ? retries_->sleep : interruptible_sleep;
  int remaining = retries_->total;
  int consecutive = 0;
  // Broken connections and refused statuses draw on the same `remaining`, and `consecutive` is not
  // reset between them. With a total of 2 and a GET that keeps getting 503, the pauses are 0 and
  // 0.5 seconds and the third answer throws `RetryError`.
  for (;;) {
    ResponsePtr response;
    try {
      response = pool_->start(request, ts);
    } catch (const RequestException& e) {
      if (!retriable(e)) throw;
      if (remaining <= 0) raise_exhausted(e, request->url);
      --remaining;
      ++consecutive;
      pool_logger().warning(
          "Retrying (Retry(total={}, connect=None, read=None, redirect=None, status=None)) after "
          "connection broken by '{}('{}')': {}",
          remaining, e.type_name(), e.message(), url_path(request->url));
      sleep(retries_->backoff(consecutive));
      continue;
    }
    // Any status outside the forced list, a 404 included, is returned as an ordinary response for
    // the caller to judge.
    if (!retries_->forces_retry(request->method, response->status_code)) return response;
    if (remaining <= 0) {
      response->close();
      throw RetryError(fmt::format(
          "{}: Max retries exceeded with url: {} (Caused by ResponseError('too many {} error "
          "responses'))",
          pool_name(request->url), url_path(request->url), response->status_code));
    }
    --remaining;
    ++consecutive;
    pool_logger().debug("Retry: {}", url_path(request->url));
    response->drain();
    sleep(retries_->backoff(consecutive));
  }
}

ResponsePtr CachingAdapter::send(const std::shared_ptr<const Request>& request,
                                 const SendSettings& settings) {
  if (request->method != "GET" || request->headers.contains("range"))
    return HTTPAdapter::send(request, settings);
  CacheController controller(*cache_);
  CacheRequest creq{request->method, request->url, request->headers};
  auto look = controller.lookup(creq);
  if (look.fresh) return from_stored(std::move(*look.fresh), request);

  auto sent = request;
  if (!look.validators.empty()) {
    auto copy = std::make_shared<Request>(*request);
    for (const auto& [name, value] : look.validators.fields()) copy->headers.set(name, value);
    sent = copy;
  }
  auto response = HTTPAdapter::send(sent, settings);
  StoredResponse head{
      "", response->headers, response->status_code, response->version, response->reason, false};
  if (response->status_code == 304) {
    if (auto updated = controller.update_cached_response(creq, head)) {
      response->drain();
      auto answer = from_stored(std::move(*updated), request);
      return answer;
    }
    return response;
  }
  if (controller.may_store(creq, head))
    response->set_body(std::make_unique<CachingBody>(response->take_body(), cache_, std::move(creq),
                                                     std::move(head)));
  return response;
}

ResponsePtr LocalFSAdapter::send(const std::shared_ptr<const Request>& request,
                                 const SendSettings&) {
  std::string path = utils::url_to_path(request->url);
  auto response = std::make_shared<Response>();
  response->status_code = 200;
  response->url = request->url;
  response->request_ = request;
  struct stat st {};
  // A path that cannot be examined becomes a 404 response with the error as its text, while a
  // directory or a failed open throws `OSError`. Callers have to handle both.
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    response->status_code = 404;
    response->reason = os_error_kind(err);
    response->set_body(
        std::make_unique<StringBody>(response->reason + ": " + OSError(err, path).str()));
    return response;
  }
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(errno, path);
  response->headers.set("Content-Type", guess_mime_type(path).value_or("text/plain"));
  response->headers.set("Content-Length", std::to_string(st.st_size));
  response->headers.set("Last-Modified", http_date(st.st_mtime));
  // From here on the body owns the descriptor and closes it.
  response->set_body(std::make_unique<FileBody>(fd));
  return response;
}

std::optional<std::string> guess_mime_type(std::string_view filename) {
  static const std::pair<std::string_view, std::string_view> suffixes[] = {
      {".svgz", ".svg.gz"}, {".tgz", ".tar.gz"},   {".taz", ".tar.gz"},
      {".tz", ".tar.gz"},   {".tbz2", ".tar.bz2"}, {".txz", ".tar.xz"}};
  static constexpr std::string_view encodings[] = {".gz", ".Z", ".bz2", ".xz", ".br"};
  std::string name(filename);
  std::string ext(extension_of(name));
  for (auto [from, to] : suffixes)
    if (ext == from) {
      name = name.substr(0, name.size() - ext.size()) + std::string(to);
      ext = extension_of(name);
    }
  if (std::find(std::begin(encodings), std::end(encodings), ext) != std::end(encodings)) {
    name.resize(name.size() - ext.size());
    ext = extension_of(name);
  }
  if (ext.empty()) return std::nullopt;
  const auto& map = mime_types();
  if (auto it = map.find(ext); it != map.end()) return it->second;
  if (auto it = map.find(standards::text::lower(ext)); it != map.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> guess_extension(std::string_view type) {
  const std::string lower = standards::text::lower(type);
  // The usual extension of the common types, where the system's table lists
  // several and the first would surprise (".bin" for a download, not ".a").
  static const std::pair<std::string_view, std::string_view> preferred[] = {
      {"application/zip", ".zip"},   {"application/x-tar", ".tar"},
      {"application/gzip", ".gz"},   {"application/octet-stream", ".bin"},
      {"text/plain", ".txt"},        {"text/html", ".html"},
      {"application/json", ".json"}, {"text/x-python", ".py"}};
  for (auto [t, ext] : preferred)
    if (lower == t) return std::string(ext);
  for (const auto& [t, exts] : system_mime_types())
    if (t == lower) return exts.front();
  return std::nullopt;
}

}  // namespace skarn::network
