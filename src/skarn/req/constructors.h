// Every `InstallRequirement` is made here: from a command-line argument or a
// requirements-file line, an editable, a dependency string, a parsed
// requirements-file entry, or a template cloned with another link. The text
// is told apart as path, URL or requirement string, the name is found where
// it can be (egg fragment, wheel file name), and malformed input is refused
// with a message that points at the likely cause.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "skarn/cli/parser.h"
#include "skarn/models/link.h"
#include "skarn/req/req_file.h"
#include "skarn/req/req_install.h"
#include "standards/markers.h"
#include "standards/requirements.h"

namespace skarn::req {

// What one text parses into.
struct RequirementParts {
  std::optional<standards::Requirement> requirement;
  std::shared_ptr<const models::Link> link;
  std::optional<standards::Marker> markers;
  std::set<std::string> extras;
};

// The extras of a bracketed text ("[Test, Doc]" gives {"test", "doc"}); none
// for an absent text.
std::set<std::string> convert_extras(const std::optional<std::string>& extras);

// The file URL of a local path that names a project folder or an archive,
// absent for a text that is a requirement string. Throws InstallationError for
// a folder that is not installable.
std::optional<std::string> _get_url_from_path(const std::string& path, const std::string& name);

// A hint for a requirement text that looks like a path.
std::string deduce_helpful_msg(const std::string& req);

// (name or absent, URL, extras) of an editable text.
std::tuple<std::optional<std::string>, std::string, std::set<std::string>> parse_editable(
    const std::string& editable_req);

RequirementParts parse_req_from_editable(const std::string& editable_req);
RequirementParts parse_req_from_line(const std::string& name,
                                     const std::optional<std::string>& line_source);

// Per-requirement options: a record holding any of "install_options",
// "global_options" (lists of texts) and "hashes" (HashOptions).
using RequirementOptions = cli::Values;

std::shared_ptr<InstallRequirement> install_req_from_line(
    const std::string& name, ComesFrom comes_from = {}, std::optional<bool> use_pep517 = {},
    bool isolated = false, const RequirementOptions* options = nullptr, bool constraint = false,
    const std::optional<std::string>& line_source = std::nullopt, bool user_supplied = false);

std::shared_ptr<InstallRequirement> install_req_from_editable(
    const std::string& editable_req, ComesFrom comes_from = {}, std::optional<bool> use_pep517 = {},
    bool isolated = false, const RequirementOptions* options = nullptr, bool constraint = false,
    bool user_supplied = false, bool permit_editable_wheels = false);

std::shared_ptr<InstallRequirement> install_req_from_req_string(
    const std::string& req_string, std::shared_ptr<const InstallRequirement> comes_from = nullptr,
    bool isolated = false, std::optional<bool> use_pep517 = {}, bool user_supplied = false);

std::shared_ptr<InstallRequirement> install_req_from_parsed_requirement(
    const ParsedRequirement& parsed_req, bool isolated = false, std::optional<bool> use_pep517 = {},
    bool user_supplied = false);

std::shared_ptr<InstallRequirement> install_req_from_link_and_ireq(
    std::shared_ptr<const models::Link> link, const InstallRequirement& ireq);

}  // namespace skarn::req
