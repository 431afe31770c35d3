/*
 * Walks the index entries of one identifier lazily and places the installed candidate among them.
 * iterate() asks for the entry list on first use and keeps it in the Shared state for later walks,
 * while each walk has its own position and its own list of versions already given. A call of the
 * generator resumes where the last one stopped and builds entries only until it has one candidate
 * to hand out.
 */
#include "skarn/resolution/backtracking/found_candidates.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace skarn::resolution::backtracking {
namespace {

// One walk: index entries best first, each version given at most once (a
// version whose file fails is replaced by the next file of that version),
// the installed candidate placed as the flags say.
template <class Shared>
struct Walk {
  // Keeps the Shared state alive, and with it the list that entries points into, even when the
  // generator outlives the sequence.
  std::shared_ptr<const Shared> shared;
  const IndexEntries* entries = nullptr;
  std::size_t next = 0;
  bool installed_given = false;
  std::vector<const standards::AnyVersion*> given;

  bool was_given(const standards::AnyVersion& version) const {
    return std::any_of(given.begin(), given.end(),
                       [&](const standards::AnyVersion* v) { return *v == version; });
  }
  bool allowed(const CandidatePtr& candidate) const {
    // Compares by object address, so it depends on the ids being sorted and on the builder
    // returning the same cached object for the same link.
    return !std::binary_search(shared->incompatible.begin(), shared->incompatible.end(),
                               static_cast<const void*>(candidate.get()));
  }
  bool wants_installed() const { return shared->installed && !installed_given; }
  // Gives the installed candidate once; false when it is incompatible.
  bool give_installed(CandidatePtr& out) {
    // Marked and recorded before the compatibility test, so a rejected installed candidate is not
    // tried again and index files of its version are skipped too.
    installed_given = true;
    given.push_back(&shared->installed->version());
    if (!allowed(shared->installed)) return false;
    out = shared->installed;
    return true;
  }

  bool operator()(CandidatePtr& out) {
    if (wants_installed() && shared->prefers_installed && give_installed(out)) return true;
    while (next < entries->size()) {
      const models::InstallationCandidate& entry = *(*entries)[next];
      // next stays put here, so the entry is looked at again on the following call. With 1.5
      // installed and entries 2.0, 1.5 and 1.0, the walk gives 2.0, the installed 1.5, skips the
      // index 1.5 and ends with 1.0.
      if (wants_installed() && entry.version <= shared->installed->version() && give_installed(out))
        return true;
      ++next;
      if (was_given(entry.version)) continue;
      CandidatePtr candidate = shared->build(entry);
      if (!candidate) continue;
      // Recorded only after a successful build, so a discarded file leaves its version open to the
      // next one, but before the compatibility test, so an incompatible candidate uses its version
      // up.
      given.push_back(&entry.version);
      if (!allowed(candidate)) continue;
      out = std::move(candidate);
      return true;
    }
    // Reached with the installed candidate still to give when the list is empty or every entry is
    // newer than it.
    return wants_installed() && give_installed(out);
  }
};

}  // namespace

FoundCandidates::FoundCandidates(EntriesFactory get_entries, Builder build, CandidatePtr installed,
                                 bool prefers_installed, std::vector<const void*> incompatible_ids)
    : shared_(std::make_shared<const Shared>(Shared{std::move(get_entries), std::move(build),
                                                    std::move(installed), prefers_installed,
                                                    std::move(incompatible_ids), std::nullopt})) {}

tessary::Generator<CandidatePtr> FoundCandidates::iterate() const {
  auto walk = std::make_shared<Walk<Shared>>();
  walk->shared = shared_;
  if (!shared_->entries) shared_->entries = shared_->get_entries();
  walk->entries = &*shared_->entries;
  return [walk](CandidatePtr& out) { return (*walk)(out); };
}

bool FoundCandidates::non_empty() const {
  if (!non_empty_) {
    // A preferred installed candidate answers the question without fetching entries or building
    // anything.
    if (shared_->prefers_installed && shared_->installed) {
      non_empty_ = true;
    } else {
      CandidatePtr first;
      non_empty_ = iterate()(first);
    }
  }
  return *non_empty_;
}

CandidatePtr FoundCandidates::operator[](std::size_t) const {
  throw std::logic_error("don't do this");
}

std::size_t FoundCandidates::size() const {
  throw std::logic_error("don't do this");
}

}  // namespace skarn::resolution::backtracking
