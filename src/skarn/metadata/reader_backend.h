// The metadata interfaces over the installed-distribution reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "skarn/metadata/base.h"
#include "skarn/metadata/reader.h"

namespace skarn::metadata::reader_backend {

class EntryPoint : public BaseEntryPoint {
 public:
  EntryPoint(std::string name, std::string value, std::string group)
      : name_(std::move(name)), value_(std::move(value)), group_(std::move(group)) {}
  const std::string& name() const override { return name_; }
  const std::string& value() const override { return value_; }
  const std::string& group() const override { return group_; }

 private:
  std::string name_, value_, group_;
};

// A thin view of one reader distribution: every property asks the reader again.
class Distribution : public BaseDistribution {
 public:
  explicit Distribution(std::shared_ptr<reader::Distribution> dist) : dist_(std::move(dist)) {}

  // Reads every metadata file of the wheel's ".dist-info" folder into memory;
  // the archive is closed again before this returns.
  static std::shared_ptr<Distribution> from_wheel(const Wheel& wheel, std::string_view name);

  [[nodiscard]] const std::shared_ptr<reader::Distribution>& reader_distribution() const {
    return dist_;
  }

  std::optional<std::string> location() const override;
  std::optional<std::string> info_directory() const override { return dist_->egg_info(); }
  std::string canonical_name() const override { return dist_->canonical_name(); }
  standards::AnyVersion version() const override;
  std::string installer() const override;
  bool local() const override;
  bool in_usersite() const override;
  bool in_site_packages() const override;
  std::string read_text(std::string_view name) const override;
  std::vector<std::unique_ptr<BaseEntryPoint>> iter_entry_points() const override;
  utils::rfc822::Message metadata() const override;
  std::vector<standards::Requirement> iter_dependencies(
      const std::vector<std::string>& extras = {}) const override;
  std::vector<std::string> iter_provided_extras() const override { return dist_->extras(); }

 private:
  std::shared_ptr<reader::Distribution> dist_;
};

// The distributions of one reader working set.
class Environment : public BaseEnvironment {
 public:
  explicit Environment(std::shared_ptr<reader::WorkingSet> ws) : ws_(std::move(ws)) {}

  // The process-wide environment over the module search path as it stood at
  // start-up, scanned once.
  static std::shared_ptr<Environment> default_();
  // A fresh environment over `paths` (absent: the module search path now).
  static std::shared_ptr<Environment> from_paths(
      const std::optional<std::vector<std::string>>& paths);

  DistributionRef get_distribution(std::string_view name) override;
  [[nodiscard]] const reader::WorkingSet& working_set() const { return *ws_; }

 protected:
  std::vector<DistributionRef> _iter_distributions() override;

 private:
  void reindex();
  DistributionRef search(const std::string& canonical_name);

  std::shared_ptr<reader::WorkingSet> ws_;
  // Built from the working set whenever it changed: one view per
  // distribution in order, the first valid one of each canonical name, and
  // where the invalid ones lie (their warnings repeat on every scan).
  std::uint64_t indexed_generation_ = UINT64_MAX;
  std::vector<DistributionRef> views_;
  std::unordered_map<std::string, std::size_t> first_valid_;
  std::vector<std::size_t> invalid_;
};

}  // namespace skarn::metadata::reader_backend
