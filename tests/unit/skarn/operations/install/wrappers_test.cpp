#include "skarn/operations/install/wrappers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/logging.h"
#include "support/env_var.h"
#include "support/scratch_folder.h"
#include "unit/skarn/cli/fixtures.h"

namespace skarn::operations::install {
namespace {

namespace fs = std::filesystem;

using ScopedEnv = test::EnvVar;

using test::read_file;

class WrappersTest : public ::testing::Test {
 protected:
  test::ScratchFolder scratch;
  // Must stay declared after scratch, because members are initialised in declaration order and
  // canonical() needs the folder to exist. Resolving symlinks up front lets the tests compare
  // paths as plain strings.
  fs::path root = fs::canonical(scratch.path());
};

TEST(ExportEntry, ParsesNameModuleCallableAndFlags) {
  struct Case {
    std::string spec, name, prefix;
    std::optional<std::string> suffix;
    std::vector<std::string> flags;
  };
  // Without a colon the suffix is absent, not empty. A flag such as "b-c=d" stays one item, and
  // the last row shows that text in front of the name is skipped: only "name" survives from "junk
  // before; name".
  const Case cases[] = {
      {"demo = pkg.cli:main.run", "demo", "pkg.cli", "main.run", {}},
      {"x=mod", "x", "mod", std::nullopt, {}},
      {"my-tool.v2+x = m:f [a, b-c=d]", "my-tool.v2+x", "m", "f", {"a", "b-c=d"}},
      {"junk before; name = m:f", "name", "m", "f", {}},
  };
  for (const auto& c : cases) {
    const ExportEntry e = parse_export_entry(c.spec);
    EXPECT_EQ(e.name, c.name) << c.spec;
    EXPECT_EQ(e.prefix, c.prefix) << c.spec;
    EXPECT_EQ(e.suffix, c.suffix) << c.spec;
    EXPECT_EQ(e.flags, c.flags) << c.spec;
  }
}

TEST(ExportEntry, RefusesMalformedSpecifications) {
  // Covers a second colon, unbalanced brackets, a flag list holding only a comma, a missing "=", a
  // bad character in the name, and names made only of dots.
  for (const std::string spec : {"x = a:b:c", "x = m:f [", "x = m:f ]", "x = m:f [a] ]",
                                 "x = m:f [,]", "no shape", "name! = ", ".. = m:f", ". = m:f"}) {
    try {
      (void)parse_export_entry(spec);
      ADD_FAILURE() << "accepted: " << spec;
    } catch (const ScriptSpecificationError& e) {
      EXPECT_EQ(e.str(), "Invalid specification '" + spec + "'");
      // Not an installation error: it must not be wrapped with a requirement.
      EXPECT_EQ(dynamic_cast<const InstallationError*>(&e), nullptr);
    }
  }
}

TEST(Shebang, OneLineUpToTheKernelLimitElseShellReExec) {
  // 124 bytes is the longest path that still fits on one line: "#!" plus 124 plus the newline
  // makes 127. One byte more switches to the /bin/sh form.
  const std::string p124 = "/" + std::string(123, 'p');
  const std::string p125 = "/" + std::string(124, 'p');
  ASSERT_EQ(p124.size(), 124u);
  struct Case {
    std::string executable, expected;
  };
  // In the /bin/sh form the shell reads '''exec' as an empty string joined to exec, so it replaces
  // itself with the interpreter and never reaches the third line. Python reads the same two lines
  // as one triple-quoted string. A blank in the path forces this form at any length; a path that
  // is already quoted is not quoted again, and /usr/bin/env stays outside the quotes so that only
  // its argument is quoted.
  const Case cases[] = {
      {"/usr/bin/skarn", "#!/usr/bin/skarn\n"},
      {p124, "#!" + p124 + "\n"},
      {p125, "#!/bin/sh\n'''exec' " + p125 + " \"$0\" \"$@\"\n' '''\n"},
      {"/opt/my tools/skarn", "#!/bin/sh\n'''exec' \"/opt/my tools/skarn\" \"$0\" \"$@\"\n' '''\n"},
      {"\"/opt/my tools/skarn\"",
       "#!/bin/sh\n'''exec' \"/opt/my tools/skarn\" \"$0\" \"$@\"\n' '''\n"},
      {"/usr/bin/env my skarn",
       "#!/bin/sh\n'''exec' /usr/bin/env \"my skarn\" \"$0\" \"$@\"\n' '''\n"},
      {"/usr/bin/env skarn", "#!/bin/sh\n'''exec' /usr/bin/env skarn \"$0\" \"$@\"\n' '''\n"},
      // Length is counted in bytes: 62 two-byte characters make 124 + 1.
      {"/" +
           [] {
             std::string s;
             for (int i = 0; i < 62; ++i) s += "\xc3\xa9";
             return s;
           }(),
       ""},
  };
  for (const auto& c : cases) {
    // An empty expectation marks the row where only the choice of form matters, so just the first
    // line is compared.
    if (c.expected.empty()) {
      EXPECT_TRUE(build_shebang(c.executable).starts_with("#!/bin/sh\n"));
      continue;
    }
    EXPECT_EQ(build_shebang(c.executable), c.expected) << c.executable;
  }
}

// An interpreter path that the shell would act on runs nothing when the
// wrapper runs: "$", "`", "\"" and "\\" are escaped inside the quotes, and
// a long path without blanks is quoted when it needs it. The file stays
// valid source of the served language.
TEST_F(WrappersTest, TheShellNeverRunsWhatTheInterpreterPathHolds) {
  const std::string p130 = "/opt/" + std::string(120, 'x') + "/$(touch${IFS}PWNED)";
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/a b/$(touch PWNED)/skarn", "\"/opt/a b/\\$(touch PWNED)/skarn\""},
      {"/opt/a b/`touch PWNED`/skarn", "\"/opt/a b/\\`touch PWNED\\`/skarn\""},
      {"/opt/a b/\"; touch PWNED; \"/skarn", "\"/opt/a b/\\\"; touch PWNED; \\\"/skarn\""},
      {"/opt/a b/\\\"; touch PWNED #/skarn", "\"/opt/a b/\\\\\\\"; touch PWNED #/skarn\""},
      {"/usr/bin/env $(touch${IFS}PWNED)", "/usr/bin/env \"\\$(touch\\${IFS}PWNED)\""},
      {p130, "\"/opt/" + std::string(120, 'x') + "/\\$(touch\\${IFS}PWNED)\""},
  };
  for (const auto& [executable, shown] : cases) {
    SCOPED_TRACE(executable);
    const std::string text = build_shebang(executable);
    EXPECT_EQ(text, "#!/bin/sh\n'''exec' " + shown + " \"$0\" \"$@\"\n' '''\n");
    const fs::path wrapper = root / "wrapper";
    test::write_file(wrapper, text + "print('served')\n");
    const std::string run = "cd '" + root.string() + "' && /bin/sh ./wrapper 2>/dev/null";
    EXPECT_NE(std::system(run.c_str()), 0);  // no such interpreter, and nothing else
    EXPECT_FALSE(fs::exists(root / "PWNED"));
    const std::string compile =
        "/usr/bin/python3 -c \"compile(open('" + wrapper.string() + "').read(), 'w', 'exec')\"";
    EXPECT_EQ(std::system(compile.c_str()), 0);
  }
}

