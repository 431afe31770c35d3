/*
 * Carries out HTTP requests with libcurl and turns each into a response whose body is read on
 * demand. CurlPool::start sets up a Transfer, waits for the head of the answer, then hands the
 * Transfer to a CurlBody owned by the response. No thread works in the background: transfers move
 * while a caller sits in Impl::wait, and each pass there advances all transfers of the pool. The
 * libcurl callbacks record what arrives in the Transfer, and wait looks at that state between
 * passes. The pool must outlive its transfers, because ending one still needs the multi handle.
 */
#include "skarn/network/transport.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "skarn/network/errors.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/urls.h"

namespace skarn::network {
namespace {

using Clock = std::chrono::steady_clock;

// The reader pauses the connection once this much is waiting unread.
constexpr std::size_t HIGH_WATER = 512 * 1024;
// Upper bound on one sleep in wait, so an interrupt or an expired limit is noticed within about
// this time even on a silent connection.
constexpr long POLL_MS = 100;

// libcurl's global setup must come before any other use of it; the once flag lets every new pool
// call this freely.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Line ends are cut only from the back, which is where libcurl leaves the CR LF of a header line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Proxy credentials must not reach a message: curl's texts can name the proxy URL.
std::string redact_proxy(std::string text, const std::optional<std::string>& proxy) {
  if (!proxy) return text;
  auto split = utils::split_auth_netloc_from_url(*proxy);
  for (const auto& secret : {split.auth.first, split.auth.second}) {
    if (!secret || secret->empty()) continue;
    for (auto pos = text.find(*secret); pos != std::string::npos; pos = text.find(*secret, pos))
      text.replace(pos, secret->size(), "****");
  }
  return text;
}

}  // namespace

struct Transfer;

struct CurlPool::Impl {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;

  void perform();
  // Drives the transfers until `ready` holds; throws ReadTimeout when the
  // transfer stays silent longer than its inactivity limit.
  template <class Ready>
  void wait(Transfer& t, Ready ready);
};

// One request in flight. libcurl holds raw pointers to this object and to its error buffer, so it
// must stay at one address until the easy handle is gone; it is therefore kept behind a
// unique_ptr.
struct Transfer {
  CurlPool::Impl* pool = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::optional<std::string> proxy;
  std::string url;
  std::optional<double> timeout;
  char error[CURL_ERROR_SIZE] = {};

  // The head as it arrives; reset by every status line (interim answers).
  int status = 0;
  int version = 11;
  std::string reason;
  Headers headers;
  bool head_done = false;

  // Body bytes received; those before buffer_pos have already been handed to the reader.
  std::string buffer;
  std::size_t buffer_pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Starts at creation, so the time before the first byte counts as silence too.
  Clock::time_point last_activity = Clock::now();

