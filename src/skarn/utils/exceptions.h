// The installer's error kinds.
//
// Every failure reported to the user is a `SkarnError`; the command base maps
// the kinds to exit statuses and logs their text form. A few failures of the
// shared helpers (value, decoding, refused prompts, broken standard output)
// are `GeneralError`s instead, outside that tree. Both derive from `Exception`,
// whose text form `str()` is built on demand and mirrored by `what()`.
//
// `KeyboardInterrupt` deliberately does not derive from std::exception, so a
// broad `catch (const std::exception&)` in a lower layer never swallows it.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skarn {

// Anything with a text form that an error message shows: a distribution, an
// install requirement. Held by shared pointer so an error can outlive the run
// state that raised it (the command base logs it after unwinding).
class Describable {
 public:
  virtual ~Describable() = default;
  [[nodiscard]] virtual std::string str() const = 0;
};

// What the hash errors need of an install requirement; `InstallRequirement`
// implements it.
class RequirementDescription : public Describable {
 public:
  // The text form of the requirement's `original_link`, when it has one.
  [[nodiscard]] virtual std::optional<std::string> original_link_text() const = 0;
  // The parsed requirement string (name, extras, specifier, marker), if any.
  [[nodiscard]] virtual std::optional<std::string> req_text() const = 0;
};

using DescribableRef = std::shared_ptr<const Describable>;
using RequirementRef = std::shared_ptr<const RequirementDescription>;

// A fixed text standing in for an object that is gone or not built yet.
DescribableRef describe_text(std::string text);
// A frozen copy of a requirement's texts, for raisers that do not own it.
RequirementRef snapshot_requirement(const RequirementDescription& req);

// The HTTP request and response a `NetworkConnectionError` refers to; the
// network layer's types implement these.
class HttpRequestHandle {
 public:
  virtual ~HttpRequestHandle() = default;
};
class HttpResponseHandle {
 public:
  virtual ~HttpResponseHandle() = default;
  // The request that produced this response, when known.
  [[nodiscard]] virtual std::shared_ptr<const HttpRequestHandle> request() const = 0;
};

// The root of every error kind of ours.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {}) : message_(std::move(message)) {}

  // The text form shown to the user.
  [[nodiscard]] virtual std::string str() const { return message_; }
  // The class name, for the "Exception:" report of unexpected errors.
  [[nodiscard]] virtual const char* type_name() const { return "Exception"; }
  // The message given at construction.
  [[nodiscard]] const std::string& message() const { return message_; }
  // The error this one was raised for, shown before it in the details of a
  // failed command.
  [[nodiscard]] const std::exception_ptr& cause() const { return cause_; }
  void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }

  const char* what() const noexcept override;

 private:
  std::string message_;
  std::exception_ptr cause_;
  mutable std::string what_;
  mutable bool what_built_ = false;
};

