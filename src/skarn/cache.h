// Wheels built from source archives, kept so that a later run (or a later
// step of this one) installs the wheel instead of building again. A link is
// mapped to a folder by a digest of the link and of the running interpreter;
// every wheel file in that folder is a candidate for the link. Nothing but
// wheel files is stored: no index, no metadata.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "skarn/models/format_control.h"
#include "skarn/models/link.h"
#include "skarn/utils/temp_dir.h"
#include "standards/tags.h"

namespace skarn {

// The digest of a key map: compact JSON with sorted keys and ASCII escapes,
// SHA-224, lower-case hex (56 characters).
std::string _hash_dict(const std::map<std::string, std::string>& d);

class Cache {
 public:
  // `cache_dir` empty or absent: caching off. A relative root or a format
  // outside {"binary", "source"} is a programming error (std::invalid_argument).
  // A null `format_control` allows every format for every project.
  Cache(std::optional<std::string> cache_dir,
        std::shared_ptr<const models::FormatControl> format_control,
        std::set<std::string> allowed_formats);
  virtual ~Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  [[nodiscard]] const std::optional<std::string>& cache_dir() const { return cache_dir_; }
  [[nodiscard]] const std::set<std::string>& allowed_formats() const { return allowed_formats_; }

  // The link's folder under the root (computed, not created).
  [[nodiscard]] virtual std::string get_path_for_link(const models::Link& link) const;
  // The best cached wheel for the link, or `link` itself.
  [[nodiscard]] virtual models::Link get(const models::Link& link,
                                         const std::optional<std::string>& package_name,
                                         const std::vector<standards::Tag>& supported_tags) const;

  // The key map that the link's folder is named by.
  [[nodiscard]] std::map<std::string, std::string> _get_cache_path_parts_key(
      const models::Link& link) const;
  // The digest split into "wh/ee/ls/rest" components.
  [[nodiscard]] std::vector<std::string> _get_cache_path_parts(const models::Link& link) const;
  // (file name, folder) of every entry of the link's folder, in listing order;
  // none when caching is off, the name is empty or binaries are not allowed.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> _get_candidates(
      const models::Link& link, const std::string& canonical_package_name) const;

 protected:
  std::optional<std::string> cache_dir_;
  std::shared_ptr<const models::FormatControl> format_control_;
  std::set<std::string> allowed_formats_;
};

class SimpleWheelCache : public Cache {
 public:
  SimpleWheelCache(std::optional<std::string> cache_dir,
                   std::shared_ptr<const models::FormatControl> format_control);

  [[nodiscard]] std::string get_path_for_link(const models::Link& link) const override;
  [[nodiscard]] models::Link get(const models::Link& link,
                                 const std::optional<std::string>& package_name,
                                 const std::vector<standards::Tag>& supported_tags) const override;

  // The best cached wheel's link; absent when there is none.
  [[nodiscard]] std::optional<models::Link> find(
      const models::Link& link, const std::optional<std::string>& package_name,
      const std::vector<standards::Tag>& supported_tags) const;
};

// A wheel cache in a globally managed temporary folder of kind
// "ephem-wheel-cache": needs an open global temporary-folder manager.
class EphemWheelCache : public SimpleWheelCache {
 public:
  explicit EphemWheelCache(std::shared_ptr<const models::FormatControl> format_control);

 private:
  EphemWheelCache(utils::TempDirectory dir,
                  std::shared_ptr<const models::FormatControl> format_control);

  utils::TempDirectory temp_dir_;
};

struct CacheEntry {
  models::Link link;
  bool persistent = false;
};

// The persistent cache under the user's cache folder, then the ephemeral one.
class WheelCache : public Cache {
 public:
  WheelCache(std::optional<std::string> cache_dir,
             std::shared_ptr<const models::FormatControl> format_control);

  [[nodiscard]] std::string get_path_for_link(const models::Link& link) const override;
  [[nodiscard]] std::string get_ephem_path_for_link(const models::Link& link) const;
  [[nodiscard]] models::Link get(const models::Link& link,
                                 const std::optional<std::string>& package_name,
                                 const std::vector<standards::Tag>& supported_tags) const override;
  // A wheel of the persistent cache wins even over a better-tagged ephemeral one.
  [[nodiscard]] std::optional<CacheEntry> get_cache_entry(
      const models::Link& link, const std::optional<std::string>& package_name,
      const std::vector<standards::Tag>& supported_tags) const;

  [[nodiscard]] const SimpleWheelCache& persistent() const { return wheel_cache_; }
  [[nodiscard]] const EphemWheelCache& ephemeral() const { return ephem_cache_; }

 private:
  SimpleWheelCache wheel_cache_;
  EphemWheelCache ephem_cache_;
};

}  // namespace skarn
