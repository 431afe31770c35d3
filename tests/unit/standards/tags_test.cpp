/*
 * Checks which wheel tags an interpreter accepts and in what order of preference. The facts about
 * the interpreter travel in a TagFacts value, filled from tags.json by facts_of or from literals
 * by linux_facts, and are handed to the tag and platform functions under test. The resulting tags
 * pass through texts, so that comparisons and failure messages work on plain strings. List order
 * is part of the expected result; the golden parse_tag check is the exception and sorts first.
 */
#include "standards/tags.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "unit/standards/golden.h"

namespace skarn::standards {
namespace {

using nlohmann::json;

std::vector<std::string> texts(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.str());
  return out;
}

// A null becomes nullopt, meaning that this C library was not found; otherwise the array holds
// major and minor.
std::optional<std::pair<int, int>> pair_of(const json& j) {
  if (j.is_null()) return std::nullopt;
  return std::pair{j[0].get<int>(), j[1].get<int>()};
}

// with_pymalloc, unicode_size and elf_abi_compatible are not read from the table and keep their
// TagFacts defaults. A table made on an interpreter that differs in one of them would need it
// added here.
TagFacts facts_of(const json& j) {
  TagFacts f;
  f.implementation_name = j["implementation_name"];
  f.python_major = j["python_major"];
  f.python_minor = j["python_minor"];
  f.py_version_nodot = j["py_version_nodot"];
  f.py_debug = testing::optional_bool(j["py_debug"]);
  f.has_gettotalrefcount = j["has_gettotalrefcount"];
  f.soabi = j["soabi"];
  f.platform_system = j["platform_system"];
  f.sysconfig_platform = j["sysconfig_platform"];
  f.is_32bit = j["is_32bit"];
  f.glibc_version = pair_of(j["glibc_version"]);
  f.musl_version = pair_of(j["musl_version"]);
  return f;
}

// The interpreter that generated the table, described by the facts written beside its list.
TEST(Tags, SysTagsEqualTheInterpretersListInOrder) {
  auto table = testing::load_golden("tags.json");
  TagFacts facts = facts_of(table["facts"]);
  auto got = texts(sys_tags(facts));
  auto want = table["sys_tags"].get<std::vector<std::string>>();
  // Checked first, so that a missing or extra tag stops the test with two numbers instead of two
  // long lists.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
}

TEST(Tags, MacPlatformsLikeOracle) {
  auto table = testing::load_golden("tags.json");
  for (const auto& e : table["mac_platforms"]) {
    std::pair version{e["version"][0].get<int>(), e["version"][1].get<int>()};
    EXPECT_EQ(mac_platforms(version, e["arch"].get<std::string>()),
              e["platforms"].get<std::vector<std::string>>())
        << e["version"] << " " << e["arch"];
  }
}

TEST(Tags, FamiliesLikeOracle) {
  auto table = testing::load_golden("tags.json");
  TagFacts facts = facts_of(table["facts"]);
  for (const auto& e : table["families"]) {
    std::vector<int> version = e["version"];
    std::vector<std::string> platforms = e["platforms"];
    std::optional<std::vector<std::string>> abis;
    // A null leaves abis unset, which is not the same as an empty list: unset asks the function to
    // work out the ABIs from the facts.
    if (!e["abis"].is_null()) abis = e["abis"].get<std::vector<std::string>>();
    SCOPED_TRACE(e.dump());
    // A row without this key has no recorded list for the family, so the comparison is left out.
    // The generic key below works the same way.
    if (e.contains("cpython")) {
      EXPECT_EQ(texts(cpython_tags(version, abis, platforms, facts)),
                e["cpython"].get<std::vector<std::string>>());
    }
    // compatible_tags is called with and without an interpreter name, because each form has its
    // own recorded list.
    EXPECT_EQ(texts(compatible_tags(version, "cp" + version_nodot(version), platforms)),
              e["compatible"].get<std::vector<std::string>>());
    EXPECT_EQ(texts(compatible_tags(version, std::nullopt, platforms)),
              e["compatible_no_interpreter"].get<std::vector<std::string>>());
    if (e.contains("generic")) {
      EXPECT_EQ(texts(generic_tags("pp73", abis, platforms, facts)),
                e["generic"].get<std::vector<std::string>>());
    }
  }
}

TEST(Tags, ParseTagLikeOracle) {
  auto table = testing::load_golden("tags.json");
  for (const auto& e : table["parse_tag"]) {
    std::string text = e["text"];
    // A null marks a text that parse_tag must reject.
    if (e["tags"].is_null()) {
      EXPECT_THROW(parse_tag(text), InvalidTag) << text;
      continue;
    }
    auto got = texts(parse_tag(text));
    // The recorded lists are sorted, so the order in which parse_tag expands a text is not
    // compared here.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, e["tags"].get<std::vector<std::string>>()) << text;
  }
  // Dotted parts multiply out: two interpreters, one ABI and one platform give 2 x 1 x 1 = 2 tags,
  // here in the order written.
  EXPECT_EQ(texts(parse_tag("py2.py3-none-any")),
            (std::vector<std::string>{"py2-none-any", "py3-none-any"}));
}

// A 64-bit x86 CPython 3.11 on Linux. The implementation name stays at its default, from which
// sys_tags is expected to derive "cp311".
TagFacts linux_facts(std::pair<int, int> glibc) {
  TagFacts f;
  f.python_major = 3;
  f.python_minor = 11;
  f.sysconfig_platform = "linux-x86_64";
  f.glibc_version = glibc;
  return f;
}

TEST(Tags, ManylinuxRunsDownToTwoFiveWithLegacyAliases) {
  auto platforms = linux_platforms(linux_facts({2, 17}));
  // glibc 2.17 down to 2.5 makes 13 entries, the aliases manylinux2014, manylinux2010 and
  // manylinux1 make 3, and plain linux_x86_64 is the last one.
  ASSERT_EQ(platforms.size(), 13u + 3u + 1u);
  EXPECT_EQ(platforms.front(), "manylinux_2_17_x86_64");
  EXPECT_EQ(platforms[1], "manylinux2014_x86_64");
  // Gives the index of an entry, or the list size if it is absent.
  auto at = [&](std::string_view p) {
    return std::find(platforms.begin(), platforms.end(), p) - platforms.begin();
  };
  EXPECT_EQ(at("manylinux2010_x86_64"), at("manylinux_2_12_x86_64") + 1);
  EXPECT_EQ(at("manylinux1_x86_64"), at("manylinux_2_5_x86_64") + 1);
  EXPECT_EQ(platforms[platforms.size() - 2], "manylinux1_x86_64");
  EXPECT_EQ(platforms.back(), "linux_x86_64");
}

TEST(Tags, OtherArchitecturesStopAtTwoSeventeen) {
  TagFacts f = linux_facts({2, 31});
  f.sysconfig_platform = "linux-aarch64";
  auto platforms = linux_platforms(f);
  EXPECT_EQ(platforms.front(), "manylinux_2_31_aarch64");
  // Counted from the end: the 2.17 entry, its manylinux2014 alias, then plain linux_aarch64.
  // Nothing older follows, unlike on x86_64.
  EXPECT_EQ(platforms[platforms.size() - 3], "manylinux_2_17_aarch64");
  EXPECT_EQ(platforms[platforms.size() - 2], "manylinux2014_aarch64");
  // A 32-bit interpreter on an aarch64 kernel is treated as armv7l, and without the hard-float ABI
  // no manylinux entry is left.
  f.is_32bit = true;
  f.elf_abi_compatible = false;  // an armv7l interpreter without hard-float
  EXPECT_EQ(linux_platforms(f), (std::vector<std::string>{"linux_armv7l"}));
}

TEST(Tags, MuslLinuxAfterManylinux) {
  TagFacts f = linux_facts({2, 5});
  // Clears the version given just above, so that musl is the only C library. Its entries run from
  // minor 2 down to 0.
  f.glibc_version.reset();
  f.musl_version = {1, 2};
  EXPECT_EQ(linux_platforms(f),
            (std::vector<std::string>{"musllinux_1_2_x86_64", "musllinux_1_1_x86_64",
                                      "musllinux_1_0_x86_64", "linux_x86_64"}));
}

TEST(Tags, CpythonAbisFollowBuildFlags) {
  TagFacts f;
  // The facts build up from step to step. A debug build of 3.11 also accepts the plain ABI, while
  // 3.7 still carries the "m" flag for pymalloc and gets one combined name. The "u" flag for wide
  // unicode applies to 2.7 and 3.2.
  EXPECT_EQ(cpython_abis({3, 11}, f), (std::vector<std::string>{"cp311"}));
  f.py_debug = true;
  EXPECT_EQ(cpython_abis({3, 11}, f), (std::vector<std::string>{"cp311d", "cp311"}));
  EXPECT_EQ(cpython_abis({3, 7}, f), (std::vector<std::string>{"cp37dm"}));
  f.py_debug = false;
  f.unicode_size = 4;
  EXPECT_EQ(cpython_abis({2, 7}, f), (std::vector<std::string>{"cp27mu"}));
  f.with_pymalloc = false;
  EXPECT_EQ(cpython_abis({3, 2}, f), (std::vector<std::string>{"cp32u"}));
}

TEST(Tags, OrderOfFamiliesForOneInterpreter) {
  TagFacts f = linux_facts({2, 17});
  auto tags = texts(sys_tags(f));
  auto at = [&](std::string_view t) {
    return std::find(tags.begin(), tags.end(), t) - tags.begin();
  };
  EXPECT_EQ(tags.front(), "cp311-cp311-manylinux_2_17_x86_64");
  // Each check sets the last platform of one group against the first platform of the next, so a
  // group must run through all its platforms before the next begins. The groups are abi3, none,
  // abi3 of older versions down to cp32, py3x on a platform, then the "any" tags.
  EXPECT_LT(at("cp311-abi3-linux_x86_64"), at("cp311-none-manylinux_2_17_x86_64"));
  EXPECT_LT(at("cp311-none-linux_x86_64"), at("cp310-abi3-manylinux_2_17_x86_64"));
  EXPECT_LT(at("cp32-abi3-linux_x86_64"), at("py311-none-manylinux_2_17_x86_64"));
  EXPECT_LT(at("py30-none-linux_x86_64"), at("cp311-none-any"));
  EXPECT_EQ(tags.back(), "py30-none-any");
}

TEST(Tags, GenericTagsUseTheInterpretersOwnAbi) {
  TagFacts f;
  f.soabi = "pypy-73";
  // The dash in the ABI becomes an underscore, since dashes separate the parts of a tag. "none" is
  // added as a last resort, but not twice when the caller already names it.
  EXPECT_EQ(texts(generic_tags("pp73", std::nullopt, {"linux_x86_64"}, f)),
            (std::vector<std::string>{"pp73-pypy_73-linux_x86_64", "pp73-none-linux_x86_64"}));
  EXPECT_EQ(texts(generic_tags("pp73", std::vector<std::string>{"none"}, {"any"}, f)),
            (std::vector<std::string>{"pp73-none-any"}));
}

TEST(Tags, TagLowerCasesAndPrints) {
  Tag t("CP39", "Abi3", "MANYLINUX1_X86_64");
  EXPECT_EQ(t.str(), "cp39-abi3-manylinux1_x86_64");
  EXPECT_EQ(t, Tag("cp39", "abi3", "manylinux1_x86_64"));
  EXPECT_EQ(interpreter_short_name("cpython"), "cp");
  // A name without a known abbreviation comes back unchanged.
  EXPECT_EQ(interpreter_short_name("graalpy"), "graalpy");
}

}  // namespace
}  // namespace skarn::standards
