// The Subversion backend: checks out, updates and switches working copies,
// passes URL credentials as options, lets the client prompt only on a
// terminal, and reads a working copy's URL and revision from its entries
// file or `svn info --xml`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn/vcs/versioncontrol.h"

namespace skarn::vcs {

class Subversion : public VersionControl {
 public:
  // Without a value, the client may prompt when standard input is a terminal.
  explicit Subversion(std::optional<bool> use_interactive = std::nullopt);

  [[nodiscard]] bool should_add_vcs_url_prefix(std::string_view remote_url) const override;
  [[nodiscard]] std::vector<std::string> get_base_rev_args(const std::string& rev) const override;
  // Credentials of every protocol but ssh are taken out of the network location.
  [[nodiscard]] std::pair<std::string, AuthInfo> get_netloc_and_auth(
      std::string netloc, std::string_view scheme) const override;
  [[nodiscard]] UrlRevAndAuth get_url_rev_and_auth(std::string_view url) const override;
  [[nodiscard]] utils::CommandArgs make_rev_args(
      const std::optional<std::string>& username,
      const std::optional<utils::HiddenText>& password) const override;

  // The client's version as numbers, asked every time; empty when unreadable.
  [[nodiscard]] std::vector<int> call_vcs_version() const;
  // The client's version, asked once.
  [[nodiscard]] std::vector<int> get_vcs_version() const;
  // "--non-interactive", "--force-interactive" or nothing.
  [[nodiscard]] std::vector<std::string> get_remote_call_options() const;

  void fetch_new(const std::string& dest, const utils::HiddenText& url,
                 const RevOptions& rev_options) const override;
  void switch_(const std::string& dest, const utils::HiddenText& url,
               const RevOptions& rev_options) const override;
  void update(const std::string& dest, const utils::HiddenText& url,
              const RevOptions& rev_options) const override;
  // A working copy is never known to be at a revision: always false.
  [[nodiscard]] bool is_commit_id_equal(const std::string& dest,
                                        const std::optional<std::string>& name) const override;

  // The URL of the working copy holding the nearest project folder at or above `location`.
  [[nodiscard]] std::string get_remote_url(const std::string& location) const override;
  // The largest revision of the folders of the working copy at `location`.
  [[nodiscard]] std::string get_revision(const std::string& location) const override;

  struct UrlRev {
    std::optional<std::string> url;
    long revision = 0;
  };
  // One folder's URL and largest revision.
  [[nodiscard]] UrlRev _get_svn_url_rev(const std::string& location) const;

 private:
  bool use_interactive_;
  mutable std::optional<std::vector<int>> vcs_version_;
};

}  // namespace skarn::vcs
