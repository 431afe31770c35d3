#include "skarn/operations/install/wheel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/locations/locations.h"
#include "skarn/metadata/reader.h"
#include "skarn/operations/install/wrappers.h"
#include "skarn/req/req_uninstall.h"
#include "skarn/utils/csv.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "standards/names.h"
#include "support/corpus.h"
#include "support/env_var.h"
#include "support/fs_faults.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/zip_builder.h"

namespace skarn::operations::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogger = "skarn.operations.install.wheel";

using test::read_file;

// The RECORD hash, computed here with the library's primitives rather than
// the installer's own helper.
std::string record_hash(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  std::string out(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  while (out.ends_with('=')) out.pop_back();
  return "sha256=" + out;
}

std::string csv_field(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

using Rows = std::vector<std::array<std::string, 3>>;

std::string record_text(Rows rows, bool sort = true) {
  if (sort) std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows)
    out += csv_field(r[0]) + "," + csv_field(r[1]) + "," + csv_field(r[2]) + "\r\n";
  return out;
}

std::string pyc_name(std::string_view stem) {
  const auto& v = interpreter::facts().version_info;
  return fmt::format("__pycache__/{}.cpython-{}{}.pyc", stem, v.major, v.minor);
}

// A wheel of project "demo" 1.0 made at test time.
struct WheelSpec {
  test::ZipMembers files;  // members outside the .dist-info folder, in order
  std::map<std::string, unsigned> modes;
  std::optional<std::string> root_is_purelib = "true";  // absent: no header
  std::string entry_points;
  // RECORD text; absent: one row per member with its hash and size.
  std::optional<std::string> record;
  bool with_record = true;
  std::string dist_info = "demo-1.0.dist-info";
};

std::string write_wheel(const fs::path& folder, const WheelSpec& spec,
                        const std::string& file_name = "demo-1.0-py3-none-any.whl") {
  test::ZipMembers members = spec.files;
  const std::string& di = spec.dist_info;
  members.emplace_back(di + "/METADATA", "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n");
  std::string wheel = "Wheel-Version: 1.0\nGenerator: test\n";
  if (spec.root_is_purelib) wheel += "Root-Is-Purelib: " + *spec.root_is_purelib + "\n";
  wheel += "Tag: py3-none-any\n";
  members.emplace_back(di + "/WHEEL", wheel);
  if (!spec.entry_points.empty()) members.emplace_back(di + "/entry_points.txt", spec.entry_points);
  if (spec.with_record) {
    std::string record;
    if (spec.record) {
      record = *spec.record;
    } else {
      for (const auto& [name, data] : members)
        if (!name.ends_with('/'))
          record += csv_field(name) + "," + record_hash(data) + "," + std::to_string(data.size()) +
                    "\r\n";
      record += di + "/RECORD,,\r\n";
    }
    members.emplace_back(di + "/RECORD", record);
  }
  const std::string path = (folder / file_name).string();
  test::write_zip(path, members, spec.modes);
  return path;
}

// Restores the process umask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const InstallationError& e) {
    return e.str();
  }
  return "<no error>";
}

class InstallWheel : public ::testing::Test {
 protected:
  InstallWheel() {
    scheme.purelib = (root / "site").string();
    scheme.platlib = (root / "plat").string();
    scheme.headers = (root / "include/demo").string();
    scheme.scripts = (root / "bin").string();
    scheme.data = root.string();
  }

  void install(const std::string& wheel, bool pycompile = false,
               const std::optional<models::DirectUrl>& direct_url = std::nullopt,
               bool requested = false) {
    install_wheel("demo", wheel, scheme, "demo==1.0", pycompile, true, direct_url, requested);
  }

  fs::path site() const { return scheme.purelib; }

  test::ScratchFolder scratch;
  fs::path root = fs::canonical(scratch.path());
  fs::path wheels = [this] {
    fs::create_directories(root / "wheels");
    return root / "wheels";
  }();
  models::Scheme scheme;
};

