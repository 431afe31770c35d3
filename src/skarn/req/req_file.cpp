#include "skarn/req/req_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <uchardet.h>

#include "skarn/index/package_finder.h"
#include "skarn/interpreter/codecs.h"
#include "skarn/network/session.h"
#include "skarn/network/utils.h"
#include "skarn/req/shell_words.h"
#include "skarn/utils/encoding.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::req {
namespace {

namespace opt = cli::cmdoptions;
using cli::Value;
using cli::Values;

// --- Text helpers over UTF-8 ---

// The code point at `i` and its length in bytes; a bad byte counts as itself.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  // `i` must lie inside the text. The length returned is at least 1, which is what lets the
  // scanning loops below end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {b0, 1};
  // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for lengths 2, 3 and 4. The bytes
  // C3 A9 give 0x03, then (0x03 << 6) | 0x29 = 0xE9 with length 2.
  char32_t cp = b0 & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// White space as the interpreter's text methods and regular expressions see it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Line boundaries of the interpreter's splitlines, except \r\n (handled apart).
bool is_line_boundary(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Trims by code point rather than by byte, so a no-break space or an ideographic space at either
// end goes too. A text of white space alone gives an empty string.
std::string strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = code_point(s, begin);
    if (!is_space(cp)) break;
    begin += len;
  }
  // Scans forward, since UTF-8 is awkward to walk backwards: `end` moves behind each character
  // that is not white space and so stops after the last one.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto [cp, len] = code_point(s, i);
    i += len;
    if (!is_space(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

// Where a comment begins: the first "#" at the start of the line or after
// white space, taken with that white space. npos without one.
std::size_t comment_start(std::string_view line) {
  std::size_t run_start = std::string_view::npos;  // start of the current white-space run
  for (std::size_t i = 0; i < line.size();) {
    auto [cp, len] = code_point(line, i);
    // A "#" inside a word is no comment, which keeps URL fragments such as "#egg=name" whole.
    // "a==1  # x" gives 4, the start of the blanks, so the caller cuts them along with the
    // comment.
    if (cp == '#' && (i == 0 || run_start != std::string_view::npos)) return i == 0 ? 0 : run_start;
    if (is_space(cp)) {
      if (run_start == std::string_view::npos) run_start = i;
    } else {
      run_start = std::string_view::npos;
    }
    i += len;
  }
  return std::string_view::npos;
}

// A line whose first non-blank character is "#".
bool is_comment_line(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    auto [cp, len] = code_point(line, i);
    if (cp == '#') return true;
    if (!is_space(cp)) return false;
    i += len;
  }
  return false;
}

// Cuts the runs of backslashes at both ends and keeps those inside. Blanks stay, so "foo \"
// becomes "foo " and the next line is joined on as a separate word.
std::string strip_backslashes(std::string_view s) {
  std::size_t begin = s.find_first_not_of('\\');
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of('\\');
  return std::string(s.substr(begin, end - begin + 1));
}

// `from` must not be empty, or the search would match forever. It resumes behind the inserted
// text, so a replacement that contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Upper case, digits and underscore only: "${home}" is not taken for a variable and stays in the
// line as it is.
bool is_var_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every "${NAME}" of the line, in order.
std::vector<std::pair<std::string, std::string>> find_variables(std::string_view line) {
  // Pairs of the whole token and the bare name: "${HOME}/x" gives ("${HOME}", "HOME"). The token
  // is what gets replaced, the name is what gets looked up.
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = line.find("${"); i != std::string_view::npos; i = line.find("${", i + 1)) {
    std::size_t j = i + 2;
    while (j < line.size() && is_var_char(line[j])) ++j;
    // Asks for at least one name character and a closing brace, so "${}" and an unclosed "${A" are
    // passed over.
    if (j > i + 2 && j < line.size() && line[j] == '}')
      out.emplace_back(std::string(line.substr(i, j + 1 - i)),
                       std::string(line.substr(i + 2, j - i - 2)));
  }
  return out;
}

using standards::text::lower;

// The pattern "^(http|https|file):" in any case.
bool is_url_name(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(name.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "file";
}

// The name of a file as messages show it: a URL without its password.
std::string shown_name(const std::string& name) {
  return is_url_name(name) ? utils::redact_auth_from_url(name) : name;
}

// --- Decoding fetched text ---

std::string latin1_to_utf8(std::string_view data) {
  // Every Latin-1 byte is the code point of the same number, so this cannot fail. Bytes from 0x80
  // up become two: E9 turns into C3 A9.
  std::string out;
  out.reserve(data.size());
  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Bad bytes become replacement characters instead of an error. Text labelled UTF-8 that is already
// valid is returned unchanged without calling the codec.
std::string decode_replacing(std::string_view data, const std::string& encoding) {
  const std::string name = lower(encoding);
  if ((name == "utf-8" || name == "utf8") && utils::is_valid_utf8(data)) return std::string(data);
  try {
    return interpreter::decode(data, encoding, "replace");
  } catch (const LookupError&) {
    // An encoding nobody knows: read as UTF-8 with replacements.
    return interpreter::decode(data, "utf-8", "replace");
  }
}

// Walks the parameters behind the first ";" and returns the first charset: "text/plain;
// charset=utf-8" gives "utf-8". The parameter name is compared in any case.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = content_type.find(';', pos + 1);
    std::string param =
        strip(content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    const auto eq = param.find('=');
    if (eq != std::string::npos && lower(strip(param.substr(0, eq))) == "charset") {
      std::string value = strip(param.substr(eq + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
      return value;
    }
    pos = next;
  }
  return std::nullopt;
}

// Absent when the detector cannot be made, refuses the data or has no answer, which uchardet
// reports as an empty name.
std::optional<std::string> guess_encoding(std::string_view data) {
  uchardet_t detector = uchardet_new();
  if (!detector) return std::nullopt;
  std::optional<std::string> guess;
  if (uchardet_handle_data(detector, data.data(), data.size()) == 0) {
    uchardet_data_end(detector);
    const char* name = uchardet_get_charset(detector);
    // The name belongs to the detector, so it has to be copied into `guess` before the detector is
    // deleted.
    if (name && *name) guess = name;
  }
  uchardet_delete(detector);
  return guess;
}

[[noreturn]] void refuse_too_large(const std::string& name) {
  throw InstallationError(
      fmt::format("Could not read requirements file {}: it is larger than {} MiB", shown_name(name),
                  MAX_REQUIREMENTS_FILE_SIZE >> 20));
}

std::string response_text(network::Response& response, const std::string& name) {
  auto body = response.take_content(MAX_REQUIREMENTS_FILE_SIZE);
  if (!body) refuse_too_large(name);
  const std::string type = response.headers.get("Content-Type").value_or("");
  if (auto charset = charset_of(type)) return decode_replacing(*body, *charset);
  if (type.find("text") != std::string::npos) return latin1_to_utf8(*body);
  if (type.find("application/json") != std::string::npos) return decode_replacing(*body, "utf-8");
  return decode_replacing(*body, guess_encoding(*body).value_or("utf-8"));
}

std::string read_local_file(const std::string& path) {
  auto fail = [&](int err) {
    throw InstallationError("Could not open requirements file: " + OSError(err, path).str());
  };
  const utils::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) fail(errno);
  std::string data;
  bool whole = false;
  try {
    whole = utils::read_at_most(file.fd, MAX_REQUIREMENTS_FILE_SIZE, data);
  } catch (const OSError& e) {
    fail(e.errno_value);
  }
  if (!whole) refuse_too_large(path);
  return data;
}

// A file's identity on the chain of nested files: the resolved path of a
// local file, the URL without fragment and with its scheme and host in lower
// case for a remote one.
std::string identity_of(const std::string& name) {
  // "reqs.txt", "./reqs.txt" and a symbolic link to it all resolve to one path, so a cycle is
  // found however the file is spelled.
  if (!is_url_name(name)) return utils::realpath(utils::abspath(name));
  auto parts = utils::urlparse::urlsplit(name);
  parts.scheme = lower(parts.scheme);
  parts.netloc = lower(parts.netloc);
  parts.fragment.clear();
  return utils::urlparse::urlunsplit(parts);
}

// A parser whose errors raise instead of ending the process.
class LineOptionParser : public cli::OptionParser {
 public:
  // Without the help option a file line cannot trigger the help output. `err` is kept by reference
  // and must outlive the parser; std::cerr stands in for null.
  explicit LineOptionParser(std::ostream* err) : OptionParser({.add_help_option = false}) {
    set_streams(std::cout, err ? *err : std::cerr);
  }
  // The base class expects this call not to return, so it throws. ParsedLines::next catches the
  // exception and adds the offending line to the message.
  [[noreturn]] void exit(int /*status*/, const std::string& message) override {
    err().flush();
    throw OptionParsingError(message);
  }
};

}  // namespace

// --- The package finder's settings ---

std::vector<std::string> PackageFinderSettings::find_links() const {
  return finder_.find_links();
}

std::vector<std::string> PackageFinderSettings::index_urls() const {
  return finder_.index_urls();
}

// Replaces the whole scope. A caller that wants to add to it reads find_links and index_urls
// first, as handle_option_line does.
void PackageFinderSettings::set_search_scope(models::SearchScope scope) {
  finder_.set_search_scope(std::move(scope));
}

models::FormatControl& PackageFinderSettings::format_control() {
  // Created on first use, so callers get a reference they can both read and assign through.
  if (!finder_.format_control) finder_.format_control = std::make_shared<models::FormatControl>();
  return *finder_.format_control;
}

void PackageFinderSettings::set_allow_all_prereleases() {
  finder_.set_allow_all_prereleases();
}

void PackageFinderSettings::set_prefer_binary() {
  finder_.set_prefer_binary();
}

// --- Preprocessing ---

NumberedLines split_lines(std::string_view content) {
  // Blank lines are kept here so that the numbers, counted from 1, match the file. A line break at
  // the very end opens no further line: "a\r\nb\n" gives 1 "a" and 2 "b".
  NumberedLines lines;
  std::size_t start = 0;
  int number = 0;
  for (std::size_t i = 0; i < content.size();) {
    auto [cp, len] = code_point(content, i);
    if (!is_line_boundary(cp)) {
      i += len;
      continue;
    }
    std::string text(content.substr(start, i - start));
    lines.push_back({++number, text, text});
    i += len;
    // "\r\n" is one boundary; without this step it would yield an extra empty line and shift every
    // later number.
    if (cp == '\r' && i < content.size() && content[i] == '\n') ++i;
    start = i;
  }
  if (start < content.size()) {
    std::string text(content.substr(start));
    lines.push_back({++number, text, text});
  }
  return lines;
}

NumberedLines join_lines(NumberedLines lines) {
  NumberedLines out;
  std::optional<NumberedLine> pending;
  for (auto& line : lines) {
    const bool comment = is_comment_line(line.text);
    // A comment line ends a continuation even if it ends in a backslash itself, so it cannot
    // swallow the line after it.
    if (!line.text.ends_with('\\') || comment) {
      // A blank in front keeps the comment a comment once it is joined on.
      if (comment) line.text = " " + line.text;
      if (pending) {
        pending->text += line.text;
        out.push_back(std::move(*pending));
        pending.reset();
      } else {
        out.push_back(std::move(line));
      }
      continue;
    }
    if (!pending) pending = NumberedLine{line.number, "", ""};
    pending->text += strip_backslashes(line.text);
  }
  // The file ended in the middle of a continuation: what was gathered still counts as a line.
  if (pending) out.push_back(std::move(*pending));
  // A joined line was started with an empty `as_written`, so the field is filled once the text is
  // complete.
  for (auto& line : out) line.as_written = line.text;
  return out;
}

// Must run after join_lines, which needs the comment lines to see where a continuation stops.
// Lines left empty are dropped, while the others keep their numbers.
NumberedLines ignore_comments(NumberedLines lines) {
  NumberedLines out;
  for (auto& line : lines) {
    std::string_view text = line.text;
    // comment_start gives npos for a line without a comment, and std::min turns that into the full
    // length.
    text = text.substr(0, std::min(text.size(), comment_start(text)));
    std::string stripped = strip(text);
    if (stripped.empty()) continue;
    out.push_back({line.number, stripped, stripped});
  }
  return out;
}

// Runs after comments are removed, so a "#" in a variable's value is not taken for the start of
// one. `as_written` keeps the text with its "${NAME}" tokens.
NumberedLines expand_env_variables(NumberedLines lines) {
  for (auto& line : lines) {
    line.as_written = line.text;
    for (const auto& [token, name] : find_variables(line.as_written)) {
      const char* value = std::getenv(name.c_str());
      // An unset or empty variable leaves its token in the line rather than making it vanish.
      if (!value || !*value) continue;
      replace_all(line.text, token, value);
    }
  }
  return lines;
}

NumberedLines preprocess(std::string_view content) {
  return expand_env_variables(ignore_comments(join_lines(split_lines(content))));
}

// Cuts before the first blank-separated word that starts with "-": "foo >= 1 --hash=x" gives "foo
// >= 1" and "--hash=x". A hyphen within a word, as in "my-pkg", does not count. The first part is
// put back together blank by blank and not shell-split, so quotes in a marker survive.
std::pair<std::string, std::string> break_args_options(std::string_view line) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const auto blank = line.find(' ', start);
    tokens.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  std::string args, options;
  std::size_t i = 0;
  for (; i < tokens.size() && !tokens[i].starts_with('-'); ++i)
    args += (i ? " " : "") + std::string(tokens[i]);
  for (std::size_t k = i; k < tokens.size(); ++k)
    options += (k > i ? " " : "") + std::string(tokens[k]);
  return {args, options};
}

// --- Option parsing ---

const std::vector<opt::OptionFactory>& SUPPORTED_OPTIONS() {
  // Holds factories, not options, so build_parser can make new option objects for every parser.
  static const std::vector<opt::OptionFactory> options = {
      opt::index_url,    opt::extra_index_url, opt::no_index,       opt::constraints,
      opt::requirements, opt::editable,        opt::find_links,     opt::no_binary,
      opt::only_binary,  opt::prefer_binary,   opt::require_hashes, opt::pre,
      opt::trusted_host, opt::use_new_feature,
  };
  return options;
}

// These options belong to a single requirement. The destinations that handle_requirement_line
// copies come from this table.
const std::vector<opt::OptionFactory>& SUPPORTED_OPTIONS_REQ() {
  static const std::vector<opt::OptionFactory> options = {opt::install_options, opt::global_options,
                                                          opt::hash};
  return options;
}

std::unique_ptr<cli::OptionParser> build_parser(std::ostream* err) {
  auto parser = std::make_unique<LineOptionParser>(err);
  for (const auto* table : {&SUPPORTED_OPTIONS(), &SUPPORTED_OPTIONS_REQ()})
    for (const auto& factory : *table) parser->add_option(factory());
  return parser;
}

// The returned function keeps both pointers, so `finder` and `err` must outlive it. Either may be
// null. It makes a new parser for each line, so no value is carried from one line to the next
// except through the finder.
LineParser get_line_parser(RequirementsFileFinder* finder, std::ostream* err) {
  return [finder, err](const std::string& line) {
    auto parser = build_parser(err);
    // A line without -i changes no index.
    parser->defaults.set("index_url", Value());
    // The line starts from the finder's current format control and the result is stored back
    // below, so that --no-binary and --only-binary add up over several lines.
    if (finder) parser->defaults.set("format_control", Value::object(finder->format_control()));
    auto [args_str, options_str] = break_args_options(line);
    // Only the option part is split by shell rules; the requirement text is handed on as one
    // string.
    auto result = parser->parse_args(split_shell_words(options_str));
    if (finder)
      if (const auto* fc = result.values.get("format_control").get_if<models::FormatControl>())
        finder->format_control() = *fc;
    return std::make_pair(std::move(args_str), std::move(result.values));
  };
}

// --- Reading files ---

std::pair<std::string, std::string> get_file_content(const std::string& url,
                                                     network::SkarnSession* session) {
  if (is_url_name(url)) {
    if (!session)
      throw InstallationError("Cannot fetch requirements file " + shown_name(url) +
                              " without a session");
    auto response = session->get(url);
    network::raise_for_status(response);
    return {response->url, response_text(*response, url)};
  }
  return {url, utils::auto_decode(read_local_file(url))};
}

// One open file: its preprocessed lines and the index of the next one to hand out. `identity` is
// what the check for cycles compares.
struct ParsedLines::Frame {
  std::string filename;
  bool constraint = false;
  std::string identity;
  NumberedLines lines;
  std::size_t next = 0;
};

// Only notes the first file. It is opened by the first call of next(), so a missing file is
// reported there and not here.
ParsedLines::ParsedLines(network::SkarnSession* session, LineParser line_parser,
                         std::string filename, bool constraint)
    : session_(session),
      line_parser_(std::move(line_parser)),
      pending_(std::make_pair(std::move(filename), constraint)) {}
// These are defaulted here and not in the class, because the members of Frame are known only from
// this point on.
ParsedLines::ParsedLines(ParsedLines&&) noexcept = default;
ParsedLines& ParsedLines::operator=(ParsedLines&&) noexcept = default;
ParsedLines::~ParsedLines() = default;

void ParsedLines::open(std::string filename, bool constraint) {
  std::string identity = identity_of(filename);
  auto chain = [&] {
    std::string text;
    for (const auto& frame : stack_) text += shown_name(frame.filename) + " -> ";
    return text + shown_name(filename);
  };
  // Compares with the files that are open now, not with all files read so far. The same file may
  // thus be included twice in a row, but not from within itself.
  for (const auto& frame : stack_)
    if (frame.identity == identity)
      throw InstallationError("Requirements file " + shown_name(filename) +
                              " includes itself: " + chain());
  // Stops chains that never repeat an identity, such as a server that answers each URL with a
  // reference to a new one.
  if (stack_.size() >= MAX_NESTING_DEPTH)
    throw InstallationError("Requirements files are nested more than " +
                            std::to_string(MAX_NESTING_DEPTH) + " deep: " + shown_name(filename));
  auto [location, content] = get_file_content(filename, session_);
  (void)location;  // nested names resolve against the name as given
  stack_.push_back(
      Frame{std::move(filename), constraint, std::move(identity), preprocess(content), 0});
}

std::optional<ParsedLine> ParsedLines::next() {
  if (pending_) {
    auto [filename, constraint] = std::move(*pending_);
    // Cleared before opening, so after a failed open a further call finds an empty stack and
    // returns nothing instead of trying the file again.
    pending_.reset();
    open(std::move(filename), constraint);
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    // The file is used up: drop it and go on with the file that included it, at the line after the
    // include.
    if (frame.next >= frame.lines.size()) {
      stack_.pop_back();
      continue;
    }
    const NumberedLine& numbered = frame.lines[frame.next++];
    std::pair<std::string, Values> parsed;
    try {
      parsed = line_parser_(numbered.text);
    } catch (const OptionParsingError& e) {
      // Quotes the line from before expansion, with "${NAME}" where the parser saw the value.
      throw RequirementsFileParseError("Invalid requirement: " + numbered.as_written + "\n" +
                                       e.message());
    }
    auto& [args_str, opts] = parsed;
    ParsedLine line;
    line.filename = frame.filename;
    line.lineno = numbered.number;
    line.opts = std::move(opts);
    line.constraint = frame.constraint;
    const Value& editables = line.opts.get("editables");
    // A requirement text wins over an editable on the same line, and of several editables the
    // first is taken.
    if (!args_str.empty()) {
      line.is_requirement = true;
      line.requirement = args_str;
    } else if (editables.is_list() && !editables.as_list().empty()) {
      line.is_requirement = true;
      line.is_editable = true;
      line.requirement = editables.as_list().front();
    }

    if (!line.is_requirement) {
      const Value& reqs = line.opts.get("requirements");
      const Value& cons = line.opts.get("constraints");
      const bool has_reqs = reqs.is_list() && !reqs.as_list().empty();
      const bool has_cons = cons.is_list() && !cons.as_list().empty();
      if (has_reqs || has_cons) {
        // With both kinds on one line -r wins, and only its first file is read.
        const std::string& nested = has_reqs ? reqs.as_list().front() : cons.as_list().front();
        std::string resolved = nested;
        // A nested name is relative to the file that names it: "b.txt" in "reqs/a.txt" becomes
        // "reqs/b.txt", and a file fetched from a URL resolves it as a URL. A nested full URL in a
        // local file stays as it is.
        if (is_url_name(frame.filename))
          resolved = utils::urlparse::urljoin(frame.filename, nested);
        else if (!is_url_name(nested))
          resolved = utils::join_path(utils::dirname(frame.filename), nested);
        // `frame` is not used past this point: opening may move the stack.
        open(std::move(resolved), !has_reqs);
        // The line that includes a file is not returned; the loop goes on with the first line of
        // the new top frame.
        continue;
      }
    }
    return line;
  }
  return std::nullopt;
}

// --- Handling lines ---

ParsedRequirement handle_requirement_line(const ParsedLine& line, cli::Values* options) {
  ParsedRequirement result;
  result.requirement = line.requirement;
  result.constraint = line.constraint;
  result.comes_from = std::string(line.constraint ? "-c" : "-r") + " " + shown_name(line.filename) +
                      " (line " + std::to_string(line.lineno) + ")";
  // An editable carries neither per-requirement options nor a line source.
  if (line.is_editable) {
    result.is_editable = true;
    return result;
  }
  if (options) opt::check_install_build_global(*options, &line.opts);
  // Only options with a truthy value are copied, so an absent key means that the line did not give
  // the option.
  Values req_options;
  for (const char* dest : {"install_options", "global_options", "hashes"})
    if (line.opts.contains(dest) && line.opts.get(dest).truthy())
      req_options.set(dest, line.opts.get(dest));
  result.options = std::move(req_options);
  result.line_source = "line " + std::to_string(line.lineno) + " of " + shown_name(line.filename);
  return result;
}

// Each of `finder`, `options` and `session` may be null, and its share of the work is then
// skipped.
void handle_option_line(const cli::Values& opts, const std::string& filename, int lineno,
                        RequirementsFileFinder* finder, cli::Values* options,
                        network::SkarnSession* session) {
  auto list_of = [&](const char* dest) {
    const Value& v = opts.get(dest);
    return v.is_list() ? v.as_list() : Value::List{};
  };
  if (options) {
    // Can only be switched on: a later line without the option leaves it set.
    if (opts.get("require_hashes").truthy()) options->set("require_hashes", true);
    const auto features = list_of("features_enabled");
    if (!features.empty()) {
      // Adds to features already enabled, skipping those present, so naming one twice has no
      // effect.
      Value& enabled = options->ensure_value("features_enabled", Value::List{});
      if (!enabled.is_list()) enabled = Value::List{};
      for (const auto& feature : features)
        if (std::find(enabled.as_list().begin(), enabled.as_list().end(), feature) ==
            enabled.as_list().end())
          enabled.as_list().push_back(feature);
    }
  }

  if (finder) {
    std::vector<std::string> find_links = finder->find_links();
    std::vector<std::string> index_urls = finder->index_urls();
    // The order of these steps matters: --index-url replaces the list, --no-index empties it, and
    // extra URLs are appended last. Starting from [A], a line with index B and extra C gives [B,
    // C]; with --no-index and extra C it gives [C].
    if (const Value& index = opts.get("index_url"); index.is_text()) index_urls = {index.as_text()};
    if (opts.get("no_index").truthy()) index_urls.clear();
    for (const auto& url : list_of("extra_index_urls")) index_urls.push_back(url);
    if (const auto links = list_of("find_links"); !links.empty()) {
      // A relative location is taken from the file's folder when it is there.
      std::string value = links.front();
      const std::string relative =
          utils::join_path(utils::dirname(utils::abspath(filename)), value);
      if (::access(relative.c_str(), F_OK) == 0) value = relative;
      find_links.push_back(value);
    }
    // Has to come before the next statement, which moves `index_urls` away.
    if (session) session->update_index_urls(index_urls);
    finder->set_search_scope(models::SearchScope{std::move(find_links), std::move(index_urls)});
    if (opts.get("pre").truthy()) finder->set_allow_all_prereleases();
    if (opts.get("prefer_binary").truthy()) finder->set_prefer_binary();
  }

  if (session) {
    const std::string source = "line " + std::to_string(lineno) + " of " + shown_name(filename);
    for (const auto& host : list_of("trusted_hosts")) session->add_trusted_host(host, source);
  }
}

std::optional<ParsedRequirement> handle_line(const ParsedLine& line, cli::Values* options,
                                             RequirementsFileFinder* finder,
                                             network::SkarnSession* session) {
  // A requirement goes back to the caller; any other line is applied for its effects and yields
  // nothing.
  if (line.is_requirement) return handle_requirement_line(line, options);
  handle_option_line(line.opts, line.filename, line.lineno, finder, options, session);
  return std::nullopt;
}

ParsedRequirements::ParsedRequirements(std::string filename, network::SkarnSession* session,
                                       RequirementsFileFinder* finder, cli::Values* options,
                                       bool constraint)
    : session_(session),
      finder_(finder),
      options_(options),
      lines_(RequirementsFileParser(session, get_line_parser(finder))
                 .parse(std::move(filename), constraint)) {}

// `finder_` is read from `owned_finder_` and `lines_` from `finder_`. Members are initialised in
// the order of their declaration, so the class must declare them in this order.
ParsedRequirements::ParsedRequirements(std::string filename, network::SkarnSession* session,
                                       std::unique_ptr<RequirementsFileFinder> finder,
                                       cli::Values* options, bool constraint)
    : session_(session),
      owned_finder_(std::move(finder)),
      finder_(owned_finder_.get()),
      options_(options),
      lines_(RequirementsFileParser(session, get_line_parser(finder_))
                 .parse(std::move(filename), constraint)) {}

// Applies the option lines it passes until a requirement turns up. A caller that stops early
// leaves the options further down unapplied, and after an exception the effects of earlier lines
// remain.
std::optional<ParsedRequirement> ParsedRequirements::next() {
  while (auto line = lines_.next())
    if (auto req = handle_line(*line, options_, finder_, session_)) return req;
  return std::nullopt;
}

// Reads what is left from the current position to the end, so requirements already taken with
// next() are not included.
std::vector<ParsedRequirement> ParsedRequirements::all() {
  std::vector<ParsedRequirement> out;
  while (auto req = next()) out.push_back(std::move(*req));
  return out;
}

ParsedRequirements parse_requirements(std::string filename, network::SkarnSession* session,
                                      RequirementsFileFinder* finder, cli::Values* options,
                                      bool constraint) {
  return ParsedRequirements(std::move(filename), session, finder, options, constraint);
}

// The settings object around the finder is owned by the result, because lines are still parsed
// after this function has returned.
ParsedRequirements parse_requirements(std::string filename, network::SkarnSession* session,
                                      index::PackageFinder& finder, cli::Values* options,
                                      bool constraint) {
  return ParsedRequirements(std::move(filename), session,
                            std::make_unique<PackageFinderSettings>(finder), options, constraint);
}

}  // namespace skarn::req
