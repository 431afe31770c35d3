#include "skarn/utils/hashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"

namespace skarn::utils {
namespace {

// Big enough that a large archive costs few reads, whatever the number of digests.
constexpr std::size_t kBlockSize = 1 << 16;

// The interpreter's names that the digest library spells differently.
const EVP_MD* find_digest(std::string_view name) {
  static const std::map<std::string_view, std::string_view> aliases = {
      {"sha3_224", "SHA3-224"},     {"sha3_256", "SHA3-256"},     {"sha3_384", "SHA3-384"},
      {"sha3_512", "SHA3-512"},     {"blake2b", "BLAKE2B-512"},   {"blake2s", "BLAKE2S-256"},
      {"sha512_224", "SHA512-224"}, {"sha512_256", "SHA512-256"},
  };
  // Extendable-output functions have no fixed digest to compare.
  if (name.starts_with("shake")) return nullptr;
  const auto it = aliases.find(name);
  const std::string lookup(it == aliases.end() ? name : it->second);
  // EVP_get_digestbyname reads a C string, so a name with an embedded NUL would be cut short and
  // matched by its first part.
  if (lookup.find('\0') != std::string::npos) return nullptr;
  return EVP_get_digestbyname(lookup.c_str());
}

}  // namespace

// Owns the OpenSSL context, which keeps OpenSSL types out of the header. Freeing a null context
// does nothing.
struct Digest::Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(std::string_view name) : name_(name), ctx_(std::make_unique<Ctx>()) {
  const EVP_MD* md = find_digest(name);
  ctx_->ctx = EVP_MD_CTX_new();
  // A throw here still frees the context, because ctx_ is a fully built member by now. The size
  // test also turns away a digest without a fixed length.
  if (!md || !ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, md, nullptr) != 1 ||
      EVP_MD_CTX_get_size(ctx_->ctx) <= 0)
    throw InstallationError("Unknown hash name: " + std::string(name));
}

// Defaulted here rather than in the header, because unique_ptr needs the complete Ctx to delete
// it.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;

void Digest::update(std::string_view data) {
  EVP_DigestUpdate(ctx_->ctx, data.data(), data.size());
}

std::string Digest::hexdigest() const {
  // Finishing consumes a context, so finish a copy: the digest can go on.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out, &len) != 1)
    throw std::runtime_error("digest " + name_ + " failed");
  std::string hex;
  hex.reserve(len * 2);
  // Keeps the leading zero of each byte: 10 gives "0a", so the 32 bytes of sha256 give 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

Hashes::Hashes(const Allowed& hashes) {
  for (const auto& [alg, digests] : hashes) {
    auto it = std::find_if(allowed_.begin(), allowed_.end(),
                           [&](const auto& entry) { return entry.first == alg; });
    if (it == allowed_.end()) it = allowed_.insert(allowed_.end(), {alg, {}});
    it->second.insert(it->second.end(), digests.begin(), digests.end());
    // binary_search in the lookups depends on this order. Duplicates stay in the list and count in
    // digest_count.
    std::sort(it->second.begin(), it->second.end());
  }
}

bool operator==(const Hashes& a, const Hashes& b) {
  if (a.allowed_.size() != b.allowed_.size()) return false;
  // One direction is enough: the constructor keeps algorithm names unique within a set, and the
  // sizes are equal.
  return std::all_of(a.allowed_.begin(), a.allowed_.end(), [&](const auto& entry) {
    return std::any_of(b.allowed_.begin(), b.allowed_.end(), [&](const auto& other) {
      return other.first == entry.first && other.second == entry.second;
    });
  });
}

std::size_t Hashes::hash() const {
  std::vector<std::string> pairs;
  for (const auto& [alg, digests] : allowed_)
    for (const auto& d : digests) pairs.push_back(alg + ":" + d);
  // Sorting across algorithms makes the text independent of insertion order, for example
  // "sha256:aa,sha512:bb". An algorithm without digests adds nothing to it, so sets that differ
  // only there hash alike but compare unequal.
  std::sort(pairs.begin(), pairs.end());
  std::string text;
  for (std::size_t i = 0; i < pairs.size(); ++i) text += (i ? "," : "") + pairs[i];
  return std::hash<std::string>{}(text);
}

Hashes Hashes::operator&(const Hashes& other) const {
  // An empty set counts as no restriction, so the other operand is the result.
  if (!other) return *this;
  if (!*this) return other;
  Allowed common;
  for (const auto& [alg, digests] : other.allowed_) {
    auto mine = std::find_if(allowed_.begin(), allowed_.end(),
                             [&](const auto& entry) { return entry.first == alg; });
    if (mine == allowed_.end()) continue;
    // An algorithm that both sides name is kept even when they share no digest; its empty list
    // then matches nothing.
    std::vector<std::string> both;
    for (const auto& d : digests)
      if (std::binary_search(mine->second.begin(), mine->second.end(), d)) both.push_back(d);
    common.emplace_back(alg, std::move(both));
  }
  return Hashes(common);
}

std::size_t Hashes::digest_count() const {
  std::size_t n = 0;
  for (const auto& entry : allowed_) n += entry.second.size();
  return n;
}

bool Hashes::is_hash_allowed(std::string_view hash_name, std::string_view hex_digest) const {
  for (const auto& [alg, digests] : allowed_)
    if (alg == hash_name) return std::binary_search(digests.begin(), digests.end(), hex_digest);
  return false;
}

Hashes::Checker::Checker(const Hashes& hashes)
    : allowed_(hashes.allowed_), missing_(hashes.missing_) {
  digests_.reserve(hashes.allowed_.size());
  // Keeps digests_[i] in step with allowed_[i], which finish relies on.
  for (const auto& entry : hashes.allowed_) digests_.emplace_back(entry.first);
}

void Hashes::Checker::update(std::string_view chunk) {
  for (Digest& d : digests_) d.update(chunk);
}

void Hashes::Checker::finish() const {
  HashMismatch::Gots gots;
  // The first match ends the check and leaves the other digests unfinished. With no algorithm at
  // all the loop does not run and HashMismatch is thrown.
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    std::string hex = digests_[i].hexdigest();
    const auto& allowed = allowed_[i].second;
    if (std::binary_search(allowed.begin(), allowed.end(), hex)) return;
    gots.emplace_back(digests_[i].name(), std::move(hex));
  }
  // MissingHashes allows no sha256 digest, so the loop cannot return for it and the computed value
  // is reported here.
  if (missing_) {
    for (const auto& [alg, hex] : gots)
      if (alg == FAVORITE_HASH) throw HashMissing(hex);
  }
  throw HashMismatch(allowed_, std::move(gots));
}

void Hashes::check_against_chunks(std::span<const std::string_view> chunks) const {
  Checker c = checker();
  for (std::string_view chunk : chunks) c.update(chunk);
  c.finish();
}

void Hashes::check_against_file(int fd) const {
  Checker c = checker();
  read_chunks(
      fd, [&](std::string_view chunk) { c.update(chunk); }, kBlockSize);
  c.finish();
}

void Hashes::check_against_path(std::string_view path) const {
  check_path(path);
  const std::string p(path);
  const UniqueFd file(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) throw OSError(errno, p);
  check_against_file(file.fd);
}

MissingHashes::MissingHashes() : Hashes(Allowed{{std::string(FAVORITE_HASH), {}}}) {
  // A base member cannot be set in the initialiser list of a derived class. The Checker copies
  // this flag when it is created.
  missing_ = true;
}

}  // namespace skarn::utils
