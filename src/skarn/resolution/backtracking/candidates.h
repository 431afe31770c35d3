// The candidate kinds: a distribution behind a link (possibly replaced by a
// wheel of the wheel cache), an editable project, the installed distribution,
// a project together with extras, and the target interpreter. Link-backed
// kinds are prepared when they are made, so the factory makes each at most
// once and only when the engine walks to it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "skarn/metadata/base.h"
#include "skarn/models/link.h"
#include "skarn/resolution/backtracking/base.h"

namespace skarn::resolution::backtracking {

class Factory;

// The install requirement of a link candidate: the template's requirement
// text (or the link's URL) with the template's settings, `link` as its link.
InstallReqPtr make_install_req_from_link(const std::shared_ptr<const models::Link>& link,
                                         const req::InstallRequirement& template_);
// An editable install requirement for the link's URL.
InstallReqPtr make_install_req_from_editable(const std::shared_ptr<const models::Link>& link,
                                             const req::InstallRequirement& template_);
// The install requirement standing for an installed distribution, which it
// is marked as satisfied by.
InstallReqPtr make_install_req_from_dist(const metadata::DistributionRef& dist,
                                         const req::InstallRequirement& template_);

// A kind that stands for one distribution: link, editable or installed.
class BaseCandidate : public Candidate {
 public:
  [[nodiscard]] const metadata::DistributionRef& dist() const { return dist_; }
  // The install requirement it was made with (also for the installed kind).
  [[nodiscard]] const InstallReqPtr& ireq() const { return ireq_; }
  [[nodiscard]] Factory& factory() const { return *factory_; }

 protected:
  BaseCandidate(Factory& factory, InstallReqPtr ireq)
      : factory_(&factory), ireq_(std::move(ireq)) {}
  // One requirement per dependency of the distribution for the extras.
  std::vector<RequirementPtr> dependencies_of_dist(const std::vector<std::string>& extras,
                                                   const std::vector<std::string>& requested) const;

  // The dependencies of a distribution never change: made once per kind of
  // question (with and without requirements), as the engine asks again on
  // every pin attempt.
  template <class Make>
  const std::vector<RequirementPtr>& remembered(bool with_requires, Make&& make) const {
    auto& slot = dependencies_[with_requires ? 1 : 0];
    if (!slot) slot = make();
    return *slot;
  }

  Factory* factory_;
  InstallReqPtr ireq_;
  metadata::DistributionRef dist_;

 private:
  mutable std::optional<std::vector<RequirementPtr>> dependencies_[2];
};

// The base of link and editable candidates.
class InstallRequirementBackedCandidate : public BaseCandidate {
 public:
  const std::string& project_name() const override { return name_; }
  const std::string& name() const override { return name_; }
  const standards::AnyVersion& version() const override { return *version_; }
  bool is_installed() const override { return false; }
  std::shared_ptr<const models::Link> source_link() const override { return source_link_; }
  std::vector<RequirementPtr> iter_dependencies(bool with_requires) const override;
  InstallReqPtr get_install_requirement() const override { return ireq_; }
  std::string format_for_error() const override;
  std::string str() const override { return name_ + " " + version_->str(); }
  bool equals(const Candidate& other) const override;
  std::size_t hash() const override { return hash_; }

  // The link the install requirement uses.
  [[nodiscard]] const std::shared_ptr<const models::Link>& link() const { return link_; }

 protected:
  InstallRequirementBackedCandidate(Factory& factory, std::shared_ptr<const models::Link> link,
                                    std::shared_ptr<const models::Link> source_link,
                                    std::optional<std::string> name,
                                    std::optional<standards::AnyVersion> version);
  // Prepares through `prepare_distribution`, attaches the requirement to a
  // hash error, then checks the metadata against the expected name and
  // version (MetadataInconsistent).
  template <class Prepare>
  void prepare(Prepare&& prepare_distribution);

