// The four requirement kinds: on one fixed candidate, by version specifier,
// on the interpreter's version, and on a project that cannot be had.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "skarn/resolution/backtracking/base.h"

namespace skarn::resolution::backtracking {

// Satisfied by candidates equal to the one it holds.
class ExplicitRequirement final : public Requirement {
 public:
  explicit ExplicitRequirement(CandidatePtr candidate) : candidate(std::move(candidate)) {}
  const std::string& project_name() const override { return candidate->project_name(); }
  const std::string& name() const override { return candidate->name(); }
  bool is_satisfied_by(const Candidate& other) const override { return candidate->equals(other); }
  CandidateLookup get_candidate_lookup() const override { return {candidate, nullptr}; }
  std::string format_for_error() const override { return candidate->format_for_error(); }
  std::string str() const override { return candidate->str(); }
  std::string repr() const override;

  const CandidatePtr candidate;
};

// An install requirement without a link: any version the specifier holds.
class SpecifierRequirement final : public Requirement {
 public:
  // Throws std::logic_error for a requirement with a link or without a
  // parsed requirement.
  explicit SpecifierRequirement(InstallReqPtr ireq);
  const std::string& project_name() const override { return project_name_; }
  const std::string& name() const override { return name_; }
  // Throws std::logic_error for a candidate of another identifier.
  bool is_satisfied_by(const Candidate& candidate) const override;
  CandidateLookup get_candidate_lookup() const override { return {nullptr, ireq}; }
  // The text split at its commas: "foo<2.0 and >=1.0".
  std::string format_for_error() const override;
  std::string str() const override { return text_; }
  std::string repr() const override;

  const InstallReqPtr ireq;
  const std::set<std::string> extras;

 private:
  std::string project_name_;
  std::string name_;
  std::string text_;
  standards::SpecifierSet specifier_;
};

// The interpreter's version must be in a project's Requires-Python.
class RequiresPythonRequirement final : public Requirement {
 public:
  RequiresPythonRequirement(standards::SpecifierSet specifier, CandidatePtr match);
  const std::string& project_name() const override { return candidate_->project_name(); }
  const std::string& name() const override { return candidate_->name(); }
  // Throws std::logic_error for a candidate other than the interpreter's.
  bool is_satisfied_by(const Candidate& candidate) const override;
  CandidateLookup get_candidate_lookup() const override;
  std::string format_for_error() const override { return str(); }
  std::string str() const override { return "Python " + specifier.str(); }
  std::string repr() const override;

  const standards::SpecifierSet specifier;

 private:
  CandidatePtr candidate_;
};

// A named link whose build failed: nothing satisfies it.
class UnsatisfiableRequirement final : public Requirement {
 public:
  explicit UnsatisfiableRequirement(std::string name) : name_(std::move(name)) {}
  const std::string& project_name() const override { return name_; }
  const std::string& name() const override { return name_; }
  CandidateLookup get_candidate_lookup() const override { return {}; }
  std::string format_for_error() const override { return str(); }
  std::string str() const override { return name_ + " (unavailable)"; }
  std::string repr() const override;

 private:
  std::string name_;
};

}  // namespace skarn::resolution::backtracking
