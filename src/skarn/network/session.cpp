#include "skarn/network/session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include <fmt/format.h>

#include "skarn/models/link.h"
#include "skarn/network/certs.h"
#include "skarn/network/errors.h"
#include "skarn/network/netrc.h"
#include "skarn/network/user_agent.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace skarn::network {

// Scheme, host or network, and port. "*" matches whatever the URL has; an absent port is not
// compared either.
const std::vector<SecureOrigin> SECURE_ORIGINS = {
    {"https", "*", "*"},   {"*", "localhost", "*"},     {"*", "127.0.0.0/8", "*"},
    {"*", "::1/128", "*"}, {"file", "*", std::nullopt}, {"ssh", "*", "*"},
};

namespace {

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.network.session");
  return l;
}

using standards::text::lower;

// An IP address as 16 bytes (IPv4 mapped into the first four) and its family.
struct IpAddress {
  int family = 0;
  unsigned char bytes[16] = {};
};

// Gives nothing for a host name, which is how the callers tell names from addresses. The copy is
// needed because inet_pton wants a terminated string.
std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

struct IpNetwork {
  IpAddress base;
  int prefix = 0;
};

// A single address or a CIDR block whose host bits are zero.
std::optional<IpNetwork> parse_network(std::string_view text) {
  auto slash = text.find('/');
  auto base = parse_ip(text.substr(0, slash));
  if (!base) return std::nullopt;
  int bits = base->family == AF_INET ? 32 : 128;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), standards::text::is_digit))
      return std::nullopt;
    prefix = std::stoi(std::string(p));
    if (prefix > bits) return std::nullopt;
  }
  for (int i = prefix; i < bits; ++i)
    if (base->bytes[i / 8] & (0x80 >> (i % 8))) return std::nullopt;
  return IpNetwork{*base, prefix};
}

bool in_network(const IpAddress& a, const IpNetwork& n) {
  if (a.family != n.base.family) return false;
  for (int i = 0; i < n.prefix; ++i) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((a.bytes[i / 8] & mask) != (n.base.bytes[i / 8] & mask)) return false;
  }
  return true;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// The port is the one written in the URL; a scheme's default is not filled in, so the callers must
// treat an absent port themselves.
struct HostPort {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;
};

HostPort host_port(std::string_view url) {
  auto parts = utils::urlparse::urlsplit(url);
  HostPort out{parts.scheme, utils::netloc_hostname(parts.netloc), std::nullopt};
  try {
    // A port that does not parse leaves the field absent, as if none had been written.
    out.port = utils::netloc_port(parts.netloc);
  } catch (const ValueError&) {
  }
  return out;
}

// Whether a redirect from `old_url` to `new_url` must not carry the "Authorization" header.
bool should_strip_auth(std::string_view old_url, std::string_view new_url) {
  auto o = host_port(old_url);
  auto n = host_port(new_url);
  if (o.host != n.host) return true;
  // An upgrade from http to https on the default ports keeps the header, though both scheme and
  // port differ.
  if (o.scheme == "http" && (!o.port || *o.port == 80) && n.scheme == "https" &&
      (!n.port || *n.port == 443))
    return false;
  bool changed_port = o.port != n.port;
  bool changed_scheme = o.scheme != n.scheme;
  auto dflt = default_port(o.scheme);
  auto is_default = [&](const std::optional<int>& p) { return !p || p == dflt; };
  if (!changed_scheme && is_default(o.port) && is_default(n.port)) return false;
  return changed_port || changed_scheme;
}

// Percent-encodes what may not stand in a URL on the wire (blanks, non-ASCII),
// keeping every escape and delimiter as written.
std::string requote_uri(std::string_view url) {
  return utils::urlparse::quote(url, "!#$%&'()*+,/:;=?@[]~");
}

}  // namespace

// Goes through the comma-separated list and stops at the first entry that matches. A URL without a
// host, such as that of a local file, needs no proxy.
bool should_bypass_proxies(std::string_view url, std::string_view no_proxy) {
  auto hp = host_port(url);
  if (!hp.host) return true;
  std::string host = *hp.host;
  auto address = parse_ip(host);
  std::string host_with_port = hp.port ? host + ":" + std::to_string(*hp.port) : host;
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // For an entry of blanks alone the first erase removes everything, and the second then starts
    // at 0 on an empty string, so the entry is skipped below.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An address matches by network or by identical text only. The suffix rule for names is not
    // applied, or the entry "0.0.1" would match 127.0.0.1.
    if (address) {
      if (auto net = parse_network(entry); net && in_network(*address, *net)) return true;
      if (entry == host) return true;
      continue;
    }
    std::string suffix = lower(entry);
    if (suffix.starts_with(".")) suffix.erase(0, 1);
    // The added dot keeps the match on label borders: "example.com" covers a.example.com but not
    // badexample.com. The form with the port lets "example.com:8080" match that port alone.
    for (const std::string& candidate : {host, host_with_port})
      if (candidate == suffix || candidate.ends_with("." + suffix)) return true;
  }
  return false;
}

