#include "skarn/network/cache.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <map>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urlparse.h"
#include "standards/text.h"

namespace skarn::network {
namespace {

utils::logging::Logger& logger() {
  return utils::logging::getLogger("skarn.network.cache");
}

// Names the entry format: deserialize_entry takes the text between "cc=" and the first comma as
// the version.
constexpr std::string_view kEntryPrefix = "cc=4,";

using standards::text::lower;

std::string_view trim(std::string_view s) {
  while (!s.empty() && standards::text::is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && standards::text::is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept, so callers must expect them: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece. Quotes are not heeded, so a comma inside them splits too.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test includes the end position so that a closing comma yields its empty last piece: for
  // "a," the second round starts at 2, equal to the size, and adds "".
  while (start <= s.size()) {
    auto end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(trim(s.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// The digest has 28 bytes, giving 56 lower-case hex digits with the high half of each byte first.
std::string sha224_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Any operating-system error makes a cache operation a miss or a no-op;
// everything else still reaches the caller.
template <typename F>
auto suppressed_cache_errors(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const OSError&) {
    // The value-initialized result is the miss: an empty optional for get. For a body returning
    // void the expression is void(), so the same template serves the writers.
    return decltype(body())();
  }
}

// Cache-Control directives by lower-cased name; a directive without a value
// maps to the empty text.
std::map<std::string, std::string> parse_cache_control(const Headers& headers) {
  std::map<std::string, std::string> out;
  auto value = headers.get("cache-control");
  if (!value) return out;
  for (const auto& directive : split_commas(*value)) {
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    // Without '=' `eq` is npos and substr takes the whole directive as the name. "Max-Age=600,
    // no-cache" becomes "max-age" with "600" and "no-cache" with "". If a name is repeated, the
    // last one wins.
    std::string name = lower(trim(std::string_view(directive).substr(0, eq)));
    std::string arg = eq == std::string::npos ? "" : std::string(trim(directive.substr(eq + 1)));
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"')
      arg = arg.substr(1, arg.size() - 2);
    out[name] = arg;
  }
  return out;
}

// The integer value of a directive; absent when missing or not a number.
std::optional<long long> directive_int(const std::map<std::string, std::string>& cc,
                                       const std::string& name) {
  auto it = cc.find(name);
  if (it == cc.end() || it->second.empty()) return std::nullopt;
  long long v = 0;
  for (char c : it->second) {
    if (!standards::text::is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (1LL << 40)) return v;
  }
  return v;
}

// -- MessagePack helpers --

using Packer = msgpack::packer<msgpack::sbuffer>;

// The first call writes only the length, so exactly that many bytes must follow in the second.
void pack_text(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

std::optional<std::string> object_text(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return std::string(o.via.str.ptr, o.via.str.size);
  return std::nullopt;
}

// The pointer leads into the unpacked document and is valid only while its object_handle lives. If
// a key is repeated, the first one is found.
const msgpack::object* map_member(const msgpack::object& map, std::string_view key) {
  if (map.type != msgpack::type::MAP) return nullptr;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& kv = map.via.map.ptr[i];
    if (kv.key.type == msgpack::type::STR &&
        std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == key)
      return &kv.val;
  }
  return nullptr;
}

using VaryMap = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The response rebuilt from its stored members, when the request matches the
// stored values of the varying headers.
std::optional<StoredResponse> prepare_response(const CacheRequest& request, const VaryMap& vary,
                                               StoredResponse response) {
  for (const auto& [name, value] : vary) {
    if (name == "*") return std::nullopt;
    // Both sides are optional: a value stored as absent matches only a request that lacks the
    // header too. An entry stored for "gzip" does not serve a request that sends "identity" or
    // nothing.
    if (request.headers.get(name) != value) return std::nullopt;
  }
  // The body is stored as one plain run of bytes, which the chunked marking would misdescribe.
  if (response.headers.get("transfer-encoding") == std::optional<std::string>("chunked"))
    response.headers.erase("transfer-encoding");
  return response;
}

// `owner`, when given, is the text that `data` lies in, and the body is
// taken out of it rather than copied: an entry can hold a page of hundreds
// of megabytes.
std::optional<StoredResponse> load_v4(const CacheRequest& request, std::string_view data,
                                      std::string* owner) {
  // Every element takes at least a byte: a count beyond the entry's size is a
  // lie, and believing it would reserve room for billions of objects.
  const std::size_t most = data.size();
  const msgpack::unpack_limit limit(most, most, most, most, most);
  // Texts refer into the entry instead of being copied into the handle.
  auto refer = [](msgpack::type::object_type, std::size_t, void*) { return true; };
  msgpack::object_handle handle = msgpack::unpack(data.data(), data.size(), refer, nullptr, limit);
  const msgpack::object& root = handle.get();
  const msgpack::object* resp = map_member(root, "response");
  if (!resp || resp->type != msgpack::type::MAP) return std::nullopt;
  StoredResponse r;
  const msgpack::object* body = map_member(*resp, "body");
  if (!body) return std::nullopt;
  std::string_view body_text;
  if (body->type == msgpack::type::BIN)
    body_text = std::string_view(body->via.bin.ptr, body->via.bin.size);
  else if (body->type == msgpack::type::STR)
    body_text = std::string_view(body->via.str.ptr, body->via.str.size);
  else
    return std::nullopt;
  const msgpack::object* headers = map_member(*resp, "headers");
  if (!headers || headers->type != msgpack::type::MAP) return std::nullopt;
  for (uint32_t i = 0; i < headers->via.map.size; ++i) {
    auto k = object_text(headers->via.map.ptr[i].key);
    auto v = object_text(headers->via.map.ptr[i].val);
    if (!k || !v) return std::nullopt;
    r.headers.set(*k, *v);
  }
  const msgpack::object* status = map_member(*resp, "status");
  if (!status) return std::nullopt;
  r.status = status->as<int>();
  if (const auto* version = map_member(*resp, "version")) r.version = version->as<int>();
  if (const auto* reason = map_member(*resp, "reason"))
    r.reason = object_text(*reason).value_or("");
  if (const auto* dc = map_member(*resp, "decode_content")) r.decode_content = dc->as<bool>();
  VaryMap vary;
  if (const auto* v = map_member(root, "vary"); v && v->type == msgpack::type::MAP) {
    for (uint32_t i = 0; i < v->via.map.size; ++i) {
      auto k = object_text(v->via.map.ptr[i].key);
      if (!k) return std::nullopt;
      vary.emplace_back(*k, object_text(v->via.map.ptr[i].val));
    }
  }
  // Last: the texts still read above lie in the owner.
  const bool in_owner = owner && body_text.data() >= owner->data() &&
                        body_text.data() + body_text.size() <= owner->data() + owner->size();
  if (in_owner) {
    const auto offset = static_cast<std::size_t>(body_text.data() - owner->data());
    r.body = std::move(*owner);
    r.body.resize(offset + body_text.size());
    r.body.erase(0, offset);
  } else {
    r.body.assign(body_text);
  }
  return prepare_response(request, vary, std::move(r));
}

std::string b64decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw ValueError("bad base64 text");
  // EVP_DecodeBlock counts padding as decoded zero bytes. "TQ==" returns 3, and taking off its two
  // '=' leaves the single byte "M".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string inflate_all(std::string_view data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw ValueError("zlib");
  // zlib's input pointer is not const by default, but inflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1 << 15];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input that ends early gives Z_BUF_ERROR once no progress is possible, so a truncated entry
    // throws here instead of looping for ever. The stream must be ended first, as z_stream has no
    // destructor to free its state.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw ValueError("bad compressed cache entry");
    }
    // avail_out is what remains unused of the buffer, so the difference is what this round
    // produced.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The older entry form: zlib-compressed JSON with Base64 texts.
std::optional<StoredResponse> load_v2(const CacheRequest& request, std::string_view data) {
  // parse() and at() throw on malformed text or a missing member, and deserialize_entry turns that
  // into an unusable entry. Members read with value() have a default instead.
  auto root = nlohmann::json::parse(inflate_all(data));
  const auto& resp = root.at("response");
  StoredResponse r;
  r.body = b64decode(resp.at("body").get<std::string>());
  for (const auto& [k, v] : resp.at("headers").items())
    r.headers.set(b64decode(k), b64decode(v.get<std::string>()));
  r.status = resp.at("status").get<int>();
  r.version = resp.value("version", 11);
  r.reason = b64decode(resp.value("reason", std::string()));
  r.decode_content = resp.value("decode_content", false);
  VaryMap vary;
  if (root.contains("vary"))
    for (const auto& [k, v] : root.at("vary").items())
      vary.emplace_back(b64decode(k), v.is_null() ? std::nullopt
                                                  : std::optional(b64decode(v.get<std::string>())));
  return prepare_response(request, vary, std::move(r));
}

}  // namespace

std::string SafeFileCache::get_cache_path(std::string_view key) const {
  std::string digest = sha224_hex(key);
  std::string path = directory_;
  // The first five digits become nested directories, which spreads the entries out: a digest
  // starting "3fa81c" lies in 3/f/a/8/1. The file name is the full digest, so keys that share
  // those digits stay apart.
  for (int i = 0; i < 5; ++i) {
    path += '/';
    path += digest[static_cast<std::size_t>(i)];
  }
  return path + "/" + digest;
}

std::optional<std::string> SafeFileCache::get(std::string_view key) const {
  return suppressed_cache_errors([&]() -> std::optional<std::string> {
    std::string path = get_cache_path(key);
    // This process's own pending store of the entry is the one to read.
    settle_entry_writes(path, Pending::finish);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string data;
    // Room for the whole entry at once: grown by doubling, a large one was
    // held in two arrays at a time. Only what is read is kept.
    struct stat info {};
    if (::fstat(::fileno(f), &info) == 0 && info.st_size > 0)
      data.reserve(static_cast<std::size_t>(info.st_size));
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return data;
  });
}

void SafeFileCache::set(std::string_view key, std::string_view value) const {
  set(key, EntryBytes{.body = std::string(value)});
}

void SafeFileCache::set(std::string_view key, EntryBytes value) const {
  std::string path = get_cache_path(key);
  if (writes_ == Writes::background) {
    queue_entry_write(std::move(path), std::move(value));
    return;
  }
  suppressed_cache_errors([&] {
    // A pending write of the entry would land after this one.
    settle_entry_writes(path, Pending::drop);
    write_entry(path, value);
  });
}

void SafeFileCache::del(std::string_view key) const {
  suppressed_cache_errors([&] {
    std::string path = get_cache_path(key);
    settle_entry_writes(path, Pending::drop);
    ::unlink(path.c_str());
  });
}

// Splits the entry around its body: the head ends with the body's length and the tail begins with
// the next member. Head, exactly `body_size` bytes and tail then form one MessagePack document, so
// the body can be streamed between them. This is why the body must be the first member.
EntryParts serialize_entry_parts(const CacheRequest& request, const StoredResponse& response,
                                 std::uint64_t body_size) {
  msgpack::sbuffer head;
  Packer hp(&head);
  hp.pack_map(2);
  pack_text(hp, "response");
  // MessagePack maps state their size up front, so this count must equal the members written:
  // body, headers, status, version, reason, strict and decode_content. Adding one below means
  // raising it here.
  hp.pack_map(7);
  pack_text(hp, "body");
  hp.pack_bin(static_cast<uint32_t>(body_size));

  msgpack::sbuffer buf;
  Packer pk(&buf);
  pack_text(pk, "headers");
  pk.pack_map(static_cast<uint32_t>(response.headers.size()));
  for (const auto& [k, v] : response.headers.fields()) {
    pack_text(pk, k);
    pack_text(pk, v);
  }
  pack_text(pk, "status");
  pk.pack(response.status);
  pack_text(pk, "version");
  pk.pack(response.version);
  pack_text(pk, "reason");
  pack_text(pk, response.reason);
  pack_text(pk, "strict");
  pk.pack(0);
  pack_text(pk, "decode_content");
  pk.pack(response.decode_content);

  // The seven members of the inner map are complete, so this key belongs to the outer map as its
  // second member.
  pack_text(pk, "vary");
  // The names are collected first because the map's size has to be written ahead of its members.
  std::vector<std::string> names;
  if (auto vary = response.headers.get("vary"))
    for (auto& name : split_commas(*vary)) names.push_back(std::move(name));
  pk.pack_map(static_cast<uint32_t>(names.size()));
  for (const auto& name : names) {
    pack_text(pk, name);
    // The request's own values are stored, with nil for a header it lacks; prepare_response
    // compares later requests against them.
    if (auto v = request.headers.get(name))
      pack_text(pk, *v);
    else
      pk.pack_nil();
  }
  EntryParts parts;
  parts.head = std::string(kEntryPrefix) + std::string(head.data(), head.size());
  parts.tail.assign(buf.data(), buf.size());
  return parts;
}

std::string serialize_entry(const CacheRequest& request, const StoredResponse& response) {
  auto parts = serialize_entry_parts(request, response, response.body.size());
  return parts.head + response.body + parts.tail;
}

namespace {

std::optional<StoredResponse> deserialize_entry(const CacheRequest& request, std::string_view data,
                                                std::string* owner) {
  auto comma = data.find(',');
  if (comma == std::string_view::npos || !data.starts_with("cc=")) return std::nullopt;
  std::string_view version = data.substr(3, comma - 3);
  std::string_view body = data.substr(comma + 1);
  try {
    if (version == "4") return load_v4(request, body, owner);
    if (version == "2") return load_v2(request, body);
  } catch (const std::exception&) {
    // msgpack, JSON and our own decoding errors: the entry is unusable.
  }
  return std::nullopt;
}

}  // namespace

std::optional<StoredResponse> deserialize_entry(const CacheRequest& request,
                                                std::string_view data) {
  return deserialize_entry(request, data, nullptr);
}

std::optional<StoredResponse> deserialize_entry(const CacheRequest& request, std::string&& data) {
  return deserialize_entry(request, std::string_view(data), &data);
}

std::string cache_url(std::string_view url) {
  auto parts = utils::urlparse::urlsplit(url);
  std::string out =
      parts.scheme + "://" + lower(parts.netloc) + (parts.path.empty() ? "/" : parts.path);
  if (!parts.query.empty()) out += "?" + parts.query;
  return out;
}

bool parse_http_date(std::string_view text, std::chrono::system_clock::time_point& out) {
  static const char* const forms[] = {
      "%a, %d %b %Y %H:%M:%S",  // RFC 1123 (the zone follows)
      "%A, %d-%b-%y %H:%M:%S",  // RFC 850
      "%a %b %d %H:%M:%S %Y",   // asctime
      "%d %b %Y %H:%M:%S",      // RFC 1123 without the day name
  };
  std::string s(trim(text));
  for (const char* form : forms) {
    // A new structure for each form, so that fields filled by a failed attempt do not leak into
    // the next.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (!end) continue;
    // strptime stops after the form, leaving for example " GMT". Only nothing or a name for UTC is
    // accepted, because timegm reads the fields as UTC; a date with "+0100" would come out an hour
    // wrong.
    std::string_view zone = trim(end);
    if (!zone.empty() && zone != "GMT" && zone != "UTC" && zone != "UT" && zone != "Z" &&
        zone != "+0000" && zone != "-0000")
      continue;
    out = std::chrono::system_clock::from_time_t(timegm(&tm));
    return true;
  }
  return false;
}

std::optional<StoredResponse> CacheController::load(const CacheRequest& request) const {
  auto data = cache_.get(cache_url(request.url));
  if (!data) return std::nullopt;
  auto response = deserialize_entry(request, std::move(*data));
  if (!response) logger().warning("Cache entry deserialization failed, entry ignored");
  return response;
}

// Drops the validators, so a caller cannot tell a stale entry from a missing one; lookup keeps
// that difference.
std::optional<StoredResponse> CacheController::cached_request(const CacheRequest& request,
                                                              Clock::time_point now) const {
  return lookup(request, now).fresh;
}

// The result has three forms: `fresh` holds a response to use as it is, `validators` holds headers
// for a conditional request, or both are empty and the request goes out plainly.
CacheController::Lookup CacheController::lookup(const CacheRequest& request,
                                                Clock::time_point now) const {
  Lookup out;
  if (request.method != "GET") return out;
  auto response = load(request);
  if (!response) return out;
  // Reads the stored response, so it must be called before that is moved into `fresh`.
  auto validators = [&] {
    if (auto etag = response->headers.get("etag")) out.validators.set("If-None-Match", *etag);
    if (auto modified = response->headers.get("last-modified"))
      out.validators.set("If-Modified-Since", *modified);
  };
  auto cc = parse_cache_control(request.headers);
  // The request insists on asking the server. This stands before the redirect case, so even a
  // stored 301 is revalidated then.
  if (cc.contains("no-cache") || directive_int(cc, "max-age") == 0) {
    validators();
    return out;
  }
  if (response->status == 301) {  // permanent redirects stay answered
    out.fresh = std::move(response);
    return out;
  }
  std::string key = cache_url(request.url);
  bool has_etag = response->headers.contains("etag");
  Clock::time_point date_time{};
  // Without a readable date no age can be computed. An ETag still allows revalidation; an entry
  // without one is deleted.
  if (auto date = response->headers.get("date"); !date || !parse_http_date(*date, date_time)) {
    if (!has_etag) {
      cache_.del(key);
      return out;
    }
    validators();
    return out;
  }
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - date_time).count();
  // A date ahead of the local clock counts as age zero.
  if (age < 0) age = 0;
  long long freshness = 0;
  auto response_cc = parse_cache_control(response->headers);
  // max-age takes precedence over Expires, which is counted from the response's own date: one hour
  // after it gives 3600. If neither can be read, freshness stays 0 and the entry is stale.
  if (auto max_age = directive_int(response_cc, "max-age")) {
    freshness = *max_age;
  } else if (auto expires = response->headers.get("expires")) {
    if (Clock::time_point when{}; parse_http_date(*expires, when))
      freshness = std::chrono::duration_cast<std::chrono::seconds>(when - date_time).count();
  }
  // The request's max-age replaces the lifetime the server gave, whether shorter or longer.
  // min-fresh is added to the age: with max-age=600 an entry 200 seconds old is fresh, but
  // min-fresh=500 makes its age 700 and so stale.
  if (auto max_age = directive_int(cc, "max-age")) freshness = *max_age;
  if (auto min_fresh = directive_int(cc, "min-fresh")) age += *min_fresh;
  if (freshness > age) {
    out.fresh = std::move(response);
    return out;
  }
  // A stale entry is kept for revalidation only if it has an ETag; Last-Modified alone does not
  // save it from deletion.
  if (!has_etag) {
    cache_.del(key);
    return out;
  }
  validators();
  return out;
}

// Gives the same validators as lookup, but without regard to the method, the request's directives
// or the entry's freshness.
Headers CacheController::conditional_headers(const CacheRequest& request) const {
  Headers out;
  auto response = load(request);
  if (!response) return out;
  if (auto etag = response->headers.get("etag")) out.set("If-None-Match", *etag);
  if (auto modified = response->headers.get("last-modified"))
    out.set("If-Modified-Since", *modified);
  return out;
}

// Judges by method, status and headers alone, so it can be asked before the body has arrived.
bool CacheController::may_store(const CacheRequest& request, const StoredResponse& head) const {
  if (request.method != "GET") return false;
  static constexpr int cacheable[] = {200, 203, 300, 301};
  if (std::find(std::begin(cacheable), std::end(cacheable), head.status) == std::end(cacheable))
    return false;
  auto cc_req = parse_cache_control(request.headers);
  auto cc = parse_cache_control(head.headers);
  if (cc.contains("no-store") || cc_req.contains("no-store")) return false;
  if (auto vary = head.headers.get("vary")) {
    for (const auto& name : split_commas(*vary)) {
      if (name == "*") return false;
      // The entry would keep the request's secret as its vary value.
      if ((iequals(name, "authorization") || iequals(name, "proxy-authorization") ||
           iequals(name, "cookie")) &&
          request.headers.contains(name))
        return false;
    }
  }
  // An ETag is enough because a stale entry can be revalidated, and lookup serves a 301 without
  // computing its age. Other responses need a date and a lifetime, or lookup could not use them.
  if (head.headers.contains("etag") || head.status == 301) return true;
  if (!head.headers.contains("date")) return false;
  auto max_age = directive_int(cc, "max-age");
  auto expires = head.headers.get("expires");
  // Expires only has to be non-empty here; its date is parsed at lookup.
  return (max_age && *max_age > 0) || (expires && !expires->empty());
}

bool CacheController::store_allowed(const CacheRequest& request, const StoredResponse& head,
                                    std::uint64_t body_size) const {
  // Tested ahead of the no-store branch, so the answer to another method cannot delete the entry
  // kept for GET.
  if (request.method != "GET") return false;
  static constexpr int cacheable[] = {200, 203, 300, 301};
  if (std::find(std::begin(cacheable), std::end(cacheable), head.status) == std::end(cacheable))
    return false;
  if (auto length = head.headers.get("content-length")) {
    // A length that is no number, or too large for one, can never match the body.
    std::string_view l = trim(*length);
    std::uint64_t expected = 0;
    // The whole text has to be the number: "12a" leaves `end` short of the end and is refused. A
    // length that differs from `body_size` means the body is not the one announced, as after a
    // broken transfer.
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), expected);
    if (l.empty() || ec != std::errc() || end != l.data() + l.size() || expected != body_size)
      return false;
  }
  auto cc_req = parse_cache_control(request.headers);
  auto cc = parse_cache_control(head.headers);
  if (cc.contains("no-store") || cc_req.contains("no-store")) {
    // no-store also removes what an earlier response left under this URL, so it is not served
    // later.
    cache_.del(cache_url(request.url));
    return false;
  }
  return may_store(request, head);
}

void CacheController::cache_response(const CacheRequest& request,
                                     const StoredResponse& response) const {
  cache_response(request, StoredResponse(response));
}

void CacheController::cache_response(const CacheRequest& request, StoredResponse&& response) const {
  if (!store_allowed(request, response, response.body.size())) return;
  auto parts = serialize_entry_parts(request, response, response.body.size());
  cache_.set(cache_url(request.url), EntryBytes{.head = std::move(parts.head),
                                                .body = std::move(response.body),
                                                .tail = std::move(parts.tail)});
}

void CacheController::cache_spooled_response(const CacheRequest& request,
                                             const StoredResponse& head,
                                             std::unique_ptr<std::FILE, FileCloser> body,
                                             std::uint64_t body_size) const {
  if (!store_allowed(request, head, body_size)) return;
  auto parts = serialize_entry_parts(request, head, body_size);
  cache_.set(cache_url(request.url), EntryBytes{.head = std::move(parts.head),
                                                .spool = std::move(body),
                                                .tail = std::move(parts.tail)});
}

std::optional<StoredResponse> CacheController::update_cached_response(
    const CacheRequest& request, const StoredResponse& not_modified) const {
  auto cached = load(request);
  if (!cached) return std::nullopt;
  for (const auto& [k, v] : not_modified.headers.fields())
    if (!iequals(k, "content-length")) cached->headers.set(k, v);
  cached->status = 200;
  // The answer and the entry both need the body: the entry gets a copy, held
  // only until it is written.
  auto parts = serialize_entry_parts(request, *cached, cached->body.size());
  cache_.set(cache_url(request.url), EntryBytes{.head = std::move(parts.head),
                                                .body = cached->body,
                                                .tail = std::move(parts.tail)});
  return cached;
}

}  // namespace skarn::network
