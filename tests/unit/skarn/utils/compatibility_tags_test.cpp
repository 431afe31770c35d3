/*
 * Compares the lists of compatibility tags, and the platform aliases they are built from, with
 * Python's packaging library and with fixed expectations. The oracle tests send their cases as
 * JSON to a Python script and compare whole lists, so the order of preference counts as much as
 * the content. TargetPython is then held against get_supported(), which the earlier tests have
 * pinned. Some expectations depend on the interpreter found on the machine and are read from
 * interpreter_tag_facts().
 */
#include "skarn/utils/compatibility_tags.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "skarn/models/target_python.h"
#include "skarn/utils/exceptions.h"
#include "support/python_oracle.h"

namespace skarn::utils {
namespace {

using nlohmann::json;
using List = std::vector<std::string>;
using OptList = std::optional<List>;
using OptText = std::optional<std::string>;

// Keeps the order of the tags, which the comparisons rely on.
List texts(const std::vector<standards::Tag>& tags) {
  List out;
  for (const auto& tag : tags) out.push_back(tag.str());
  return out;
}

// An absent value becomes JSON null, which the script reads as None and so replaces by its own
// default; an empty list would stay an empty list.
json opt(const OptList& value) {
  return value ? json(*value) : json();
}
json opt(const OptText& value) {
  return value ? json(*value) : json();
}

// The tag families of the standards oracle, fed the way the installer feeds
// its own: the version split after its first digit, the interpreter text made
// of the implementation and the version, CPython tags for "cp" and generic
// tags otherwise, then the interpreter-independent tags.
const char* const FAMILIES_ORACLE = R"py(
import json, sys
from packaging import tags as t
out = []
for version, platforms, impl, abis in json.load(sys.stdin):
    pv = None if version is None else (
        (int(version[0]), int(version[1:])) if len(version) > 1 else (int(version[0]),))
    interp = (impl or t.interpreter_name()) + (version or t.interpreter_version())
    if (impl or t.interpreter_name()) == "cp":
        res = list(t.cpython_tags(python_version=pv, abis=abis, platforms=platforms))
    else:
        res = list(t.generic_tags(interpreter=interp, abis=abis, platforms=platforms))
    res += list(t.compatible_tags(python_version=pv, interpreter=interp, platforms=platforms))
    out.append([str(x) for x in res])
print(json.dumps(out))
)py";

TEST(GetSupported, RunningInterpreterMatchesTheStandardsOracle) {
  // The script reads no input, so an empty array is passed.
  json expected = skarn::test::run_python_oracle(R"(
import json
from packaging import tags as t
print(json.dumps([str(x) for x in t.sys_tags()]))
)",
                                                 json::array());
  List got = texts(get_supported());
  EXPECT_EQ(got, expected.get<List>());
  ASSERT_FALSE(got.empty());
  // The last resort is the oldest Python 3 tag, free of ABI and platform.
  EXPECT_EQ(got.back(), "py30-none-any");
}

TEST(GetSupported, GivenTargetsMatchTheStandardsOracle) {
  // An absent field leaves that part of the target to the running interpreter.
  struct Case {
    OptText version;
    OptList platforms;
    OptText impl;
    OptList abis;
  };
  // The oracle gets the platforms as the installer expands them (checked
  // apart below): it knows no aliases.
  const Case cases[] = {
      {"39", List{"manylinux2014_x86_64", "manylinux2010_x86_64", "manylinux1_x86_64"}, "cp",
       std::nullopt},
      {"310", List{"linux_x86_64"}, std::nullopt, List{"cp310"}},
      {"3", List{"any_plat"}, "cp", std::nullopt},
      {"27", List{"win_amd64"}, "cp", List{"cp27mu", "none", "abi3"}},
      {"39", List{"linux_aarch64"}, "pp", List{"pypy39_pp73", "none"}},
      {"38", List{"linux_x86_64"}, "pp", List{"pypy38_pp73"}},
      {std::nullopt, List{"macosx_11_0_arm64"}, std::nullopt, std::nullopt},
      {"311", std::nullopt, "cp", std::nullopt},
  };
  // One row per case in the order version, platforms, implementation, ABIs, as the script unpacks
  // it. There "310" becomes (3, 10) and "3" becomes (3,), a target without a minor version.
  json input = json::array();
  for (const auto& c : cases)
    input.push_back(
        {opt(c.version), opt(expand_allowed_platforms(c.platforms)), opt(c.impl), opt(c.abis)});
  // One Python run answers all cases, and the result at index i belongs to cases[i].
  json expected = skarn::test::run_python_oracle(FAMILIES_ORACLE, input);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // This call gets the platforms unexpanded, so it has to widen the aliases by itself to reach
    // the oracle's list.
    EXPECT_EQ(texts(get_supported(c.version, c.platforms, c.impl, c.abis)), expected[i].get<List>())
        << input[i].dump();
  }
}

