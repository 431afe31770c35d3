// Where the finder looks: index root URLs and find-links locations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarn::models {

struct SearchScope {
  std::vector<std::string> find_links;  // paths, file URLs, HTTP(S) URLs, in the order given
  std::vector<std::string> index_urls;  // --index-url first, then every --extra-index-url

  // As the command line gives them: find-links entries beginning with "~"
  // are expanded when something exists there, and HTTPS locations without
  // TLS support are warned about.
  static SearchScope create(std::vector<std::string> find_links,
                            std::vector<std::string> index_urls);

  // Zero to two "Looking in ..." lines for the log, credentials redacted.
  [[nodiscard]] std::string get_formatted_locations() const;

  // The project page URL on every index, in order ("<index>/<canonical name>/").
  [[nodiscard]] std::vector<std::string> get_index_urls_locations(
      std::string_view project_name) const;
};

}  // namespace skarn::models
