// The Mercurial backend: clones, pulls, updates and switches Mercurial
// checkouts and reads their default path and revision.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "skarn/vcs/versioncontrol.h"

namespace skarn::vcs {

class Mercurial : public VersionControl {
 public:
  Mercurial();

  [[nodiscard]] std::vector<std::string> get_base_rev_args(const std::string& rev) const override;

  void fetch_new(const std::string& dest, const utils::HiddenText& url,
                 const RevOptions& rev_options) const override;
  // Points the checkout's default path at `url` in its ".hg/hgrc", then updates.
  void switch_(const std::string& dest, const utils::HiddenText& url,
               const RevOptions& rev_options) const override;
  void update(const std::string& dest, const utils::HiddenText& url,
              const RevOptions& rev_options) const override;
  // Mercurial cannot tell whether a checkout is at a revision: always false.
  [[nodiscard]] bool is_commit_id_equal(const std::string& dest,
                                        const std::optional<std::string>& name) const override;

  [[nodiscard]] std::string get_remote_url(const std::string& location) const override;
  // The local revision number.
  [[nodiscard]] std::string get_revision(const std::string& location) const override;
  // The full changeset hash.
  [[nodiscard]] std::string get_requirement_revision(const std::string& location) const override;
  [[nodiscard]] std::optional<std::string> get_subdirectory(
      const std::string& location) const override;
  [[nodiscard]] std::optional<std::string> get_repository_root(
      const std::string& location) const override;
};

}  // namespace skarn::vcs