// One wheel through every run: root, .data keys, scripts (rewritten, kept,
// replaced by a wrapper), wrappers, compiled files and the records, with the
// new RECORD rebuilt here row by row.
TEST_F(InstallWheel, PlacesEveryMemberAndWritesTheRecordByteForByte) {
  const std::string exe = interpreter::executable();
  WheelSpec spec;
  spec.files = {
      {"pkg/", ""},
      {"pkg/__init__.py", "X = 1\n"},
      {"pkg/mod.py", "def main():\n    return 0\n"},
      {"pkg/bad.py", "def broken(:\n"},
      {"pkg/a,b.txt", "comma"},
      {"pkg/q\"uote.txt", "quote"},
      {"demo-1.0.data/purelib/extra.py", "Y = 2\n"},
      {"demo-1.0.data/platlib/native.txt", "native"},
      {"demo-1.0.data/headers/demo.h", "#define DEMO 1\n"},
      {"demo-1.0.data/data/share/demo/x.txt", "data"},
      {"demo-1.0.data/scripts/tool", "#!python\nprint(1)\n"},
      {"demo-1.0.data/scripts/toolw", "#!pythonw -E\nprint(2)\n"},
      {"demo-1.0.data/scripts/other", "#!/usr/bin/env python\nprint(3)\n"},
      {"demo-1.0.data/scripts/helper.py", "#!/bin/sh\n"},
      {"demo-1.0.data/scripts/demo", "#!python\nold wrapper\n"},
      {"demo-1.0.data/scripts/demo-gui.EXE", "MZ"},
      {"demo-1.0.data/scripts/Demo-Script.PY", "#!python\n"},
  };
  spec.entry_points =
      "[console_scripts]\ndemo = pkg.mod:main\n[gui_scripts]\ndemo-gui = pkg.mod:main\n";
  // One row with a fourth field; every other row as a wheel builder writes it.
  std::string record;
  for (const auto& [name, data] : spec.files) {
    if (name.ends_with('/')) continue;
    record += csv_field(name) + "," + record_hash(data) + "," + std::to_string(data.size());
    record += name == "pkg/mod.py" ? ",extra\r\n" : "\r\n";
  }
  record += "demo-1.0.dist-info/METADATA,,\r\ndemo-1.0.dist-info/WHEEL,,\r\n";
  record += "demo-1.0.dist-info/entry_points.txt,,\r\ndemo-1.0.dist-info/RECORD,,\r\n";
  spec.record = record;
  const std::string wheel = write_wheel(wheels, spec);

  test::EnvVar path("PATH", "/usr/bin:/bin");
  test::LoggerLevel debug(kLogger, utils::logging::DEBUG);
  test::LogCapture log(kLogger);
  const models::DirectUrl direct_url{"https://example.org/demo-1.0-py3-none-any.whl",
                                     models::ArchiveInfo{"sha256=00"}, std::nullopt};
  install(wheel, true, direct_url, true);

  // Scripts: "#!python" lines name this executable, others are kept.
  EXPECT_EQ(read_file(root / "bin/tool"), "#!" + exe + "\nprint(1)\n");
  EXPECT_EQ(read_file(root / "bin/toolw"), "#!" + exe + "\nprint(2)\n");
  EXPECT_EQ(read_file(root / "bin/other"), "#!/usr/bin/env python\nprint(3)\n");
  EXPECT_EQ(read_file(root / "bin/Demo-Script.PY"), "#!" + exe + "\n");
  EXPECT_FALSE(fs::exists(root / "bin/demo-gui.EXE"));
  // The wrappers replace the wheel's own "demo" script.
  const std::string wrapper_body =
      "# -*- coding: utf-8 -*-\nimport re\nimport sys\nfrom pkg.mod import main\n"
      "if __name__ == '__main__':\n"
      "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
      "    sys.exit(main())\n";
  EXPECT_EQ(read_file(root / "bin/demo"), build_shebang(exe) + wrapper_body);
  EXPECT_EQ(read_file(root / "bin/demo-gui"), build_shebang(exe) + wrapper_body);
  EXPECT_EQ(read_file(root / "include/demo/demo.h"), "#define DEMO 1\n");
  EXPECT_EQ(read_file(root / "share/demo/x.txt"), "data");
  EXPECT_EQ(read_file(root / "plat/native.txt"), "native");
  EXPECT_TRUE(fs::exists(site() / "pkg" / pyc_name("mod")));
  EXPECT_FALSE(fs::exists(site() / "pkg" / pyc_name("bad")));
  EXPECT_FALSE(fs::exists(root / "bin" / pyc_name("helper")));

  const auto& di = site() / "demo-1.0.dist-info";
  EXPECT_EQ(read_file(di / "INSTALLER"), "skarn\n");
  EXPECT_EQ(read_file(di / "direct_url.json"), direct_url.to_json());
  EXPECT_EQ(read_file(di / "REQUESTED"), "");

  const auto fresh = [&](const std::string& record_path) -> std::array<std::string, 3> {
    const std::string data = read_file(site() / record_path);
    return {record_path, record_hash(data), std::to_string(data.size())};
  };
  const auto given = [&](const std::string& record_path,
                         const std::string& data) -> std::array<std::string, 3> {
    return {record_path, record_hash(data), std::to_string(data.size())};
  };
  const Rows want = {
      given("pkg/__init__.py", "X = 1\n"),
      given("pkg/mod.py", "def main():\n    return 0\n"),
      given("pkg/bad.py", "def broken(:\n"),
      given("pkg/a,b.txt", "comma"),
      given("pkg/q\"uote.txt", "quote"),
      given("extra.py", "Y = 2\n"),
      given("../plat/native.txt", "native"),
      given("../include/demo/demo.h", "#define DEMO 1\n"),
      given("../share/demo/x.txt", "data"),
      fresh("../bin/tool"),
      fresh("../bin/toolw"),
      given("../bin/other", "#!/usr/bin/env python\nprint(3)\n"),
      given("../bin/helper.py", "#!/bin/sh\n"),
      // Skipped members keep the wheel's path and hash.
      given("demo-1.0.data/scripts/demo", "#!python\nold wrapper\n"),
      given("demo-1.0.data/scripts/demo-gui.EXE", "MZ"),
      fresh("../bin/Demo-Script.PY"),
      {"demo-1.0.dist-info/METADATA", "", ""},
      {"demo-1.0.dist-info/WHEEL", "", ""},
      {"demo-1.0.dist-info/entry_points.txt", "", ""},
      {"demo-1.0.dist-info/RECORD", "", ""},
      fresh("../bin/demo"),
      fresh("../bin/demo-gui"),
      fresh("demo-1.0.dist-info/INSTALLER"),
      fresh("demo-1.0.dist-info/direct_url.json"),
      fresh("demo-1.0.dist-info/REQUESTED"),
      {"pkg/" + pyc_name("__init__"), "", ""},
      {"pkg/" + pyc_name("mod"), "", ""},
      {pyc_name("extra"), "", ""},
  };
  EXPECT_EQ(read_file(di / "RECORD"), record_text(want));

  bool four_fields = false, compiler_output = false, path_warning = false;
  for (const auto& r : log.records()) {
    four_fields |= r.msg == "RECORD line has more than three elements: ['pkg/mod.py', '" +
                                record_hash("def main():\n    return 0\n") + "', '25', 'extra']";
    compiler_output |=
        r.levelno == utils::logging::DEBUG && r.msg.find("bad.py") != std::string::npos;
    if (r.levelno == utils::logging::WARNING && r.msg.find("not on PATH") != std::string::npos) {
      path_warning = true;
      // Only console wrappers are named.
      EXPECT_EQ(r.msg.find("demo-gui"), std::string::npos) << r.msg;
      EXPECT_NE(r.msg.find("The script demo is installed in '" + (root / "bin").string() +
                           "' which is not on PATH."),
                std::string::npos)
          << r.msg;
    }
  }
  EXPECT_TRUE(four_fields);
  EXPECT_TRUE(compiler_output);
  EXPECT_TRUE(path_warning);
}

