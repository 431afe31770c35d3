#include "skarn/models/wheel.h"

#include <gtest/gtest.h>

#include <random>

#include "skarn/utils/exceptions.h"
#include "support/python_oracle.h"

namespace skarn::models {
namespace {

using nlohmann::json;
using List = std::vector<std::string>;
using standards::Tag;

TEST(WheelName, PartsOfValidNames) {
  struct Case {
    const char* filename;
    const char* name;
    const char* version;
    std::optional<std::string> build;
    List tags;
  };
  const Case cases[] = {
      {"pkg-1.0-py2.py3-none-any.whl", "pkg", "1.0", {}, {"py2-none-any", "py3-none-any"}},
      {"my_pkg-1.0_1-7-py3-none-any.whl", "my-pkg", "1.0-1", "7", {"py3-none-any"}},
      {"pkg-1.0-x1-py3-none-any.whl", "pkg", "1.0", {}, {"x1-py3-none-any"}},
      {"Pkg-1.0-PY3-NONE-ANY.whl", "Pkg", "1.0", {}, {"py3-none-any"}},
      {"pkg-1.0-1abc-cp39-cp39-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
       "pkg",
       "1.0",
       "1abc",
       {"cp39-cp39-manylinux2014_x86_64", "cp39-cp39-manylinux_2_17_x86_64"}},
      {"pkg-1.0-py3-none-any-extra.whl", "pkg", "1.0", {}, {"py3-none-any-extra"}},
      {"pkg--py3-none-any.whl", "pkg", "", {}, {"py3-none-any"}},
  };
  for (const auto& c : cases) {
    Wheel wheel(c.filename);
    EXPECT_EQ(wheel.filename, c.filename);
    EXPECT_EQ(wheel.name, c.name) << c.filename;
    EXPECT_EQ(wheel.version, c.version) << c.filename;
    EXPECT_EQ(wheel.build_tag, c.build) << c.filename;
    EXPECT_EQ(wheel.get_formatted_file_tags(), c.tags) << c.filename;
  }
}

TEST(WheelName, InvalidNamesAreRefused) {
  for (const char* filename :
       {"pkg.whl", "pkg-1.0-py3-none-any.WHL", "pkg-1.0.dist-info", "pkg-1.0-py3-none.whl",
        "pkg-1.0-py3-none-any.zip", "", "pkg-1.0-py3-none-any.whl.tmp"}) {
    try {
      Wheel wheel(filename);
      ADD_FAILURE() << "accepted " << filename;
    } catch (const InvalidWheelFilename& e) {
      EXPECT_EQ(e.str(), std::string(filename) + " is not a valid wheel filename.");
    }
  }
}

// Every short name over the characters that steer the groups (dashes, digits
// that may start a build tag, line ends), with each ending the pattern
// knows: where the groups of a hand-tuned pattern could part from the plain
// lazy one, these find it.
List short_tricky_names() {
  const std::string_view alphabet[] = {"-", "1", "a", "\n"};
  const std::string_view endings[] = {".whl", ".whl\n", ".dist-info"};
  List out;
  std::vector<std::string> stems = {""};
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> longer;
    for (const auto& stem : stems)
      for (auto c : alphabet) longer.push_back(stem + std::string(c));
    stems = std::move(longer);
    for (const auto& stem : stems)
      for (auto ending : endings) out.push_back(stem + std::string(ending));
  }
  return out;
}

TEST(WheelName, GroupsMatchTheInterpretersEngine) {
  List cases = {
      "a-b-c-d-e-f-g.whl",
      "a-1-2-3-4.whl",
      "a-1-x-2-3-4.whl",
      "a-1-2x-py3-none-any.whl",
      "a_b-1_0-py3-none-any.whl",
      "a-1-\xd9\xa3-p-a-b.whl",
      "a-1-py3-none-any.whl\n",
      "a\nb-1-py3-none-any.whl",
      "a-1-2-p-a-b\nc.whl",
      "-1-py3-none-any.whl",
      "a-1--p-a-b.whl",
      "a-1.dist-info",
      "caf\xc3\xa9-1.0-py3-none-any.whl",
      "a-" + std::string(90, '-') + ".whl",
      "a-1-\xd9\xa3\n-p-a-b.whl",
  };
  for (auto& name : short_tricky_names()) cases.push_back(std::move(name));
  const std::string script = R"(
import json, re, sys
pattern = re.compile(r"""^(?P<namever>(?P<name>.+?)-(?P<ver>.*?))
    ((-(?P<build>\d[^-]*?))?-(?P<pyver>.+?)-(?P<abi>.+?)-(?P<plat>.+?)\.whl
    |\.dist-info)$""", re.VERBOSE)
out = []
for s in json.load(sys.stdin):
    m = pattern.match(s)
    out.append(None if m is None or m.group("pyver") is None else
               [m.group("name"), m.group("ver"), m.group("build"), m.group("pyver"),
                m.group("abi"), m.group("plat")])
print(json.dumps(out))
)";
  json expected = skarn::test::run_python_oracle(script, cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto parts = split_wheel_filename(cases[i]);
    if (expected[i].is_null()) {
      EXPECT_THROW(Wheel{cases[i]}, InvalidWheelFilename) << cases[i];
      EXPECT_FALSE(parts) << cases[i];
      continue;
    }
    ASSERT_TRUE(parts) << cases[i];
    EXPECT_EQ(parts->name, expected[i][0].get<std::string>()) << cases[i];
    EXPECT_EQ(parts->version, expected[i][1].get<std::string>()) << cases[i];
    EXPECT_EQ(parts->build_tag ? json(std::string(*parts->build_tag)) : json(), expected[i][2])
        << cases[i];
    EXPECT_EQ(parts->pyversions, expected[i][3].get<std::string>()) << cases[i];
    EXPECT_EQ(parts->abis, expected[i][4].get<std::string>()) << cases[i];
    EXPECT_EQ(parts->plats, expected[i][5].get<std::string>()) << cases[i];
    Wheel wheel(cases[i]);
    auto dashes = [](std::string s) {
      std::replace(s.begin(), s.end(), '_', '-');
      return s;
    };
    auto joined = [](const List& parts) {
      std::string s;
      for (const auto& p : parts) s += (s.empty() ? "" : ".") + p;
      return s;
    };
    EXPECT_EQ(wheel.name, dashes(expected[i][0])) << cases[i];
    EXPECT_EQ(wheel.version, dashes(expected[i][1])) << cases[i];
    EXPECT_EQ(wheel.build_tag ? json(*wheel.build_tag) : json(), expected[i][2]) << cases[i];
    EXPECT_EQ(joined(wheel.pyversions), expected[i][3].get<std::string>()) << cases[i];
    EXPECT_EQ(joined(wheel.abis), expected[i][4].get<std::string>()) << cases[i];
    EXPECT_EQ(joined(wheel.plats), expected[i][5].get<std::string>()) << cases[i];
  }
}