std::map<std::string, std::string> environment_proxies() {
  std::map<std::string, std::string> out;
  // Upper-case names first, so lower-case ones win.
  for (int pass = 0; pass < 2; ++pass) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = entry.substr(0, eq);
      std::string low = lower(name);
      if (!low.ends_with("_proxy") || low == "no_proxy") continue;
      // The first pass takes names in whatever case, the second writes the all-lower-case ones
      // again, so the result does not depend on the order of the environment.
      if (pass == 1 && low != name) continue;
      std::string value(entry.substr(eq + 1));
      // An empty variable counts as unset; it does not cancel a value found under the other
      // spelling.
      if (value.empty()) continue;
      // Cuts the six characters of "_proxy": HTTPS_PROXY is stored under "https", all_proxy under
      // "all".
      out[low.substr(0, low.size() - 6)] = value;
    }
  }
  // A CGI environment sets HTTP_PROXY from a request header: never trust it there.
  if (std::getenv("REQUEST_METHOD")) out.erase("http");
  return out;
}

SkarnSession::SkarnSession(int retries, std::optional<std::string> cache,
                           const std::vector<std::string>& trusted_hosts,
                           std::optional<std::vector<std::string>> index_urls)
    : auth(true, std::move(index_urls)),
      pool_(CurlPool::create()),
      retries_(std::make_shared<RetryPolicy>()) {
  headers.set("User-Agent", "");
  headers.set("Accept-Encoding", "gzip, deflate");
  headers.set("Accept", "*/*");
  headers.set("Connection", "keep-alive");
  user_agent_ = network::user_agent();
  headers.set("User-Agent", user_agent_);
  retries_->total = retries;

  auto insecure = std::make_shared<InsecureHTTPAdapter>(pool_, retries_);
  std::shared_ptr<BaseAdapter> secure;
  if (cache) {
    // Stores go to the background writer: a store syncs a file, which
    // costs more than many a request.
    constexpr auto writes = SafeFileCache::Writes::background;
    secure = std::make_shared<CachingAdapter>(pool_, retries_,
                                              std::make_shared<SafeFileCache>(*cache, writes));
    trusted_host_adapter_ = std::make_shared<InsecureCachingAdapter>(
        pool_, retries_, std::make_shared<SafeFileCache>(*cache, writes));
  } else {
    secure = std::make_shared<HTTPAdapter>(pool_, retries_);
    trusted_host_adapter_ = insecure;
  }
  mount("https://", secure);
  mount("http://", insecure);
  mount("file://", std::make_shared<LocalFSAdapter>());
  for (const auto& host : trusted_hosts) add_trusted_host(host, std::nullopt, true);
}

SkarnSession::~SkarnSession() {
  close();
}

// Runs once per mounted prefix, and again from the destructor, so an adapter mounted under several
// prefixes gets several calls and its close must bear repetition.
void SkarnSession::close() {
  for (const auto& [prefix, adapter] : adapters_) adapter->close();
}

void SkarnSession::update_index_urls(std::vector<std::string> new_index_urls) {
  auth.index_urls = std::move(new_index_urls);
}

void SkarnSession::mount(const std::string& prefix, std::shared_ptr<BaseAdapter> adapter) {
  for (auto& [p, a] : adapters_)
    if (p == prefix) {
      a = std::move(adapter);
      return;
    }
  auto at = std::find_if(adapters_.begin(), adapters_.end(),
                         [&](const auto& entry) { return entry.first.size() < prefix.size(); });
  adapters_.insert(at, {prefix, std::move(adapter)});
}

std::shared_ptr<BaseAdapter> SkarnSession::get_adapter(std::string_view url) const {
  std::string low = lower(url);
  // Both sides are lowered, so the case of the scheme, the host or a mounted prefix does not
  // matter.
  for (const auto& [prefix, adapter] : adapters_)
    if (low.starts_with(lower(prefix))) return adapter;
  throw InvalidSchema(fmt::format("No connection adapters were found for {}",
                                  repr(utils::redact_auth_from_url(url))));
}

