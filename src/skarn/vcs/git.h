// The Git backend: clones with a partial clone where the client allows it,
// resolves a requested branch, tag, commit or ref to a commit, and reads a
// checkout's remote and HEAD for the direct-URL record and the wheel cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/vcs/versioncontrol.h"

namespace skarn::vcs {

class Git : public VersionControl {
 public:
  Git();

  // Exactly 40 hexadecimal digits: a full commit id, never a branch or tag shorthand.
  [[nodiscard]] static bool looks_like_hash(std::string_view sha);
  // The numbers of a `git version` output; empty when it cannot be read.
  [[nodiscard]] static std::vector<int> parse_git_version(std::string_view output);
  // A remote as configured in a checkout, turned into a URL the installer
  // accepts. Throws RemoteNotValidError.
  [[nodiscard]] static std::string _git_remote_to_skarn_url(const std::string& url);

  [[nodiscard]] bool should_add_vcs_url_prefix(std::string_view remote_url) const override;
  [[nodiscard]] std::vector<std::string> get_base_rev_args(const std::string& rev) const override;
  [[nodiscard]] bool is_immutable_rev_checkout(const std::string& url,
                                               const std::string& dest) const override;
  [[nodiscard]] UrlRevAndAuth get_url_rev_and_auth(std::string_view url) const override;

  [[nodiscard]] std::vector<int> get_git_version() const;
  // The branch HEAD is on; absent when HEAD is detached.
  [[nodiscard]] std::optional<std::string> get_current_branch(const std::string& location) const;
  // The commit of the remote branch or tag named `rev`, and whether it is a branch.
  [[nodiscard]] std::pair<std::optional<std::string>, bool> get_revision_sha(
      const std::string& dest, const std::string& rev) const;
  [[nodiscard]] bool has_commit(const std::string& location, const std::string& rev) const;
  [[nodiscard]] RevOptions resolve_revision(const std::string& dest, const utils::HiddenText& url,
                                            const RevOptions& rev_options) const;

  void fetch_new(const std::string& dest, const utils::HiddenText& url,
                 const RevOptions& rev_options) const override;
  void switch_(const std::string& dest, const utils::HiddenText& url,
               const RevOptions& rev_options) const override;
  void update(const std::string& dest, const utils::HiddenText& url,
              const RevOptions& rev_options) const override;
  void update_submodules(const std::string& location) const;
  [[nodiscard]] bool is_commit_id_equal(const std::string& dest,
                                        const std::optional<std::string>& name) const override;

  [[nodiscard]] std::string get_remote_url(const std::string& location) const override;
  // HEAD's commit.
  [[nodiscard]] std::string get_revision(const std::string& location) const override;
  // The commit of `rev` (a name git resolves: "HEAD", "FETCH_HEAD", a branch...).
  [[nodiscard]] std::string get_revision(const std::string& location, const std::string& rev) const;
  [[nodiscard]] std::optional<std::string> get_subdirectory(
      const std::string& location) const override;
  [[nodiscard]] std::optional<std::string> get_repository_root(
      const std::string& location) const override;

 private:
  [[nodiscard]] bool _should_fetch(const std::string& dest, const std::string& rev) const;
};

}  // namespace skarn::vcs