TEST_F(InstallWheel, RootIsPurelibChoosesTheLibraryFolder) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"true", true},   {"True", true},        {"TRUE", true},
      {"false", false}, {std::nullopt, false}, {"yes", false}};
  for (const auto& [header, purelib] : cases) {
    test::ScratchFolder here;
    models::Scheme s;
    for (auto key : models::SCHEME_KEYS) s[key] = (here.path() / key).string();
    WheelSpec spec;
    spec.files = {{"pkg/__init__.py", ""}};
    spec.root_is_purelib = header;
    install_wheel("demo", write_wheel(here.path(), spec), s, "demo", false);
    const fs::path lib = purelib ? s.purelib : s.platlib;
    const fs::path other = purelib ? s.platlib : s.purelib;
    EXPECT_TRUE(fs::exists(lib / "pkg/__init__.py")) << header.value_or("<none>");
    EXPECT_TRUE(fs::exists(lib / "demo-1.0.dist-info/RECORD")) << header.value_or("<none>");
    EXPECT_FALSE(fs::exists(other / "pkg")) << header.value_or("<none>");
  }
}

// Every refusal stops at the bad member: the members ahead of it are on disk,
// nothing is written outside, and the message names the requirement.
TEST_F(InstallWheel, RefusesMembersOutsideTheirFolderOrWithBadDataNames) {
  struct Case {
    std::string member;
    std::string message;  // after "For req: demo==1.0. "
  };
  const std::string w = "<wheel>";
  const Case cases[] = {
      {"pkg/../../evil",
       "The wheel '<wheel>' has a file '<site>/../evil' trying to install "
       "outside the target directory '<site>'"},
      {"/tmp/abs-evil",
       "The wheel '<wheel>' has a file '/tmp/abs-evil' trying to install outside "
       "the target directory '<site>'"},
      {"../site-evil/x",
       "The wheel '<wheel>' has a file '<site>/../site-evil/x' trying to install "
       "outside the target directory '<site>'"},
      {"demo-1.0.data/other/x",
       "Unknown scheme key used in <wheel>: other (for file 'demo-1.0.data/other/x'). .data "
       "directory contents should be in subdirectories named with a valid scheme key (data, "
       "headers, platlib, purelib, scripts)"},
      {"demo-1.0.data/x",
       "Unexpected file in <wheel>: 'demo-1.0.data/x'. .data directory "
       "contents should be named like: '<scheme key>/<path>'."},
      {"demo-1.0.data/scripts",
       "Unexpected file in <wheel>: 'demo-1.0.data/scripts'. .data "
       "directory contents should be named like: '<scheme key>/<path>'."},
  };
  for (const auto& c : cases) {
    test::ScratchFolder here;
    const fs::path base = fs::canonical(here.path());
    models::Scheme s = scheme;
    s.purelib = (base / "site").string();
    s.data = base.string();
    WheelSpec spec;
    spec.files = {{"pkg/first.py", "ok"}, {c.member, "evil"}};
    const std::string wheel = write_wheel(base, spec);
    std::string want = "For req: demo==1.0. " + c.message;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"<wheel>", wheel}, {"<site>", s.purelib}})
      for (std::size_t at; (at = want.find(from)) != std::string::npos;)
        want.replace(at, from.size(), to);
    EXPECT_EQ(error_text([&] { install_wheel("demo", wheel, s, "demo==1.0", false); }), want)
        << c.member;
    EXPECT_TRUE(fs::exists(base / "site/pkg/first.py")) << c.member;
    EXPECT_FALSE(fs::exists(base / "evil")) << c.member;
    EXPECT_FALSE(fs::exists(base / "site-evil")) << c.member;
    EXPECT_FALSE(fs::exists("/tmp/abs-evil")) << c.member;
  }
}

TEST_F(InstallWheel, MemberNamesWithNulAreRefusedBeforeAnythingIsWritten) {
  WheelSpec spec;
  spec.files = {{"pkg/__init__.py", ""}, {"pkg/aQQQb.py", ""}};
  std::string wheel = write_wheel(wheels, spec);
  std::string bytes = read_file(wheel);
  // Local header, central directory and the RECORD text all name it.
  for (std::size_t at; (at = bytes.find("QQQ")) != std::string::npos;) bytes[at + 1] = '\0';
  test::write_file(wheel, bytes);
  const std::string error = error_text([&] { install(wheel); });
  EXPECT_NE(error.find("has a member whose name holds a NUL: 'pkg/aQ\\x00Qb.py'"),
            std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(site()));
}

// The archive, its metadata and the check of its stored names all read
// through one open of the file.
TEST_F(InstallWheel, OpensTheWheelFileOnce) {
  WheelSpec spec;
  spec.files = {{"pkg/__init__.py", "x = 1\n"}};
  spec.entry_points = "[console_scripts]\ndemo = pkg:main\n";
  const std::string wheel = write_wheel(wheels, spec);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Reads and closes between opens keep the kernel from folding two opens
  // into one event.
  ASSERT_GE(::inotify_add_watch(watch, wheel.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0);
  install(wheel);
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;
         p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      opens += (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) != 0;
  ::close(watch);
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(fs::exists(site() / "pkg" / "__init__.py"));
}

// Folders that are links on disk before the install are the user's choice
// (a namespace folder kept elsewhere) and are followed once the member's
// path passed the lexical check; a link at a member's own name, or one the
// wheel tries to place, is never written through.
TEST_F(InstallWheel, FollowsOnlyTheLinksTheUserPlaced) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "nsx");
  test::write_file(outside / "victim.py", "untouched");
  fs::create_directories(site() / "pkg");
  // A link already at a member's name is replaced, not followed.
  fs::create_symlink(outside / "victim.py", site() / "pkg/mod.py");
  // A folder that is a link leading outside, put there by the user.
  fs::create_symlink(outside / "nsx", site() / "nsx");
  // A link inside the library folder that stays inside.
  fs::create_directories(site() / "real");
  fs::create_symlink(site() / "real", site() / "alias");

  WheelSpec spec;
  spec.files = {{"pkg/mod.py", "new"}, {"alias/x.py", "x"}, {"nsx/mod.py", "ns"}};
  install(write_wheel(wheels, spec));
  EXPECT_EQ(read_file(outside / "victim.py"), "untouched");
  EXPECT_FALSE(fs::is_symlink(site() / "pkg/mod.py"));
  EXPECT_EQ(read_file(site() / "pkg/mod.py"), "new");
  EXPECT_EQ(read_file(site() / "real/x.py"), "x");
  EXPECT_TRUE(fs::is_symlink(site() / "nsx"));
  EXPECT_EQ(read_file(outside / "nsx/mod.py"), "ns");
  EXPECT_NE(read_file(site() / "demo-1.0.dist-info/RECORD").find("nsx/mod.py,"), std::string::npos);

  // A member stored as a symbolic link is written as a plain file, so a
  // later member cannot pass through it.
  WheelSpec planted;
  planted.files = {{"hop", outside.string()}, {"hop/victim.py", "evil"}};
  planted.modes = {{"hop", 0120777}};
  EXPECT_THROW(install(write_wheel(wheels, planted, "demo-1.0-py2-none-any.whl")), OSError);
  EXPECT_FALSE(fs::is_symlink(site() / "hop"));
  EXPECT_EQ(read_file(outside / "victim.py"), "untouched");
}