void SkarnSession::add_trusted_host(const std::string& host,
                                    const std::optional<std::string>& source,
                                    bool suppress_logging) {
  if (!suppress_logging) {
    std::string msg = "adding trusted host: " + repr(host);
    if (source) msg += " (from " + *source + ")";
    logger().info(msg);
  }
  auto [name, port] = utils::parse_netloc(host);
  std::pair<std::string, std::optional<int>> origin{name.value_or(""), port};
  // Adding a host again leaves one origin, and the mounts below merely replace themselves.
  if (std::find(skarn_trusted_origins.begin(), skarn_trusted_origins.end(), origin) ==
      skarn_trusted_origins.end())
    skarn_trusted_origins.push_back(origin);
  std::string http = utils::build_url_from_netloc(host, "http");
  std::string https = utils::build_url_from_netloc(host);
  // The slash ends the host name; without it the prefix for example.com would also match
  // example.com.org.
  mount(http + "/", trusted_host_adapter_);
  mount(https + "/", trusted_host_adapter_);
  if (!port) {
    // Every explicit port of the host too.
    mount(http + ":", trusted_host_adapter_);
    mount(https + ":", trusted_host_adapter_);
  }
}

// The built-in origins come first, then the trusted hosts with any scheme; a host added without a
// port is trusted on all of them.
std::vector<SecureOrigin> SkarnSession::iter_secure_origins() const {
  std::vector<SecureOrigin> out = SECURE_ORIGINS;
  for (const auto& [host, port] : skarn_trusted_origins)
    out.push_back({"*", host, port ? std::optional<std::string>(std::to_string(*port)) : "*"});
  return out;
}

bool SkarnSession::is_secure_origin(const models::Link& location) const {
  return is_secure_origin_url(location.url());
}

// An origin must agree in scheme, host and port, and the first that does settles the answer.
bool SkarnSession::is_secure_origin_url(std::string_view url, bool warn) const {
  auto hp = host_port(url);
  std::string scheme = hp.scheme;
  // Only the part after the last "+" counts, so git+https is judged as https.
  if (auto plus = scheme.rfind('+'); plus != std::string::npos) scheme = scheme.substr(plus + 1);
  auto address = hp.host ? parse_ip(*hp.host) : std::nullopt;
  for (const auto& origin : iter_secure_origins()) {
    if (scheme != origin.scheme && origin.scheme != "*") continue;
    std::optional<IpNetwork> network;
    if (address) network = parse_network(origin.host);
    // An address is tested against a network where the origin is one. Otherwise the texts are
    // compared, and a "*" origin or a URL without a host passes.
    if (address && network) {
      if (!in_network(*address, *network)) continue;
    } else if (hp.host && lower(*hp.host) != lower(origin.host) && origin.host != "*") {
      continue;
    }
    if (origin.port && *origin.port != "*") {
      if (!hp.port || std::to_string(*hp.port) != *origin.port) continue;
    }
    return true;
  }
  if (warn) {
    std::string host = hp.host.value_or("None");
    logger().warning(
        "The repository located at {} is not a trusted or secure host and is being ignored. If "
        "this repository is available via HTTPS we recommend you use HTTPS instead, otherwise you "
        "may silence this warning and allow it anyway with '--trusted-host {}'.",
        host, host);
  }
  return false;
}

std::optional<std::string> SkarnSession::proxy_for(std::string_view url) const {
  std::map<std::string, std::string> chosen;
  // The lower-case name wins even when it is set to nothing, since only its absence leads to the
  // other.
  const char* no_proxy = std::getenv("no_proxy");
  if (!no_proxy) no_proxy = std::getenv("NO_PROXY");
  if (!no_proxy || !should_bypass_proxies(url, no_proxy)) chosen = environment_proxies();
  // emplace leaves existing keys alone, so the environment wins over the session's own proxies.
  // Those still apply when no_proxy has ruled the environment out.
  for (const auto& [scheme, proxy] : proxies) chosen.emplace(scheme, proxy);
  auto hp = host_port(url);
  std::vector<std::string> keys;
  if (hp.host) {
    // From the most specific key to the least: scheme with host, scheme, all with host, all. The
    // first one found decides, and an empty value there means a direct connection rather than a
    // further search.
    keys = {hp.scheme + "://" + *hp.host, hp.scheme, "all://" + *hp.host, "all"};
  } else {
    keys = {hp.scheme, "all"};
  }
  for (const auto& key : keys)
    if (auto it = chosen.find(key); it != chosen.end())
      return it->second.empty() ? std::nullopt : std::optional<std::string>(it->second);
  return std::nullopt;
}

SendSettings SkarnSession::settings_for(std::string_view url, const SendOptions& options) const {
  SendSettings s;
  s.options = options;
  s.verify = true;
  // A bundle the user named (--cert, its configuration key or variable) is
  // an explicit choice; the environment's bundle only replaces the default.
  if (const auto* path = std::get_if<std::string>(&verify))
    s.ca_bundle = *path;
  else if (const char* env_bundle = std::getenv("CURL_CA_BUNDLE"); env_bundle && *env_bundle)
    s.ca_bundle = env_bundle;
  else
    s.ca_bundle = where();
  if (const auto* flag = std::get_if<bool>(&verify); flag && !*flag) s.verify = false;
  s.client_cert = cert;
  s.proxy = proxy_for(url);
  return s;
}

