#include "skarn/locations/locations.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/logging.h"
#include "support/log_capture.h"
#include "support/warning_channel.h"

namespace skarn::locations {
namespace {

namespace lg = utils::logging;
using distutils_backend::DistutilsSource;
using distutils_backend::InstallCommandAnswer;
using distutils_backend::InstallCommandQuery;
using distutils_backend::LibTemplates;
using sysconfig_backend::Paths;
using sysconfig_backend::SchemeSource;
using sysconfig_backend::Vars;

// Gives a scheme variable its recorded default when the caller does not override it, much as
// sysconfig does with its vars argument.
std::string var_or(const Vars& vars, const char* name, std::string fallback) {
  auto it = vars.find(name);
  return it == vars.end() ? fallback : it->second;
}

// Recorded facts of a Debian-style 3.9 interpreter at /usr: sysconfig names
// /usr, distutils sends system installs to /usr/local/.../dist-packages.
struct Recorded39 {
  // Knobs of the recorded distutils configuration.
  std::optional<std::string> configured_install_lib;
  // Used only when a query names no prefix, user or home and does not ignore configuration files;
  // an explicit choice wins over it.
  std::optional<std::string> configured_prefix;
  // Reaches the answer only if configuration files are read, since a skipped file cannot fail to
  // decode.
  bool decode_error = false;
  // When false, the "deb_system" and "unix_local" entries are missing, while other entry names
  // still get their templates.
  bool debian_tables = true;
  // Change this through set_virtualenv(), which keeps it equal to the flags in both sources.
  bool in_virtualenv = false;
  std::string user_lib_override;  // distutils' user purelib differs when set

  // The two sources live in the same object as the backends that point to them, so they share one
  // lifetime.
  SchemeSource sysconfig;
  DistutilsSource distutils;
  Backends backends;

  Recorded39() {
    sysconfig.available = {"posix_home", "posix_prefix", "posix_user"};
    sysconfig.implementation_name = "cpython";
    sysconfig.os_name = "posix";
    sysconfig.prefix = "/usr";
    sysconfig.major_minor = "3.9";
    sysconfig.home_vars = {"installed_base", "base",   "installed_platbase",
                           "platbase",       "prefix", "exec_prefix"};
    // Replays the folder layouts from the scheme name and the overriding variables. For example,
    // "posix_home" with base "/h" gives purelib "/h/lib/python" and scripts "/h/bin".
    sysconfig.paths = [](std::string_view scheme, const Vars& vars) {
      if (scheme == "posix_user") {
        std::string b = var_or(vars, "userbase", "/home/u/.local");
        return Paths{{"purelib", b + "/lib/python3.9/site-packages"},
                     {"platlib", b + "/lib/python3.9/site-packages"},
                     {"include", b + "/include/python3.9"},
                     {"scripts", b + "/bin"},
                     {"data", b}};
      }
      if (scheme == "posix_home") {
        std::string b = var_or(vars, "base", "/usr");
        return Paths{{"purelib", b + "/lib/python"},
                     {"platlib", b + "/lib/python"},
                     {"include", b + "/include/python"},
                     {"scripts", b + "/bin"},
                     {"data", b}};
      }
      // Every scheme name other than the two above ends here and gets the prefix layout; an
      // unknown name is not an error.
      std::string b = var_or(vars, "base", "/usr");
      return Paths{{"purelib", b + "/lib/python3.9/site-packages"},
                   {"platlib", b + "/lib/python3.9/site-packages"},
                   {"include", b + "/include/python3.9"},
                   {"scripts", b + "/bin"},
                   {"data", b}};
    };

    // The lambda reads the knobs through this at call time, so a test can set them after
    // construction and still affect the answers.
    distutils.install_command = [this](const InstallCommandQuery& q) { return answer(q); };
    // Without a prefix both libraries share Debian's folder. With one, the platform library goes
    // to lib64 and the pure one to lib, so "/p" gives two different folders.
    distutils.python_lib = [](bool plat, const std::optional<std::string>& prefix) {
      if (!prefix) return std::string("/usr/lib/python3/dist-packages");
      return *prefix + (plat ? "/lib64/python3.9/site-packages" : "/lib/python3.9/site-packages");
    };
    // The first template is rooted at $platbase and the second at $base. An empty optional means
    // that the interpreter has no such scheme entry.
    distutils.scheme_entry = [this](std::string_view entry) -> std::optional<LibTemplates> {
      if ((entry == "deb_system" || entry == "unix_local") && !debian_tables) return std::nullopt;
      return LibTemplates{"$platbase/lib/python$py_version_short/site-packages",
                          "$base/lib/python$py_version_short/site-packages"};
    };
    distutils.nt_paths_unexpanded = [] { return Paths{}; };
    // Equal to the major.minor version, so no ABI flag letters show up in folder names unless a
    // case sets them.
    distutils.ldversion = "3.9";
    distutils.prefix = "/usr";
    distutils.exec_prefix = "/usr";
    distutils.implementation_name = "cpython";
    distutils.platform = "linux";
    distutils.platlibdir = "lib";
    distutils.major_minor = "3.9";

    backends.major = 3;
    backends.minor = 9;
    // Only the address is stored, so knobs changed later in the source are seen through the
    // backends too.
    backends.sysconfig = &sysconfig;
    backends.sysconfig_bin_prefix = [] { return std::string("/usr/bin"); };
    backends.sysconfig_purelib = [] { return std::string("/usr/lib/python3.9/site-packages"); };
    backends.sysconfig_platlib = [] { return std::string("/usr/lib/python3.9/site-packages"); };
    // Returns the same lib folder twice, while the distutils side uses lib64 for the platform
    // library. That leaves one difference for the prefixed comparison to find.
    backends.sysconfig_prefixed_libs = [](std::string_view p) {
      std::string lib = std::string(p) + "/lib/python3.9/site-packages";
      return std::make_pair(lib, lib);
    };
    backends.distutils = &distutils;
  }
  // A copy would keep pointers and captured this values that refer to the first object, and would
  // dangle once that one is gone. Declaring this also keeps the compiler from supplying a move
  // constructor.
  Recorded39(const Recorded39&) = delete;

