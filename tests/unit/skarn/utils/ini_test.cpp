#include "skarn/utils/ini.h"

#include <gtest/gtest.h>

#include "support/single_byte_locale.h"

namespace skarn::utils {
namespace {

using Items = IniFile::Items;

TEST(ParseIni, ReadsSectionsNamesAndValuesRaw) {
  IniFile ini = parse_ini(
      "# a comment\n"
      "[global]\n"
      "Timeout = 30\n"
      "index-url: https://u:p@host/%(x)s  # not a comment\n"
      "; another comment\n"
      "find-links =\n"
      "    /a\n"
      "\n"
      "    # skipped inside the value\n"
      "    /b\n"
      "\n"
      "\n"
      "empty =\n"
      "[Install]\r\n"
      "no-deps=yes\r\n"
      "eq = a=b:c\n",
      "test.conf");
  ASSERT_EQ(ini.sections.size(), 2u);
  EXPECT_EQ(ini.sections[0].name, "global");
  EXPECT_EQ(ini.sections[0].items, (Items{{"timeout", "30"},
                                          {"index-url", "https://u:p@host/%(x)s  # not a comment"},
                                          {"find-links", "\n/a\n\n/b"},
                                          {"empty", ""}}));
  EXPECT_EQ(ini.sections[1].name, "Install");
  EXPECT_EQ(ini.sections[1].items, (Items{{"no-deps", "yes"}, {"eq", "a=b:c"}}));
}

TEST(ParseIni, OptionNamesFoldOnlyAsciiLettersWhateverTheLocale) {
  // "Ä" is "\xc3\x84" in UTF-8; a Latin-1 locale would fold its first byte.
  test::SingleByteLocale locale;
  if (!locale.available()) GTEST_SKIP() << "no Latin-1 locale could be built";
  IniFile ini = parse_ini("[s]\nGR\xc3\x84N = 1\n", "f");
  ASSERT_EQ(ini.sections.size(), 1u);
  EXPECT_EQ(ini.sections[0].items, (Items{{"gr\xc3\x84n", "1"}}));
}

TEST(ParseIni, DefaultSectionFeedsEveryOtherSection) {
  IniFile ini = parse_ini("[DEFAULT]\na = 1\nb = 2\n[x]\nb = 3\n[DEFAULT]\nc = 4\n", "f");
  ASSERT_EQ(ini.sections.size(), 1u);
  EXPECT_EQ(ini.items(ini.sections[0]), (Items{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
}

TEST(ParseIni, ContinuationNeedsDeeperIndentThanTheOptionLine) {
  IniFile ini = parse_ini("[s]\n  a = 1\n  b = 2\n    more\nc = 3\n", "f");
  EXPECT_EQ(ini.sections[0].items, (Items{{"a", "1"}, {"b", "2\nmore"}, {"c", "3"}}));
}

TEST(ParseIni, RejectsWithMessagesNamingFileAndLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"timeout = 3\n",
       "File contains no section headers.\nfile: '/c/skarn.conf', line: 1\n"
       "'timeout = 3\\n'"},
      {"\n# c\nx", "File contains no section headers.\nfile: '/c/skarn.conf', line: 3\n'x'"},
      {"[a]\nx=1\n[b]\n[a]\n",
       "While reading from '/c/skarn.conf' [line  4]: section 'a' already exists"},
      {"[a]\nTimeout=1\n\n\n\n\n\n\n\n\n\ntimeout : 2\n",
       "While reading from '/c/skarn.conf' [line 12]: option 'timeout' in section 'a' already "
       "exists"},
      {"[a]\njunk\nx = 1\nmore junk\n",
       "Source contains parsing errors: '/c/skarn.conf'\n\t[line  2]: 'junk\\n'\n\t[line  4]: "
       "'more junk\\n'"},
      {"[a]\n = value\n",
       "Source contains parsing errors: '/c/skarn.conf'\n\t[line  2]: "
       "' = value\\n'"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_ini(text, "/c/skarn.conf");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const IniError& e) {
      EXPECT_EQ(e.what(), message) << text;
    }
  }
}

TEST(ParseIni, EmptyAndCommentOnlyTextsHaveNoSections) {
  EXPECT_TRUE(parse_ini("", "f").sections.empty());
  EXPECT_TRUE(parse_ini("# only\n; comments\n\n", "f").sections.empty());
}

}  // namespace
}  // namespace skarn::utils
