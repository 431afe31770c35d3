/*
 * Derives a distribution's printed forms, direct-URL record, editable state and Python constraint
 * from its virtual readers, afresh on each call. Metadata that cannot be parsed is logged and then
 * treated as absent, so one broken package does not stop a listing. Listings pass two filters:
 * iter_distributions() drops badly named results of _iter_distributions(), and
 * iter_installed_distributions() applies the caller's options to what is left.
 */
#include "skarn/metadata/base.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "skarn/utils/logging.h"
#include "skarn/utils/misc_env.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/urls.h"
#include "standards/text.h"

namespace skarn::metadata {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.metadata.base");
  return instance;
}

bool is_name_edge(char c) {
  return standards::text::is_alnum(c);
}

}  // namespace

std::string BaseDistribution::repr() const {
  return raw_name() + " " + version().str() + " (" + location().value_or("None") + ")";
}

std::string BaseDistribution::str() const {
  return raw_name() + " " + version().str();
}

std::optional<models::DirectUrl> BaseDistribution::direct_url() const {
  std::string content;
  try {
    content = read_text(models::DIRECT_URL_METADATA_NAME);
  } catch (const OSError& e) {
    // A missing file is the normal case for a package that was not installed from a URL, so it
    // gives no warning. Other read errors, such as a denied permission, go on to the caller.
    if (e.errno_value == ENOENT) return std::nullopt;
    throw;
  } catch (const UnicodeDecodeError& e) {
    logger().warning("Error parsing {} for {}: {}", models::DIRECT_URL_METADATA_NAME,
                     canonical_name(), e.str());
    return std::nullopt;
  }
  try {
    return models::DirectUrl::from_json(content);
  } catch (const nlohmann::json::exception& e) {
    logger().warning("Error parsing {} for {}: {}", models::DIRECT_URL_METADATA_NAME,
                     canonical_name(), e.what());
  } catch (const models::DirectUrlValidationError& e) {
    logger().warning("Error parsing {} for {}: {}", models::DIRECT_URL_METADATA_NAME,
                     canonical_name(), e.str());
  }
  return std::nullopt;
}

// The direct-URL record decides when there is one: a record that is not a local editable ends the
// search without a look at egg links. Only without a record does an egg link on the module search
// path mark the distribution's own location as the project.
std::optional<std::string> BaseDistribution::editable_project_location() const {
  if (auto record = direct_url()) {
    if (record->is_local_editable()) return utils::url_to_path(record->url);
    return std::nullopt;
  }
  if (utils::egg_link_path_from_sys_path(raw_name())) return location();
  return std::nullopt;
}

bool BaseDistribution::editable() const {
  auto where = editable_project_location();
  // An empty location counts as not editable, although the lookup returned a value.
  return where && !where->empty();
}

std::optional<std::string> BaseDistribution::metadata_version() const {
  return metadata().get("Metadata-Version");
}

std::string BaseDistribution::raw_name() const {
  return metadata().get("Name").value_or(canonical_name());
}

standards::SpecifierSet BaseDistribution::requires_python() const {
  std::optional<std::string> value = metadata().get("Requires-Python");
  // An absent header and an invalid one both give the empty set, so a caller cannot tell them
  // apart; only the invalid one is logged.
  if (!value) return {};
  try {
    return standards::SpecifierSet(*value);
  } catch (const standards::InvalidSpecifier& e) {
    logger().warning("Package {} has an invalid Requires-Python: {}", skarn::repr(raw_name()),
                     e.what());
    return {};
  }
}

bool is_valid_distribution_name(std::string_view name) {
  // Separators are allowed inside a name but not at its ends: "foo.bar-2" passes, "foo-" and
  // "_foo" do not. The empty test has to come first, because front() and back() need a character.
  if (name.empty() || !is_name_edge(name.front()) || !is_name_edge(name.back())) return false;
  for (char c : name)
    if (!standards::text::is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::vector<DistributionRef> BaseEnvironment::iter_distributions() {
  std::vector<DistributionRef> out;
  for (auto& dist : _iter_distributions()) {
    std::string name = dist->canonical_name();
    if (!is_valid_distribution_name(name)) {
      logger().warning("Ignoring invalid distribution {} ({})", name,
                       dist->location().value_or("None"));
      continue;
    }
    out.push_back(std::move(dist));
  }
  return out;
}

// The conditions add up: a distribution must pass each one that is set. Asking for editables_only
// while include_editables is false therefore returns nothing.
std::vector<DistributionRef> BaseEnvironment::iter_installed_distributions(
    const IterInstalledOptions& options) {
  std::vector<DistributionRef> out;
  for (auto& dist : iter_distributions()) {
    if (options.local_only && !dist->local()) continue;
    if (!options.include_editables && dist->editable()) continue;
    if (options.editables_only && !dist->editable()) continue;
    if (options.user_only && !dist->in_usersite()) continue;
    // The comparison is with the canonical name, so names in `skip` must be normalised too.
    if (std::find(options.skip.begin(), options.skip.end(), dist->canonical_name()) !=
        options.skip.end())
      continue;
    out.push_back(std::move(dist));
  }
  return out;
}

utils::ZipArchive FilesystemWheel::as_zipfile() const {
  return utils::ZipArchive::open_file(location_);
}

// Each call opens an archive over the same stream object, whereas FilesystemWheel goes back to the
// file by its path.
utils::ZipArchive MemoryWheel::as_zipfile() const {
  return utils::ZipArchive::open_stream(stream_);
}

}  // namespace skarn::metadata
