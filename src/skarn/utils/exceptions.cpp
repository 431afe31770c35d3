#include "skarn/utils/exceptions.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include <fmt/format.h>

#include "skarn/utils/repr.h"

namespace skarn {
namespace {

// The algorithm whose digest a missing-hash line tells the user to pin.
constexpr const char* kFavoriteHash = "sha256";

class FixedText final : public Describable {
 public:
  explicit FixedText(std::string text) : text_(std::move(text)) {}
  std::string str() const override { return text_; }

 private:
  std::string text_;
};

// Copies all three texts at construction, so later changes to the requirement, or its destruction,
// don't affect an error that holds this.
class FrozenRequirement final : public RequirementDescription {
 public:
  explicit FrozenRequirement(const RequirementDescription& r)
      : text_(r.str()), link_(r.original_link_text()), req_(r.req_text()) {}
  std::string str() const override { return text_; }
  std::optional<std::string> original_link_text() const override { return link_; }
  std::optional<std::string> req_text() const override { return req_; }

 private:
  std::string text_;
  std::optional<std::string> link_;
  std::optional<std::string> req_;
};

// The fallback is the caller's choice for a null handle: "None" in metadata errors, "unknown
// package" in hash errors.
std::string text_or(const DescribableRef& d, std::string_view absent) {
  return d ? d->str() : std::string(absent);
}

std::atomic<bool> g_interrupt_pending{false};  // set by the SIGINT handler only
// A signal handler may touch an atomic only if it is lock-free, so a platform where it isn't must
// fail to build.
static_assert(std::atomic<bool>::is_always_lock_free);

std::string demangled(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : type.name();
  // The demangler allocates the name with malloc, so it is released with free; on failure the
  // pointer is null, which free accepts.
  std::free(name);
  return out;
}

// The name a report shows for an error type: our own types (the package
// standards', the resolution engine's) by their class name alone, as every
// error kind of the SkarnError tree is shown; the standard library's in full,
// since there the namespace is what tells a reader it is a C++ fault.
std::string error_name(const std::type_info& type) {
  const std::string full = demangled(type);
  if (full.starts_with("std::")) return full;
  std::string name;  // without template arguments, which may hold "::" too
  int depth = 0;
  for (const char c : full) {
    depth += (c == '<') - (c == '>');
    if (depth == 0 && c != '>') name += c;
  }
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

}  // namespace

DescribableRef describe_text(std::string text) {
  return std::make_shared<FixedText>(std::move(text));
}

RequirementRef snapshot_requirement(const RequirementDescription& req) {
  return std::make_shared<FrozenRequirement>(req);
}

const char* Exception::what() const noexcept {
  // The text is kept in a member because the returned pointer must outlive the call. It is built
  // once, so a field changed after the first what() shows in str() but not here.
  if (!what_built_) {
    try {
      what_ = str();
    } catch (...) {
      // str() can throw, for example when memory runs out, and an exception leaving a noexcept
      // function would end the process.
      what_ = message_;
    }
    what_built_ = true;
  }
  return what_.c_str();
}

std::string NoneMetadataError::str() const {
  return fmt::format("None {} metadata found for distribution: {}", metadata_name,
                     text_or(dist, "None"));
}

std::string InvalidSchemeCombination::str() const {
  // Handled apart because `args.end() - 1` and `args.back()` need at least one element. Three
  // names a, b, c give "Cannot set a, b and c together".
  if (args.empty()) return "Cannot set  and  together";
  std::vector<std::string> before(args.begin(), args.end() - 1);
  return fmt::format("Cannot set {} and {} together", fmt::join(before, ", "), args.back());
}

NetworkConnectionError::NetworkConnectionError(std::string error_msg,
                                               std::shared_ptr<const HttpResponseHandle> response,
                                               std::shared_ptr<const HttpRequestHandle> request)
    : SkarnError(error_msg),
      error_msg(std::move(error_msg)),
      response(std::move(response)),
      request(std::move(request)) {
  // `this->` matters: the parameters have the same names as the members and were moved from above.
  if (!this->request && this->response) this->request = this->response->request();
}

std::string MetadataInconsistent::str() const {
  return fmt::format("Requested {} has inconsistent {}: filename has {}, but metadata has {}",
                     text_or(ireq, "None"), field, repr(f_val), repr(m_val));
}

std::string InstallationSubprocessError::str() const {
  return fmt::format(
      "Command errored out with exit status {}: {} Check the logs for full command output.",
      returncode, description);
}

std::string HashError::str() const {
  return fmt::format("{}\n{}", head(), body());
}

std::string HashError::body() const {
  return "    " + _requirement_name();
}

std::string HashError::_requirement_name() const {
  return text_or(req, "unknown package");
}

std::string HashMissing::body() const {
  std::string package;
  if (req) {
    package = req->original_link_text().value_or("");
    // An empty link text counts as absent, as does an empty requirement text, so the line never
    // starts with a blank name.
    if (package.empty()) package = req->req_text().value_or("");
  }
  if (package.empty()) package = "unknown package";
  return fmt::format("    {} --hash={}:{}", package, kFavoriteHash, gotten_hash);
}

std::string HashMismatch::body() const {
  return fmt::format("    {}:\n{}", _requirement_name(), _hash_comparison());
}

std::string HashMismatch::_hash_comparison() const {
  std::vector<std::string> lines;
  for (const auto& [name, expecteds] : allowed) {
    // The algorithm name appears on the first digest only; further ones read "    or", which is as
    // wide as "sha256" and keeps the digests aligned.
    for (std::size_t i = 0; i < expecteds.size(); ++i)
      lines.push_back(
          fmt::format("        Expected {} {}", i == 0 ? name : "    or", expecteds[i]));
    auto got =
        std::find_if(gots.begin(), gots.end(), [&](const auto& g) { return g.first == name; });
    // An algorithm with no computed digest gets an empty value. The trailing newline, added to the
    // one from the join, leaves a blank line between algorithms.
    lines.push_back(
        fmt::format("             Got        {}\n", got == gots.end() ? "" : got->second));
  }
  return fmt::to_string(fmt::join(lines, "\n"));
}

std::string HashErrors::str() const {
  std::vector<std::shared_ptr<HashError>> sorted = errors;
  // Sorts a copy, since str() is const. Stability keeps errors of one kind in the order they were
  // appended.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a->order() < b->order(); });
  std::vector<std::string> lines;
  const HashError* run = nullptr;
  for (const auto& e : sorted) {
    // A head is printed when the order value changes: orders 4, 0, 4 sort to 0, 4, 4 and give
    // head, body, head, body, body.
    if (!run || run->order() != e->order()) {
      lines.emplace_back(e->head());
      run = e.get();
    }
    lines.push_back(e->body());
  }
  return fmt::to_string(fmt::join(lines, "\n"));
}

std::string ConfigurationFileCouldNotBeLoaded::str() const {
  if (fname) return fmt::format("Configuration file {} in {}.", reason, *fname);
  return fmt::format("Configuration file {}.\n{}\n", reason, error.value_or(""));
}

std::string ConfigurationFileTooLarge::str() const {
  return fmt::format("Configuration file {} is larger than {} MiB.\n", fname, max_size >> 20);
}

UnicodeDecodeError::UnicodeDecodeError(std::string encoding, std::string object, std::size_t start,
                                       std::size_t end, std::string reason)
    : encoding(std::move(encoding)),
      object(std::move(object)),
      start(start),
      end(end),
      reason(std::move(reason)) {}

std::string UnicodeDecodeError::str() const {
  // The interpreter's wording, which users of the decoding helpers know.
  if (end == start + 1 && start < object.size())
    return fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}: {}{}", encoding,
                       static_cast<unsigned char>(object[start]), start, reason, context);
  // `end` is exclusive, so a failure over [3, 5) reads "3-4".
  return fmt::format("'{}' codec can't decode bytes in position {}-{}: {}{}", encoding, start,
                     end - 1, reason, context);
}

