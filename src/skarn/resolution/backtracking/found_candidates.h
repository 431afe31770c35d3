// The lazy sequence of index candidates for one identifier, with the
// installed candidate placed among them: each walk builds index candidates
// only as far as it goes, and the truth test builds at most until the first
// one that works.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "skarn/resolution/backtracking/base.h"
#include "tessary/structs.h"

namespace skarn::resolution::backtracking {

// One index entry: its version, and the deferred call that makes its
// candidate (null when its link is discarded).
struct IndexCandidateInfo {
  standards::AnyVersion version;
  std::function<CandidatePtr()> build;
};

class FoundCandidates final : public tessary::Sequence<CandidatePtr> {
 public:
  using InfosFactory = std::function<std::vector<IndexCandidateInfo>()>;

  FoundCandidates(InfosFactory get_infos, CandidatePtr installed, bool prefers_installed,
                  std::unordered_set<const void*> incompatible_ids);

  tessary::Generator<CandidatePtr> iterate() const override;
  // Computed once and remembered.
  bool non_empty() const override;

  // Neither indexing nor a length: the sequence is only walked.
  [[noreturn]] CandidatePtr operator[](std::size_t) const;
  [[noreturn]] std::size_t size() const;

 private:
  InfosFactory get_infos_;
  CandidatePtr installed_;
  bool prefers_installed_;
  std::shared_ptr<const std::unordered_set<const void*>> incompatible_ids_;
  mutable std::optional<bool> non_empty_;
};

}  // namespace skarn::resolution::backtracking