  // The easy handle leaves the multi handle before it is cleaned up, and the header list is freed
  // last because the easy handle refers to it until then.
  ~Transfer() {
    if (easy) {
      curl_multi_remove_handle(pool->multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(header_list);
  }

  std::size_t available() const { return buffer.size() - buffer_pos; }

  void on_header_line(std::string_view line) {
    last_activity = Clock::now();
    // A status line starts a new head, dropping an earlier one. "HTTP/1.1 404 Not Found" gives
    // version 11, status 404 and reason "Not Found"; a line without a reason leaves that empty.
    if (line.starts_with("HTTP/")) {
      headers = Headers();
      head_done = false;
      std::string_view rest = line.substr(5);
      version = rest.starts_with("1.0") ? 10 : 11;
      auto sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      status = 0;
      std::size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        status = status * 10 + (rest[i++] - '0');
      reason = std::string(trim(rest.substr(i)));
      return;
    }
    std::string_view t = trim(line);
    if (t.empty()) {
      // The blank line after an interim answer such as 100 does not finish the head: the final
      // status line is still to come.
      if (status >= 200) head_done = true;
      return;
    }
    // A folded line continues the value of the field before it, joined by one space. The trimmed
    // text is not empty here, so line.front() is valid.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      const auto& last = headers.fields().back();
      headers.set(last.first, last.second + " " + std::string(t));
      return;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return;
    headers.add(trim(t.substr(0, colon)), trim(t.substr(colon + 1)));
  }

  std::size_t on_body(const char* data, std::size_t size) {
    // Returning the pause code makes libcurl keep this block and deliver it again after resume, so
    // nothing is lost. The check comes before the append, so the buffer may pass the mark by up to
    // one block.
    if (available() >= HIGH_WATER) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Drops the consumed front only once it is at least half the buffer, which keeps the copying
    // cheap: with 300 of 500 KB read, the remaining 200 KB move to the front.
    if (buffer_pos > 0 && buffer_pos >= buffer.size() / 2) {
      buffer.erase(0, buffer_pos);
      buffer_pos = 0;
    }
    buffer.append(data, size);
    last_activity = Clock::now();
    return size;
  }

  // The clock restarts because the silence during a pause was the reader's doing, not the
  // server's.
  void resume() {
    if (!paused) return;
    paused = false;
    last_activity = Clock::now();
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  // Turns the curl result into the matching exception; every path throws. The message loses the
  // URL's credentials first and the proxy's after that, since curl's own detail may carry either.
  [[noreturn]] void raise(bool before_head) const {
    std::string detail = error[0] ? error : curl_easy_strerror(result);
    std::string where = utils::redact_auth_from_url(url);
    std::string text = redact_proxy(fmt::format("{} for url: {}", detail, where), proxy);
    switch (result) {
      case CURLE_URL_MALFORMAT:
        throw InvalidURL(text);
      case CURLE_UNSUPPORTED_PROTOCOL:
        throw InvalidSchema(text);
      case CURLE_COULDNT_RESOLVE_PROXY:
        throw ProxyError("Cannot connect to proxy: " + text);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CLIENTCERT:
        throw SSLError(text);
      case CURLE_OPERATION_TIMEDOUT:
        // libcurl's own time limit is the connect limit, so without a status line it counts as a
        // failed connection. Silence noticed by wait arrives with before_head false and becomes a
        // ReadTimeout, even while the head is awaited.
        if (before_head && status == 0) throw ConnectTimeout("Connection timed out: " + text);
        throw ReadTimeout("Read timed out: " + text);
      default:
        break;
    }
    // With a proxy set, the refused connection was the one to the proxy, not to the server.
    if (proxy && result == CURLE_COULDNT_CONNECT)
      throw ProxyError("Cannot connect to proxy: " + text);
    if (before_head) throw ConnectionError(text);
    throw ConnectionError("Connection broken: " + text);
  }
};

void CurlPool::Impl::perform() {
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  // One pass can finish transfers other than the one being waited for. Each result is stored in
  // its own Transfer, found through CURLINFO_PRIVATE, and its reader sees it later.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<Transfer*>(priv);
    if (!t) continue;
    t->done = true;
    t->result = msg->data.result;
  }
}

template <class Ready>
void CurlPool::Impl::wait(Transfer& t, Ready ready) {
  for (;;) {
    // Runs before the time check, so bytes already waiting in the socket refresh last_activity and
    // are not mistaken for silence.
    perform();
    if (ready()) return;
    check_interrupt();
    // A paused transfer receives nothing by design, so its silence is not counted.
    if (t.timeout && !t.paused &&
        Clock::now() - t.last_activity > std::chrono::duration<double>(*t.timeout)) {
      t.result = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(t.error, sizeof t.error, "no data received for %g seconds", *t.timeout);
      t.raise(false);
    }
    curl_multi_poll(multi, nullptr, 0, POLL_MS, nullptr);
  }
}

namespace {

// Returning less than the full size would make libcurl abort the transfer, so lines that are
// ignored are still reported as taken.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->on_header_line(std::string_view(data, size * n));
  return size * n;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  return static_cast<Transfer*>(user)->on_body(data, size * n);
}

// A body read straight off the connection.
class CurlBody : public BodySource {
 public:
  CurlBody(std::shared_ptr<CurlPool> owner, std::unique_ptr<Transfer> transfer)
      : owner_(std::move(owner)), t_(std::move(transfer)) {}

  // Appends up to max bytes and returns false at the end. Fewer than max come only when the
  // transfer has finished or is paused.
  bool read(std::string& out, std::size_t max) override {
    if (!t_) return false;
    if (t_->available() < max && !t_->done)
      // A paused transfer has all it will hold: hand over what is there.
      t_->pool->wait(*t_, [&] { return t_->available() >= max || t_->done || t_->paused; });
    // A failure surfaces only after the bytes received before it have been read. On a normal end
    // the Transfer is dropped at once, which frees its connection for the next request.
    if (t_->available() == 0) {
      if (t_->result != CURLE_OK) t_->raise(false);
      t_.reset();
      return false;
    }
    std::size_t n = std::min(max, t_->available());
    out.append(t_->buffer, t_->buffer_pos, n);
    t_->buffer_pos += n;
    // Resuming at half the mark rather than just below it avoids a pause and a resume for every
    // block. The bytes are counted as read first, because resuming may deliver the held block at
    // once.
    if (t_->available() < HIGH_WATER / 2) t_->resume();
    return true;
  }

  void close() override { t_.reset(); }

 private:
  // Declared before t_ and so destroyed after it: the destructor of Transfer still uses the pool's
  // multi handle.
  std::shared_ptr<CurlPool> owner_;  // keeps the multi handle alive
  std::unique_ptr<Transfer> t_;
};

}  // namespace

// The constructor is private, which forces shared ownership; start depends on it for
// shared_from_this.
std::shared_ptr<CurlPool> CurlPool::create() {
  return std::shared_ptr<CurlPool>(new CurlPool());
}

CurlPool::CurlPool() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  impl_->share = curl_share_init();
  // No lock callbacks are set on the share handle, so a pool and the responses it made must not be
  // used from several threads at once.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlPool::~CurlPool() {
  curl_multi_cleanup(impl_->multi);
  curl_share_cleanup(impl_->share);
}

ResponsePtr CurlPool::start(const std::shared_ptr<const Request>& request,
                            const TransferSettings& settings) {
  auto t = std::make_unique<Transfer>();
  t->pool = impl_.get();
  t->url = request->url;
  t->proxy = settings.proxy;
  t->timeout = settings.timeout;
  CURL* h = t->easy = curl_easy_init();
  if (!h) throw ConnectionError("cannot start a transfer");

  curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, request->url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps "/../" and "/./" in the path as written instead of letting libcurl fold them.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
  // Bodies stay as the server sent them; only the chunked framing is undone.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // A redirect is returned as an ordinary response; following it is the session's work.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  // Without this, the proxy's "200" answer to CONNECT would reach on_header_line and pass for the
  // head of the real response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy text also stops libcurl from reading proxy variables itself:
  // the session decides about proxies.
  curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy ? settings.proxy->c_str() : "");
  // Limits connecting only, 1.5 seconds becoming 1500 ms. There is no limit on the whole transfer,
  // so a long download may go on as long as data keeps coming.
  if (settings.timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(*settings.timeout * 1000));

