#include "skarn/req/constructors.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "skarn/models/index.h"
#include "skarn/models/wheel.h"
#include "skarn/utils/encoding.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc_env.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urls.h"
#include "skarn/vcs/versioncontrol.h"
#include "standards/errors.h"
#include "standards/text.h"

namespace skarn::req {
namespace {

auto& logger() {
  static auto& l = utils::logging::getLogger("skarn.req.constructors");
  return l;
}

// Used only for the hint about a single "=": a text holding one of these already has a real
// operator.
constexpr std::array<std::string_view, 8> OPERATORS = {
    "~=", "==", "!=", "<=", ">=", "<", ">", "==="};

// As in the two checks below, a file-system error counts as "no" instead of throwing.
bool is_dir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Judges the text alone: "./demo" and "a/b" count, a bare "demo" does not, even when a folder of
// that name exists.
bool looks_like_path(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.starts_with('.');
}

using standards::text::lower;

std::string strip(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(blanks) - begin + 1));
}

// "^(.+)(\[[^\]]+\])$": the text without trailing extras, and the extras.
std::pair<std::string, std::optional<std::string>> strip_extras(const std::string& path) {
  // Four characters is the shortest match, as in "a[x]". "demo[a,b]" splits into "demo" and
  // "[a,b]", while "demo[]" stays whole because the brackets must hold something.
  if (path.size() >= 4 && path.back() == ']') {
    const auto open = path.rfind('[');
    if (open != std::string::npos && open >= 1 && open + 2 < path.size() &&
        path.find(']', open) == path.size() - 1)
      return {path.substr(0, open), path.substr(open)};
  }
  return {path, std::nullopt};
}

// URLs inside a text for messages: their passwords replaced by "****", the
// rest of the text as the user wrote it (a URL taken apart and put together
// again loses the slashes of an empty host).
std::string redacted(const std::string& text) {
  return utils::redact_urls_in_text(text);
}

// The first requirement line of a text as the legacy requirement reader saw
// it: lines stripped, blanks and "#" lines skipped, " #" comments cut, a
// trailing backslash joining the next line.
std::optional<std::string> first_requirement_line(const std::string& text) {
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = strip(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // The blank before "#" is required, so a URL fragment such as "#egg=demo" is not taken for a
    // comment.
    if (auto cut = line.find(" #"); cut != std::string::npos) line = strip(line.substr(0, cut));
    while (line.ends_with('\\')) {
      line = strip(line.substr(0, line.size() >= 2 ? line.size() - 2 : 0));
      std::string next;
      // A backslash on the last line has nothing to join, and the text then counts as having no
      // requirement line.
      if (!std::getline(in, next)) return std::nullopt;
      line += strip(next);
    }
    return line;
  }
  return std::nullopt;
}

// Parses a requirement and turns parse failures into an InstallationError with a hint where one
// fits. `line_source` only adds the origin to that message.
std::optional<standards::Requirement> parse_req_string(
    const std::string& req_as_string, const std::optional<std::string>& line_source) {
  try {
    standards::Requirement req = *utils::get_requirement(req_as_string);
    for (const auto& spec : req.specifier.specifiers()) {
      const std::string text = spec.str();
      // A specifier ending in "]" means that extras were written behind the version, as in
      // "demo==1.0[test]", instead of right after the name.
      if (text.ends_with(']')) throw InstallationError("Extras after version '" + text + "'.");
    }
    return req;
  } catch (const standards::InvalidRequirement&) {
  } catch (const standards::InvalidSpecifier&) {
  }
  // Both kinds of parse failure fall through to here, so the rest only builds the message. The
  // path hint wins over the operator hint; "demo=1.0" has no "/" and none of OPERATORS, so it gets
  // the "==" suggestion.
  std::string hint;
  if (req_as_string.find('/') != std::string::npos) {
    hint = "It looks like a path." + deduce_helpful_msg(req_as_string);
  } else if (req_as_string.find('=') != std::string::npos &&
             std::none_of(OPERATORS.begin(), OPERATORS.end(), [&](std::string_view op) {
               return req_as_string.find(op) != std::string::npos;
             })) {
    hint = "= is not a valid operator. Did you mean == ?";
  }
  // The text and the hint may both quote a URL with a password, so both are redacted.
  std::string msg = "Invalid requirement: " + repr(redacted(req_as_string));
  if (line_source) msg += " (from " + *line_source + ")";
  if (!hint.empty()) msg += "\nHint: " + redacted(hint);
  throw InstallationError(msg);
}