TEST_F(WrappersTest, WritesTheWrapperByteForByteWithMode0755) {
  // The umask belongs to the whole process; it is pinned while the file is made and put back
  // before the checks.
  const mode_t old_umask = ::umask(022);
  test_support::LogCapture log("skarn._vendor.scripts", utils::logging::INFO);
  // Neither folder exists yet, so the maker has to create both, which accounts for the two
  // "Creating" messages, parent first.
  const fs::path scripts = root / "prefix" / "bin";
  SkarnScriptMaker maker(scripts.string(), "/usr/local/bin/skarn");
  maker.clobber = true;
  maker.set_mode = true;
  const auto written = maker.make("demo = pkg.cli:main.run");
  ::umask(old_umask);

  ASSERT_EQ(written, std::vector<std::string>{(scripts / "demo").string()});
  // Only the first part of the suffix is imported, while the whole of it is called: "main.run"
  // gives "import main" and then main.run().
  EXPECT_EQ(read_file(scripts / "demo"),
            "#!/usr/local/bin/skarn\n"
            "# -*- coding: utf-8 -*-\n"
            "import re\n"
            "import sys\n"
            "from pkg.cli import main\n"
            "if __name__ == '__main__':\n"
            "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
            "    sys.exit(main.run())\n");
  struct stat st {};
  ASSERT_EQ(::stat((scripts / "demo").c_str(), &st), 0);
  // The mask 07777 also takes in the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(log.at(utils::logging::INFO),
            (std::vector<std::string>{
                "Creating " + (root / "prefix").string(), "Creating " + scripts.string(),
                "changing mode of " + (scripts / "demo").string() + " to 755"}));
}

