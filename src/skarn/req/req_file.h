// Requirements and constraints files: reading them from a path or a URL,
// turning their text into numbered logical lines, parsing each line's options,
// applying option lines to the finder, the session and the command's options
// as they are reached, following nested files, and yielding one
// `ParsedRequirement` per requirement line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/cli/cmdoptions.h"
#include "skarn/cli/parser.h"
#include "skarn/models/format_control.h"
#include "skarn/models/search_scope.h"
#include "skarn/utils/exceptions.h"

namespace skarn::network {
class SkarnSession;
}
namespace skarn::index {
class PackageFinder;
}

namespace skarn::req {

// Nested files deeper than this are refused (a cycle is refused at once).
inline constexpr std::size_t MAX_NESTING_DEPTH = 100;

// A requirements file longer than this is refused before it is read further:
// generous for any list of requirements, and a bound on what a server that
// never ends its answer, or a device such as /dev/zero, can make us hold.
inline constexpr std::size_t MAX_REQUIREMENTS_FILE_SIZE = std::size_t{64} << 20;

// The parts of the package finder that option lines read and change.
class RequirementsFileFinder {
 public:
  virtual ~RequirementsFileFinder() = default;
  [[nodiscard]] virtual std::vector<std::string> find_links() const = 0;
  [[nodiscard]] virtual std::vector<std::string> index_urls() const = 0;
  virtual void set_search_scope(models::SearchScope scope) = 0;
  [[nodiscard]] virtual models::FormatControl& format_control() = 0;
  virtual void set_allow_all_prereleases() = 0;
  virtual void set_prefer_binary() = 0;
};

// The package finder as option lines see it.
class PackageFinderSettings : public RequirementsFileFinder {
 public:
  explicit PackageFinderSettings(index::PackageFinder& finder) : finder_(finder) {}
  [[nodiscard]] std::vector<std::string> find_links() const override;
  [[nodiscard]] std::vector<std::string> index_urls() const override;
  void set_search_scope(models::SearchScope scope) override;
  // Made empty on first use when the finder has none.
  [[nodiscard]] models::FormatControl& format_control() override;
  void set_allow_all_prereleases() override;
  void set_prefer_binary() override;

 private:
  index::PackageFinder& finder_;
};

// One logical line: its number is that of its first physical line.
// `as_written` is the text before ${VAR} expansion, which messages show.
struct NumberedLine {
  int number = 0;
  std::string text;
  std::string as_written;
  friend bool operator==(const NumberedLine&, const NumberedLine&) = default;
};
using NumberedLines = std::vector<NumberedLine>;

// Joining, comments and variables, in that order.
NumberedLines preprocess(std::string_view content);
// The physical lines, split at every line boundary a text knows.
NumberedLines split_lines(std::string_view content);
// Lines ending in a backslash joined with the next; comment lines end a join.
NumberedLines join_lines(NumberedLines lines);
// Comments removed, lines stripped, empty lines dropped.
NumberedLines ignore_comments(NumberedLines lines);
// ${NAME} replaced by the environment variable NAME when it is set and not
// empty; `as_written` keeps the text before.
NumberedLines expand_env_variables(NumberedLines lines);

// (requirement part, option part) of a logical line.
std::pair<std::string, std::string> break_args_options(std::string_view line);

// A line's options did not parse; carries the option parser's message.
class OptionParsingError : public GeneralError {
 public:
  using GeneralError::GeneralError;
  const char* type_name() const override { return "OptionParsingError"; }
};

// The options a line may carry in general, and those of requirement lines.
const std::vector<cli::cmdoptions::OptionFactory>& SUPPORTED_OPTIONS();
const std::vector<cli::cmdoptions::OptionFactory>& SUPPORTED_OPTIONS_REQ();

// A parser of the seventeen options, without a help option. Its errors write
// the usage to `err` and raise OptionParsingError.
std::unique_ptr<cli::OptionParser> build_parser(std::ostream* err = nullptr);

// (requirement part, parsed options) of one logical line.
using LineParser = std::function<std::pair<std::string, cli::Values>(const std::string& line)>;

// A fresh parser per line; with a finder, --no-binary and --only-binary
// change its format control as soon as the line is parsed.
LineParser get_line_parser(RequirementsFileFinder* finder, std::ostream* err = nullptr);

// One logical line of a requirements file.
struct ParsedLine {
  std::string filename;  // as it was named
  int lineno = 0;
  cli::Values opts;
  bool constraint = false;
  bool is_requirement = false;
  bool is_editable = false;
  std::string requirement;
};

// (location, text) of a requirements file: a URL through the session, a
// local path decoded by its byte-order mark or coding comment. Throws
// InstallationError when a local file cannot be opened, and when either is
// longer than MAX_REQUIREMENTS_FILE_SIZE.
std::pair<std::string, std::string> get_file_content(const std::string& url,
                                                     network::SkarnSession* session);

// The lines of a file and its nested files, read as they are asked for.
class ParsedLines {
 public:
  ParsedLines(network::SkarnSession* session, LineParser line_parser, std::string filename,
              bool constraint);
  ParsedLines(ParsedLines&&) noexcept;
  ParsedLines& operator=(ParsedLines&&) noexcept;
  ~ParsedLines();