TEST_F(InstallWheel, ModesFollowTheStoredModeAndTheUmask) {
  struct Case {
    mode_t umask;
    mode_t exec, plain, zero, generated;
  };
  for (const Case c : {Case{022, 0755, 0644, 0644, 0644}, Case{077, 0711, 0600, 0600, 0600}}) {
    ScopedUmask mask(c.umask);
    test::ScratchFolder here;
    models::Scheme s;
    for (auto key : models::SCHEME_KEYS) s[key] = (here.path() / key).string();
    WheelSpec spec;
    spec.files = {{"pkg/exec.sh", "x"},
                  {"pkg/plain.txt", "y"},
                  {"pkg/zero.txt", "z"},
                  {"demo-1.0.data/scripts/run", "#!python\n"}};
    spec.modes = {{"pkg/exec.sh", 0100755},
                  {"pkg/plain.txt", 0100644},
                  {"pkg/zero.txt", 0},
                  {"demo-1.0.data/scripts/run", 0100755}};
    spec.entry_points = "[console_scripts]\nwrapped = pkg:main\n";
    install_wheel("demo", write_wheel(here.path(), spec), s, "demo", false);
    const auto mode = [](const fs::path& p) {
      struct stat st {};
      ::stat(p.c_str(), &st);
      return st.st_mode & 07777;
    };
    const fs::path lib = s.purelib;
    EXPECT_EQ(mode(lib / "pkg/exec.sh"), c.exec) << std::oct << c.umask;
    EXPECT_EQ(mode(lib / "pkg/plain.txt"), c.plain) << std::oct << c.umask;
    EXPECT_EQ(mode(lib / "pkg/zero.txt"), c.zero) << std::oct << c.umask;
    EXPECT_EQ(mode(fs::path(s.scripts) / "run"), c.exec) << std::oct << c.umask;
    for (auto name : {"INSTALLER", "RECORD"})
      EXPECT_EQ(mode(lib / "demo-1.0.dist-info" / name), c.generated) << name;
    // Wrappers get 0555 added to what the umask leaves.
    EXPECT_EQ(mode(fs::path(s.scripts) / "wrapped"), (0666 & ~c.umask) | 0555);
  }
}

