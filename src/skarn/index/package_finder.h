// The package finder: which distributions of a project the locations offer
// (each link judged by `LinkEvaluator`, every skip with its reason), and
// which of them suits the target best (`CandidateEvaluator`).
#pragma once

#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "skarn/index/collector.h"
#include "skarn/models/candidate.h"
#include "skarn/models/format_control.h"
#include "skarn/models/link.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/models/target_python.h"
#include "skarn/models/wheel.h"
#include "skarn/utils/hashes.h"
#include "standards/specifiers.h"
#include "standards/tags.h"
#include "standards/version.h"

namespace skarn::req {
class InstallRequirement;
}

namespace skarn::index {

// The answer of `evaluate_link`: whether the link is a candidate, and its
// version text, or the reason it was skipped (absent for a skip that was
// already logged on its own).
struct LinkEvaluation {
  bool is_candidate = false;
  std::optional<std::string> detail;
};

class LinkEvaluator {
 public:
  LinkEvaluator(std::string project_name, std::string canonical_name, std::set<std::string> formats,
                const models::TargetPython& target_python, bool allow_yanked,
                std::optional<bool> ignore_requires_python = std::nullopt);

  [[nodiscard]] LinkEvaluation evaluate_link(const models::Link& link) const;

  std::string project_name;

 private:
  friend class PackageFinder;
  // `maybe_egg`: whether the URL may carry an "egg=" fragment (found once
  // by the caller, which sorts by it). Without `want_reasons` the costliest
  // skip reason is left empty: the caller does not log it.
  [[nodiscard]] LinkEvaluation evaluate_link(const models::Link& link, bool maybe_egg,
                                             bool want_reasons) const;
  [[nodiscard]] bool wheel_supported(const models::WheelNameParts& wheel) const;
  [[nodiscard]] bool tags_supported(const models::WheelNameParts& wheel) const;

  std::string canonical_name_;
  bool allow_binary_;
  bool allow_source_;
  const models::TargetPython* target_python_;
  bool allow_yanked_;
  bool ignore_requires_python_;
  // Prepared once: a page has thousands of links and asks the same questions.
  std::unordered_set<standards::Tag> supported_tags_;
  // The same tags as text, so a wheel's tags are looked up without building them.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> supported_tag_texts_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> supported_platforms_;
  std::string py_version_;
  // Whether the target's Python passes a Requires-Python text, by text:
  // absent for a text that is no valid specifier. A page repeats a few.
  mutable std::unordered_map<std::string, std::optional<bool>> requires_python_passes_;
  // Whether a wheel's tags ("py3-none-any") are supported, by their text: a
  // page names the same few sets of tags on file after file.
  mutable std::unordered_map<std::string, bool, TextHash, std::equal_to<>> tags_supported_;
};

// Whether the canonical form of `name` is `canonical` (compared without
// building the form: the finder asks for every wheel of a page).
bool canonical_name_equals(std::string_view name, std::string_view canonical);

// The version part of a "name-version" text for the canonical name asked
// for: everything after the first "-" whose prefix has that canonical name.
std::optional<std::string> _extract_version_from_fragment(std::string_view fragment,
                                                          std::string_view canonical_name);

// Keeps the candidates whose link carries an allowed hash, and those without
// a hash, when at least one matches; otherwise keeps them all.
std::vector<models::InstallationCandidate> filter_unallowed_hashes(
    const std::vector<models::InstallationCandidate>& candidates, const utils::Hashes* hashes,
    std::string_view project_name);
// The same for candidates kept elsewhere.
std::vector<const models::InstallationCandidate*> filter_unallowed_hashes(
    std::vector<const models::InstallationCandidate*> candidates, const utils::Hashes* hashes,
    std::string_view project_name);

struct CandidatePreferences {
  bool prefer_binary = false;
  bool allow_all_prereleases = false;
};

struct DerefCandidate {
  const models::InstallationCandidate& operator()(const models::InstallationCandidate* c) const {
    return *c;
  }
};
// Candidates that stay in the list they were found in, in an order of their
// own: a project's list is held once, however many ways it is ranked (a page
// can name millions of files).
using CandidateRefs = std::ranges::transform_view<
    std::ranges::owning_view<std::vector<const models::InstallationCandidate*>>, DerefCandidate>;

struct BestCandidateResult {
  std::shared_ptr<const std::vector<models::InstallationCandidate>> candidates;  // all, found order
  CandidateRefs applicable_candidates;  // most preferred last
  std::optional<models::InstallationCandidate> best_candidate;

