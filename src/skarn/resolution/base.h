// What the install command asks of a resolver: the requirement set to install
// for the root requirements, and the order to install it in. The default
// resolver and the older breadth-first one both implement it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/metadata/base.h"
#include "skarn/metadata/reader.h"
#include "skarn/req/req_install.h"
#include "skarn/req/req_set.h"
#include "skarn/utils/exceptions.h"

namespace skarn::resolution {

// Makes the install requirement of a dependency text, its parent as origin.
// The command binds it to the dependency constructor with the run's
// isolation and build-system settings.
using InstallRequirementProvider = std::function<std::shared_ptr<req::InstallRequirement>(
    const std::string& requirement, std::shared_ptr<const req::InstallRequirement> comes_from)>;

// Reads a distribution's dependencies, or its extras (which the reader finds
// among them), for a resolver. A dependency line is a requirement text like
// any other, so one that does not parse is refused as the requirement
// constructors refuse an invalid text. The conflict check reads the same
// lines and leaves such a distribution out instead.
template <typename Read>
auto reading_dependencies(Read read) {
  try {
    return read();
  } catch (const metadata::reader::InvalidRequirementLine& e) {
    throw InstallationError("Invalid requirement: '" + e.line + "'");
  }
}

// What resolvers ask of the requirement preparer.
class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual metadata::DistributionRef prepare_linked_requirement(req::InstallRequirement& req,
                                                               bool parallel_builds) = 0;
  virtual void prepare_linked_requirements_more(
      const std::vector<std::shared_ptr<req::InstallRequirement>>& reqs, bool parallel_builds) = 0;
  virtual metadata::DistributionRef prepare_editable_requirement(req::InstallRequirement& req) = 0;
  virtual metadata::DistributionRef prepare_installed_requirement(req::InstallRequirement& req,
                                                                  std::string_view skip_reason) = 0;
  // Hash-checking mode: locally built wheels never match the index's hashes.
  [[nodiscard]] virtual bool require_hashes() const = 0;
};

// The requirement preparer of the operations layer (or any type with its
// four operations) seen as a `Preparer`.
template <class P>
class PreparerOver final : public Preparer {
 public:
  explicit PreparerOver(P& preparer) : preparer_(preparer) {}
  metadata::DistributionRef prepare_linked_requirement(req::InstallRequirement& req,
                                                       bool parallel_builds) override {
    return preparer_.prepare_linked_requirement(req, parallel_builds);
  }
  void prepare_linked_requirements_more(
      const std::vector<std::shared_ptr<req::InstallRequirement>>& reqs,
      bool parallel_builds) override {
    preparer_.prepare_linked_requirements_more(reqs, parallel_builds);
  }
  metadata::DistributionRef prepare_editable_requirement(req::InstallRequirement& req) override {
    return preparer_.prepare_editable_requirement(req);
  }
  metadata::DistributionRef prepare_installed_requirement(req::InstallRequirement& req,
                                                          std::string_view skip_reason) override {
    return preparer_.prepare_installed_requirement(req, skip_reason);
  }
  bool require_hashes() const override {
    if constexpr (requires { bool(preparer_.require_hashes); })
      return bool(preparer_.require_hashes);
    else
      return false;
  }

 private:
  P& preparer_;
};

class BaseResolver {
 public:
  virtual ~BaseResolver() = default;
  // The root requirements come from the command line, requirements files and
  // constraints files (constraints marked as such).
  virtual req::RequirementSet resolve(
      std::vector<std::shared_ptr<req::InstallRequirement>> root_reqs,
      bool check_supported_wheels) = 0;
  virtual std::vector<std::shared_ptr<req::InstallRequirement>> get_installation_order(
      const req::RequirementSet& req_set) = 0;
};

}  // namespace skarn::resolution
