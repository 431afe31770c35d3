#include "skarn/utils/misc.h"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/repr.h"
#include "standards/text.h"

namespace skarn::utils {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// 1. Wide and combining characters also count as one each.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // The limits are strict: exactly 1000000 falls through to "1000 kB", and exactly 1000 to "1000
  // bytes".
  if (bytes > 1000 * 1000) return fmt::format("{:.1f} MB", b / 1000.0 / 1000.0);
  // Integer division truncates here, so 10999 gives "10 kB", while the branch below rounds 1999 to
  // "2.0 kB".
  if (bytes > 10 * 1000) return fmt::format("{} kB", bytes / 1000);
  if (bytes > 1000) return fmt::format("{:.1f} kB", b / 1000.0);
  return fmt::format("{} bytes", bytes);
}

int strtobool(std::string_view value) {
  const std::string v = standards::text::lower(value);
  for (std::string_view yes : {"y", "yes", "t", "true", "on", "1"})
    if (v == yes) return 1;
  for (std::string_view no : {"n", "no", "f", "false", "off", "0"})
    if (v == no) return 0;
  throw ValueError("invalid truth value " + repr(v));
}

std::array<int, 3> normalize_version_info(const std::vector<int>& version) {
  std::array<int, 3> out{0, 0, 0};
  std::copy_n(version.begin(), std::min<std::size_t>(version.size(), 3), out.begin());
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::size_t>> tabulate(
    const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> sizes;
  for (const auto& row : rows) {
    // Rows may differ in length; growing to the longest keeps `sizes[i]` valid in both passes.
    if (row.size() > sizes.size()) sizes.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) sizes[i] = std::max(sizes[i], code_points(row[i]));
  }
  std::vector<std::string> table;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += ' ';
      line += row[i];
      // Cannot underflow, since `sizes[i]` is the maximum over the same rows.
      line.append(sizes[i] - code_points(row[i]), ' ');
    }
    // For a blank line the search returns npos, and npos + 1 wraps to 0, which erases the whole
    // line.
    line.erase(line.find_last_not_of(" \t\n\r\v\f") + 1);
    table.push_back(std::move(line));
  }
  return {table, sizes};
}

std::string get_skarn_version() {
  // Neither fact needs the interpreter started: the version banner stays cheap.
  const auto v = interpreter::build_version();
  return fmt::format("skarn {} from {} (python {}.{})", SKARN_VERSION,
                     abspath(dirname(interpreter::executable())), v.major, v.minor);
}

std::string get_prog(std::optional<std::string_view> argv0) {
  if (!argv0) return "skarn";
  const std::string_view prog = basename(*argv0);
  if (prog == "__main__.py" || prog == "-c") return interpreter::executable() + " -m skarn";
  return std::string(prog);
}

CapturedStream::CapturedStream(Which which) : name_(which == Which::stdout_ ? "stdout" : "stderr") {
  // The replaced streams wait on a stack in the sys module, so scopes nest.
  interpreter::eval_json(fmt::format(
      "(lambda sys, io, orig: (sys.__dict__.setdefault('_skarn_saved_{0}', []).append(orig), "
      "setattr(sys, '{0}', type('StreamWrapper', (io.StringIO,), "
      "{{'encoding': property(lambda self: orig.encoding)}})()), '')[-1])"
      "(__import__('sys'), __import__('io'), __import__('sys').{0})",
      name_));
  active_ = true;
}

CapturedStream::~CapturedStream() {
  if (!active_) return;
  // An exception leaving the destructor would terminate the process.
  try {
    interpreter::eval_json(
        fmt::format("(lambda sys: (setattr(sys, '{0}', sys._skarn_saved_{0}.pop()), '')[-1])"
                    "(__import__('sys'))",
                    name_));
  } catch (const std::exception&) {
    // Nothing sensible is left to do: the interpreter keeps the buffer.
  }
}

// Reads whichever stream `sys` holds now, so call it while this is the innermost capture of its
// stream. JSON carries line breaks and quotes through intact.
std::string CapturedStream::getvalue() const {
  const std::string json =
      interpreter::eval_json(fmt::format("_j.dumps(__import__('sys').{}.getvalue())", name_));
  return nlohmann::json::parse(json).get<std::string>();
}

bool is_wheel_installed() {
  // `find_spec` locates the package without importing it.
  return interpreter::eval_json(
             "_j.dumps(__import__('importlib.util').util.find_spec('wheel') is not None)") ==
         "true";
}

void protect_skarn_from_modification_on_windows(bool) {}

}  // namespace skarn::utils