TEST_F(InstallWheel, WheelWithoutRecordIsRefusedBeforeAnythingIsWritten) {
  WheelSpec spec;
  spec.files = {{"pkg/__init__.py", ""}};
  spec.with_record = false;
  const std::string wheel = write_wheel(wheels, spec);
  const std::string error = error_text([&] { install(wheel); });
  EXPECT_TRUE(error.starts_with("For req: demo==1.0. ")) << error;
  EXPECT_NE(error.find("'demo-1.0.dist-info/RECORD'"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(site()));
  EXPECT_FALSE(fs::exists(root / "bin"));
}

// A later uninstall deletes what the installed RECORD names: rows reaching
// outside the install folders, and rows for files the wheel does not contain
// (another project's module, the environment's own executable), are dropped
// with a warning naming each.
TEST_F(InstallWheel, RecordRowsReachingOutsideAreDroppedWithAWarning) {
  WheelSpec spec;
  spec.files = {{"pkg/__init__.py", ""}};
  const std::pair<std::string, std::string_view> dropped[] = {
      {"/etc/passwd", "outside the install folders"},
      {"../../../../../../etc/shadow", "outside the install folders"},
      {"../../" + root.filename().string() + "-x/y", "outside the install folders"},
      {"../bin/skarn", "the wheel has no such file"},
      {"click/__init__.py", "the wheel has no such file"},
  };
  std::string record = "pkg/__init__.py,,\r\n\r\ndemo-1.0.dist-info/RECORD,,\r\n";
  for (const auto& [path, reason] : dropped) record += path + ",,\r\n";
  spec.record = record;
  test::LogCapture log(kLogger);
  install(write_wheel(wheels, spec));
  const std::string installed = read_file(site() / "demo-1.0.dist-info/RECORD");
  EXPECT_NE(installed.find("pkg/__init__.py,"), std::string::npos) << installed;
  for (const auto& [path, reason] : dropped) {
    EXPECT_EQ(installed.find(path + ","), std::string::npos) << installed;
    bool warned = false;
    for (const auto& r : log.records())
      warned |= r.levelno == utils::logging::WARNING &&
                r.msg.find(repr(path)) != std::string::npos &&
                r.msg.find(reason) != std::string::npos;
    EXPECT_TRUE(warned) << path;
  }
}

TEST_F(InstallWheel, EntryPointFailuresAndSkips) {
  const std::pair<std::string, std::string> cases[] = {
      // Without a callable: an installation error with the requirement first.
      {"[console_scripts]\nnocall = pkg.mod\n",
       "For req: demo==1.0. Invalid script entry point: <ExportEntry nocall = pkg.mod:None []> - "
       "A callable suffix is required."},
      // A target the metadata reader cannot read reaches the wrapper writer
      // as written: its shape is "evil = evil", without a callable.
      {"[console_scripts]\nevil = evil:'x'\n",
       "For req: demo==1.0. Invalid script entry point: <ExportEntry evil = evil:None []> - "
       "A callable suffix is required."},
      // More than one ":": the writer's own error, not wrapped.
      {"[console_scripts]\ntwo = a:b:c\n", "Invalid specification 'two = a:b:c'"},
  };
  for (const auto& [entry_points, message] : cases) {
    test::ScratchFolder here;
    models::Scheme s;
    for (auto key : models::SCHEME_KEYS) s[key] = (here.path() / key).string();
    WheelSpec spec;
    spec.files = {{"pkg/mod.py", ""}};
    spec.entry_points = entry_points;
    try {
      install_wheel("demo", write_wheel(here.path(), spec), s, "demo==1.0", false);
      ADD_FAILURE() << entry_points;
    } catch (const InstallationError& e) {
      EXPECT_TRUE(e.str().starts_with(message)) << e.str();
    } catch (const Exception& e) {
      EXPECT_EQ(e.str(), message);
    }
  }

  // A name that is not one file name is skipped with a warning.
  WheelSpec spec;
  spec.files = {{"pkg/mod.py", ""}};
  spec.entry_points = "[console_scripts]\n../escape = pkg.mod:main\nfine = pkg.mod:main\n";
  test::LogCapture log(kLogger);
  install(write_wheel(wheels, spec));
  EXPECT_TRUE(fs::exists(root / "bin/fine"));
  EXPECT_FALSE(fs::exists(root / "escape"));
  EXPECT_FALSE(fs::exists(root / "bin/escape"));
  bool warned = false;
  for (const auto& r : log.records()) warned |= r.msg.find("'../escape'") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Two members naming one file (the second by a path that normalises to the
// first): the second lands in a folder the install has just made, where the
// first now stands, and replaces it.
TEST_F(InstallWheel, TwoMembersForOneFileEndAsTheLast) {
  WheelSpec spec;
  spec.files = {{"pkg/twice.py", "first"}, {"pkg/./twice.py", "second"}};
  install(write_wheel(wheels, spec));
  EXPECT_EQ(read_file(site() / "pkg/twice.py"), "second");
}

// The list of what an install created is what a failed install's clean-up
// removes: it must name every new or replaced file and every new folder, and
// never a folder that was there before (here "ns", shared with another
// project, and its cache folder).
TEST_F(InstallWheel, ListsExactlyTheFilesAndFoldersItCreated) {
  fs::create_directories(site() / "ns/__pycache__");
  test::write_file(site() / "ns/other.py", "OTHER = 1\n");
  test::write_file(site() / "ns/shared.py", "OLD = 1\n");
  const auto snapshot = [&] {
    std::set<std::string> files, folders;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().string().starts_with(wheels.string())) continue;
      (e.is_directory() ? folders : files).insert(e.path().string());
    }
    return std::pair(files, folders);
  };
  const auto [files_before, folders_before] = snapshot();

  WheelSpec spec;
  spec.files = {{"ns/new.py", "NEW = 1\n"},
                {"ns/shared.py", "NEW = 2\n"},
                {"pkg/__init__.py", ""},
                {"demo-1.0.data/scripts/tool", "#!python\n"},
                {"demo-1.0.data/data/share/demo/x.txt", "x"}};
  spec.entry_points = "[console_scripts]\ndemo = pkg:main\n";
  WrittenPaths written;
  install_wheel("demo", write_wheel(wheels, spec), scheme, "demo==1.0", true, false, std::nullopt,
                true, &written);

  const auto [files_after, folders_after] = snapshot();
  std::set<std::string> want_files{(site() / "ns/shared.py").string()};
  for (const auto& f : files_after)
    if (!files_before.contains(f)) want_files.insert(f);
  std::set<std::string> want_folders;
  for (const auto& f : folders_after)
    if (!folders_before.contains(f)) want_folders.insert(f);
  ASSERT_TRUE(want_files.contains((site() / "ns" / pyc_name("new")).string()));
  ASSERT_TRUE(want_files.contains((root / "bin/demo").string()));
  ASSERT_TRUE(want_folders.contains((root / "bin").string()));

  EXPECT_EQ(std::set<std::string>(written.files.begin(), written.files.end()), want_files);
  EXPECT_EQ(written.files.size(), want_files.size())
      << "a file listed twice: " << fmt::format("{}", fmt::join(written.files, " "));
  EXPECT_EQ(std::set<std::string>(written.folders.begin(), written.folders.end()), want_folders);
  EXPECT_EQ(written.folders.size(), want_folders.size()) << "a folder listed twice";
  // A folder comes before the folders it holds.
  for (std::size_t i = 0; i < written.folders.size(); ++i) {
    const auto parent = std::find(written.folders.begin(), written.folders.end(),
                                  fs::path(written.folders[i]).parent_path().string());
    EXPECT_TRUE(parent == written.folders.end() || parent < written.folders.begin() + i)
        << written.folders[i];
  }
}

// The projects the installed-distribution reader finds in a folder.
std::set<std::string> installed_projects(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& d : metadata::reader::find_distributions(folder.string()))
    names.insert(d->canonical_name());
  return names;
}

// An install that stops after the metadata members were written (a data
// member naming no scheme folder, a file that cannot be created) leaves no
// folder that the reader takes for an installed distribution; the folder it
// did write is in the list the clean-up removes, and the next install of
// the same wheel replaces it.
TEST_F(InstallWheel, AFailedInstallNeverLooksInstalled) {
  struct Case {
    std::string name;
    std::string failing_member;
    bool blocked_by_folder;  // a folder stands where the member's file goes
  };
  const Case cases[] = {
      {"unknown data key", "demo-1.0.data/nonsense/x.txt", false},
      {"write fails", "demo-1.0.data/data/blocked", true},
  };
  for (const auto& c : cases) {
    test::ScratchFolder here;
    const fs::path base = fs::canonical(here.path());
    models::Scheme s;
    for (auto key : models::SCHEME_KEYS) s[key] = (base / key).string();
    if (c.blocked_by_folder) fs::create_directories(fs::path(s.data) / "blocked/inner");
    WheelSpec spec;
    spec.files = {{"pkg/__init__.py", ""}, {c.failing_member, "x"}};
    const std::string wheel = write_wheel(base, spec);
    WrittenPaths written;
    EXPECT_ANY_THROW(
        install_wheel("demo", wheel, s, "demo", false, false, std::nullopt, false, &written))
        << c.name;
    EXPECT_TRUE(fs::exists(fs::path(s.purelib) / "pkg/__init__.py")) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(s.purelib) / "demo-1.0.dist-info")) << c.name;
    EXPECT_EQ(installed_projects(s.purelib), std::set<std::string>{}) << c.name;
    const fs::path staging = fs::path(s.purelib) / ".demo-1.0.dist-info.skarn-partial";
    EXPECT_TRUE(fs::exists(staging / "METADATA")) << c.name;
    EXPECT_NE(std::find(written.folders.begin(), written.folders.end(), staging.string()),
              written.folders.end())
        << c.name;
    EXPECT_NE(
        std::find(written.files.begin(), written.files.end(), (staging / "METADATA").string()),
        written.files.end())
        << c.name;

    // The same wheel, mended, installs over what the failed run left.
    test::write_file(staging / "stale.txt", "from the failed run");
    fs::remove_all(fs::path(s.data) / "blocked");
    spec.files = {{"pkg/__init__.py", ""}};
    install_wheel("demo", write_wheel(base, spec), s, "demo", false);
    EXPECT_FALSE(fs::exists(staging)) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(s.purelib) / "demo-1.0.dist-info/stale.txt")) << c.name;
    EXPECT_EQ(installed_projects(s.purelib), std::set<std::string>{"demo"}) << c.name;
  }
}