  [[nodiscard]] const std::vector<models::InstallationCandidate>& iter_all() const {
    return *candidates;
  }
  [[nodiscard]] const CandidateRefs& iter_applicable() const { return applicable_candidates; }
};

// The ordering of one candidate; the greater key is the more preferred. The
// fields are compared in the order of `operator<=>` (the version before the
// tag priority) and laid out so that the numbers share words: a key is made
// for every candidate of a page.
struct CandidateSortingKey {
  int has_allowed_hash;
  int yank_value;
  int binary_preference;
  int tag_priority;
  const standards::AnyVersion* version;  // the candidate's own
  // (number of the leading digits, rest); absent ranks below every tag. The
  // digits are kept as text without leading zeros so any length compares.
  // Apart, as few wheels have one.
  std::unique_ptr<const std::pair<std::string, std::string>> build_tag;

  friend std::strong_ordering operator<=>(const CandidateSortingKey& a,
                                          const CandidateSortingKey& b);
  friend bool operator==(const CandidateSortingKey& a, const CandidateSortingKey& b) {
    return (a <=> b) == 0;
  }
};

class CandidateEvaluator {
 public:
  static CandidateEvaluator create(std::string project_name,
                                   const models::TargetPython* target_python = nullptr,
                                   bool prefer_binary = false, bool allow_all_prereleases = false,
                                   std::optional<standards::SpecifierSet> specifier = std::nullopt,
                                   std::optional<utils::Hashes> hashes = std::nullopt);

  CandidateEvaluator(std::string project_name, std::vector<standards::Tag> supported_tags,
                     standards::SpecifierSet specifier, bool prefer_binary,
                     bool allow_all_prereleases, std::optional<utils::Hashes> hashes);

  [[nodiscard]] std::vector<models::InstallationCandidate> get_applicable_candidates(
      const std::vector<models::InstallationCandidate>& candidates) const;
  // Throws UnsupportedWheel for a wheel none of whose tags is supported.
  [[nodiscard]] CandidateSortingKey sort_key(const models::InstallationCandidate& candidate) const;
  [[nodiscard]] std::optional<models::InstallationCandidate> sort_best_candidate(
      const std::vector<models::InstallationCandidate>& candidates) const;
  [[nodiscard]] BestCandidateResult compute_best_candidate(
      const std::vector<models::InstallationCandidate>& candidates) const;
  // The same, the result sharing the list rather than copying it.
  [[nodiscard]] BestCandidateResult compute_best_candidate(
      std::shared_ptr<const std::vector<models::InstallationCandidate>> candidates) const;

 private:
  [[nodiscard]] std::vector<const models::InstallationCandidate*> applicable(
      const std::vector<models::InstallationCandidate>& candidates) const;
  [[nodiscard]] const models::InstallationCandidate* best_of(
      const std::vector<const models::InstallationCandidate*>& candidates) const;

  std::string project_name_;
  std::vector<standards::Tag> supported_tags_;
  std::unordered_map<standards::Tag, int> tag_to_priority_;
  standards::SpecifierSet specifier_;
  bool prefer_binary_;
  bool allow_all_prereleases_;
  std::optional<utils::Hashes> hashes_;
};

// What `find_requirement` needs of an install requirement.
struct RequirementQuery {
  std::string name;
  standards::SpecifierSet specifier;
  // The requirement's hashes, those from the internet not trusted.
  std::optional<utils::Hashes> hashes;
  // The version of the installed distribution that satisfies the requirement.
  std::optional<standards::AnyVersion> installed_version;
  // The requirement's text form, for messages.
  std::string text;
};

class PackageFinder {
 public:
  static std::unique_ptr<PackageFinder> create(
      LinkCollector link_collector, const models::SelectionPreferences& selection_prefs,
      std::optional<models::TargetPython> target_python = std::nullopt);

  PackageFinder(LinkCollector link_collector, models::TargetPython target_python, bool allow_yanked,
                std::shared_ptr<models::FormatControl> format_control,
                CandidatePreferences candidate_prefs,
                std::optional<bool> ignore_requires_python = std::nullopt);