  if (settings.verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_bundle.c_str());
    // Clears the default certificate folder, so that the given bundle alone decides which roots
    // count.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, settings.ca_bundle.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (settings.client_cert) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, settings.client_cert->c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY, settings.client_cert->c_str());
  }

  if (request->method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request->method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request->method.c_str());
  }
  if (!request->body.empty()) {
    // The explicit size allows zero bytes in the body. libcurl does not copy the data, so the
    // request must stay alive; the response holds it through request_ once the head is in.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request->body.data());
  }
  for (const auto& [name, value] : request->headers.fields()) {
    // "Name;" is how libcurl sends a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // A name with nothing after the colon removes the field: libcurl would otherwise announce larger
  // bodies with "Expect: 100-continue" and wait for the server's consent.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list);

  if (curl_multi_add_handle(impl_->multi, h) != CURLM_OK)
    throw ConnectionError("cannot start a transfer");
  // Stays valid after t is moved into the CurlBody below, since moving the unique_ptr leaves the
  // Transfer where it is.
  Transfer& tr = *t;
  impl_->wait(tr, [&] { return tr.head_done || tr.done; });
  if (!tr.head_done) {
    if (tr.result == CURLE_OK && tr.status >= 200) {
      tr.head_done = true;  // a head without its closing blank line: take what came
    } else {
      // The connection ended cleanly but without a final head, for example after a lone 100. It
      // needs an error code, or raise would report success as the reason.
      if (tr.result == CURLE_OK) tr.result = CURLE_GOT_NOTHING;
      tr.raise(true);
    }
  }

  // Part of the body may already be buffered, and the transfer may even have failed after its
  // head; either is left for CurlBody::read to deliver.
  auto response = std::make_shared<Response>();
  response->status_code = tr.status;
  response->reason = tr.reason;
  response->version = tr.version;
  response->headers = tr.headers;
  response->url = request->url;
  response->request_ = request;
  response->set_body(std::make_unique<CurlBody>(shared_from_this(), std::move(t)));
  return response;
}

}  // namespace skarn::network
