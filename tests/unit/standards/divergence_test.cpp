// The answers this library gives where the oracle of the golden tables has no
// answer (legacy versions and clauses) or answers differently; each entry of
// the table carries its reason.
#include <gtest/gtest.h>

#include "standards/markers.h"
#include "standards/names.h"
#include "standards/requirements.h"
#include "standards/specifiers.h"
#include "standards/tags.h"
#include "standards/version.h"
#include "unit/standards/golden.h"

namespace skarn::standards {
namespace {

using nlohmann::json;

// Folds both outcomes into one string: the canonical text on success, or "error: " and the message
// when InvalidMarker is thrown. The marker_parse branch of check relies on that prefix.
std::string marker_parse(const std::string& text) {
  try {
    return Marker(text).str();
  } catch (const InvalidMarker& e) {
    return std::string("error: ") + e.what();
  }
}

std::string marker_eval(const std::string& text, const json& environment) {
  MarkerEnvironment env;
  // Fields that the table does not name keep their default value. The env object itself is not
  // const, so writing through the cast pointer into it is allowed.
  for (auto& [key, value] : environment.items())
    *const_cast<std::string*>(env.get(key)) = value.get<std::string>();
  try {
    return Marker(text).evaluate(env) ? "true" : "false";
  } catch (const UndefinedEnvironmentName&) {
    // The message is dropped, so a table entry names just the exception type.
    return "UndefinedEnvironmentName";
  }
}

// Runs one table entry. The shape of "expected" depends on the kind: an object for the legacy
// kinds, otherwise a boolean, a string or a list.
void check(const json& e) {
  std::string kind = e["kind"], input = e["input"];
  const json& want = e["expected"];
  if (kind == "version_legacy") {
    AnyVersion v = parse(input);
    EXPECT_TRUE(v.is_legacy());
    EXPECT_EQ(v.str(), want["str"]);
    // The legacy version must sort strictly below the one under "before".
    EXPECT_LT(v, parse(want["before"].get<std::string>()));
  } else if (kind == "specifier_legacy") {
    Specifier s = Specifier::parse_any(input);
    EXPECT_TRUE(s.is_legacy());
    EXPECT_EQ(s.str(), want["str"]);
    // Both lists are samples, and an empty one checks nothing.
    for (const auto& v : want["contains"]) EXPECT_TRUE(s.contains(v.get<std::string>())) << v;
    for (const auto& v : want["excludes"]) EXPECT_FALSE(s.contains(v.get<std::string>())) << v;
  } else if (kind == "specifier_prereleases") {
    EXPECT_EQ(Specifier(input).prereleases(), want.get<bool>());
  } else if (kind == "set_contains") {
    SpecifierSet s(input);
    // A null "prereleases" reaches contains as nullopt, which is distinct from an explicit false.
    EXPECT_EQ(s.contains(e["version"].get<std::string>(), testing::optional_bool(e["prereleases"])),
              want.get<bool>());
  } else if (kind == "set_filter") {
    SpecifierSet s(input);
    // Comparing vectors checks the order of the kept versions as well as which ones are kept.
    EXPECT_EQ(s.filter(e["versions"].get<std::vector<std::string>>(),
                       testing::optional_bool(e["prereleases"])),
              want.get<std::vector<std::string>>());
  } else if (kind == "requirement") {
    EXPECT_EQ(Requirement(input).str(), want);
  } else if (kind == "marker_eval") {
    // A boolean is turned into the words marker_eval returns, while a string such as an exception
    // name is compared as it stands.
    EXPECT_EQ(marker_eval(input, e["environment"]),
              want.is_boolean() ? (want.get<bool>() ? "true" : "false") : want.get<std::string>());
  } else if (kind == "marker_parse") {
    std::string got = marker_parse(input), expected = want;
    // An expected error is matched as a prefix, so the table may give only the start of the
    // message; a successful parse must match in full.
    if (expected.starts_with("error: "))
      EXPECT_TRUE(got.starts_with(expected)) << got;
    else
      EXPECT_EQ(got, expected);
  } else if (kind == "generic_abi") {
    TagFacts f;
    f.soabi = input;
    // The result must be a list of exactly one entry.
    EXPECT_EQ(generic_abi(f), std::vector<std::string>{want.get<std::string>()});
  } else if (kind == "canonical_name") {
    EXPECT_EQ(canonicalize_name(input), want);
  } else {
    // A misspelt kind fails here instead of passing with nothing checked.
    ADD_FAILURE() << "unknown kind " << kind;
  }
}

TEST(Divergences, SpecifiedAnswersHold) {
  auto table = testing::load_golden("divergences.json");
  // Needs at least 21 entries, so a truncated table cannot pass by checking almost nothing.
  ASSERT_GT(table.size(), 20u);
  for (const auto& e : table) {
    SCOPED_TRACE(e["kind"].get<std::string>() + ": '" + e["input"].get<std::string>() + "' (" +
                 e["reason"].get<std::string>() + ")");
    // Only the presence of "oracle" is required, not its value. A missing key ends the whole test,
    // whereas a failed expectation in check lets the loop go on.
    ASSERT_TRUE(e.contains("oracle"));
    check(e);
  }
}

}  // namespace
}  // namespace skarn::standards
