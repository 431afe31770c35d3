#include "skarn/network/user_agent.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/env_var.h"
#include "support/scratch_folder.h"

namespace skarn::network {
namespace {

// Rustc, setuptools and user data stay unset here, so the table of cases below can add each one
// alone.
UserAgentFacts sample() {
  UserAgentFacts f;
  f.python_version = "3.11.2";
  f.implementation_name = "CPython";
  f.implementation_version = "3.11.2";
  f.distro_name = "Debian GNU/Linux";
  f.distro_version = "12";
  f.distro_id = "bookworm";
  f.libc = {"glibc", "2.36"};
  f.system_name = "Linux";
  f.system_release = "6.1.0";
  f.cpu = "x86_64";
  f.openssl_version = "OpenSSL 3.0.11 19 Sep 2023";
  return f;
}

TEST(UserAgent, CompactSortedJsonAfterTheNameAndVersion) {
  EXPECT_EQ(
      format_user_agent(sample()),
      "skarn/21.3.1 "
      "{\"ci\":null,\"cpu\":\"x86_64\",\"distro\":{\"id\":\"bookworm\",\"libc\":{\"lib\":"
      "\"glibc\",\"version\":\"2.36\"},\"name\":\"Debian GNU/Linux\",\"version\":\"12\"},"
      "\"implementation\":{\"name\":\"CPython\",\"version\":\"3.11.2\"},\"installer\":{"
      "\"name\":\"skarn\",\"version\":\"21.3.1\"},\"openssl_version\":\"OpenSSL 3.0.11 19 "
      "Sep 2023\",\"python\":\"3.11.2\",\"system\":{\"name\":\"Linux\",\"release\":\"6.1.0\"}}");
}

TEST(UserAgent, MissingFactsLeaveTheirKeysOut) {
  struct Case {
    const char* what;
    void (*change)(UserAgentFacts&);
    const char* key;
    bool present;
  };
  // Cpu and system strings count as missing when empty, but user_data counts as soon as it is set:
  // "" keeps the key and only an unset value drops it.
  const Case cases[] = {
      {"no distro facts",
       [](UserAgentFacts& f) {
         // The distro object also nests the libc pair, so the whole record is reset to leave
         // nothing to put in it.
         f = UserAgentFacts{};
         f.python_version = "3.11.2";
       },
       "distro", false},
      {"no system facts", [](UserAgentFacts& f) { f.system_name = f.system_release = ""; },
       "system", false},
      {"no cpu", [](UserAgentFacts& f) { f.cpu = ""; }, "cpu", false},
      {"no TLS", [](UserAgentFacts& f) { f.openssl_version.reset(); }, "openssl_version", false},
      {"rustc", [](UserAgentFacts& f) { f.rustc_version = "1.63.0"; }, "rustc_version", true},
      {"setuptools", [](UserAgentFacts& f) { f.setuptools_version = "66.1.1"; },
       "setuptools_version", true},
      {"empty user data", [](UserAgentFacts& f) { f.user_data = ""; }, "user_data", true},
      {"no user data", [](UserAgentFacts&) {}, "user_data", false},
  };
  for (const auto& c : cases) {
    auto f = sample();
    c.change(f);
    auto text = format_user_agent(f);
    // The JSON starts after the first space. Later spaces can belong to values such as "Debian
    // GNU/Linux", so searching from the end would cut the object.
    auto json = nlohmann::json::parse(text.substr(text.find(' ') + 1));
    EXPECT_EQ(json.contains(c.key), c.present) << c.what << ": " << text;
    EXPECT_TRUE(json.contains("ci")) << c.what;
  }
}

TEST(UserAgent, NonAsciiIsEscaped) {
  auto f = sample();
  f.user_data = "caf\xc3\xa9";
  EXPECT_NE(format_user_agent(f).find("\"user_data\":\"caf\\u00e9\""), std::string::npos);
}

TEST(UserAgent, ContinuousIntegrationMarkersCountWhenSetAtAll) {
  // The test run may itself be under CI, so the markers are cleared before the negative check.
  for (const char* name : CI_ENVIRONMENT_VARIABLES) ::unsetenv(name);
  EXPECT_FALSE(looks_like_ci());
  for (const char* name : CI_ENVIRONMENT_VARIABLES) {
    ::setenv(name, "", 1);
    // Only one marker is set at a time, and to an empty string, so each name is shown to count by
    // its presence alone.
    EXPECT_TRUE(looks_like_ci()) << name;
    ::unsetenv(name);
  }
}

TEST(UserAgent, GatheredFromThisMachine) {
  ::setenv("SKARN_USER_AGENT_USER_DATA", "", 1);
  auto f = gather_user_agent_facts();
  ::unsetenv("SKARN_USER_AGENT_USER_DATA");
  EXPECT_EQ(f.user_data, "");
  EXPECT_EQ(f.implementation_name, "CPython");
  EXPECT_TRUE(f.python_version.starts_with("3.11."));
  EXPECT_EQ(f.libc.first, "glibc");
  EXPECT_TRUE(f.openssl_version->starts_with("OpenSSL "));
  EXPECT_TRUE(f.setuptools_version.has_value());  // Debian's setuptools is part of the build

  // Without rustc on the search path there is no probe and no key.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  // PATH was copied into a string beforehand because setenv may invalidate the pointer that getenv
  // returned.
  auto without = gather_user_agent_facts();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(without.rustc_version.has_value());
}

// A `rustc` of our own on a search path of its own: what it prints, how it
// ends, and whether the probe waited for it.
TEST(UserAgent, RustcProbeTakesOnlyAnAnswerThatCounts) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"answers", "echo 'rustc 1.63.0 (4b91a6ea7 2022-08-08)'", "1.63.0"},
      {"answers on standard error", "echo 'rustc 1.70.0-nightly' >&2", "1.70.0-nightly"},
      {"answers and fails", "echo 'rustc 1.63.0'; exit 1", std::nullopt},
      {"answers, then lingers", "echo 'rustc 1.63.0'; exec sleep 5", std::nullopt},
      // The complaint decides it: the probe does not sit out the time limit.
      {"complains, then lingers", "echo 'error: no default toolchain' >&2; exec sleep 5",
       std::nullopt},
      // Asked for a backtrace, it would only answer after the time limit.
      {"answers without a backtrace",
       "[ -n \"$RUST_BACKTRACE$RUST_LIB_BACKTRACE\" ] && exec sleep 5; echo 'rustc 1.63.0'",
       "1.63.0"},
  };
  test::EnvVar backtrace("RUST_BACKTRACE", "1");
  test::EnvVar lib_backtrace("RUST_LIB_BACKTRACE", "1");
  const std::string path = std::getenv("PATH");
  for (const auto& c : cases) {
    test::ScratchFolder bin;
    const auto rustc = bin.path() / "rustc";
    {
      std::ofstream out(rustc);
      out << "#!/bin/sh\n" << c.script << "\n";
    }
    std::filesystem::permissions(rustc, std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.str() + ":" + path).c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    const auto facts = gather_user_agent_facts();
    const auto took = std::chrono::steady_clock::now() - started;
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(facts.rustc_version, c.want) << c.name;
    if (std::string_view(c.name).starts_with("complains")) {
      EXPECT_LT(took, std::chrono::milliseconds(450)) << c.name;
    }
  }
}