// What stands at the staging name is removed only as far as it is ours: a
// link there is taken away, never followed.
TEST_F(InstallWheel, ALinkAtTheStagingNameIsRemovedNotFollowed) {
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "keep.txt", "kept");
  fs::create_directories(site());
  fs::create_directory_symlink(elsewhere, site() / ".demo-1.0.dist-info.skarn-partial");
  WheelSpec spec;
  spec.files = {{"pkg/__init__.py", ""}};
  install(write_wheel(wheels, spec));
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(site() / ".demo-1.0.dist-info.skarn-partial")));
  EXPECT_EQ(installed_projects(site()), std::set<std::string>{"demo"});
}

// The same version installed again over its own folder (nothing uninstalled
// it first): its files are replaced one by one, and the folder, which was
// there before, is not the new install's to remove.
TEST_F(InstallWheel, InstallingOverTheSameMetadataFolderReplacesItsFiles) {
  WheelSpec spec;
  spec.files = {{"pkg/__init__.py", ""}};
  spec.files.emplace_back("demo-1.0.dist-info/licenses/LICENSE", "new licence");
  const std::string wheel = write_wheel(wheels, spec);
  install(wheel);
  const fs::path di = site() / "demo-1.0.dist-info";
  const std::string record = read_file(di / "RECORD");
  test::write_file(di / "licenses/LICENSE", "old licence");
  test::write_file(di / "licenses/OLD", "left by the first install");
  test::write_file(di / "RECORD", "old record");
  WrittenPaths written;
  install_wheel("demo", wheel, scheme, "demo==1.0", false, true, std::nullopt, false, &written);
  EXPECT_EQ(read_file(di / "RECORD"), record);
  EXPECT_EQ(read_file(di / "licenses/LICENSE"), "new licence");
  EXPECT_EQ(read_file(di / "licenses/OLD"), "left by the first install");
  EXPECT_FALSE(fs::exists(site() / ".demo-1.0.dist-info.skarn-partial"));
  EXPECT_TRUE(written.folders.empty()) << written.folders.front();
  EXPECT_NE(std::find(written.files.begin(), written.files.end(), (di / "RECORD").string()),
            written.files.end());
  EXPECT_NE(
      std::find(written.files.begin(), written.files.end(), (di / "licenses/LICENSE").string()),
      written.files.end());
}

// The installer's own records are synced on a helper thread while the
// install goes on. Each of those syncs failing in turn (INSTALLER,
// direct_url.json, RECORD) fails the install with the file-system error: the
// metadata folder is never published, no temporary file stays behind, and the
// list of what was written names exactly the files left.
TEST_F(InstallWheel, AFailedSyncNeverPublishesTheMetadataFolder) {
  WheelSpec spec;
  spec.files = {{"pkg/__init__.py", ""}};
  spec.entry_points = "[console_scripts]\ndemo = pkg:main\n";
  const std::string wheel = write_wheel(wheels, spec);
  const models::DirectUrl direct_url{"https://example.org/demo-1.0-py3-none-any.whl",
                                     models::ArchiveInfo{"sha256=00"}, std::nullopt};
  const auto files_on_disk = [&] {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_directory() && !e.path().string().starts_with(wheels.string()))
        files.insert(e.path().string());
    return files;
  };
  int failed_syncs = 0;
  // The syncs run side by side: which file the n-th one is for may change
  // from run to run, but each run fails one of them.
  for (long sync = 1;; ++sync) {
    for (const auto& e : fs::directory_iterator(root))
      if (e.path() != wheels) fs::remove_all(e.path());
    WrittenPaths written;
    std::string failed, error;
    {
      test::FileSystemFaults faults(root.string(), sync, EIO, test::Fault::once, "fsync");
      try {
        install_wheel("demo", wheel, scheme, "demo==1.0", false, false, direct_url, true, &written);
      } catch (const OSError& e) {
        error = e.str();
      } catch (const std::exception& e) {
        error = "not a file-system error: " + std::string(e.what());
      }
      failed = faults.failed_step();
    }
    if (failed.empty()) break;  // the install ran past its last sync
    ++failed_syncs;
    EXPECT_NE(error.find(strerror(EIO)), std::string::npos) << failed << ": " << error;
    EXPECT_FALSE(fs::exists(site() / "demo-1.0.dist-info")) << failed;
    EXPECT_EQ(installed_projects(site()), std::set<std::string>{}) << failed;
    EXPECT_EQ(files_on_disk(), std::set<std::string>(written.files.begin(), written.files.end()))
        << failed;
  }
  EXPECT_EQ(failed_syncs, 3);
}

