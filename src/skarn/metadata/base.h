// What the rest of the installer asks of distributions: one installed or
// wheel-backed distribution (`BaseDistribution`), the distributions of a set
// of library folders (`BaseEnvironment`), their entry points, and the wheel
// files a distribution can be read from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/models/direct_url.h"
#include "skarn/utils/compat.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/rfc822.h"
#include "skarn/utils/zip_archive.h"
#include "standards/requirements.h"
#include "standards/specifiers.h"
#include "standards/version.h"

namespace skarn::metadata {

class BaseEntryPoint {
 public:
  virtual ~BaseEntryPoint() = default;
  [[nodiscard]] virtual const std::string& name() const = 0;
  [[nodiscard]] virtual const std::string& value() const = 0;
  [[nodiscard]] virtual const std::string& group() const = 0;
};

class BaseDistribution : public Describable {
 public:
  // "{raw_name} {version} ({location})".
  [[nodiscard]] std::string repr() const;
  // "{raw_name} {version}".
  [[nodiscard]] std::string str() const override;

  // Where the distribution is loaded from: a folder, or a wheel's path or
  // display name; as the reader gives it, symbolic links not resolved.
  [[nodiscard]] virtual std::optional<std::string> location() const = 0;
  [[nodiscard]] std::optional<std::string> editable_project_location() const;
  // The ".dist-info" or ".egg-info" folder.
  [[nodiscard]] virtual std::optional<std::string> info_directory() const = 0;
  [[nodiscard]] virtual std::string canonical_name() const = 0;
  [[nodiscard]] virtual standards::AnyVersion version() const = 0;
  // The direct_url.json record; absent when missing, and (with a warning) when broken.
  [[nodiscard]] std::optional<models::DirectUrl> direct_url() const;
  [[nodiscard]] virtual std::string installer() const = 0;
  [[nodiscard]] bool editable() const;
  [[nodiscard]] virtual bool local() const = 0;
  [[nodiscard]] virtual bool in_usersite() const = 0;
  [[nodiscard]] virtual bool in_site_packages() const = 0;
  // One file of the metadata folder; OSError (ENOENT, naming the file) when missing.
  [[nodiscard]] virtual std::string read_text(std::string_view name) const = 0;
  [[nodiscard]] virtual std::vector<std::unique_ptr<BaseEntryPoint>> iter_entry_points() const = 0;
  [[nodiscard]] virtual utils::rfc822::Message metadata() const = 0;
  [[nodiscard]] std::optional<std::string> metadata_version() const;
  [[nodiscard]] std::string raw_name() const;
  // Empty (with a warning) when the header is not a valid specifier set.
  [[nodiscard]] standards::SpecifierSet requires_python() const;
  [[nodiscard]] virtual std::vector<standards::Requirement> iter_dependencies(
      const std::vector<std::string>& extras = {}) const = 0;
  [[nodiscard]] virtual std::vector<std::string> iter_provided_extras() const = 0;
};

using DistributionRef = std::shared_ptr<const BaseDistribution>;

struct IterInstalledOptions {
  bool local_only = true;
  std::vector<std::string> skip{utils::stdlib_pkgs.begin(), utils::stdlib_pkgs.end()};
  bool include_editables = true;
  bool editables_only = false;
  bool user_only = false;
};

class BaseEnvironment {
 public:
  virtual ~BaseEnvironment() = default;
  // The distribution of that project (name normalised), or null.
  [[nodiscard]] virtual DistributionRef get_distribution(std::string_view name) = 0;
  // Every distribution with a valid name; the others are skipped with the
  // warning "Ignoring invalid distribution {name} ({location})".
  [[nodiscard]] virtual std::vector<DistributionRef> iter_distributions();
  [[nodiscard]] std::vector<DistributionRef> iter_installed_distributions(
      const IterInstalledOptions& options = {});

 protected:
  // Every distribution found, valid or not.
  [[nodiscard]] virtual std::vector<DistributionRef> _iter_distributions() = 0;
};

// Whether a canonical name is one the listings accept.
bool is_valid_distribution_name(std::string_view canonical_name);

// A wheel file a distribution can be read from.
class Wheel {
 public:
  virtual ~Wheel() = default;
  [[nodiscard]] virtual const std::string& location() const = 0;
  // Opens the wheel as a ZIP archive; the archive reader's error when it is none.
  [[nodiscard]] virtual utils::ZipArchive as_zipfile() const = 0;
};

class FilesystemWheel : public Wheel {
 public:
  explicit FilesystemWheel(std::string location) : location_(std::move(location)) {}
  const std::string& location() const override { return location_; }
  utils::ZipArchive as_zipfile() const override;

 private:
  std::string location_;
};

// A wheel read from a seekable byte stream; `location` only names it.
class MemoryWheel : public Wheel {
 public:
  MemoryWheel(std::string location, std::shared_ptr<utils::SeekableStream> stream)
      : location_(std::move(location)), stream_(std::move(stream)) {}
  const std::string& location() const override { return location_; }
  utils::ZipArchive as_zipfile() const override;

 private:
  std::string location_;
  std::shared_ptr<utils::SeekableStream> stream_;
};

}  // namespace skarn::metadata