  // The next line, absent at the end.
  std::optional<ParsedLine> next();

 private:
  struct Frame;
  void open(std::string filename, bool constraint);

  network::SkarnSession* session_;
  LineParser line_parser_;
  std::vector<Frame> stack_;
  std::optional<std::pair<std::string, bool>> pending_;  // the top file, opened on first ask
};

class RequirementsFileParser {
 public:
  RequirementsFileParser(network::SkarnSession* session, LineParser line_parser)
      : session_(session), line_parser_(std::move(line_parser)) {}
  ParsedLines parse(std::string filename, bool constraint) const {
    return ParsedLines(session_, line_parser_, std::move(filename), constraint);
  }

 private:
  network::SkarnSession* session_;
  LineParser line_parser_;
};

// One requirement line, for `install_req_from_parsed_requirement`.
struct ParsedRequirement {
  std::string requirement;
  bool is_editable = false;
  std::string comes_from;
  bool constraint = false;
  // Only the given ones of "install_options", "global_options", "hashes";
  // absent for editables.
  std::optional<cli::Values> options;
  std::optional<std::string> line_source;  // absent for editables
};

ParsedRequirement handle_requirement_line(const ParsedLine& line, cli::Values* options = nullptr);
void handle_option_line(const cli::Values& opts, const std::string& filename, int lineno,
                        RequirementsFileFinder* finder = nullptr, cli::Values* options = nullptr,
                        network::SkarnSession* session = nullptr);
// A requirement for a requirement line; absent after applying an option line.
std::optional<ParsedRequirement> handle_line(const ParsedLine& line, cli::Values* options,
                                             RequirementsFileFinder* finder,
                                             network::SkarnSession* session);

// The requirements of a file and its nested files, in file order. Nothing is
// read before the first `next`; each option line acts when it is reached.
class ParsedRequirements {
 public:
  ParsedRequirements(std::string filename, network::SkarnSession* session,
                     RequirementsFileFinder* finder, cli::Values* options, bool constraint);
  // Option lines change `finder` through settings owned here.
  ParsedRequirements(std::string filename, network::SkarnSession* session,
                     std::unique_ptr<RequirementsFileFinder> finder, cli::Values* options,
                     bool constraint);
  std::optional<ParsedRequirement> next();
  // Every remaining requirement.
  std::vector<ParsedRequirement> all();

 private:
  network::SkarnSession* session_;
  std::unique_ptr<RequirementsFileFinder> owned_finder_;
  RequirementsFileFinder* finder_;
  cli::Values* options_;
  ParsedLines lines_;
};

ParsedRequirements parse_requirements(std::string filename, network::SkarnSession* session,
                                      RequirementsFileFinder* finder = nullptr,
                                      cli::Values* options = nullptr, bool constraint = false);
// The same with the package finder of the command.
ParsedRequirements parse_requirements(std::string filename, network::SkarnSession* session,
                                      index::PackageFinder& finder, cli::Values* options = nullptr,
                                      bool constraint = false);

}  // namespace skarn::req
