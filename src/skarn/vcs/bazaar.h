// The Bazaar backend: branches, pulls and switches Bazaar checkouts and reads
// their parent branch and revision number.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/vcs/versioncontrol.h"

namespace skarn::vcs {

class Bazaar : public VersionControl {
 public:
  Bazaar();

  [[nodiscard]] std::vector<std::string> get_base_rev_args(const std::string& rev) const override;
  [[nodiscard]] UrlRevAndAuth get_url_rev_and_auth(std::string_view url) const override;

  void fetch_new(const std::string& dest, const utils::HiddenText& url,
                 const RevOptions& rev_options) const override;
  // Only the branch's URL changes: the requested revision is not used.
  void switch_(const std::string& dest, const utils::HiddenText& url,
               const RevOptions& rev_options) const override;
  void update(const std::string& dest, const utils::HiddenText& url,
              const RevOptions& rev_options) const override;
  // Bazaar cannot tell whether a branch is at a revision: always false.
  [[nodiscard]] bool is_commit_id_equal(const std::string& dest,
                                        const std::optional<std::string>& name) const override;

  [[nodiscard]] std::string get_remote_url(const std::string& location) const override;
  [[nodiscard]] std::string get_revision(const std::string& location) const override;
};

}  // namespace skarn::vcs