#define SKARN_ERROR_KIND(Name, Base)                         \
  class Name : public Base {                                 \
   public:                                                   \
    using Base::Base;                                        \
    const char* type_name() const override { return #Name; } \
  }

// -- The SkarnError tree, in declaration order --

SKARN_ERROR_KIND(SkarnError, Exception);
SKARN_ERROR_KIND(ConfigurationError, SkarnError);
SKARN_ERROR_KIND(InstallationError, SkarnError);
SKARN_ERROR_KIND(UninstallationError, SkarnError);

class NoneMetadataError : public SkarnError {
 public:
  NoneMetadataError(DescribableRef dist, std::string metadata_name)
      : dist(std::move(dist)), metadata_name(std::move(metadata_name)) {}
  std::string str() const override;
  const char* type_name() const override { return "NoneMetadataError"; }

  DescribableRef dist;
  std::string metadata_name;  // "METADATA", "PKG-INFO" or what was missing
};

class UserInstallationInvalid : public InstallationError {
 public:
  UserInstallationInvalid() = default;
  std::string str() const override { return "User base directory is not specified"; }
  const char* type_name() const override { return "UserInstallationInvalid"; }
};

class InvalidSchemeCombination : public InstallationError {
 public:
  explicit InvalidSchemeCombination(std::vector<std::string> option_names)
      : args(std::move(option_names)) {}
  std::string str() const override;
  const char* type_name() const override { return "InvalidSchemeCombination"; }

  std::vector<std::string> args;
};

SKARN_ERROR_KIND(DistributionNotFound, InstallationError);
SKARN_ERROR_KIND(RequirementsFileParseError, InstallationError);

class BestVersionAlreadyInstalled : public SkarnError {
 public:
  BestVersionAlreadyInstalled() = default;
  const char* type_name() const override { return "BestVersionAlreadyInstalled"; }
};

SKARN_ERROR_KIND(BadCommand, SkarnError);
SKARN_ERROR_KIND(CommandError, SkarnError);
SKARN_ERROR_KIND(PreviousBuildDirError, SkarnError);

class NetworkConnectionError : public SkarnError {
 public:
  // Without a request, the response's own request (if any) is taken.
  explicit NetworkConnectionError(std::string error_msg,
                                  std::shared_ptr<const HttpResponseHandle> response = nullptr,
                                  std::shared_ptr<const HttpRequestHandle> request = nullptr);
  const char* type_name() const override { return "NetworkConnectionError"; }

  std::string error_msg;
  std::shared_ptr<const HttpResponseHandle> response;
  std::shared_ptr<const HttpRequestHandle> request;
};

SKARN_ERROR_KIND(InvalidWheelFilename, InstallationError);
SKARN_ERROR_KIND(UnsupportedWheel, InstallationError);

class MetadataInconsistent : public InstallationError {
 public:
  MetadataInconsistent(RequirementRef ireq, std::string field, std::string f_val, std::string m_val)
      : ireq(std::move(ireq)),
        field(std::move(field)),
        f_val(std::move(f_val)),
        m_val(std::move(m_val)) {}
  std::string str() const override;
  const char* type_name() const override { return "MetadataInconsistent"; }

  RequirementRef ireq;
  std::string field;  // "name" or "version"
  std::string f_val;  // expected from the file name or the #egg= fragment
  std::string m_val;  // found in the built metadata
};

class InstallationSubprocessError : public InstallationError {
 public:
  InstallationSubprocessError(int returncode, std::string description)
      : returncode(returncode), description(std::move(description)) {}
  std::string str() const override;
  const char* type_name() const override { return "InstallationSubprocessError"; }

  int returncode;
  std::string description;
};

// -- Hash errors --

// One requirement's hash-verification failure. The kinds are told apart, and
// ordered in a `HashErrors` report, by `order()`.
class HashError : public InstallationError {
 public:
  std::string str() const override;
  const char* type_name() const override { return "HashError"; }

  [[nodiscard]] virtual const char* head() const { return ""; }
  [[nodiscard]] virtual int order() const { return -1; }
  // The requirement's lines under the head.
  [[nodiscard]] virtual std::string body() const;
  [[nodiscard]] virtual std::shared_ptr<HashError> clone() const = 0;

  // Filled in by the code that catches the error.
  RequirementRef req;

 protected:
  HashError() = default;
  [[nodiscard]] std::string _requirement_name() const;
};

// The shared part of each hash-error kind: its head, order and copy.
template <class Kind>
class HashErrorOf : public HashError {
 public:
  const char* head() const override { return Kind::kHead; }
  int order() const override { return Kind::kOrder; }
  std::shared_ptr<HashError> clone() const override {
    return std::make_shared<Kind>(static_cast<const Kind&>(*this));
  }
};

#define SKARN_HASH_ERROR_KIND(Name, Order, Head)             \
  class Name : public HashErrorOf<Name> {                    \
   public:                                                   \
    static constexpr int kOrder = Order;                     \
    static constexpr const char* kHead = Head;               \
    const char* type_name() const override { return #Name; } \
  }

SKARN_HASH_ERROR_KIND(VcsHashUnsupported, 0,
                      "Can't verify hashes for these requirements because we don't have a way to "
                      "hash version control repositories:");
SKARN_HASH_ERROR_KIND(DirectoryUrlHashUnsupported, 1,
                      "Can't verify hashes for these file:// requirements because they point to "
                      "directories:");
SKARN_HASH_ERROR_KIND(HashUnpinned, 3,
                      "In --require-hashes mode, all requirements must have their versions pinned "
                      "with ==. These do not:");

#undef SKARN_HASH_ERROR_KIND

class HashMissing : public HashErrorOf<HashMissing> {
 public:
  static constexpr int kOrder = 2;
  static constexpr const char* kHead =
      "Hashes are required in --require-hashes mode, but they are missing from some "
      "requirements. Here is a list of those requirements along with the hashes their "
      "downloaded archives actually had. Add lines like these to your requirements files to "
      "prevent tampering. (If you did not enable --require-hashes manually, note that it turns "
      "on automatically when any package has a hash.)";

  explicit HashMissing(std::string gotten_hash) : gotten_hash(std::move(gotten_hash)) {}
  const char* type_name() const override { return "HashMissing"; }
  std::string body() const override;

  std::string gotten_hash;  // hex digest in FAVORITE_HASH
};

class HashMismatch : public HashErrorOf<HashMismatch> {
 public:
  static constexpr int kOrder = 4;
  static constexpr const char* kHead =
      "THESE PACKAGES DO NOT MATCH THE HASHES FROM THE REQUIREMENTS FILE. If you have updated "
      "the package versions, please update the hashes. Otherwise, examine the package contents "
      "carefully; someone may have tampered with them.";

  // Algorithm name with its allowed hex digests, in the requirement's order.
  using Allowed = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Algorithm name with the hex digest computed over the file.
  using Gots = std::vector<std::pair<std::string, std::string>>;

  HashMismatch(Allowed allowed, Gots gots) : allowed(std::move(allowed)), gots(std::move(gots)) {}
  const char* type_name() const override { return "HashMismatch"; }
  std::string body() const override;

  Allowed allowed;
  Gots gots;

 private:
  [[nodiscard]] std::string _hash_comparison() const;
};

// The hash errors of many requirements, reported together.
class HashErrors : public InstallationError {
 public:
  HashErrors() = default;
  std::string str() const override;
  const char* type_name() const override { return "HashErrors"; }

  void append(const HashError& error) { errors.push_back(error.clone()); }
  // True when there is something to raise.
  explicit operator bool() const { return !errors.empty(); }

  std::vector<std::shared_ptr<HashError>> errors;
};

SKARN_ERROR_KIND(UnsupportedPythonVersion, InstallationError);

class ConfigurationFileCouldNotBeLoaded : public ConfigurationError {
 public:
  // `error` is the INI reader's error text. One of `fname` and `error` is given.
  explicit ConfigurationFileCouldNotBeLoaded(std::string reason = "could not be loaded",
                                             std::optional<std::string> fname = std::nullopt,
                                             std::optional<std::string> error = std::nullopt)
      : ConfigurationError(error.value_or("")),
        reason(std::move(reason)),
        fname(std::move(fname)),
        error(std::move(error)) {}
  // The reader rejected the file: the default reason and the reader's error.
  static ConfigurationFileCouldNotBeLoaded from_reader_error(std::string error) {
    return ConfigurationFileCouldNotBeLoaded("could not be loaded", std::nullopt, std::move(error));
  }
  std::string str() const override;
  const char* type_name() const override { return "ConfigurationFileCouldNotBeLoaded"; }

  std::string reason;
  std::optional<std::string> fname;
  std::optional<std::string> error;
};

// A configuration file longer than the most that is read. Not a fault of its
// text: the parser ends with status 1 for it, as for any other input refused
// for its size.
class ConfigurationFileTooLarge : public ConfigurationError {
 public:
  ConfigurationFileTooLarge(std::string fname, std::uint64_t max_size)
      : fname(std::move(fname)), max_size(max_size) {}
  std::string str() const override;
  const char* type_name() const override { return "ConfigurationFileTooLarge"; }

  std::string fname;
  std::uint64_t max_size;
};

// -- General errors, outside the SkarnError tree (they end a command with the
// "Exception:" report, status 2) --

SKARN_ERROR_KIND(GeneralError, Exception);
// A value that a helper cannot take (a bad truth word, a bad number...).
SKARN_ERROR_KIND(ValueError, GeneralError);
// A lookup of a name or key that does not exist (an unknown codec...).
SKARN_ERROR_KIND(LookupError, GeneralError);
// A prompt while `SKARN_NO_INPUT` is set.
SKARN_ERROR_KIND(NoInputError, GeneralError);
// Writing a record to standard output failed because the pipe is broken.
SKARN_ERROR_KIND(BrokenStdoutLoggingError, GeneralError);

// Bytes that do not decode in an encoding.
class UnicodeDecodeError : public ValueError {
 public:
  // `object` is the text being decoded; [start, end) the bytes that failed.
  UnicodeDecodeError(std::string encoding, std::string object, std::size_t start, std::size_t end,
                     std::string reason);
  std::string str() const override;
  const char* type_name() const override { return "UnicodeDecodeError"; }

  std::string encoding;
  std::string object;
  std::size_t start;
  std::size_t end;
  std::string reason;
  // Appended to the text form (" in METADATA file" and the like).
  std::string context;
};

// A failed system call, with its errno and the file it concerned.
class OSError : public GeneralError {
 public:
  explicit OSError(int errno_value, std::optional<std::string> filename = std::nullopt);
  OSError(int errno_value, std::string strerror, std::optional<std::string> filename);
  std::string str() const override;
  const char* type_name() const override { return "OSError"; }

  int errno_value;
  std::string strerror;
  std::optional<std::string> filename;
};

#undef SKARN_ERROR_KIND

// The user interrupted the run (SIGINT). Not a std::exception on purpose.
struct KeyboardInterrupt {};

// A request to end the process with `code` (help, version, option-parser
// errors). Thrown rather than calling exit() so every scope on the way out is
// released; the executable's entry turns it into the exit status. Not a
// std::exception, like the interpreter's own SystemExit.
struct SystemExit {
  int code = 0;
};

// The SIGINT flag: the signal handler only sets it; safe points (downloads,
// child-process waits, resolver rounds) call `check_interrupt`.
void note_interrupt() noexcept;
[[nodiscard]] bool interrupt_pending() noexcept;
// Throws KeyboardInterrupt (and clears the flag) when an interrupt is pending.
void check_interrupt();

// "Kind: text" for any caught error, the closest we have to a traceback line.
std::string describe_exception(const std::exception_ptr& error);
// The same for the error and, first, each error it was raised for.
std::string describe_exception_chain(const std::exception_ptr& error);

}  // namespace skarn