// The generic family's default ABI is the interpreter's SOABI with "." and "-"
// as "_" (newer releases of the oracle derive a shorter name instead).
TEST(GetSupported, GenericTagsDefaultToTheNormalisedSoabi) {
  // Taken from the running interpreter although the target is "pp". A SOABI such as
  // cpython-39-x86_64-linux-gnu turns into cpython_39_x86_64_linux_gnu, since "-" separates the
  // parts of a tag.
  std::string abi = interpreter_tag_facts().soabi;
  ASSERT_FALSE(abi.empty());
  std::replace(abi.begin(), abi.end(), '-', '_');
  std::replace(abi.begin(), abi.end(), '.', '_');
  List got = texts(get_supported("39", List{"linux_aarch64"}, "pp"));
  // Stops here if the list is too short for the three indexed checks.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "pp39-" + abi + "-linux_aarch64");
  EXPECT_EQ(got[1], "pp39-none-linux_aarch64");
  EXPECT_EQ(got[2], "py39-none-linux_aarch64");
}

TEST(GetSupported, Cpython39PreferenceOrderOnOnePlatform) {
  List got = texts(get_supported("39", List{"linux_x86_64"}, "cp"));
  // Gives the position of a tag. One that is missing yields got.size(), which fails a comparison
  // when it stands on the left.
  auto at = [&](const char* tag) { return std::find(got.begin(), got.end(), tag) - got.begin(); };
  EXPECT_EQ(got.front(), "cp39-cp39-linux_x86_64");
  // The chain runs from the stable ABI of 3.9 to no ABI, then to the stable ABI of the older 3.8,
  // and last to the tags not bound to CPython.
  EXPECT_LT(at("cp39-abi3-linux_x86_64"), at("cp39-none-linux_x86_64"));
  EXPECT_LT(at("cp39-none-linux_x86_64"), at("cp38-abi3-linux_x86_64"));
  EXPECT_LT(at("cp38-abi3-linux_x86_64"), at("py39-none-linux_x86_64"));
  EXPECT_EQ(got.back(), "py30-none-any");
}

TEST(GetSupported, RefusesVersionsThatAreNotDigits) {
  // The text is split after its first digit, so "310" means 3.10 and a dotted "3.9" is refused
  // like any other non-digit.
  for (const char* version : {"", "3x", "3.9", "x9"})
    EXPECT_THROW(get_supported(std::string(version), List{"any"}), ValueError) << version;
}

TEST(ExpandAllowedPlatforms, AliasesInOrderEachOnce) {
  // In the first case manylinux2010 brings in manylinux1 right behind it; manylinux2014 follows,
  // and its own two aliases are dropped as already present. For aarch64, 2014 is not widened,
  // while ppc64le is widened from 2010 to 1. Names without an architecture or with a malformed
  // version pass through unchanged.
  const std::pair<List, List> cases[] = {
      {{"manylinux2010_x86_64", "manylinux2014_x86_64"},
       {"manylinux2010_x86_64", "manylinux1_x86_64", "manylinux2014_x86_64"}},
      {{"manylinux2014_x86_64"},
       {"manylinux2014_x86_64", "manylinux2010_x86_64", "manylinux1_x86_64"}},
      {{"manylinux2014_i686"}, {"manylinux2014_i686", "manylinux2010_i686", "manylinux1_i686"}},
      {{"manylinux2014_aarch64", "manylinux2014_aarch64"}, {"manylinux2014_aarch64"}},
      {{"manylinux2010_ppc64le"}, {"manylinux2010_ppc64le", "manylinux1_ppc64le"}},
      {{"manylinux2014"}, {"manylinux2014"}},
      {{"linux_x86_64", "win_amd64", "linux_x86_64"}, {"linux_x86_64", "win_amd64"}},
      {{"macosx_10_9"}, {"macosx_10_9"}},
      {{"macosx_x_9_x86_64"}, {"macosx_x_9_x86_64"}},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(expand_allowed_platforms(given), want);
  EXPECT_EQ(expand_allowed_platforms(std::nullopt), std::nullopt);
  // An empty list counts as no platforms given.
  EXPECT_EQ(expand_allowed_platforms(List{}), std::nullopt);
}

TEST(ExpandAllowedPlatforms, MacosWidenedAsTheStandardsOracleLists) {
  // The last name has an extra part. The script's pattern splits it into "macosx_custom", 10, 6
  // and "intel", and the widened names must keep that longer prefix.
  const List given = {"macosx_10_9_x86_64", "macosx_11_0_arm64", "macosx_12_3_universal2",
                      "macosx_custom_10_6_intel"};
  json expected = skarn::test::run_python_oracle(R"py(
import json, re, sys
from packaging import tags as t
out = []
for p in json.load(sys.stdin):
    name, major, minor, arch = re.match(r"(.+)_(\d+)_(\d+)_(.+)", p).groups()
    out.append([name + "_" + m[len("macosx_"):] for m in t.mac_platforms((int(major), int(minor)), arch)])
print(json.dumps(out))
)py",
                                                 given);
  // Each platform is expanded alone, to match the one list per platform that the script returns.
  for (std::size_t i = 0; i < given.size(); ++i)
    EXPECT_EQ(expand_allowed_platforms(List{given[i]}), expected[i].get<List>()) << given[i];
}