TEST_F(WrappersTest, ExistingFileIsReplacedAndGuiWrapperIsTheSame) {
  const fs::path scripts = root / "bin";
  fs::create_directories(scripts);
  std::ofstream(scripts / "tool") << "old content that is longer than nothing";
  // With owner read as the only permission, an ordinary user could not simply open the file for
  // writing, yet the maker must still replace it.
  fs::permissions(scripts / "tool", fs::perms::owner_read);
  SkarnScriptMaker maker(scripts.string(), "/x/skarn");
  maker.clobber = true;
  maker.set_mode = true;
  maker.make("tool = m:f");
  const std::string console = read_file(scripts / "tool");
  EXPECT_TRUE(console.starts_with("#!/x/skarn\n# -*- coding"));
  maker.make("tool = m:f", {.gui = true});
  EXPECT_EQ(read_file(scripts / "tool"), console);
}

TEST_F(WrappersTest, MissingCallableSuffixStopsAfterEarlierWrappers) {
  const fs::path scripts = root / "bin";
  SkarnScriptMaker maker(scripts.string(), "/x/skarn");
  maker.clobber = true;
  try {
    // Specifications are handled in order and nothing is rolled back: "first" is already on disk
    // when "broken" throws, and "last" is never reached.
    maker.make_multiple({"first = m:f", "broken = pkg.module", "last = m:g"});
    ADD_FAILURE() << "no error";
  } catch (const MissingCallableSuffix& e) {
    EXPECT_EQ(e.str(),
              "Invalid script entry point: <ExportEntry broken = pkg.module:None []> - A "
              "callable suffix is required. Cf "
              "https://packaging.python.org/specifications/entry-points/#use-for-scripts for "
              "more information.");
    EXPECT_NE(dynamic_cast<const InstallationError*>(&e), nullptr);
  }
  EXPECT_TRUE(fs::exists(scripts / "first"));
  EXPECT_FALSE(fs::exists(scripts / "broken"));
  EXPECT_FALSE(fs::exists(scripts / "last"));

  // The plain writer does not check: a wrapper without a callable is its
  // caller's business.
  ScriptMaker plain(scripts.string(), "/x/skarn");
  // The returned list holds only files that were written, so a skipped one leaves it empty. The
  // file still calls f(), not other().
  EXPECT_EQ(plain.make("first = m:other").size(), 0u);  // no clobber: left alone
  EXPECT_TRUE(read_file(scripts / "first").find("sys.exit(f())") != std::string::npos);
}