  // Sets all three flags together, because the fixture, the sysconfig source and the distutils
  // source each hold their own.
  void set_virtualenv() {
    in_virtualenv = sysconfig.in_virtualenv = distutils.in_virtualenv = true;
  }

  // The install command as the recorded interpreter finalises it.
  InstallCommandAnswer answer(const InstallCommandQuery& q) const {
    // Ignoring configuration files switches off every configured value below: the prefix, the
    // install-lib folder, the file list and the decoding error.
    const bool configured = !q.ignore_config_files;
    std::optional<std::string> prefix = q.prefix;
    // The configured prefix must be settled before the branches below, so that it picks the same
    // branch as one given in the query.
    if (!prefix && !q.user && !q.home && configured) prefix = configured_prefix;
    std::string lib, inc, scripts, data;
    // The order decides which option wins: home before user, user before prefix, and the system
    // layout when none is given.
    if (q.home) {
      lib = *q.home + "/lib/python";
      inc = *q.home + "/include/python/" + q.dist_name;
      scripts = *q.home + "/bin";
      data = *q.home;
    } else if (q.user) {
      lib = user_lib_override.empty() ? "/home/u/.local/lib/python3.9/site-packages"
                                      : user_lib_override;
      inc = "/home/u/.local/include/python3.9/" + q.dist_name;
      scripts = "/home/u/.local/bin";
      data = "/home/u/.local";
    } else if (prefix) {
      lib = *prefix + "/lib/python3.9/site-packages";
      inc = *prefix + "/include/python3.9/" + q.dist_name;
      scripts = *prefix + "/bin";
      data = *prefix;
    } else {
      // A system install goes to /usr/local although the "prefix" entry further down still says
      // /usr. This is the Debian difference that the cross-check has to recognise.
      const std::string base = in_virtualenv ? "/venv" : "/usr/local";
      lib = base + "/lib/python3.9/dist-packages";
      inc = base + "/include/python3.9/" + q.dist_name;
      scripts = base + "/bin";
      data = base;
    }
    InstallCommandAnswer a;
    a.folders = {{"install_platlib", lib},
                 {"install_purelib", lib},
                 {"install_headers", inc},
                 {"install_scripts", scripts},
                 {"install_data", data},
                 {"install_lib", lib},
                 {"install_userbase", "/home/u/.local"},
                 {"prefix", prefix.value_or(in_virtualenv ? "/venv" : "/usr")},
                 {"exec_prefix", prefix.value_or(in_virtualenv ? "/venv" : "/usr")}};
    // Only install_lib changes here; install_purelib and install_platlib keep their computed
    // folders. This comes before the root step so that the configured folder moves too: "/opt/lib"
    // with root "/r" becomes "/r/opt/lib". The user base and the two prefix entries are not moved
    // under the root.
    if (configured && configured_install_lib) {
      a.folders["install_lib"] = *configured_install_lib;
      a.config_sets_install_lib = true;
    }
    if (q.root)
      for (auto& [key, folder] : a.folders)
        if (key.starts_with("install_") && key != "install_userbase")
          folder = change_root(*q.root, folder);
    if (configured) {
      a.config_files = {"setup.cfg", ".pydistutils.cfg"};
      a.decode_error = decode_error;
    }
    return a;
  }
};

using test::messages;

// The returned folders are the distutils ones under /usr/local, and the log stays empty because
// the Debian scheme entries explain why sysconfig says /usr.
TEST(SchemeCrossCheck, DebianSystemInstallUnderUsrLocalLogsNothing) {
  Recorded39 rec;
  SchemeCrossCheck check(rec.backends, lg::WARNING);
  test::LogCapture capture("skarn.locations");
  models::Scheme s = check.get_scheme("demo");
  EXPECT_EQ(s.purelib, "/usr/local/lib/python3.9/dist-packages");
  EXPECT_EQ(s.headers, "/usr/local/include/python3.9/demo");
  EXPECT_EQ(s.scripts, "/usr/local/bin");
  EXPECT_TRUE(capture.records().empty());

  // Without Debian's scheme table the same difference is a mismatch.
  Recorded39 plain;
  // The knob goes off before the second checker asks for a scheme. The capture is shared, but it
  // is still empty here, so record 0 below belongs to the second checker.
  plain.debian_tables = false;
  SchemeCrossCheck check2(plain.backends, lg::WARNING);
  EXPECT_EQ(check2.get_scheme("demo").scripts, "/usr/local/bin");
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records()[0].msg,
            "Value for scheme.platlib does not match. Please report this to "
            "<" +
                std::string(SCHEME_MISMATCH_ISSUE_URL) +
                ">\ndistutils: /usr/local/lib/python3.9/dist-packages\nsysconfig: "
                "/usr/lib/python3.9/site-packages");
}

// Each round builds a new checker and expects the full set of records again, so what the first
// round reported does not silence the second.
TEST(SchemeCrossCheck, MismatchAndContextAreLoggedOncePerProcessAtTheChosenLevel) {
  Recorded39 rec;
  rec.user_lib_override = "/home/u/.local/lib/python3.9/dist-packages";
  auto& logger = lg::getLogger("skarn.locations");
  for (int level : {lg::WARNING, lg::DEBUG}) {
    // Opened down to DEBUG because the second round logs at that level, which a higher threshold
    // would drop.
    logger.set_level(lg::DEBUG);
    SchemeCrossCheck check(rec.backends, level);
    test::LogCapture capture("skarn.locations");
    const SchemeArgs user{.user = true};
    EXPECT_EQ(check.get_scheme("x", user).purelib, rec.user_lib_override);
    // Platlib is reported before purelib and the context closes the group. Headers, scripts and
    // data agree between the two sources, so they add no record.
    const std::vector<std::string> want = {
        "Value for scheme.platlib does not match. Please report this to <" +
            std::string(SCHEME_MISMATCH_ISSUE_URL) + ">\ndistutils: " + rec.user_lib_override +
            "\nsysconfig: /home/u/.local/lib/python3.9/site-packages",
        "Value for scheme.purelib does not match. Please report this to <" +
            std::string(SCHEME_MISMATCH_ISSUE_URL) + ">\ndistutils: " + rec.user_lib_override +
            "\nsysconfig: /home/u/.local/lib/python3.9/site-packages",
        "Additional context:\nuser = True\nhome = None\nroot = None\nprefix = None"};
    EXPECT_EQ(messages(capture), want);
    for (const auto& r : capture.records()) EXPECT_EQ(r.levelno, level);

    check.get_scheme("x", user);  // the same mismatches and context again
    EXPECT_EQ(capture.records().size(), want.size());

    // Another context is logged, the already reported triples are not.
    check.get_scheme("x", {.user = true, .root = "/r"});
    auto got = messages(capture);
    // The root changes both library folders, so platlib and purelib form new triples. With the new
    // context that makes three more records, six in all.
    ASSERT_EQ(got.size(), want.size() + 3);
    EXPECT_EQ(got.back(),
              "Additional context:\nuser = True\nhome = None\nroot = '/r'\nprefix = None");
    // Lifts the DEBUG threshold again so that it does not carry over to later tests in the
    // process.
    logger.set_level(lg::NOTSET);
  }
}

// A look ahead gets the scheme the install will get, reports nothing, and
// leaves every report to the install's own call: one with mismatches, one
// with the configuration-file notice.
TEST(SchemeCrossCheck, TheQuietSchemeIsTheSameAndLeavesTheReportsToTheInstall) {
  Recorded39 mismatching;
  mismatching.user_lib_override = "/home/u/.local/lib/python3.9/dist-packages";
  Recorded39 configured;
  configured.configured_install_lib = "/opt/lib";
  const std::pair<Recorded39*, SchemeArgs> cases[] = {{&mismatching, {.user = true}},
                                                      {&configured, {.prefix = "/p"}}};
  for (const auto& [rec, args] : cases) {
    SchemeCrossCheck check(rec->backends, lg::WARNING);
    test::LogCapture capture("skarn.locations");
    test::FreshWarningChannel channel;
    ::testing::internal::CaptureStderr();
    const models::Scheme quiet = check.get_scheme_quietly("demo", args);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    const models::Scheme reported = check.get_scheme("demo", args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (auto key : models::SCHEME_KEYS) EXPECT_EQ(quiet[key], reported[key]) << key;
    EXPECT_TRUE(!capture.records().empty() || err.find("DEPRECATION") != std::string::npos);
  }
}

TEST(SchemeCrossCheck, MismatchLevelFollowsTheEnvironmentVariable) {
  const char* name = "_SKARN_LOCATIONS_NO_WARN_ON_MISMATCH";
  ::unsetenv(name);
  EXPECT_EQ(mismatch_level_from_environment(), lg::WARNING);
  ::setenv(name, "", 1);
  // An empty value counts as unset.
  EXPECT_EQ(mismatch_level_from_environment(), lg::WARNING);
  ::setenv(name, "0", 1);
  // Any text switches the level down, even "0": the value is tested for being non-empty and not
  // read as a number.
  EXPECT_EQ(mismatch_level_from_environment(), lg::DEBUG);
  ::unsetenv(name);
}

TEST(SchemeCrossCheck, ConfiguredInstallLibGivesTheDeprecationNoticeNotMismatches) {
  Recorded39 rec;
  rec.configured_install_lib = "/opt/lib";
  SchemeCrossCheck check(rec.backends, lg::WARNING);
  test::LogCapture capture("skarn.locations");
  // A channel where the notice has not been shown and still goes to
  // standard error, whatever other tests did to the process's one.
  test::FreshWarningChannel channel;
  ::testing::internal::CaptureStderr();
  // Both captures and the fresh channel must be in place before this call, which is where the
  // notice is written.
  models::Scheme s = check.get_scheme("demo", {.prefix = "/p"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Sysconfig would say /p/lib/python3.9/site-packages, so /opt/lib differs from it for both
  // libraries. The notice takes the place of those mismatch records, and scripts still follow the
  // prefix.
  EXPECT_EQ(s.purelib, "/opt/lib");
  EXPECT_EQ(s.platlib, "/opt/lib");
  EXPECT_EQ(s.scripts, "/p/bin");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_NE(err.find("SkarnDeprecationWarning: DEPRECATION: Configuring installation scheme with "
                     "distutils config files is deprecated and will no longer work in the near "
                     "future. If you are using a Homebrew or Linuxbrew Python, please see "
                     "discussion at " +
                     std::string(BREW_DISTUTILS_DISCUSSION_URL) + "\n"),
            std::string::npos)
      << err;
}

TEST(DistutilsScheme, ConfigurationDecodingErrorWarnsAndGoesOn) {
  Recorded39 rec;
  rec.decode_error = true;
  test::LogCapture capture("skarn.locations.distutils_backend");
  // The false argument keeps configuration files in use; with true the recorded answer would carry
  // neither the file names nor the error.
  auto scheme = distutils_backend::distutils_scheme("demo", {.home = "/h"}, false, rec.distutils);
  EXPECT_EQ(scheme.at("purelib"), "/h/lib/python");
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{"Ignore distutils configs in setup.cfg, "
                                     ".pydistutils.cfg due to encoding errors."});
  EXPECT_EQ(capture.records()[0].levelno, lg::WARNING);
}

// In a virtual environment the headers go to include/site/python3.9 under the base of the chosen
// install. For a home install the recorded "prefix" entry stays /venv, yet the headers must land
// under /h. With a root the result is /r/p/..., so the root is applied exactly once.
TEST(DistutilsScheme, VirtualEnvironmentHeadersFollowTheInstallationBase) {
  Recorded39 rec;
  rec.set_virtualenv();
  const std::pair<SchemeArgs, std::string> cases[] = {
      {{}, "/venv/include/site/python3.9/demo"},
      {{.user = true}, "/home/u/.local/include/site/python3.9/demo"},
      {{.home = "/h"}, "/h/include/site/python3.9/demo"},
      {{.prefix = "/p"}, "/p/include/site/python3.9/demo"},
      {{.root = "/r", .prefix = "/p"}, "/r/p/include/site/python3.9/demo"},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(distutils_backend::distutils_scheme("demo", args, false, rec.distutils).at("headers"),
              want)
        << want;
}

TEST(SchemeCrossCheck, ScriptsAndLibraryFolders) {
  Recorded39 rec;
  SchemeCrossCheck check(rec.backends, lg::WARNING);
  test::LogCapture capture("skarn.locations");
  // The distutils prefix /usr gives /usr/bin, the same as the sysconfig answer, so nothing is
  // logged.
  EXPECT_EQ(check.get_bin_prefix(), "/usr/bin");
  // Debian's own dist-packages is returned without a comparison.
  EXPECT_EQ(check.get_purelib(), "/usr/lib/python3/dist-packages");
  EXPECT_EQ(check.get_platlib(), "/usr/lib/python3/dist-packages");
  EXPECT_TRUE(capture.records().empty());

  // Both prefixed comparisons run; the context names the prefix.
  EXPECT_EQ(check.get_prefixed_libs("/p"),
            (std::vector<std::string>{"/p/lib/python3.9/site-packages",
                                      "/p/lib64/python3.9/site-packages"}));
  auto got = messages(capture);
  // The pure folders agree on /p/lib, and only the platform ones differ, lib64 against lib. That
  // gives one mismatch and one context record.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with("Value for prefixed-platlib does not match.")) << got[0];
  EXPECT_EQ(got[1], "Additional context:\nuser = False\nhome = None\nroot = None\nprefix = '/p'");

  rec.debian_tables = false;
  // A new checker starts with nothing reported, while the capture goes on collecting. Its mismatch
  // and context therefore become records 2 and 3 of four.
  SchemeCrossCheck plain(rec.backends, lg::WARNING);
  EXPECT_EQ(plain.get_purelib(), "/usr/lib/python3/dist-packages");
  got = messages(capture);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[2].starts_with("Value for purelib does not match.")) << got[2];
  EXPECT_EQ(got[3], "Additional context:\nuser = False\nhome = None\nroot = None\nprefix = None");
}

TEST(DistutilsScheme, BinPrefixByPlatform) {
  Recorded39 rec;
  // The cases cover a prefix that needs normalising, a macOS system framework whose scripts go to
  // /usr/local/bin, an ordinary macOS prefix, and a Windows prefix that does not exist and gets
  // "bin".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"linux", "/usr/./", "/usr/bin"},
      {"darwin", "/System/Library/Frameworks/Python.framework/Versions/3.9", "/usr/local/bin"},
      {"darwin", "/opt/py", "/opt/py/bin"},
      {"win32", "/nonexistent-prefix", "/nonexistent-prefix/bin"},
  };
  for (auto [platform, prefix, want] : cases) {
    rec.distutils.platform = platform;
    rec.distutils.prefix = prefix;
    EXPECT_EQ(distutils_backend::get_bin_prefix(rec.distutils), want) << platform << prefix;
  }
}

// Asks the rules directly whether a difference is a known quirk. Several true cases have a false
// partner that changes one condition, such as pypy without a home, so a rule that became too wide
// would be noticed.
TEST(SchemeCrossCheck, QuirkRules) {
  struct Case {
    const char* label;
    // Turns the default recorded interpreter into the one the case needs, before the checker is
    // built.
    std::function<void(Recorded39&)> setup;
    const char* key;
    // The distutils folder; the field after it holds the sysconfig folder. The order matters
    // because some rules work in one direction.
    const char* old_folder;
    const char* new_folder;
    SchemeArgs args;
    // True means the difference is expected and needs no report.
    bool explained;
  };
  auto none = [](Recorded39&) {};
  // For a Linux system install, /usr/local/bin against /usr/bin is explained. Against
  // /usr/local/sbin it is not, as sysconfig then names /usr/local too, and with an explicit prefix
  // it is not either.
  const Case cases[] = {
      {"pypy home",
       [](Recorded39& r) { r.distutils.implementation_name = "pypy"; },
       "purelib",
       "/h/lib/python3.9",
       "/h/lib/pypy3.9",
       {.home = "/h"},
       true},
      {"pypy needs home",
       [](Recorded39& r) { r.distutils.implementation_name = "pypy"; },
       "purelib",
       "/h/lib/python3.9",
       "/h/lib/pypy3.9",
       {},
       false},
      {"framework user headers",
       [](Recorded39& r) { r.distutils.osx_framework = true; },
       "headers",
       "/u/include/python3.9/x",
       "/u/include/x",
       {.user = true},
       true},
      {"red hat lib64",
       [](Recorded39& r) {
         // Replaces the whole lookup, so every entry name gets templates that use lib64 for one
         // library and lib for the other. That pattern marks a Red Hat style patch, and without it
         // the next case stays a mismatch.
         r.distutils.scheme_entry = [](std::string_view) {
           return std::optional<LibTemplates>(LibTemplates{
               "$platbase/lib64/python3.9/site-packages", "$base/lib/python3.9/site-packages"});
         };
       },
       "platlib",
       "/usr/lib64/python3.9/site-packages",
       "/usr/lib/python3.9/site-packages",
       {},
       true},
      {"unpatched lib64 is a mismatch",
       none,
       "platlib",
       "/p/lib64/x",
       "/p/lib/x",
       {.prefix = "/p"},
       false},
      {"user platlib template",
       [](Recorded39& r) {
         // With lib64 as the platform folder name, /u/lib/... and /u/lib64/... differ only by that
         // name, which the $usersite templates explain.
         r.distutils.platlibdir = "lib64";
         r.distutils.scheme_entry = [](std::string_view) {
           return std::optional<LibTemplates>(LibTemplates{"$usersite", "$usersite"});
         };
       },
       "platlib",
       "/u/lib/python3.9/site-packages",
       "/u/lib64/python3.9/site-packages",
       {.user = true},
       true},
      {"linux system install, sysconfig under /usr",
       none,
       "scripts",
       "/usr/local/bin",
       "/usr/bin",
       {},
       true},
      {"sysconfig under /usr/local too",
       none,
       "scripts",
       "/usr/local/bin",
       "/usr/local/sbin",
       {},
       false},
      {"not for a prefix install",
       none,
       "scripts",
       "/usr/local/bin",
       "/usr/bin",
       {.prefix = "/usr"},
       false},
      {"abiflags below 3.8",
       [](Recorded39& r) {
         // Before 3.8 the header folder could carry the ABI flag, so python3.7m and python3.7 name
         // the same version. The next case keeps minor 9 with the same flag and must not be
         // explained.
         r.backends.minor = 7;
         r.distutils.ldversion = "3.7m";
         r.distutils.abiflags = "m";
       },
       "headers",
       "/usr/include/python3.7m/x",
       "/usr/include/python3.7/x",
       {.prefix = "/usr"},
       true},
      {"abiflags not from 3.8",
       [](Recorded39& r) { r.distutils.abiflags = "m"; },
       "headers",
       "/usr/include/python3.9m/x",
       "/usr/include/python3.9/x",
       {.prefix = "/usr"},
       false},
      {"msys2",
       [](Recorded39& r) {
         r.distutils.platform = "win32";
         // Both templates use forward slashes and a versioned lib folder, which on win32 points to
         // MSYS2. The folders C:/a and C:/b have no such pattern, so the templates decide.
         r.distutils.nt_paths_unexpanded = [] {
           return Paths{{"platlib", "{base}/lib/python3.9"}, {"purelib", "{base}/lib/python3.9"}};
         };
       },
       "purelib",
       "C:/a",
       "C:/b",
       {.prefix = "C:/"},
       true},
      {"build tree headers",
       [](Recorded39& r) { r.distutils.python_build = true; },
       "headers",
       "/src/Include/x",
       "/usr/include/x",
       {.prefix = "/p"},
       true},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, because setup changes it and nothing puts it back.
    Recorded39 rec;
    c.setup(rec);
    SchemeCrossCheck check(rec.backends, lg::WARNING);
    EXPECT_EQ(check.quirk_explains(c.key, c.old_folder, c.new_folder, c.args), c.explained)
        << c.label;
  }
}

TEST(SchemeCrossCheck, PathsCompareWithoutRedundantSeparatorsButWithCase) {
  Recorded39 rec;
  // Turns off the Debian explanation, so a difference in the scripts folder would really be
  // logged.
  rec.debian_tables = false;
  SchemeCrossCheck check(rec.backends, lg::WARNING);
  test::LogCapture capture("skarn.locations");
  // Replaced after the checker was built and still expected to count: the checker reads the
  // fixture's backends, so the fixture has to outlive it.
  rec.backends.sysconfig_bin_prefix = [] { return std::string("/usr//./bin/"); };
  check.get_bin_prefix();
  EXPECT_TRUE(capture.records().empty());
  // Case is kept in the comparison, so /USR/bin differs from /usr/bin. The distutils folder is
  // returned, and the mismatch and its context make two records.
  rec.backends.sysconfig_bin_prefix = [] { return std::string("/USR/bin"); };
  EXPECT_EQ(check.get_bin_prefix(), "/usr/bin");
  EXPECT_EQ(capture.records().size(), 2u);
}

// The embedded interpreter is 3.10 or newer: the facade answers as sysconfig.
TEST(LocationsFacade, ReturnsTheSysconfigAnswerOnTheRealInterpreter) {
  const std::pair<const char*, SchemeArgs> cases[] = {
      {"default", {}},
      {"user", {.user = true}},
      {"home", {.home = "/tmp/h"}},
      {"target staging", {.home = "/tmp/target-staging"}},
      {"root", {.root = "/tmp/r"}},
      {"prefix", {.prefix = "/tmp/p"}},
      {"root and prefix", {.root = "/tmp/r", .prefix = "/tmp/p"}},
  };
  test::LogCapture capture("skarn.locations");
  for (const auto& [label, args] : cases)
    EXPECT_EQ(get_scheme("demo", args), sysconfig_backend::get_scheme("demo", args)) << label;
  EXPECT_TRUE(capture.records().empty());
  // User and prefix exclude each other, and the facade reports this by throwing.
  EXPECT_THROW(get_scheme("demo", {.user = true, .prefix = "/p"}), InvalidSchemeCombination);
  EXPECT_EQ(get_bin_prefix(), sysconfig_backend::get_bin_prefix());
  EXPECT_EQ(get_bin_user(), sysconfig_backend::get_scheme("", {.user = true}).scripts);
  EXPECT_EQ(get_purelib(), sysconfig_backend::get_purelib());
  EXPECT_EQ(get_platlib(), sysconfig_backend::get_platlib());
  auto [pure, plat] = sysconfig_backend::get_prefixed_libs("/tmp/p");
  auto libs = get_prefixed_libs("/tmp/p");
  // Must hold before front() is called, which is undefined on an empty vector.
  ASSERT_FALSE(libs.empty());
  EXPECT_EQ(libs.front(), pure);
  // Equal pure and platform folders are merged into one entry; otherwise both are listed with the
  // pure one first.
  EXPECT_EQ(libs.size(), pure == plat ? 1u : 2u);
}

TEST(LocationsFacade, BinUserWithoutUserSchemeFails) {
  Recorded39 rec;
  // Leaves out "posix_user", so there is no scheme from which to work out a user's scripts folder.
  rec.sysconfig.available = {"posix_prefix"};
  SchemeCrossCheck check(rec.backends, lg::WARNING);
  // Caught by hand because the message is checked as well as the type. An exception of another
  // type would pass the handler and fail the test.
  try {
    check.get_bin_user();
    FAIL() << "no error";
  } catch (const UserInstallationInvalid& e) {
    EXPECT_EQ(e.str(), "User base directory is not specified");
  }
}

}  // namespace
}  // namespace skarn::locations
