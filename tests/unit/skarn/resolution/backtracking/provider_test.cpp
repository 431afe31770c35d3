// The preference key seen through the order in which a resolution pins.
#include "skarn/resolution/backtracking/provider.h"

#include <gtest/gtest.h>

#include "skarn/resolution/backtracking/requirements.h"
#include "skarn/utils/urls.h"
#include "unit/skarn/resolution/backtracking/local_index.h"

namespace skarn::resolution::backtracking::test {
namespace {

using Strings = std::vector<std::string>;

// The result's mapping lists identifiers in the order they were pinned, which makes the provider's
// preferences visible. The interpreter is kept in, since its place is tested too.
Strings pin_order(LocalIndex& index, const std::vector<InstallReqPtr>& roots) {
  Resolver& resolver = index.resolver();
  resolver.resolve(roots, true);
  Strings out;
  for (const auto& [identifier, candidate] : resolver.result()->mapping) out.push_back(identifier);
  return out;
}

TEST(ProviderPreference, DepthThenNameWhateverTheNames) {
  LocalIndex index;
  index.add({"a", "1.0", {"zz"}});
  index.add({"b", "1.0", {"yy"}});
  index.add({"yy", "1.0", {"aa"}});
  index.add({"zz", "1.0"});
  index.add({"aa", "1.0"});
  // a and b are both asked for (depth 1), a first; their dependencies are at
  // depth 2 (by name among themselves), aa at depth 3.
  EXPECT_EQ(pin_order(index, LocalIndex::users({"a", "b"})), (Strings{"a", "b", "yy", "zz", "aa"}));
  // Swapping the roots swaps only a and b. Their dependencies stay in name order, although yy
  // belongs to b and zz to a.
  EXPECT_EQ(pin_order(index, LocalIndex::users({"b", "a"})), (Strings{"b", "a", "yy", "zz", "aa"}));
}

TEST(ProviderPreference, InterpreterFirstSetuptoolsLast) {
  LocalIndex index;
  index.add({"setuptools", "1.0"});
  index.add({"zzz", "1.0", {}, ">=3"});
  // Both dependencies are at the same depth, and by name setuptools would come first; it still has
  // to wait until the end.
  index.add({"top", "1.0", {"setuptools", "zzz"}});
  // The interpreter can only follow zzz, because it is the pinned zzz 1.0 that brings in the >=3
  // requirement.
  EXPECT_EQ(pin_order(index, LocalIndex::users({"top"})),
            (Strings{"top", "zzz", std::string(REQUIRES_PYTHON_IDENTIFIER), "setuptools"}));
}

TEST(ProviderPreference, DirectAndPinnedComeBeforeFree) {
  LocalIndex index;
  index.add({"free", "1.0"});
  index.add({"pinned", "1.0"});
  const fs::path direct = index.add({"direct", "1.0"});
  index.add({"unfree", "1.0"});
  // The roots are listed almost in reverse of the expected order. A range such as >0 does not
  // count as a pin, so unfree stays behind free, in the order asked.
  EXPECT_EQ(pin_order(index, {LocalIndex::user("free"), LocalIndex::user("unfree>0"),
                              LocalIndex::user("pinned==1.0"),
                              LocalIndex::user("direct @ " + utils::path_to_url(direct.string()))}),
            (Strings{"direct", "pinned", "free", "unfree"}));
}

TEST(ProviderPreference, BacktrackCauses) {
  using Info = SkarnProvider::Info;
  auto python = std::make_shared<const RequiresPythonCandidate>(std::vector<int>{3, 9});
  auto requirement = std::make_shared<const UnsatisfiableRequirement>("foo");
  // The cause holds a requirement on foo whose parent is the interpreter candidate. Either name
  // makes a package a backtrack cause, and without causes none is.
  const std::vector<Info> causes = {Info{requirement, python}};
  EXPECT_TRUE(SkarnProvider::is_backtrack_cause("foo", causes));
  EXPECT_TRUE(SkarnProvider::is_backtrack_cause(std::string(REQUIRES_PYTHON_IDENTIFIER), causes));
  EXPECT_FALSE(SkarnProvider::is_backtrack_cause("bar", causes));
  EXPECT_FALSE(SkarnProvider::is_backtrack_cause("foo", {}));
}

TEST(ProviderPreference, UnknownUpgradeStrategyIsAProgrammingError) {
  LocalIndex index;
  Options options;
  options.strategy = "sometimes";
  // The strategy is checked when the resolver is constructed, so the error comes before any
  // resolution starts.
  EXPECT_THROW(index.resolver(options), std::logic_error);
}

}  // namespace
}  // namespace skarn::resolution::backtracking::test