ResponsePtr SkarnSession::send_hop(const std::shared_ptr<Request>& request,
                                   const SendOptions& options) {
  auto adapter = get_adapter(request->url);
  SendSettings settings = settings_for(request->url, options);
  auto response = adapter->send(request, settings);
  // The retry uses the adapter and settings of the first attempt. The lambda borrows both from
  // this call, so it must not be kept beyond it.
  return auth.handle_401(response, [&](const std::shared_ptr<const Request>& retry) {
    return adapter->send(retry, settings);
  });
}

std::shared_ptr<Request> SkarnSession::redirected(const Request& previous,
                                                  const Response& response) const {
  std::string location = *response.headers.get("location");
  if (location.starts_with("//"))
    location = utils::urlparse::urlsplit(response.url).scheme + ":" + location;
  std::string target = requote_uri(utils::urlparse::urljoin(response.url, location));
  target = utils::remove_auth_from_url(target);
  std::string scheme = utils::urlparse::urlsplit(target).scheme;
  if (scheme != "http" && scheme != "https")
    throw InvalidSchema(fmt::format("Refusing to follow the redirect to {}",
                                    repr(utils::redact_auth_from_url(target))));
  if (utils::urlparse::urlsplit(response.url).scheme == "https" && scheme == "http" &&
      !is_secure_origin_url(target))
    throw InvalidSchema(fmt::format("Refusing to follow the redirect from {} to the insecure {}",
                                    repr(utils::redact_auth_from_url(response.url)),
                                    repr(utils::redact_auth_from_url(target))));

  auto next = std::make_shared<Request>(previous);
  next->url = target;
  int status = response.status_code;
  if ((status == 303 && next->method != "HEAD") || (status == 302 && next->method != "HEAD") ||
      (status == 301 && next->method == "POST")) {
    next->method = "GET";
    next->body.clear();
    for (const char* name : {"Content-Length", "Content-Type", "Transfer-Encoding"})
      next->headers.erase(name);
  }
  if (should_strip_auth(response.url, target)) {
    next->headers.erase("Authorization");
    // The new host's own netrc entry may still answer, over a connection that may carry it.
    if (is_secure_origin_url(target, false))
      if (auto netrc = get_netrc_auth(target))
        next->headers.set("Authorization", basic_auth_header(netrc->first, netrc->second));
  }
  return next;
}

ResponsePtr SkarnSession::request(const std::string& method, const std::string& url,
                                  RequestArgs args) {
  auto req = std::make_shared<Request>();
  req->method = method;
  // Blanks and other bytes that may not travel in an HTTP request line are escaped;
  // local-file URLs stay as given.
  auto scheme = utils::get_url_scheme(url);
  req->url = scheme && scheme->starts_with("http") ? requote_uri(url) : url;
  req->headers = headers;
  // The caller's headers are set after the session's and so replace those of the same name.
  for (const auto& [name, value] : args.headers.fields()) req->headers.set(name, value);
  req->body = std::move(args.body);
  SendOptions options;
  options.timeout = args.timeout ? args.timeout : timeout;
  // Unless the caller says otherwise, redirects are followed for all methods but HEAD.
  options.allow_redirects = args.allow_redirects.value_or(method != "HEAD");

  // Stored credentials (remembered, index, netrc) never go out in the clear
  // to a host nobody declared trusted.
  bool allow_stored = is_secure_origin_url(utils::remove_auth_from_url(url), false);
  auth(*req, allow_stored);

  auto response = send_hop(req, options);
  if (!options.allow_redirects) return response;
  std::vector<ResponsePtr> history;
  auto current = req;
  while (response->is_redirect()) {
    // Tested before following: history holds the hops already taken, so exactly MAX_REDIRECTS may
    // be followed and the next one throws.
    if (static_cast<int>(history.size()) >= MAX_REDIRECTS)
      throw TooManyRedirects(fmt::format("Exceeded {} redirects.", MAX_REDIRECTS));
    // Draining uses up the body, so a response kept in the history has its status and headers but
    // no unread content.
    response->drain();
    current = redirected(*current, *response);
    history.push_back(response);
    response = send_hop(current, options);
  }
  // Earlier hops go in front of whatever history the last response already has, keeping the oldest
  // first.
  if (!history.empty())
    response->history.insert(response->history.begin(), history.begin(), history.end());
  return response;
}

}  // namespace skarn::network
