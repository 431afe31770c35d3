#include "skarn/pyproject.h"

#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"
#include "support/scratch_folder.h"

namespace skarn {
namespace {

using test::ScratchFolder;
using test::write_file;

// A project folder that starts empty. The two methods give paths whether or not the files exist,
// so a test leaves a file out simply by not writing it.
struct Project {
  ScratchFolder dir;
  std::string pyproject() const { return (dir.path() / "pyproject.toml").string(); }
  std::string setup_py() const { return (dir.path() / "setup.py").string(); }
};

// The message `load_pyproject_toml` refuses a project whose pyproject.toml
// holds `toml` with; a test failure where it accepts it.
std::string refusal(const Project& p, const std::string& toml) {
  write_file(p.pyproject(), toml);
  write_file(p.setup_py(), "");
  try {
    (void)load_pyproject_toml(std::nullopt, p.pyproject(), p.setup_py(), "pkg");
    ADD_FAILURE() << "accepted " << toml;
  } catch (const InstallationError& e) {
    return e.str();
  }
  return "";
}

// The decision over (pyproject.toml, setup.py, build-backend, the user's
// choice), with the error texts the refusals carry.
TEST(LoadPyprojectToml, DecisionTable) {
  struct Case {
    const char* toml;  // null: no pyproject.toml
    bool setup;
    // Unset means the user said nothing, true asks for the standard build and false asks for
    // setup.py.
    std::optional<bool> choice;
    const char* want;  // "standard", "legacy", or the error text
  };
  const char* with_backend =
      "[build-system]\nrequires = []\nbuild-backend = 'flit_core.buildapi'\n";
  // Valid TOML with no build-system table. With setup.py present and no choice made, this file
  // alone turns the result from legacy to standard.
  const char* no_backend = "[tool.x]\ny = 1\n";
  // Must outlive cases, whose first three rows keep a pointer into this string.
  const std::string none =
      "pkg does not appear to be a Python project: neither 'setup.py' nor 'pyproject.toml' found.";
  const Case cases[] = {
      {nullptr, false, std::nullopt, none.c_str()},
      {nullptr, false, true, none.c_str()},
      {nullptr, false, false, none.c_str()},
      {no_backend, false, std::nullopt, "standard"},
      {no_backend, false, true, "standard"},
      {no_backend, false, false,
       "Disabling PEP 517 processing is invalid: project does not have a setup.py"},
      {with_backend, true, std::nullopt, "standard"},
      {with_backend, true, true, "standard"},
      {with_backend, true, false,
       "Disabling PEP 517 processing is invalid: project specifies a build backend of "
       "flit_core.buildapi in pyproject.toml"},
      {no_backend, true, std::nullopt, "standard"},
      {no_backend, true, true, "standard"},
      {no_backend, true, false, "legacy"},
      {nullptr, true, std::nullopt, "legacy"},
      {nullptr, true, true, "standard"},
      {nullptr, true, false, "legacy"},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so files written for one row can't affect the next.
    Project p;
    if (c.toml) write_file(p.pyproject(), c.toml);
    if (c.setup) write_file(p.setup_py(), "");
    std::string got;
    try {
      // Success is turned into a word and a refusal into its text, so one comparison serves all
      // three outcomes.
      auto details = load_pyproject_toml(c.choice, p.pyproject(), p.setup_py(), "pkg");
      got = details ? "standard" : "legacy";
    } catch (const InstallationError& e) {
      got = e.str();
    }
    EXPECT_EQ(got, c.want) << (c.toml ? c.toml : "(no toml)") << " setup=" << c.setup
                           << " choice=" << (c.choice ? (*c.choice ? "true" : "false") : "none");
  }
}

TEST(LoadPyprojectToml, DefaultsAndTheTableAsRead) {
  // Used in two roles: as the requirements when there is no table, and as the list to check for
  // when the table has requirements but no backend.
  const std::vector<std::string> fallback{"setuptools>=40.8.0", "wheel"};
  struct Case {
    const char* toml;
    // Filled by position: requirements, backend, requirements to check for, backend path. Swapping
    // the first and third would still compile, as both are lists of strings.
    BuildSystemDetails want;
  };
  const Case cases[] = {
      // No table: the whole default table, nothing to check.
      {"[tool.x]\n", {fallback, "setuptools.build_meta:__legacy__", {}, {}}},
      // A table without a backend: the backend defaulted and checked for.
      {"[build-system]\nrequires = ['setuptools']\n",
       {{"setuptools"}, "setuptools.build_meta:__legacy__", fallback, {}}},
      {"[build-system]\nrequires = ['flit_core >=3.2,<4']\nbuild-backend = 'flit_core.buildapi'\n"
       "backend-path = ['.', 'backend']\n",
       {{"flit_core >=3.2,<4"}, "flit_core.buildapi", {}, {".", "backend"}}},
  };
  for (const Case& c : cases) {
    Project p;
    write_file(p.pyproject(), c.toml);
    write_file(p.setup_py(), "");
    auto got = load_pyproject_toml(std::nullopt, p.pyproject(), p.setup_py(), "pkg");
    // An empty result would mean the legacy way, and the next line dereferences it, so the test
    // stops here.
    ASSERT_TRUE(got) << c.toml;
    EXPECT_EQ(*got, c.want) << c.toml;
  }
  // setup.py alone with --use-pep517: the default table.
  Project p;
  write_file(p.setup_py(), "");
  auto got = load_pyproject_toml(true, p.pyproject(), p.setup_py(), "pkg");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (BuildSystemDetails{fallback, "setuptools.build_meta:__legacy__", {}, {}}));
}

TEST(LoadPyprojectToml, RefusesTablesThatBreakTheRules) {
  const std::string head = "pkg has a pyproject.toml file that does not comply with PEP 518: ";
  const std::pair<const char*, std::string> cases[] = {
      {"[build-system]\n",
       "it has a 'build-system' table but not 'build-system.requires' which is mandatory in the "
       "table"},
      {"[build-system]\nrequires = 'setuptools'\n",
       "'build-system.requires' is not a list of strings."},
      {"[build-system]\nrequires = ['ok', 3]\n",
       "'build-system.requires' is not a list of strings."},
      {"[build-system]\nrequires = ['not a req!!']\n",
       "'build-system.requires' contains an invalid requirement: 'not a req!!'"},
      {"build-system = 'setuptools'\n", "'build-system' is not a table."},
      {"build-system = 3\n", "'build-system' is not a table."},
      {"[build-system]\nrequires = []\nbuild-backend = 3\n",
       "'build-system.build-backend' is not a string."},
      {"[build-system]\nrequires = []\nbuild-backend = 'b'\nbackend-path = 'x'\n",
       "'build-system.backend-path' is not a list of strings."},
  };
  for (const auto& [toml, reason] : cases) {
    Project p;
    EXPECT_EQ(refusal(p, toml), head + reason) << toml;
  }
}

// The same file is refused when the choice is left open. With false the result is empty and
// nothing is thrown, so the table's shape is not checked on this path.
TEST(LoadPyprojectToml, WrongShapesDoNotMatterOnTheSetupScriptPath) {
  Project p;
  write_file(p.pyproject(), "build-system = 'setuptools'\n");
  write_file(p.setup_py(), "");
  EXPECT_FALSE(load_pyproject_toml(false, p.pyproject(), p.setup_py(), "pkg"));
}

TEST(LoadPyprojectToml, InvalidTomlNamesTheFileAndLine) {
  const char* cases[] = {"[build-system]\nrequires = ['a'\n",
                         "[build-system]\nrequires = \"\xff\"\n"};
  for (const char* toml : cases) {
    Project p;
    const std::string message = refusal(p, toml);
    EXPECT_NE(message.find(p.pyproject() + " is not a valid TOML file: "), std::string::npos)
        << message;
    EXPECT_NE(message.find("(line 2)"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace skarn