TEST(UserAgent, RustcAnswerMustHaveItsForm) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"rustc 1.63.0 (4b91a6ea7 2022-08-08)\n", "1.63.0"},
      {"rustc 1.70.0-nightly\n", "1.70.0-nightly"},
      {"error: no default toolchain\n", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [out, want] : cases) EXPECT_EQ(rustc_version_from_output(out), want) << out;
}

TEST(UserAgent, OsReleaseFields) {
  auto d = parse_os_release(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
      "GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n");
  EXPECT_EQ(d.name, "Debian GNU/Linux");
  EXPECT_EQ(d.version, "12");
  EXPECT_EQ(d.codename, "bookworm");
  // With no VERSION_CODENAME, the codename comes from the parentheses in VERSION: "7 (wheezy)"
  // gives "wheezy".
  auto old = parse_os_release("NAME='Old \\\"One\\\"'\nVERSION=\"7 (wheezy)\"\n");
  EXPECT_EQ(old.codename, "wheezy");
  EXPECT_EQ(parse_os_release("").name, "");
}

TEST(UserAgent, SetuptoolsVersionFromItsMetadataFolder) {
  test::ScratchFolder a, b;
  std::filesystem::create_directory(b.path() / "setuptools-66.1.1.egg-info");
  // This near miss sits in the folder searched first; matching on the bare prefix "setuptools"
  // would take it for the real package.
  std::filesystem::create_directory(a.path() / "setuptoolsx-1.0.dist-info");
  EXPECT_EQ(installed_setuptools_version({a.str(), b.str()}), "66.1.1");
  EXPECT_EQ(installed_setuptools_version({a.str(), "/nonexistent"}), std::nullopt);
}

TEST(LibcVer, TheRunningCLibrary) {
  EXPECT_EQ(libc_ver(), (std::pair<std::string, std::string>{"glibc", gnu_get_libc_version()}));
  EXPECT_EQ(glibc_version_string(), gnu_get_libc_version());
}

}  // namespace
}  // namespace skarn::network
