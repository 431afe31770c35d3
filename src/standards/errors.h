// The errors of the package standards: each names the text it refused.
#pragma once

#include <stdexcept>
#include <string>

namespace skarn::standards {

// Base of every refusal of this library; a value error for the callers.
class StandardsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class InvalidVersion : public StandardsError {
 public:
  using StandardsError::StandardsError;
};

class InvalidSpecifier : public StandardsError {
 public:
  using StandardsError::StandardsError;
};

class InvalidRequirement : public StandardsError {
 public:
  using StandardsError::StandardsError;
};

// A requirement URL that the interpreter's URL splitting refuses (a bracketed
// host that is no address, a host that normalises to a delimiter). Its
// message is the splitting's own.
class InvalidUrl : public InvalidRequirement {
 public:
  using InvalidRequirement::InvalidRequirement;
};

class InvalidMarker : public StandardsError {
 public:
  using StandardsError::StandardsError;
};

// A marker compares values with an operator that has no meaning for them.
class UndefinedComparison : public StandardsError {
 public:
  using StandardsError::StandardsError;
};

// A marker names a value the evaluation environment does not hold.
class UndefinedEnvironmentName : public StandardsError {
 public:
  using StandardsError::StandardsError;
};

// A tag text that is not three dash-separated parts.
class InvalidTag : public StandardsError {
 public:
  using StandardsError::StandardsError;
};

}  // namespace skarn::standards