// With null options, or a value of another type than expected, the field in `args` keeps its
// default.
void apply_options(InstallRequirementArgs& args, const RequirementOptions* options) {
  if (!options) return;
  if (const auto& v = options->get("install_options"); v.is_list())
    args.install_options = v.as_list();
  if (const auto& v = options->get("global_options"); v.is_list())
    args.global_options = v.as_list();
  if (const auto* h = options->get("hashes").get_if<cli::cmdoptions::HashOptions>())
    args.hash_options = *h;
}

}  // namespace

// Lets the requirement parser split the extras by putting them behind a dummy name: "[Test,docs]"
// is read as "placeholder[test,docs]" and gives "test" and "docs". Parse errors are not caught
// here.
std::set<std::string> convert_extras(const std::optional<std::string>& extras) {
  if (!extras || extras->empty()) return {};
  return utils::get_requirement("placeholder" + lower(*extras))->extras;
}

// Decides whether a line names something local. `path` is the absolute form without extras, `name`
// the text as typed, which shows whether a path was meant. An absent result tells
// parse_req_from_line to read the text as a plain requirement.
std::optional<std::string> _get_url_from_path(const std::string& path, const std::string& name) {
  // The folder must be written as a path, so a folder "demo" in the working directory does not
  // capture the requirement "demo".
  if (looks_like_path(name) && is_dir(path)) {
    if (utils::is_installable_dir(path)) return utils::path_to_url(path);
    throw InstallationError("Directory " + repr(name) +
                            " is not installable. Neither 'setup.py' nor 'pyproject.toml' found.");
  }
  if (!utils::is_archive_file(path)) return std::nullopt;
  if (is_file(path)) return utils::path_to_url(path);
  if (auto at = name.find('@'); at != std::string::npos && !looks_like_path(name.substr(0, at)))
    return std::nullopt;
  logger().warning("Requirement {} looks like a filename, but the file does not exist", repr(name));
  // A missing archive still gives a link; at this point only the warning tells of the problem.
  return utils::path_to_url(path);
}

