/*
 * Prepares the places to search and turns them into log text and project page URLs. Creation
 * expands home paths first and then checks for TLS, so the check sees the locations as they will
 * be stored. The other two methods only read the stored lists: one redacts credentials for
 * display, the other keeps each index URL as given, credentials included, because its results are
 * meant for fetching.
 */
#include "skarn/models/search_scope.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "skarn/models/index.h"
#include "skarn/utils/compat.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"
#include "standards/names.h"

namespace skarn::models {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.models.search_scope");
  return instance;
}

void warn_when_tls_is_missing(const std::vector<std::string>& index_urls,
                              const std::vector<std::string>& find_links) {
  if (utils::has_tls()) return;
  for (const auto* list : {&index_urls, &find_links}) {
    for (const auto& location : *list) {
      if (utils::urlparse::urlsplit(location).scheme != "https") continue;
      logger().warning(
          "skarn is configured with locations that require TLS/SSL, however the ssl module in "
          "Python is not available.");
      // One warning covers both lists, so the first HTTPS location ends the search.
      return;
    }
  }
}

}  // namespace

SearchScope SearchScope::create(std::vector<std::string> find_links,
                                std::vector<std::string> index_urls) {
  std::vector<std::string> built;
  built.reserve(find_links.size());
  for (auto& link : find_links) {
    if (link.starts_with("~")) {
      std::string normalized = utils::normalize_path(link);
      struct stat info {};
      // When nothing exists at the expanded path, the entry keeps its "~" as typed.
      if (::stat(normalized.c_str(), &info) == 0) link = std::move(normalized);
    }
    built.push_back(std::move(link));
  }
  warn_when_tls_is_missing(index_urls, built);
  return SearchScope{std::move(built), std::move(index_urls)};
}

std::string SearchScope::get_formatted_locations() const {
  std::vector<std::string> lines;
  if (!index_urls.empty() &&
      !(index_urls.size() == 1 && index_urls.front() == Zanth().simple_url)) {
    std::vector<std::string> redacted;
    for (const auto& url : index_urls) {
      std::string shown = utils::redact_auth_from_url(url);
      // The check reads the redacted text, so the warning can't reveal a password.
      utils::urlparse::SplitResult parts = utils::urlparse::urlsplit(shown);
      if (parts.scheme.empty() && parts.netloc.empty())
        logger().warning("The index url \"{}\" seems invalid, please provide a scheme.", shown);
      redacted.push_back(std::move(shown));
    }
    lines.push_back("Looking in indexes: " + fmt::to_string(fmt::join(redacted, ", ")));
  }
  if (!find_links.empty()) {
    std::vector<std::string> redacted;
    for (const auto& location : find_links)
      redacted.push_back(utils::redact_auth_from_url(location));
    lines.push_back("Looking in links: " + fmt::to_string(fmt::join(redacted, ", ")));
  }
  return fmt::to_string(fmt::join(lines, "\n"));
}

std::vector<std::string> SearchScope::get_index_urls_locations(
    std::string_view project_name) const {
  std::string quoted = utils::urlparse::quote(standards::canonicalize_name(project_name));
  std::vector<std::string> locations;
  locations.reserve(index_urls.size());
  for (const auto& url : index_urls) {
    std::string location = url;
    if (!location.ends_with("/")) location += "/";
    location += quoted;
    // Testing again avoids a double slash when the quoted name is empty.
    if (!location.ends_with("/")) location += "/";
    locations.push_back(std::move(location));
  }
  return locations;
}

}  // namespace skarn::models
