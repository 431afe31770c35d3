// Where an installed distribution came from when it was not chosen from an
// index: the record written as direct_url.json in its .dist-info folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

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

}  // namespace skarn::models