OSError::OSError(int errno_value, std::optional<std::string> filename)
    : OSError(errno_value, std::strerror(errno_value), std::move(filename)) {}

OSError::OSError(int errno_value, std::string strerror, std::optional<std::string> filename)
    : errno_value(errno_value), strerror(std::move(strerror)), filename(std::move(filename)) {}

std::string OSError::str() const {
  if (filename) return fmt::format("[Errno {}] {}: {}", errno_value, strerror, repr(*filename));
  return fmt::format("[Errno {}] {}", errno_value, strerror);
}

void note_interrupt() noexcept {
  // Relaxed ordering suffices because the flag publishes no other data.
  g_interrupt_pending.store(true, std::memory_order_relaxed);
}

bool interrupt_pending() noexcept {
  return g_interrupt_pending.load(std::memory_order_relaxed);
}

void check_interrupt() {
  // Reads and clears in one step, so when several threads check, a pending interrupt is thrown in
  // just one of them.
  if (g_interrupt_pending.exchange(false, std::memory_order_relaxed)) throw KeyboardInterrupt{};
}

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    const std::string text = e.str();
    return text.empty() ? e.type_name() : fmt::format("{}: {}", e.type_name(), text);
  } catch (const KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (const SystemExit& e) {
    return fmt::format("SystemExit: {}", e.code);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", error_name(typeid(e)), e.what());
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// Only our own Exception carries a cause; for anything else the null result ends the walk in
// describe_exception_chain().
std::exception_ptr cause_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return e.cause();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::string describe_exception_chain(const std::exception_ptr& error) {
  std::string text = describe_exception(error);
  // Bounded: a cause is set once, by the code that raised the error, but a
  // cycle must not hang the report.
  std::exception_ptr cause = cause_of(error);
  // Each cause is put in front of the text so far, so the root error comes first and `error`
  // itself last. At most 32 causes are shown.
  for (int depth = 0; cause && depth < 32; ++depth, cause = cause_of(cause))
    text = describe_exception(cause) +
           "\n\nThe above exception was the direct cause of the following exception:\n\n" + text;
  return text;
}

}  // namespace skarn
