/*
 * Adapts the reader's distributions and working sets to the metadata layer's backend classes. A
 * Distribution forwards questions to the reader distribution it wraps and converts the answers to
 * the layer's types. An Environment keeps views over one working set in an index that is rebuilt
 * when the set's generation has changed, so lookups must call reindex before they touch it. A name
 * missing from the index goes to the set's require, which looks at the disk again, and is then
 * searched for once more.
 */
#include "skarn/metadata/reader_backend.h"

#include <algorithm>
#include <cerrno>

#include "skarn/interpreter/interpreter.h"
#include "skarn/interpreter/sysconfig.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc_env.h"
#include "skarn/utils/wheel.h"
#include "standards/names.h"
#include "standards/text.h"

namespace skarn::metadata::reader_backend {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.metadata.base");
  return instance;
}

// A distribution added to the process-wide set is importable from then on.
void activate(const reader::Distribution& dist) {
  const std::string location = dist.location();
  if (location.empty()) return;
  // Both sides are made absolute, so a relative and an absolute spelling of one folder count as
  // the same entry.
  const std::string normal = utils::abspath(location);
  for (const auto& entry : interpreter::sysconfig::current_sys_path())
    if (utils::abspath(entry) == normal) return;
  interpreter::append_sys_path(location);
}

}  // namespace

std::shared_ptr<Distribution> Distribution::from_wheel(const Wheel& wheel, std::string_view name) {
  utils::ZipArchive zf = wheel.as_zipfile();
  auto dist = utils::distribution_for_wheel(zf, name, wheel.location());
  zf.close();
  return std::make_shared<Distribution>(std::move(dist));
}

std::optional<std::string> Distribution::location() const {
  std::string where = dist_->location();
  if (where.empty()) return std::nullopt;
  return where;
}

standards::AnyVersion Distribution::version() const {
  return standards::parse(dist_->version());
}

std::string Distribution::installer() const {
  return utils::get_installer(*dist_);
}

bool Distribution::local() const {
  return utils::dist_is_local(*dist_);
}

bool Distribution::in_usersite() const {
  return utils::dist_in_usersite(*dist_);
}

bool Distribution::in_site_packages() const {
  return utils::dist_in_site_packages(*dist_);
}

std::string Distribution::read_text(std::string_view name) const {
  // Checked first so that a missing file raises ENOENT while an existing empty one gives an empty
  // string.
  if (!dist_->has_metadata(name)) throw OSError(ENOENT, std::string(name));
  return dist_->get_metadata(name).value_or("");
}

std::vector<std::unique_ptr<BaseEntryPoint>> Distribution::iter_entry_points() const {
  std::vector<std::unique_ptr<BaseEntryPoint>> out;
  for (const auto& [group, entries] : dist_->get_entry_map()) {
    for (const auto& entry : entries) {
      std::string text = entry.str();
      // Splits at the first "=" only: "run = pkg.mod:main [x]" gives the name "run" and the value
      // "pkg.mod:main [x]", extras included.
      std::size_t eq = text.find('=');
      std::string_view before = std::string_view(text).substr(0, eq);
      std::string_view after =
          eq == std::string::npos ? std::string_view() : std::string_view(text).substr(eq + 1);
      out.push_back(std::make_unique<EntryPoint>(std::string(standards::text::strip(before)),
                                                 std::string(standards::text::strip(after)),
                                                 group));
    }
  }
  return out;
}

utils::rfc822::Message Distribution::metadata() const {
  return utils::get_metadata(*dist_);
}

std::vector<standards::Requirement> Distribution::iter_dependencies(
    const std::vector<std::string>& extras) const {
  // The reader throws UnknownExtra for an undeclared extra, so those are dropped here: asking for
  // a and b where only b is declared passes on b alone. The match is exact, against the reader's
  // normalised spelling.
  std::vector<std::string> declared = dist_->extras();
  std::vector<std::string> kept;
  for (const auto& e : extras)
    if (std::find(declared.begin(), declared.end(), e) != declared.end()) kept.push_back(e);
  return dist_->requirements(kept);
}

std::shared_ptr<Environment> Environment::default_() {
  static const std::shared_ptr<Environment> instance = [] {
    auto ws = std::make_shared<reader::WorkingSet>(interpreter::facts().sys_path);
    // Set after construction, so distributions already on the path do not trigger it, only those
    // added later.
    ws->on_add = activate;
    return std::make_shared<Environment>(std::move(ws));
  }();
  return instance;
}

std::shared_ptr<Environment> Environment::from_paths(
    const std::optional<std::vector<std::string>>& paths) {
  // An absent list means the current path, but an empty list stays empty and finds nothing.
  auto ws = std::make_shared<reader::WorkingSet>(
      paths ? *paths : interpreter::sysconfig::current_sys_path());
  return std::make_shared<Environment>(std::move(ws));
}

void Environment::reindex() {
  if (indexed_generation_ == ws_->generation()) return;
  views_.clear();
  first_valid_.clear();
  invalid_.clear();
  for (const auto& dist : ws_->distributions()) {
    std::size_t at = views_.size();
    views_.push_back(std::make_shared<Distribution>(dist));
    // Project keys keep dots, so "a.b" and "a-b" are separate in the set yet share the canonical
    // name "a-b"; try_emplace lets the earlier one win.
    if (is_valid_distribution_name(dist->canonical_name()))
      first_valid_.try_emplace(dist->canonical_name(), at);
    else
      invalid_.push_back(at);
  }
  indexed_generation_ = ws_->generation();
}

std::vector<DistributionRef> Environment::_iter_distributions() {
  reindex();
  return views_;
}

DistributionRef Environment::search(const std::string& canonical_name) {
  reindex();
  auto found = first_valid_.find(canonical_name);
  std::size_t end = found == first_valid_.end() ? views_.size() : found->second;
  // The scan that stops at the match passes the invalid ones before it.
  for (std::size_t at : invalid_) {
    // Positions were stored in ascending order, so the loop can stop here. With invalid views at 1
    // and 4, a match at 3 warns about 1 only, and no match warns about both.
    if (at >= end) break;
    logger().warning("Ignoring invalid distribution {} ({})", views_[at]->canonical_name(),
                     views_[at]->location().value_or("None"));
  }
  return found == first_valid_.end() ? nullptr : views_[found->second];
}

DistributionRef Environment::get_distribution(std::string_view name) {
  std::string canonical = standards::canonicalize_name(name);
  if (auto dist = search(canonical)) return dist;
  try {
    ws_->require(name);
  } catch (const reader::DistributionNotFound&) {
    // The project not found may also be a dependency, as require resolves recursively. Version
    // conflicts and unknown extras are not caught and reach the caller.
    return nullptr;
  } catch (const standards::InvalidRequirement&) {
    return nullptr;  // no project can carry such a name
  }
  // What require added raised the generation, so this search rebuilds the index and returns a view
  // from it.
  return search(canonical);
}

}  // namespace skarn::metadata::reader_backend