// A wheel may write only its own project's records: one whose metadata
// folder names another project, or with a member that would create or
// replace another project's metadata at the top of a library folder, is
// refused before anything is written.
TEST_F(InstallWheel, AWheelMayNotWriteAnotherProjectsRecords) {
  struct Case {
    std::string project;    // the requirement's name
    std::string dist_info;  // the wheel's metadata folder
    std::string member;
    std::string named;  // in the message
  };
  const Case cases[] = {
      {"evil", "evilbar-1.0.dist-info", "pkg/x.py",
       "'evilbar-1.0.dist-info' names another project"},
      {"demo", "demo-1.0.dist-info", "evilbar-1.0-py3.11.egg-info/PKG-INFO",
       "'evilbar-1.0-py3.11.egg-info/PKG-INFO'"},
      {"demo", "demo-1.0.dist-info", "demo-1.0.data/purelib/EvilBar.egg-info/PKG-INFO",
       "('EvilBar.egg-info')"},
      {"demo", "demo-1.0.dist-info", "demo-1.0.data/platlib/evilbar.egg-link",
       "('evilbar.egg-link')"},
      {"demo", "demo-1.0.dist-info", "demo-1.0.data/data/purelib/evilbar-1.0.dist-info/METADATA",
       "('evilbar-1.0.dist-info')"},
      {"demo", "demo-1.0.dist-info", ".demo-1.0.dist-info.skarn-partial/METADATA",
       "a name the installer keeps for itself"},
  };
  for (const auto& c : cases) {
    test::ScratchFolder here;
    const fs::path base = fs::canonical(here.path());
    models::Scheme s;
    for (auto key : models::SCHEME_KEYS) s[key] = (base / key).string();
    s.data = base.string();
    fs::create_directories(base / "purelib/evilbar-1.0.dist-info");
    test::write_file(base / "purelib/evilbar-1.0.dist-info/RECORD", "evilbar's");
    WheelSpec spec;
    spec.files = {{"first.py", ""}, {c.member, "evil"}};
    spec.dist_info = c.dist_info;
    const std::string error = error_text(
        [&] { install_wheel(c.project, write_wheel(base, spec), s, c.project + "==1.0", false); });
    EXPECT_TRUE(error.starts_with("For req: " + c.project + "==1.0. " + c.project +
                                  " has an invalid wheel, "))
        << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(base / "purelib/first.py")) << c.member;
    EXPECT_EQ(read_file(base / "purelib/evilbar-1.0.dist-info/RECORD"), "evilbar's") << c.member;
    EXPECT_FALSE(fs::exists(base / "platlib")) << c.member;
  }
  // Below the top of a library folder such names are ordinary files.
  WheelSpec spec;
  spec.files = {{"pkg/vendored/other-1.0.dist-info/METADATA", ""}};
  install(write_wheel(wheels, spec));
  EXPECT_TRUE(fs::exists(site() / "pkg/vendored/other-1.0.dist-info/METADATA"));
  // An old tool's unescaped name still names its own project.
  spec.dist_info = "demo-cli-1.0.dist-info";
  spec.files = {{"demo-1.0.data/purelib/demo_cli-0.9.egg-info/PKG-INFO", ""}};
  install_wheel("demo-cli", write_wheel(wheels, spec, "demo_cli-1.0-py3-none-any.whl"), scheme,
                "demo-cli", false);
  EXPECT_TRUE(fs::exists(site() / "demo-cli-1.0.dist-info/RECORD"));
}

TEST_F(InstallWheel, ErrorsShowTheRequirementWithPasswordsRedacted) {
  WheelSpec spec;
  spec.files = {{"demo-1.0.data/x", ""}};
  const std::string wheel = write_wheel(wheels, spec);
  const std::string error = error_text([&] {
    install_wheel("demo", wheel, scheme,
                  "demo@ https://user:s3cr3t@example.org/d.whl (from -r https://u:p4ss@h/r.txt "
                  "(line 1))",
                  false);
  });
  EXPECT_TRUE(
      error.starts_with("For req: demo@ https://user:****@example.org/d.whl (from -r "
                        "https://u:****@h/r.txt (line 1)). Unexpected file in"))
      << error;
  // The original error travels nested inside.
  try {
    install_wheel("demo", wheel, scheme, "demo", false);
  } catch (const InstallationError& e) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), InstallationError);
  }
}

TEST(WheelHelpers, FixScriptRewritesOnlyPythonInterpreterLines) {
  test::ScratchFolder scratch;
  const std::string exe = interpreter::executable();
  const std::pair<std::string, std::string> cases[] = {
      {"#!python\nbody\n", "#!" + exe + "\nbody\n"},
      {"#!pythonw\n", "#!" + exe + "\n"},
      {"#!python3 -u\nx", "#!" + exe + "\nx"},
      {"#!python", "#!" + exe + "\n"},
      {"#!/usr/bin/python\n", "#!/usr/bin/python\n"},
      {"#! python\n", "#! python\n"},
      {"", ""},
  };
  for (const auto& [before, after] : cases) {
    const fs::path p = scratch.path() / "script";
    test::write_file(p, before);
    ::chmod(p.c_str(), 0751);
    EXPECT_EQ(fix_script(p.string()), before != after) << before;
    EXPECT_EQ(read_file(p), after) << before;
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << before;
    fs::remove(p);
  }
}

TEST(WheelHelpers, RehashAndRelpath) {
  test::ScratchFolder scratch;
  const std::string big(3 * 1024 * 1024 + 7, 'q');
  for (const std::string& data : {std::string(), std::string("abc"), big}) {
    test::write_file(scratch.path() / "f", data);
    for (std::size_t block : {std::size_t{1} << 20, std::size_t{5}}) {
      const auto [digest, size] = rehash((scratch.path() / "f").string(), block);
      EXPECT_EQ(digest, record_hash(data));
      EXPECT_EQ(size, std::to_string(data.size()));
    }
  }
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/a/b/c", "/a/b", "c"},         {"/a/x/y", "/a/b/c", "../../x/y"}, {"/a/b", "/a/b", "."},
      {"/a/b//c/./d", "/a/b/", "c/d"}, {"/z", "/a/b", "../../z"},
  };
  for (const auto& [path, start, want] : cases) EXPECT_EQ(relpath(path, start), want) << path;
}

