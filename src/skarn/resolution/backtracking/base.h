// The vocabulary the installer's resolver hands to the engine: requirements
// and candidates (abstract here, their kinds beside), what a requirement can
// offer directly, constraints from constraints files, the identifier of a
// project with extras, what candidates ask of the preparer, and the types
// bundle the engine runs over.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "skarn/metadata/base.h"
#include "skarn/models/link.h"
#include "skarn/req/req_install.h"
#include "skarn/resolution/base.h"
#include "skarn/utils/hashes.h"
#include "standards/specifiers.h"
#include "standards/version.h"

namespace skarn::resolution::backtracking {

class Candidate;
class Requirement;
using CandidatePtr = std::shared_ptr<const Candidate>;
using RequirementPtr = std::shared_ptr<const Requirement>;
using InstallReqPtr = std::shared_ptr<req::InstallRequirement>;

// The name of the interpreter candidate and of every Requires-Python
// requirement; no project can be called so.
inline constexpr std::string_view REQUIRES_PYTHON_IDENTIFIER = "<Python from Requires-Python>";

// The identifier of a project with extras: "foo[a,bar]" (extras canonical,
// sorted, comma-joined); the project alone without extras.
std::string format_name(std::string_view project, const std::set<std::string>& extras);

// What a requirement offers directly: one fixed candidate, or an install
// requirement to find candidates from, or neither.
struct CandidateLookup {
  CandidatePtr candidate;
  InstallReqPtr ireq;
};

class Requirement {
 public:
  virtual ~Requirement() = default;
  // Canonical, without extras.
  [[nodiscard]] virtual const std::string& project_name() const = 0;
  // The identifier in the resolution.
  [[nodiscard]] virtual const std::string& name() const = 0;
  [[nodiscard]] virtual bool is_satisfied_by(const Candidate& /*candidate*/) const { return false; }
  [[nodiscard]] virtual CandidateLookup get_candidate_lookup() const = 0;
  [[nodiscard]] virtual std::string format_for_error() const = 0;
  [[nodiscard]] virtual std::string str() const = 0;
  [[nodiscard]] virtual std::string repr() const = 0;
};

class Candidate {
 public:
  virtual ~Candidate() = default;
  [[nodiscard]] virtual const std::string& project_name() const = 0;
  [[nodiscard]] virtual const std::string& name() const = 0;
  [[nodiscard]] virtual const standards::AnyVersion& version() const = 0;
  [[nodiscard]] virtual bool is_installed() const = 0;
  [[nodiscard]] virtual bool is_editable() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const models::Link> source_link() const = 0;
  // Some entries may be null; the provider drops them.
  [[nodiscard]] virtual std::vector<RequirementPtr> iter_dependencies(bool with_requires) const = 0;
  [[nodiscard]] virtual InstallReqPtr get_install_requirement() const = 0;
  [[nodiscard]] virtual std::string format_for_error() const = 0;
  [[nodiscard]] virtual std::string str() const = 0;
  [[nodiscard]] virtual std::string repr() const = 0;
  // Value equality of the kinds (not identity, which the engine uses), with
  // a hash that agrees with it.
  [[nodiscard]] virtual bool equals(const Candidate& other) const = 0;
  [[nodiscard]] virtual std::size_t hash() const = 0;
};

struct CandidateHash {
  std::size_t operator()(const CandidatePtr& candidate) const { return candidate->hash(); }
};
struct CandidateEqual {
  bool operator()(const CandidatePtr& a, const CandidatePtr& b) const { return a->equals(*b); }
};

// What constraints files say about one project.
class Constraint {
 public:
  standards::SpecifierSet specifier;
  utils::Hashes hashes;
  // A set: one entry per URL.
  std::vector<std::shared_ptr<const models::Link>> links;

  static Constraint empty() { return {}; }
  static Constraint from_ireq(const req::InstallRequirement& ireq);
  [[nodiscard]] Constraint operator&(const req::InstallRequirement& ireq) const;
  explicit operator bool() const { return !specifier.empty() || bool(hashes) || !links.empty(); }
  // Every link matches the candidate's source link, and its version is in
  // the specifier (pre-releases admitted).
  [[nodiscard]] bool is_satisfied_by(const Candidate& candidate) const;

 private:
  void add_link(std::shared_ptr<const models::Link> link);
};

using resolution::Preparer;
using resolution::PreparerOver;

// The sort key of an identifier; the smallest is worked on next.
struct Preference {
  bool not_requires_python = true;
  bool is_setuptools = false;
  bool not_direct = true;
  bool not_pinned = true;
  bool not_backtrack_cause = true;
  double depth = 0.0;
  double requested_order = 0.0;
  bool not_unfree = true;
  std::string identifier;

  friend bool operator<(const Preference& a, const Preference& b);
};

// The types the engine runs over.
struct Types {
  using Identifier = std::string;
  using Requirement = RequirementPtr;
  using Candidate = CandidatePtr;
  using Preference = backtracking::Preference;

  static std::string repr_identifier(const Identifier& identifier);
  static std::string repr_requirement(const Requirement& requirement) {
    return requirement->repr();
  }
  static std::string repr_candidate(const Candidate& candidate) { return candidate->repr(); }
};

}  // namespace skarn::resolution::backtracking
