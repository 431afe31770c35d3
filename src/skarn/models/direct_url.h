// Where an installed distribution came from when it was not chosen from an
// index: the record written as direct_url.json in its .dist-info folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "skarn/models/link.h"
#include "skarn/utils/exceptions.h"

namespace skarn::models {

inline constexpr std::string_view DIRECT_URL_METADATA_NAME = "direct_url.json";

// An invalid record. Deliberately outside the installer's error family: only
// the reader of installed distributions expects it, and turns it into a
// warning.
class DirectUrlValidationError : public GeneralError {
 public:
  using GeneralError::GeneralError;
  const char* type_name() const override { return "DirectUrlValidationError"; }
};

struct VcsInfo {
  static constexpr std::string_view name = "vcs_info";
  std::string vcs;
  std::string commit_id;
  std::optional<std::string> requested_revision;
  std::optional<std::string> resolved_revision;
  std::optional<std::string> resolved_revision_type;

  bool operator==(const VcsInfo&) const = default;
};

struct ArchiveInfo {
  static constexpr std::string_view name = "archive_info";
  std::optional<std::string> hash;  // "<algorithm>=<hex digest>"

  bool operator==(const ArchiveInfo&) const = default;
};

struct DirInfo {
  static constexpr std::string_view name = "dir_info";
  bool editable = false;

  bool operator==(const DirInfo&) const = default;
};

using DirectUrlInfo = std::variant<VcsInfo, ArchiveInfo, DirInfo>;

struct DirectUrl {
  std::string url;  // may hold credentials in memory; never written with them
  DirectUrlInfo info;
  std::optional<std::string> subdirectory;

  // `url` without user information, except the "git" user of a Git record
  // and user information made only of ${NAME} references.
  [[nodiscard]] std::string redacted_url() const;

  [[nodiscard]] nlohmann::json to_dict() const;
  // Throws DirectUrlValidationError.
  static DirectUrl from_dict(const nlohmann::json& mapping);
  // The exact bytes of direct_url.json.
  [[nodiscard]] std::string to_json() const;
  // A syntax error is the JSON reader's own (nlohmann::json::parse_error);
  // a bad record is DirectUrlValidationError.
  static DirectUrl from_json(std::string_view text);
  // Throws DirectUrlValidationError when the record would not read back.
  void validate() const;
  [[nodiscard]] bool is_local_editable() const;

  bool operator==(const DirectUrl&) const = default;
};

// The record of an editable install of the local project folder `source_dir`.
DirectUrl direct_url_for_editable(const std::string& source_dir);

// What the record needs of the version-control backend registered for a
// link's scheme. The registry's backends answer it; the lookup is handed in
// so that this record does not depend on the version-control layer.
class VcsBackendForRecord {
 public:
  virtual ~VcsBackendForRecord() = default;
  // The backend's name ("git").
  [[nodiscard]] virtual std::string name() const = 0;
  // The repository URL (no "vcs+" prefix, no "@revision") and the requested
  // revision, from a link URL without fragment.
  [[nodiscard]] virtual std::pair<std::string, std::optional<std::string>> get_url_rev(
      const std::string& url) const = 0;
  // The current revision of the checkout in `location`.
  [[nodiscard]] virtual std::string get_revision(const std::string& location) const = 0;
};
using VcsBackendLookup = std::function<const VcsBackendForRecord*(std::string_view scheme)>;

// The record of an install from `link`: a version-control checkout (the
// commit of `source_dir`, or the requested revision for a build taken from
// the wheel cache), a local folder, or an archive with the link's hash.
DirectUrl direct_url_from_link(const Link& link,
                               const std::optional<std::string>& source_dir = std::nullopt,
                               bool link_is_in_wheel_cache = false,
                               const VcsBackendLookup& backend_for_scheme = {});

// The record as a "name @ URL" requirement text (validated first): a
// version-control record as "vcs+url@commit", an archive's hash and the
// subfolder as fragments.
std::string direct_url_as_pep440_direct_reference(const DirectUrl& record, std::string_view name);

}  // namespace skarn::models