TEST(WheelHelpers, CsvRowsKeepOrderAndConsumeTheInstalledMap) {
  test::ScratchFolder scratch;
  const fs::path lib = scratch.path();
  test::write_file(lib / "changed.py", "new");
  test::write_file(lib / "gen", "g");
  InstalledMap installed;
  installed.set("changed.py", "changed.py");
  installed.set("a.data/scripts/s", "../bin/s");
  installed.set("unlisted", "unlisted");
  installed.set("a.data/scripts/s", "../bin/s2");  // a later value keeps the first place
  const std::vector<std::vector<std::string>> old_rows = {
      {"a.data/scripts/s", "sha256=given", "9"}, {"changed.py", "sha256=old", "1"}, {"gone"}};
  const auto rows = get_csv_rows_for_installed(old_rows, installed, {"changed.py"},
                                               {(lib / "gen").string()}, lib.string());
  const Rows want = {{"../bin/s2", "sha256=given", "9"},
                     {"changed.py", record_hash("new"), "3"},
                     {"gone", "", ""},
                     {"gen", record_hash("g"), "1"},
                     {"unlisted", "", ""}};
  EXPECT_EQ(rows, want);
  // The rows' entries are taken out; the rest stays.
  const std::vector<std::pair<std::string, std::string>> left = {{"unlisted", "unlisted"}};
  EXPECT_EQ(installed.items(), left);
}

// Every real project's wheel installs, its RECORD lists exactly the files on
// disk with the right hashes, and its pure modules import.
TEST(InstallRealWheels, CorpusInstallsWithAVerifiedRecordAndImports) {
  SKARN_NEED_CORPUS(corpus);
  test::ScratchFolder scratch;
  const fs::path root = fs::canonical(scratch.path());
  models::Scheme s;
  s.purelib = s.platlib = (root / "lib").string();
  s.headers = (root / "include").string();
  s.scripts = (root / "bin").string();
  s.data = root.string();
  test::EnvVar path("PATH", s.scripts.c_str());
  std::vector<std::string> top_level;
  std::size_t wheels = 0;
  for (const auto& entry : fs::directory_iterator(corpus / "files")) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".whl")) continue;
    ++wheels;
    const std::string project = file.substr(0, file.find('-'));
    install_wheel(project, entry.path().string(), s, project, true);
  }
  ASSERT_GT(wheels, 10u);

  // Every file below the scheme is in some RECORD, every RECORD row with a
  // hash matches its file.
  std::set<std::string> recorded;
  for (const auto& entry : fs::directory_iterator(root / "lib")) {
    if (!entry.path().string().ends_with(".dist-info")) continue;
    std::ifstream in(entry.path() / "RECORD", std::ios::binary);
    ASSERT_TRUE(in) << entry.path();
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    ASSERT_TRUE(text.ends_with("\r\n")) << entry.path();
    for (const auto& row : utils::csv::read_rows(utils::csv::splitlines(text))) {
      ASSERT_EQ(row.size(), 3u) << entry.path();
      const fs::path file = fs::path(root / "lib") / row[0];
      const std::string normal = fs::weakly_canonical(file).string();
      ASSERT_TRUE(fs::exists(file)) << row[0];
      recorded.insert(normal);
      if (!row[1].empty()) {
        EXPECT_EQ(row[1], record_hash(read_file(file))) << row[0];
        EXPECT_EQ(row[2], std::to_string(fs::file_size(file))) << row[0];
      } else if (!row[0].ends_with("/RECORD")) {
        EXPECT_NE(row[0].find("__pycache__/"), std::string::npos) << row[0];
      }
    }
    const fs::path top = entry.path() / "top_level.txt";
    if (fs::exists(top)) {
      std::ifstream t(top);
      for (std::string line; std::getline(t, line);)
        if (!line.empty()) top_level.push_back(line);
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_TRUE(recorded.contains(entry.path().string())) << entry.path();
  }

  // Import every top-level module from the installed folder only.
  ASSERT_FALSE(top_level.empty());
  std::string code = "import sys, importlib\nsys.path.insert(0, " + repr((root / "lib").string()) +
                     ")\nbad = []\nbefore = set(sys.modules)\n";
  for (const auto& module : top_level) {
    code += "try:\n    m = importlib.import_module(" + repr(module) + ")\n";
    code += "    if not getattr(m, '__file__', '').startswith(sys.path[0]): bad.append(" +
            repr(module) + ")\n";
    code += "except Exception as e:\n    bad.append(" + repr(module) + " + ': ' + repr(e))\n";
  }
  code += "sys.path.pop(0)\nfor k in set(sys.modules) - before: del sys.modules[k]\n";
  code += "if bad: raise SystemExit('not imported: ' + ', '.join(bad))\n";
  EXPECT_EQ(interpreter::run_main_code(code, {"-c"}).exit_status, 0);
}

// What this installer records, the uninstaller must be able to take away
// entirely: wrappers, compiled files, records, data and headers included.
TEST(InstallRealWheels, UninstallingWhatWasInstalledLeavesNoFile) {
  SKARN_NEED_CORPUS(corpus);
  test::ScratchFolder scratch;
  const std::string root = fs::canonical(scratch.path()).string();
  fs::create_directories(root + "/tmp");
  test::EnvVar tmpdir("TMPDIR", (root + "/tmp").c_str());
  test::EnvVar path("PATH", "/usr/bin:/bin");
  const std::string prefix = root + "/prefix";
  std::vector<std::string> projects;
  for (const auto& entry : fs::directory_iterator(corpus / "files")) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".whl")) continue;
    const std::string project = file.substr(0, file.find('-'));
    const models::Scheme s = locations::get_scheme(project, {.prefix = prefix});
    install_wheel(project, entry.path().string(), s, project, true, false);
    projects.push_back(project);
  }
  const models::Scheme s = locations::get_scheme("any", {.prefix = prefix});
  ASSERT_TRUE(fs::exists(fs::path(s.scripts) / "flask"));
  for (const auto& project : projects) {
    std::shared_ptr<metadata::reader::Distribution> dist;
    for (auto& d : metadata::reader::find_distributions(s.purelib))
      if (d->canonical_name() == standards::canonicalize_name(project)) dist = d;
    if (!dist)
      for (auto& d : metadata::reader::find_distributions(s.platlib))
        if (d->canonical_name() == standards::canonicalize_name(project)) dist = d;
    ASSERT_TRUE(dist) << project;
    auto paths = req::UninstallPathSet::from_dist(dist);
    EXPECT_TRUE(paths.refused().empty()) << project;
    paths.remove(true);
    paths.commit();
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(prefix))
    if (!entry.is_directory()) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();
}

}  // namespace
}  // namespace skarn::operations::install