// Explains a text that looked like a path. The result starts with a blank because parse_req_string
// appends it directly to its hint. A file that cannot be opened, is not UTF-8 or holds no
// requirement line gets just the short message.
std::string deduce_helpful_msg(const std::string& req) {
  if (!exists(req)) return " File '" + req + "' does not exist.";
  std::string msg = " The path does exist. ";
  std::ifstream in(req, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  if (!in || !utils::is_valid_utf8(data.str())) return msg;
  // Only the first requirement line is tried, so one valid line is enough to suggest "-r".
  auto line = first_requirement_line(data.str());
  if (!line) return msg;
  try {
    standards::Requirement parsed(*line);
    (void)parsed;
  } catch (const std::exception& e) {
    // A parse failure here is expected for ordinary files, so it goes to the debug log and must
    // not replace the error being built.
    logger().log_exc(utils::logging::DEBUG, e.what(), "Cannot parse '{}' as requirements file",
                     req);
    return msg;
  }
  return msg + "The argument you provided (" + req +
         ") appears to be a requirements file. If that is the case, use the '-r' flag to install "
         "the packages specified within it.";
}

std::tuple<std::optional<std::string>, std::string, std::set<std::string>> parse_editable(
    const std::string& editable_req) {
  std::string url = editable_req;
  auto [url_no_extras, extras] = strip_extras(url);
  // A folder is a checkout already in place.
  if (is_dir(url_no_extras)) url_no_extras = utils::path_to_url(url_no_extras);

  if (lower(url_no_extras).starts_with("file:")) {
    models::Link link(url_no_extras);
    return {link.egg_fragment(), url_no_extras, convert_extras(extras)};
  }

  const auto& registry = vcs::vcs();
  for (const auto& name : registry.names()) {
    if (lower(url).starts_with(name + ":")) {
      url = name + "+" + url;
      break;
    }
  }
  models::Link link(url);
  if (!link.is_vcs()) {
    const std::string schemes = fmt::to_string(fmt::join(registry.all_schemes(), ", "));
    throw InstallationError(editable_req +
                            " is not a valid editable requirement. It should either be a path to "
                            "a local project or a VCS URL (beginning with " +
                            schemes + ").");
  }
  auto package_name = link.egg_fragment();
  if (!package_name || package_name->empty())
    throw InstallationError("Could not detect requirement name for '" + editable_req +
                            "', please specify one with #egg=your_package_name");
  return {package_name, url, {}};
}

RequirementParts parse_req_from_editable(const std::string& editable_req) {
  auto [name, url, extras] = parse_editable(editable_req);
  RequirementParts parts;
  // A local project without an egg fragment has no name; the requirement then stays absent and
  // only the link identifies it.
  if (name) {
    try {
      parts.requirement = standards::Requirement(*name);
    } catch (const standards::StandardsError&) {
      throw InstallationError("Invalid requirement: '" + *name + "'");
    }
  }
  parts.link = std::make_shared<const models::Link>(url);
  parts.extras = std::move(extras);
  return parts;
}

// Works in a fixed order: cut off the markers, look for a link (a URL or something local), then
// derive the requirement text from the link or from the line itself. The markers must go first,
// since they would otherwise become part of the URL or path.
RequirementParts parse_req_from_line(const std::string& text,
                                     const std::optional<std::string>& line_source) {
  RequirementParts parts;
  std::string name = text;
  // A URL may contain ";" itself, so there only ";" followed by a blank starts the markers;
  // elsewhere "demo;python_version>'3'" is split as well.
  const std::string marker_sep = vcs::is_url(name) ? "; " : ";";
  if (auto sep = name.find(marker_sep); sep != std::string::npos) {
    const std::string markers = strip(name.substr(sep + marker_sep.size()));
    name = name.substr(0, sep);
    if (!markers.empty()) parts.markers = standards::Marker(markers);
  }
  name = strip(name);
  const std::string path = utils::abspath(name);
  std::optional<std::string> extras_as_string;
  if (vcs::is_url(name)) {
    parts.link = std::make_shared<const models::Link>(name);
  } else {
    // Extras are removed before the lookup, so "./demo[test]" searches for the folder "demo". URLs
    // skip this step and get no extras from it.
    auto [p, extras] = strip_extras(path);
    extras_as_string = extras;
    if (auto url = _get_url_from_path(p, name))
      parts.link = std::make_shared<const models::Link>(*url);
  }

  std::optional<std::string> req_as_string;
  if (parts.link) {
    // A relative file URL is made absolute; its fragment does not survive.
    if (parts.link->scheme() == "file" && parts.link->url().find("../") != std::string::npos)
      parts.link = std::make_shared<const models::Link>(
          utils::path_to_url(utils::normpath(utils::abspath(parts.link->path()))));
    // A wheel's file name states name and version, so "demo-1.2-py3-none-any.whl" becomes the
    // pinned requirement "demo==1.2".
    if (parts.link->is_wheel()) {
      models::Wheel wheel(parts.link->filename());
      req_as_string = wheel.name + "==" + wheel.version;
    } else {
      // Without an egg fragment this stays absent, and the result has a link but no requirement.
      req_as_string = parts.link->egg_fragment();
    }
  } else {
    req_as_string = name;
  }
  // A plain "demo[test]" has its extras both here and in the requirement parsed below. For
  // "demo[test]==1.0", which does not end in "]", they are only in the requirement.
  parts.extras = convert_extras(extras_as_string);
  if (req_as_string) parts.requirement = parse_req_string(*req_as_string, line_source);
  return parts;
}

// `line_source` serves error messages only and is not stored in the result; `options` may be null.
std::shared_ptr<InstallRequirement> install_req_from_line(
    const std::string& name, ComesFrom comes_from, std::optional<bool> use_pep517, bool isolated,
    const RequirementOptions* options, bool constraint,
    const std::optional<std::string>& line_source, bool user_supplied) {
  RequirementParts parts = parse_req_from_line(name, line_source);
  InstallRequirementArgs args;
  args.link = parts.link;
  args.markers = std::move(parts.markers);
  args.use_pep517 = use_pep517;
  args.isolated = isolated;
  apply_options(args, options);
  args.constraint = constraint;
  args.extras = std::move(parts.extras);
  args.user_supplied = user_supplied;
  return std::make_shared<InstallRequirement>(std::move(parts.requirement), std::move(comes_from),
                                              std::move(args));
}

// No markers are passed on, because parse_req_from_editable does not set them.
std::shared_ptr<InstallRequirement> install_req_from_editable(
    const std::string& editable_req, ComesFrom comes_from, std::optional<bool> use_pep517,
    bool isolated, const RequirementOptions* options, bool constraint, bool user_supplied,
    bool permit_editable_wheels) {
  RequirementParts parts = parse_req_from_editable(editable_req);
  InstallRequirementArgs args;
  args.editable = true;
  args.permit_editable_wheels = permit_editable_wheels;
  args.link = parts.link;
  args.constraint = constraint;
  args.use_pep517 = use_pep517;
  args.isolated = isolated;
  apply_options(args, options);
  args.extras = std::move(parts.extras);
  args.user_supplied = user_supplied;
  return std::make_shared<InstallRequirement>(std::move(parts.requirement), std::move(comes_from),
                                              std::move(args));
}

// Builds the requirement for a dependency that `comes_from`, if given, asks for. The string goes
// straight to the requirement parser, so local paths are not looked up here.
std::shared_ptr<InstallRequirement> install_req_from_req_string(
    const std::string& req_string, std::shared_ptr<const InstallRequirement> comes_from,
    bool isolated, std::optional<bool> use_pep517, bool user_supplied) {
  std::optional<standards::Requirement> req;
  try {
    req = *utils::get_requirement(req_string);
  } catch (const standards::StandardsError&) {
    throw InstallationError("Invalid requirement: '" + redacted(req_string) + "'");
  }
  // A dependency with a direct URL is refused when its parent's link points to a file host of
  // either index. Without a parent, or with a parent from elsewhere, it is accepted.
  if (req->url && comes_from && comes_from->link) {
    const std::string_view netloc = comes_from->link->netloc();
    if (netloc == models::Zanth().file_storage_domain ||
        netloc == models::TestZanth().file_storage_domain)
      throw InstallationError(
          "Packages installed from Zanth cannot depend on packages which are not also hosted on "
          "Zanth.\n" +
          comes_from->name().value_or("None") + " depends on " + redacted(req->str()) + " ");
  }
  InstallRequirementArgs args;
  args.isolated = isolated;
  args.use_pep517 = use_pep517;
  args.user_supplied = user_supplied;
  ComesFrom origin;
  // A null parent leaves `origin` at its default instead of storing a null pointer. The move has
  // to come after the check above, which still reads `comes_from`.
  if (comes_from) origin = std::move(comes_from);
  return std::make_shared<InstallRequirement>(std::move(req), std::move(origin), std::move(args));
}

// Editable entries pass neither their options nor `line_source` on, and `permit_editable_wheels`
// takes its default. Other entries hand over a pointer into `parsed_req`, or null when there are
// no options.
std::shared_ptr<InstallRequirement> install_req_from_parsed_requirement(
    const ParsedRequirement& parsed_req, bool isolated, std::optional<bool> use_pep517,
    bool user_supplied) {
  if (parsed_req.is_editable)
    return install_req_from_editable(parsed_req.requirement, parsed_req.comes_from, use_pep517,
                                     isolated, nullptr, parsed_req.constraint, user_supplied);
  return install_req_from_line(parsed_req.requirement, parsed_req.comes_from, use_pep517, isolated,
                               parsed_req.options ? &*parsed_req.options : nullptr,
                               parsed_req.constraint, parsed_req.line_source, user_supplied);
}

// Makes a copy of `ireq` that uses another link. Extras, `constraint`, `user_supplied` and
// `permit_editable_wheels` are not carried over and take the defaults of InstallRequirementArgs,
// so a new field must be added here if it is to survive.
std::shared_ptr<InstallRequirement> install_req_from_link_and_ireq(
    std::shared_ptr<const models::Link> link, const InstallRequirement& ireq) {
  InstallRequirementArgs args;
  args.editable = ireq.editable;
  args.link = std::move(link);
  args.markers = ireq.markers;
  args.use_pep517 = ireq.use_pep517;
  args.isolated = ireq.isolated;
  args.install_options = ireq.install_options;
  args.global_options = ireq.global_options;
  args.hash_options = ireq.hash_options;
  return std::make_shared<InstallRequirement>(ireq.req, ireq.comes_from, std::move(args));
}

}  // namespace skarn::req
