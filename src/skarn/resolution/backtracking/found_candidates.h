// The lazy sequence of index candidates for one identifier, with the
// installed candidate placed among them: each walk builds index candidates
// only as far as it goes, and the truth test builds at most until the first
// one that works.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "skarn/models/candidate.h"
#include "skarn/resolution/backtracking/base.h"
#include "tessary/structs.h"

namespace skarn::resolution::backtracking {

// The index entries to offer, best first; each gives its version and is
// built into a candidate (null when its link is discarded) only when a walk
// reaches it.
using IndexEntries = std::vector<const models::InstallationCandidate*>;

class FoundCandidates final : public tessary::Sequence<CandidatePtr> {
 public:
  using EntriesFactory = std::function<IndexEntries()>;
  using Builder = std::function<CandidatePtr(const models::InstallationCandidate&)>;

  // `incompatible_ids`: sorted.
  FoundCandidates(EntriesFactory get_entries, Builder build, CandidatePtr installed,
                  bool prefers_installed, std::vector<const void*> incompatible_ids);

  tessary::Generator<CandidatePtr> iterate() const override;
  // Computed once and remembered.
  bool non_empty() const override;

  // Neither indexing nor a length: the sequence is only walked.
  [[noreturn]] CandidatePtr operator[](std::size_t) const;
  [[noreturn]] std::size_t size() const;

 private:
  struct Shared {
    EntriesFactory get_entries;
    Builder build;
    CandidatePtr installed;
    bool prefers_installed;
    std::vector<const void*> incompatible;
    // The finder remembers its answers, so the entries are asked for once.
    mutable std::optional<IndexEntries> entries;
  };
  std::shared_ptr<const Shared> shared_;
  mutable std::optional<bool> non_empty_;
};

}  // namespace skarn::resolution::backtracking
