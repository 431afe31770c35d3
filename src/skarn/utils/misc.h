// Small helpers whose exact behaviour reaches users: size texts, truth words,
// text tables, the version banner and program name, the comparison base of
// records ordered by one key, and a few sequence helpers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/utils/logging.h"

namespace skarn::utils {

// Decimal units: "1.2 MB", "345 kB", "1.5 kB", "999 bytes".
std::string format_size(std::uint64_t bytes);

// 1 for "y", "yes", "t", "true", "on", "1"; 0 for "n", "no", "f", "false",
// "off", "0" (any case); ValueError "invalid truth value ..." otherwise.
int strtobool(std::string_view value);

// Exactly three parts: padded with zeros or cut.
std::array<int, 3> normalize_version_info(const std::vector<int>& version);

// The lines of a text table (cells left-aligned to their column's widest,
// joined by one space, trailing spaces cut) and the column widths.
std::pair<std::vector<std::string>, std::vector<std::size_t>> tabulate(
    const std::vector<std::vector<std::string>>& rows);

// "skarn {version} from {folder} (python {major}.{minor})".
std::string get_skarn_version();
// The program name for usage texts: the base name of argument zero; the
// interpreter's path and " -m skarn" for "__main__.py" and "-c"; "skarn"
// without one.
std::string get_prog(std::optional<std::string_view> argv0);

// Logs a result line at INFO (standard output unless the console level is higher).
template <typename... Args>
void write_output(logging::MessageFor<Args...> msg, Args&&... args) {
  logging::getLogger("skarn.utils.misc").info(msg, std::forward<Args>(args)...);
}

// Replaces the interpreter's sys.stdout (or sys.stderr) by an in-memory text
// buffer that reports the replaced stream's encoding, for as long as it
// lives. Only writes made inside the interpreter are caught; the file
// descriptor is untouched. Scopes nest.
class [[nodiscard]] CapturedStream {
 public:
  enum class Which { stdout_, stderr_ };
  explicit CapturedStream(Which which);
  ~CapturedStream();  // restores the replaced stream; never throws
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  // The text written so far.
  [[nodiscard]] std::string getvalue() const;

 private:
  const char* name_;
  bool active_ = false;
};
[[nodiscard]] inline CapturedStream captured_stdout() {
  return CapturedStream(CapturedStream::Which::stdout_);
}
[[nodiscard]] inline CapturedStream captured_stderr() {
  return CapturedStream(CapturedStream::Which::stderr_);
}

// Whether the interpreter can import the wheel package.
bool is_wheel_installed();

// Refuses changes to the running installer on Windows; never raises on Linux.
void protect_skarn_from_modification_on_windows(bool modifying_skarn);

// Consecutive pairs; an odd last item is paired with nothing.
template <typename T>
std::vector<std::pair<T, std::optional<T>>> pairwise(const std::vector<T>& items) {
  std::vector<std::pair<T, std::optional<T>>> out;
  for (std::size_t i = 0; i < items.size(); i += 2)
    out.emplace_back(items[i],
                     i + 1 < items.size() ? std::optional<T>(items[i + 1]) : std::nullopt);
  return out;
}

// The items for which the predicate is false, then those for which it is true.
template <typename T, typename Pred>
std::pair<std::vector<T>, std::vector<T>> partition(Pred pred, const std::vector<T>& items) {
  std::pair<std::vector<T>, std::vector<T>> out;
  for (const T& item : items) (pred(item) ? out.second : out.first).push_back(item);
  return out;
}

// The base of records that compare, order and hash by one key. Comparison is
// only defined within `Defining`: comparing with anything else does not compile.
template <typename Defining, typename Key>
class KeyBasedCompareMixin {
 public:
  const Key& compare_key() const { return _compare_key; }
  std::size_t hash() const { return std::hash<Key>{}(_compare_key); }

  friend bool operator==(const Defining& a, const Defining& b) {
    return a.compare_key() == b.compare_key();
  }
  friend auto operator<=>(const Defining& a, const Defining& b) {
    return a.compare_key() <=> b.compare_key();
  }

 protected:
  explicit KeyBasedCompareMixin(Key key) : _compare_key(std::move(key)) {}
  void set_compare_key(Key key) { _compare_key = std::move(key); }

 private:
  Key _compare_key;
};

}  // namespace skarn::utils