TEST(ConsoleScriptSpecs, OwnAndEasyInstallNamesFollowEnsureOptions) {
  // Once "skarn" has a value, the skarn3, skarn3.1 and easy_install entries are replaced by
  // generated ones, and skarn3 points to skarn:main even though its own entry says other:main.
  // skarn3.10 has a two-digit minor version and is kept as an ordinary script.
  const std::vector<std::pair<std::string, std::string>> console = {
      {"zeta", "z:main"},
      {"skarn3", "other:main"},
      {"skarn", "skarn:main"},
      {"skarn3.1", "old:main"},
      {"skarn3.10", "ten:main"},
      {"easy_install", "ez:main"},
      {"easy_install-2.7", "e27:m"},
      {"alpha", "a:main"},
  };
  const std::vector<std::string> tail = {"zeta = z:main", "skarn3.10 = ten:main", "alpha = a:main"};
  struct Case {
    const char* options;
    std::vector<std::string> head;
  };
  // A variable that is set but empty already counts as present: it drops the unversioned names
  // just as "install" does. "altinstall" drops skarn3 as well.
  const Case cases[] = {
      {nullptr,
       {"skarn = skarn:main", "skarn3 = skarn:main", "skarn3.11 = skarn:main",
        "easy_install = ez:main", "easy_install-3.11 = ez:main"}},
      {"", {"skarn3 = skarn:main", "skarn3.11 = skarn:main", "easy_install-3.11 = ez:main"}},
      {"install", {"skarn3 = skarn:main", "skarn3.11 = skarn:main", "easy_install-3.11 = ez:main"}},
      {"altinstall", {"skarn3.11 = skarn:main", "easy_install-3.11 = ez:main"}},
  };
  // The expected names contain 3.11, so the table only holds for an interpreter with that minor
  // version.
  ASSERT_EQ(interpreter::facts().version_info.minor, 11);
  for (const auto& c : cases) {
    ScopedEnv env("ENSURESKARN_OPTIONS", c.options);
    std::vector<std::string> expected = c.head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(get_console_script_specs(console), expected) << (c.options ? c.options : "absent");
  }
}

TEST(ConsoleScriptSpecs, EmptyOwnValueIsDroppedAndOthersStay) {
  ScopedEnv env("ENSURESKARN_OPTIONS", nullptr);
  // With an empty "skarn" value no names are generated and skarn3 is not filtered out, so it
  // passes through with its own target.
  EXPECT_EQ(get_console_script_specs({{"skarn", ""}, {"skarn3", "x:y"}, {"easy_install", ""}}),
            (std::vector<std::string>{"skarn3 = x:y"}));
  EXPECT_TRUE(get_console_script_specs({}).empty());
}

TEST(PathWarning, NamesFoldersNotOnPath) {
  struct Case {
    const char* path;
    std::vector<std::string> scripts;
    std::optional<std::string> expected;
  };
  // The interpreter's own folder counts as being on PATH, so scripts beside it give no warning.
  const std::string here = fs::path(interpreter::executable()).parent_path().string();
  const std::string consider_one =
      "Consider adding this directory to PATH or, if you prefer to suppress this warning, use "
      "--no-warn-script-location.";
  // A trailing slash in a PATH entry makes no difference. Scripts are grouped by folder, sorted
  // and listed once: c, a, b, a under /t/one reads "a, b and c". An unset PATH is treated as
  // containing no folders, and two folders change the advice to the plural.
  const Case cases[] = {
      {"/usr/bin", {}, std::nullopt},
      {"/usr/bin:/t/bin/", {"/t/bin/a", "/t/bin/b"}, std::nullopt},
      {"/usr/bin", {here + "/tool"}, std::nullopt},
      {"/usr/bin",
       {"/t/bin/b", "/t/bin/a"},
       "The scripts a and b are installed in '/t/bin' which is not on PATH.\n" + consider_one},
      {nullptr,
       {"/t/bin/a"},
       "The script a is installed in '/t/bin' which is not on PATH.\n" + consider_one},
      {"/usr/bin:~/bin::",
       {"/t/one/c", "/t/two/x", "/t/one/a", "/t/one/b", "/t/one/a"},
       "The scripts a, b and c are installed in '/t/one' which is not on PATH.\n"
       "The script x is installed in '/t/two' which is not on PATH.\n"
       "Consider adding these directories to PATH or, if you prefer to suppress this warning, "
       "use --no-warn-script-location.\n"
       "NOTE: The current PATH contains path(s) starting with `~`, which may not be expanded "
       "by all applications."},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PATH", c.path);
    EXPECT_EQ(message_about_scripts_not_on_PATH(c.scripts), c.expected)
        << (c.path ? c.path : "no PATH");
  }
}

}  // namespace
}  // namespace skarn::operations::install