  [[nodiscard]] const models::TargetPython& target_python() const { return target_python_; }
  [[nodiscard]] const models::SearchScope& search_scope() const {
    return link_collector_.search_scope;
  }
  void set_search_scope(models::SearchScope scope) {
    link_collector_.search_scope = std::move(scope);
  }
  [[nodiscard]] const std::vector<std::string>& find_links() const {
    return link_collector_.search_scope.find_links;
  }
  [[nodiscard]] const std::vector<std::string>& index_urls() const {
    return link_collector_.search_scope.index_urls;
  }
  [[nodiscard]] std::vector<std::string> trusted_hosts() const;
  [[nodiscard]] bool allow_all_prereleases() const { return prefs_.allow_all_prereleases; }
  void set_allow_all_prereleases() { prefs_.allow_all_prereleases = true; }
  [[nodiscard]] bool prefer_binary() const { return prefs_.prefer_binary; }
  void set_prefer_binary() { prefs_.prefer_binary = true; }
  [[nodiscard]] const LinkCollector& link_collector() const { return link_collector_; }

  [[nodiscard]] LinkEvaluator make_link_evaluator(std::string_view project_name) const;
  // Links in evaluation order (repeats dropped, egg links last), evaluated.
  std::vector<models::InstallationCandidate> evaluate_links(const LinkEvaluator& evaluator,
                                                            const std::vector<models::Link>& links);
  // The same, moving the accepted links into their candidates.
  std::vector<models::InstallationCandidate> evaluate_links(const LinkEvaluator& evaluator,
                                                            std::vector<models::Link>&& links);
  // The same for links in blocks, each block freed once it has been read.
  std::vector<models::InstallationCandidate> evaluate_links(const LinkEvaluator& evaluator,
                                                            LinkBlocks&& blocks);
  std::vector<models::InstallationCandidate> process_project_url(const models::Link& project_url,
                                                                 const LinkEvaluator& evaluator);
  const std::vector<models::InstallationCandidate>& find_all_candidates(
      std::string_view project_name);
  [[nodiscard]] CandidateEvaluator make_candidate_evaluator(
      std::string_view project_name,
      const std::optional<standards::SpecifierSet>& specifier = std::nullopt,
      const std::optional<utils::Hashes>& hashes = std::nullopt) const;
  const BestCandidateResult& find_best_candidate(
      std::string_view project_name,
      const std::optional<standards::SpecifierSet>& specifier = std::nullopt,
      const std::optional<utils::Hashes>& hashes = std::nullopt);
  // Throws DistributionNotFound, or BestVersionAlreadyInstalled with `upgrade`.
  std::optional<models::InstallationCandidate> find_requirement(const RequirementQuery& req,
                                                                bool upgrade);
  std::optional<models::InstallationCandidate> find_requirement(const req::InstallRequirement& req,
                                                                bool upgrade);

  std::shared_ptr<models::FormatControl> format_control;

 private:
  template <typename Block>
  std::vector<models::InstallationCandidate> evaluate_blocks(const LinkEvaluator& evaluator,
                                                             std::span<Block> blocks);
  // The memo of `find_all_candidates`, shared with the rankings made from it.
  std::shared_ptr<const std::vector<models::InstallationCandidate>> all_candidates_of(
      std::string_view project_name);

  struct BestKey {
    std::string project_name;
    std::optional<standards::SpecifierSet> specifier;
    std::optional<utils::Hashes> hashes;
    bool operator==(const BestKey&) const = default;
  };
  struct BestKeyHash {
    std::size_t operator()(const BestKey& key) const;
  };

  LinkCollector link_collector_;
  models::TargetPython target_python_;
  bool allow_yanked_;
  CandidatePreferences prefs_;
  std::optional<bool> ignore_requires_python_;
  std::unordered_set<std::string> logged_links_;  // URLs of links whose skip was logged
  std::unordered_map<std::string, std::shared_ptr<const std::vector<models::InstallationCandidate>>>
      all_candidates_;
  std::unordered_map<BestKey, std::unique_ptr<BestCandidateResult>, BestKeyHash> best_candidates_;
};

}  // namespace skarn::index