// Names that read as several splits (dashes in the version, digits where a
// build tag may begin, tags of one character or of dashes) split the same
// way without the pattern as with it.
TEST(WheelName, SplitWithoutThePatternAgreesWithIt) {
  const std::string_view pieces[] = {"-", "-", "1", "a", ".", "_", "-1", "py3", "9x"};
  std::mt19937 random(20261227);
  auto describe = [](const std::optional<WheelNameParts>& p) {
    if (!p) return std::string("none");
    return std::string(p->name) + "|" + std::string(p->version) + "|" +
           (p->build_tag ? std::string(*p->build_tag) : "<no build>") + "|" +
           std::string(p->pyversions) + "|" + std::string(p->abis) + "|" + std::string(p->plats);
  };
  int matched = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string name;
    const int length = 1 + static_cast<int>(random() % 14);
    for (int k = 0; k < length; ++k) name += pieces[random() % std::size(pieces)];
    name += ".whl";
    auto fast = split_wheel_filename(name);
    matched += fast.has_value();
    ASSERT_EQ(describe(fast), describe(split_wheel_filename_by_pattern(name))) << name;
  }
  EXPECT_GT(matched, 5000);  // the table reaches the matching names too
}

// A name too long for the pattern's engine is still split, and a wheel
// built from it agrees with the finder's split.
TEST(WheelName, LongNamesSplitTheSameEverywhere) {
  const std::string name = "a-" + std::string(12'000'000, 'x') + "-py3-none-any.whl";
  auto parts = split_wheel_filename(name);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->version.size(), 12'000'000u);
  EXPECT_EQ(parts->plats, "any");
  Wheel wheel(name);
  EXPECT_EQ(wheel.version.size(), 12'000'000u);
  EXPECT_EQ(wheel.plats, List{"any"});
}

// A name of many dashes that ends on a line end used to make the engine share
// the dashes out every possible way until it gave up with an error that link
// evaluation does not expect. Each is plainly no wheel name, and says so at
// once.
TEST(WheelName, ManyDashesAreRefusedQuickly) {
  for (std::size_t dashes : {85, 90, 2000, 200000}) {
    for (const char* ending : {"\n.whl", "-\n.whl", ".whl.\n"}) {
      std::string filename = "a" + std::string(dashes, '-') + ending;
      EXPECT_THROW(Wheel{filename}, InvalidWheelFilename) << dashes << " " << ending;
    }
  }
}

TEST(WheelTags, SupportQuestions) {
  Wheel wheel("pkg-1.0-py3-none-any.whl");
  const std::vector<Tag> tags = {Tag("cp39", "cp39", "manylinux2014_x86_64"),
                                 Tag("py3", "none", "any")};
  EXPECT_EQ(wheel.support_index_min(tags), 1u);
  EXPECT_TRUE(wheel.supported(tags));
  const std::vector<Tag> others = {Tag("cp39", "cp39", "manylinux2014_x86_64")};
  EXPECT_FALSE(wheel.supported(others));
  EXPECT_THROW((void)wheel.support_index_min(others), ValueError);

  Wheel multi("pkg-1.0-py2.py3-none-any.whl");
  std::unordered_map<Tag, int> priority = {{Tag("py3", "none", "any"), 7},
                                           {Tag("py2", "none", "any"), 9},
                                           {Tag("cp39", "cp39", "linux_x86_64"), 0}};
  EXPECT_EQ(multi.find_most_preferred_tag({}, priority), 7);
  EXPECT_THROW((void)Wheel("pkg-1.0-cp27-none-any.whl").find_most_preferred_tag(tags, priority),
               ValueError);
}

}  // namespace
}  // namespace skarn::models