  // Identity and texts follow `link_`: a cached wheel, when the cache
  // supplied one, is what gets installed and what the user is told about.
  std::shared_ptr<const models::Link> link_;
  std::shared_ptr<const models::Link> source_link_;
  std::optional<std::string> expected_name_;
  std::optional<standards::AnyVersion> expected_version_;
  std::string name_;
  std::optional<standards::AnyVersion> version_;
  std::size_t hash_ = 0;
};

class LinkCandidate final : public InstallRequirementBackedCandidate {
 public:
  // Throws MetadataInconsistent for a remote wheel whose file name names
  // another project or version, and whatever preparing throws.
  LinkCandidate(std::shared_ptr<const models::Link> link, const req::InstallRequirement& template_,
                Factory& factory, std::optional<std::string> name = std::nullopt,
                std::optional<standards::AnyVersion> version = std::nullopt);
  bool is_editable() const override { return false; }
  std::string repr() const override;
};

class EditableCandidate final : public InstallRequirementBackedCandidate {
 public:
  EditableCandidate(std::shared_ptr<const models::Link> link,
                    const req::InstallRequirement& template_, Factory& factory,
                    std::optional<std::string> name = std::nullopt,
                    std::optional<standards::AnyVersion> version = std::nullopt);
  bool is_editable() const override { return true; }
  std::string repr() const override;
};

class AlreadyInstalledCandidate final : public BaseCandidate {
 public:
  AlreadyInstalledCandidate(metadata::DistributionRef dist,
                            const req::InstallRequirement& template_, Factory& factory);
  const std::string& project_name() const override { return name_; }
  const std::string& name() const override { return name_; }
  const standards::AnyVersion& version() const override { return *version_; }
  bool is_installed() const override { return true; }
  bool is_editable() const override { return editable_; }
  std::shared_ptr<const models::Link> source_link() const override { return nullptr; }
  std::vector<RequirementPtr> iter_dependencies(bool with_requires) const override;
  InstallReqPtr get_install_requirement() const override { return nullptr; }
  std::string format_for_error() const override { return str() + " (Installed)"; }
  std::string str() const override { return name_ + " " + version_->str(); }
  std::string repr() const override;
  bool equals(const Candidate& other) const override;
  std::size_t hash() const override;

 private:
  std::string name_;
  std::optional<standards::AnyVersion> version_;
  bool editable_;
};

// A base candidate with extras: ties the project with extras to the project
// itself, and brings the extras' dependencies.
class ExtrasCandidate final : public Candidate {
 public:
  ExtrasCandidate(std::shared_ptr<const BaseCandidate> base, std::set<std::string> extras);
  const std::string& project_name() const override { return base->project_name(); }
  const std::string& name() const override { return name_; }
  const standards::AnyVersion& version() const override { return base->version(); }
  bool is_installed() const override { return base->is_installed(); }
  bool is_editable() const override { return base->is_editable(); }
  std::shared_ptr<const models::Link> source_link() const override { return base->source_link(); }
  std::vector<RequirementPtr> iter_dependencies(bool with_requires) const override;
  InstallReqPtr get_install_requirement() const override { return nullptr; }
  std::string format_for_error() const override;
  std::string str() const override;
  std::string repr() const override;
  bool equals(const Candidate& other) const override;
  std::size_t hash() const override;

  const std::shared_ptr<const BaseCandidate> base;
  // Canonical spellings.
  const std::set<std::string> extras;

 private:
  std::string name_;
};

class RequiresPythonCandidate final : public Candidate {
 public:
  // Absent: the running interpreter's version.
  explicit RequiresPythonCandidate(const std::optional<std::vector<int>>& py_version_info);
  const std::string& project_name() const override { return name_; }
  const std::string& name() const override { return name_; }
  const standards::AnyVersion& version() const override { return version_; }
  bool is_installed() const override { return false; }
  bool is_editable() const override { return false; }
  std::shared_ptr<const models::Link> source_link() const override { return nullptr; }
  std::vector<RequirementPtr> iter_dependencies(bool) const override { return {}; }
  InstallReqPtr get_install_requirement() const override { return nullptr; }
  std::string format_for_error() const override { return str(); }
  std::string str() const override { return "Python " + version_.str(); }
  std::string repr() const override;
  bool equals(const Candidate& other) const override { return this == &other; }
  std::size_t hash() const override { return std::hash<const void*>{}(this); }

 private:
  std::string name_;
  standards::AnyVersion version_;
};

// The candidate itself when it stands for one distribution, else null.
std::shared_ptr<const BaseCandidate> as_base_candidate(const CandidatePtr& candidate);

}  // namespace skarn::resolution::backtracking
