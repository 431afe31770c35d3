// The allowed digests of one requirement's archives, and their check: every
// digest is computed in the same single pass over the data, and any one
// match lets the file through.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarn::utils {

// The algorithm shown in missing-hash reports.
inline constexpr std::string_view FAVORITE_HASH = "sha256";
// The algorithms that `--hash` accepts, in this order.
inline constexpr std::array<std::string_view, 3> STRONG_HASHES = {"sha256", "sha384", "sha512"};

// A running digest of one algorithm, named as the interpreter's hash module
// names it ("sha256", "sha3_256", "blake2b", "md5"...).
class Digest {
 public:
  // Throws InstallationError "Unknown hash name: {name}" for an algorithm
  // the digest library does not offer.
  explicit Digest(std::string_view name);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) = delete;

  void update(std::string_view data);
  // The hexadecimal digest of what was fed so far (lower case).
  [[nodiscard]] std::string hexdigest() const;
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

class Hashes {
 public:
  // Algorithm with its allowed digests, in insertion order.
  using Allowed = std::vector<std::pair<std::string, std::vector<std::string>>>;

  Hashes() = default;
  // Stores each list sorted; an algorithm named twice gets both lists.
  explicit Hashes(const Allowed& hashes);

  // True when at least one algorithm is present, even with no digest.
  explicit operator bool() const { return !allowed_.empty(); }
  // Same algorithms with the same digests; the order of algorithms does not matter.
  friend bool operator==(const Hashes& a, const Hashes& b);
  // Equal sets hash alike.
  [[nodiscard]] std::size_t hash() const;
  // The digests that both allow, for the algorithms that both have.
  Hashes operator&(const Hashes& other) const;

  [[nodiscard]] std::size_t digest_count() const;
  [[nodiscard]] bool is_hash_allowed(std::string_view hash_name, std::string_view hex_digest) const;
  [[nodiscard]] const Allowed& allowed() const { return allowed_; }

  // An incremental check: feed the data in pieces, then `finish`.
  class Checker {
   public:
    void update(std::string_view chunk);
    // Returns when one digest is allowed; throws HashMismatch (or HashMissing).
    void finish() const;

   private:
    friend class Hashes;
    explicit Checker(const Hashes& hashes);
    // Copies: a checker may outlive the set it came from.
    Allowed allowed_;
    bool missing_;
    std::vector<Digest> digests_;
  };
  // Creates every digest first: an unknown algorithm fails before any data is read.
  [[nodiscard]] Checker checker() const { return Checker(*this); }

  void check_against_chunks(std::span<const std::string_view> chunks) const;
  // Reads the open file descriptor to its end.
  void check_against_file(int fd) const;
  void check_against_path(std::string_view path) const;

 protected:
  bool missing_ = false;  // fails with HashMissing: see MissingHashes

 private:
  Allowed allowed_;
};

// Required hashes that a requirement lacks: sha256 with no allowed digest.
// Fails every file and reports the file's sha256, so that it can be pinned.
class MissingHashes : public Hashes {
 public:
  MissingHashes();
};

}  // namespace skarn::utils

template <>
struct std::hash<skarn::utils::Hashes> {
  std::size_t operator()(const skarn::utils::Hashes& h) const { return h.hash(); }
};
