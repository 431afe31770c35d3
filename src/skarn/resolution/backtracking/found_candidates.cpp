#include "skarn/resolution/backtracking/found_candidates.h"

#include <stdexcept>
#include <utility>

namespace skarn::resolution::backtracking {
namespace {

// One walk: index entries best first, each version given at most once (a
// version whose file fails is replaced by the next file of that version),
// the installed candidate placed as the flags say.
struct Walk {
  std::vector<IndexCandidateInfo> infos;
  std::size_t next = 0;
  CandidatePtr installed;
  bool prefers_installed = false;
  bool installed_given = false;
  std::shared_ptr<const std::unordered_set<const void*>> incompatible;
  std::vector<standards::AnyVersion> given;

  bool was_given(const standards::AnyVersion& version) const {
    for (const auto& v : given)
      if (v == version) return true;
    return false;
  }
  bool allowed(const CandidatePtr& candidate) const {
    return incompatible->count(candidate.get()) == 0;
  }
  // Gives the installed candidate once; false when it is incompatible.
  bool give_installed(CandidatePtr& out) {
    installed_given = true;
    given.push_back(installed->version());
    if (!allowed(installed)) return false;
    out = installed;
    return true;
  }

  bool operator()(CandidatePtr& out) {
    if (installed && !installed_given && prefers_installed && give_installed(out)) return true;
    while (next < infos.size()) {
      IndexCandidateInfo& info = infos[next];
      if (installed && !installed_given && info.version <= installed->version() &&
          give_installed(out))
        return true;
      ++next;
      if (was_given(info.version)) continue;
      CandidatePtr candidate = info.build();
      if (!candidate) continue;
      given.push_back(info.version);
      if (!allowed(candidate)) continue;
      out = std::move(candidate);
      return true;
    }
    if (installed && !installed_given && give_installed(out)) return true;
    return false;
  }
};

}  // namespace

FoundCandidates::FoundCandidates(InfosFactory get_infos, CandidatePtr installed,
                                 bool prefers_installed,
                                 std::unordered_set<const void*> incompatible_ids)
    : get_infos_(std::move(get_infos)),
      installed_(std::move(installed)),
      prefers_installed_(prefers_installed),
      incompatible_ids_(
          std::make_shared<const std::unordered_set<const void*>>(std::move(incompatible_ids))) {}

tessary::Generator<CandidatePtr> FoundCandidates::iterate() const {
  auto walk = std::make_shared<Walk>();
  walk->infos = get_infos_();
  walk->installed = installed_;
  walk->prefers_installed = prefers_installed_;
  walk->incompatible = incompatible_ids_;
  return [walk](CandidatePtr& out) { return (*walk)(out); };
}

bool FoundCandidates::non_empty() const {
  if (!non_empty_) {
    if (prefers_installed_ && installed_) {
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
