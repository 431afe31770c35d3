/*
 * Decides whether a project is built through the PEP 517 interface or by its setup script, and in
 * the first case collects the backend and its requirements. load_pyproject_toml looks for both
 * project files, parses pyproject.toml when present and settles the choice from the files, the
 * table and the user's wish. The table's contents are checked only once the choice has fallen on
 * PEP 517. TOML syntax errors are raised before it, so they also stop a project that would have
 * used its setup script.
 */
#include "skarn/pyproject.h"

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/repr.h"
#include "standards/requirements.h"

namespace skarn {
namespace {

// The error_code overload makes a path that cannot be examined count as no file instead of
// throwing.
bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Being noreturn lets callers use a pointer or optional right after the check that led here.
[[noreturn]] void refuse(std::string_view req_name, std::string_view reason) {
  throw InstallationError(fmt::format(
      "{} has a pyproject.toml file that does not comply with PEP 518: {}", req_name, reason));
}

// The `build-system` table of the file, as parsed; absent without one.
std::optional<toml::table> read_build_system(const std::string& pyproject_toml, bool& not_a_table) {
  toml::table doc;
  try {
    doc = toml::parse_file(pyproject_toml);
  } catch (const toml::parse_error& e) {
    throw InstallationError(fmt::format("{} is not a valid TOML file: {} (line {})", pyproject_toml,
                                        e.description(), e.source().begin.line));
  }
  const toml::node* node = doc.get("build-system");
  if (!node) return std::nullopt;
  if (const toml::table* table = node->as_table()) return *table;
  // A value such as `build-system = 3` is only flagged here, with an empty table in its place, so
  // that the caller can still take the setup-script path without an error.
  not_a_table = true;
  return toml::table{};
}

// A list of texts, or absent when the node is anything else.
std::optional<std::vector<std::string>> string_list(const toml::node& node) {
  // An empty array passes and gives an empty list. A lone string is not a list, and one item of
  // another type rejects the whole array.
  const toml::array* array = node.as_array();
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    if (!text) return std::nullopt;
    out.push_back(text->get());
  }
  return out;
}

}  // namespace

std::string make_pyproject_path(std::string_view unpacked_source_directory) {
  return utils::join_path(unpacked_source_directory, "pyproject.toml");
}

std::optional<BuildSystemDetails> load_pyproject_toml(std::optional<bool> use_pep517,
                                                      const std::string& pyproject_toml,
                                                      const std::string& setup_py,
                                                      std::string_view req_name) {
  const bool has_pyproject = is_file(pyproject_toml);
  const bool has_setup = is_file(setup_py);
  if (!has_pyproject && !has_setup)
    throw InstallationError(fmt::format(
        "{} does not appear to be a Python project: neither 'setup.py' nor 'pyproject.toml' "
        "found.",
        req_name));

  bool not_a_table = false;
  std::optional<toml::table> build_system;
  if (has_pyproject) build_system = read_build_system(pyproject_toml, not_a_table);

  if (has_pyproject && !has_setup) {
    // Comparing the optional with false matches only an explicit refusal; an absent choice goes on
    // and becomes true.
    if (use_pep517 == false)
      throw InstallationError(
          "Disabling PEP 517 processing is invalid: project does not have a setup.py");
    use_pep517 = true;
  } else if (build_system && build_system->contains("build-backend")) {
    if (use_pep517 == false) {
      const toml::node& backend = *build_system->get("build-backend");
      // The backend's type is checked only further down, so here it may be any TOML value and is
      // streamed for the message.
      std::ostringstream shown;
      if (backend.is_string())
        shown << backend.as_string()->get();
      else
        backend.visit([&](const auto& value) { shown << value; });
      throw InstallationError(fmt::format(
          "Disabling PEP 517 processing is invalid: project specifies a build backend of {} in "
          "pyproject.toml",
          shown.str()));
    }
    use_pep517 = true;
  } else if (!use_pep517) {
    // Both files without a named backend give true, setup.py alone gives false.
    use_pep517 = has_pyproject;
  }
  if (!*use_pep517) return std::nullopt;

  // Only now is the table used, so only now can its shape be refused.
  if (not_a_table) refuse(req_name, "'build-system' is not a table.");
  BuildSystemDetails details;
  // PEP 517 was chosen without a table, for example by an explicit request with setup.py alone.
  // `check` stays empty, as the default requirements are returned themselves.
  if (!build_system) {
    details.requires_ = default_build_requires();
    details.backend = std::string(DEFAULT_BUILD_BACKEND);
    return details;
  }

  const toml::node* requires_node = build_system->get("requires");
  if (!requires_node)
    refuse(req_name,
           "it has a 'build-system' table but not 'build-system.requires' which is mandatory in "
           "the table");
  auto requires_ = string_list(*requires_node);
  if (!requires_) refuse(req_name, "'build-system.requires' is not a list of strings.");
  // Parsed only to validate; the texts are kept as written.
  for (const std::string& item : *requires_) {
    try {
      (void)standards::Requirement(item);
    } catch (const standards::StandardsError&) {
      refuse(req_name,
             "'build-system.requires' contains an invalid requirement: " + skarn::repr(item));
    }
  }
  details.requires_ = std::move(*requires_);

  if (const toml::node* backend = build_system->get("build-backend")) {
    const auto* text = backend->as_string();
    if (!text) refuse(req_name, "'build-system.build-backend' is not a string.");
    details.backend = text->get();
  } else {
    // With `requires = ["demo-tool"]` and no backend, the default backend is used but its
    // requirements are not added to the list; they go into `check` instead.
    details.backend = std::string(DEFAULT_BUILD_BACKEND);
    details.check = default_build_requires();
  }
  if (const toml::node* paths = build_system->get("backend-path")) {
    auto list = string_list(*paths);
    if (!list) refuse(req_name, "'build-system.backend-path' is not a list of strings.");
    details.backend_path = std::move(*list);
  }
  return details;
}

}  // namespace skarn