TEST(VersionInfoToNodot, FirstTwoParts) {
  // The third part is dropped. The minor version may have two digits, which stays unambiguous
  // because the major one has a single digit.
  EXPECT_EQ(version_info_to_nodot({3, 9, 1}), "39");
  EXPECT_EQ(version_info_to_nodot({3, 10}), "310");
  EXPECT_EQ(version_info_to_nodot({3}), "3");
}

TEST(TargetPython, GivenVersions) {
  models::TargetPython seven(std::nullopt, std::vector<int>{3, 7});
  // Missing parts are filled with zero, but the short version below shows just major and minor.
  EXPECT_EQ(seven.py_version_info(), (std::array<int, 3>{3, 7, 0}));
  EXPECT_EQ(seven.py_version(), "3.7");
  models::TargetPython only_major(List{"linux_x86_64"}, std::vector<int>{3}, std::nullopt, "cp");
  List tags = texts(only_major.get_tags());
  // Without a minor version there are no CPython ABI or abi3 tags and no range of older versions:
  // two tags for the platform, then the same two for any.
  EXPECT_EQ(tags, (List{"cp3-none-linux_x86_64", "py3-none-linux_x86_64", "cp3-none-any",
                        "py3-none-any"}));
  // Both calls must return the same object, so the list is kept after the first call and a
  // caller's reference still refers to it after the second.
  EXPECT_EQ(&only_major.get_tags(), &only_major.get_tags());
  models::TargetPython seven_on(List{"linux_x86_64"}, std::vector<int>{3, 7, 2, 9});
  EXPECT_EQ(seven_on.py_version_info(), (std::array<int, 3>{3, 7, 2}));
  // The given parts 3, 7, 2, 9 are cut to three for the version and to "37" for the tags.
  EXPECT_EQ(texts(seven_on.get_tags()), texts(get_supported("37", List{"linux_x86_64"})));
}

TEST(TargetPython, DefaultsToTheRunningInterpreter) {
  models::TargetPython running;
  const auto& facts = interpreter_tag_facts();
  EXPECT_EQ(running.py_version(),
            std::to_string(facts.python_major) + "." + std::to_string(facts.python_minor));
  EXPECT_EQ(texts(running.get_tags()), texts(get_supported()));
  // Nothing was given, so nothing is listed, even though the defaults have been resolved by now.
  EXPECT_EQ(running.format_given(), "");
}

TEST(TargetPython, FormatGiven) {
  models::TargetPython target(List{"linux_x86_64", "any"}, std::vector<int>{3, 9, 1}, List{"cp39"},
                              "cp");
  // The given parts appear in this fixed order, lists in Python's notation and the version joined
  // by dots.
  EXPECT_EQ(target.format_given(),
            "platforms=['linux_x86_64', 'any'] version_info='3.9.1' abis=['cp39'] "
            "implementation='cp'");
  EXPECT_EQ(models::TargetPython(std::nullopt, std::nullopt, std::nullopt, "pp").format_given(),
            "implementation='pp'");
}

}  // namespace
}  // namespace skarn::utils
