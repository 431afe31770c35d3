#include "skarn/interpreter/bytecompile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "skarn/interpreter/interpreter.h"
#include "support/scratch_folder.h"
#include "support/zip_builder.h"

namespace skarn::interpreter {
namespace {

namespace fs = std::filesystem;

// Small batches compile here; big ones are spread over forked copies. Both
// give one answer per source in order, and a failure stays with its source.
TEST(Bytecompile, CompilesEachSourceAndReportsFailuresInOrder) {
  for (std::size_t filler : {std::size_t{10}, std::size_t{120000}}) {
    test::ScratchFolder scratch;
    std::vector<std::string> sources;
    std::vector<bool> good;
    for (int i = 0; i < 12; ++i) {
      const bool broken = i == 7;
      const fs::path p = scratch.path() / ("m" + std::to_string(i) + ".py");
      std::ofstream out(p);
      // "is" with a literal draws a SyntaxWarning, which must stay quiet.
      out << "x = 1\nif x is 1: pass\n# " << std::string(filler, 'f') << "\n";
      if (broken) out << "def broken(:\n";
      sources.push_back(p.string());
      good.push_back(!broken);
    }
    const CompileResult result = compile_files(sources);
    ASSERT_EQ(result.compiled.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      EXPECT_EQ(result.compiled[i].has_value(), good[i]) << sources[i];
      if (!good[i]) continue;
      EXPECT_EQ(*result.compiled[i], cache_from_source(sources[i]));
      EXPECT_TRUE(fs::exists(*result.compiled[i])) << *result.compiled[i];
    }
    EXPECT_NE(result.output.find("m7.py"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("SyntaxWarning"), std::string::npos) << result.output;
  }
}

// Sources of the shapes that change what the compiler writes: a declared
// encoding, warnings, a docstring, sizes from empty to large.
std::vector<std::string> write_sources(const fs::path& folder, int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) {
    const fs::path p = folder / ("pkg" + std::to_string(i % 3)) / ("m" + std::to_string(i) + ".py");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    if (i % 5 == 1) out << "# -*- coding: latin-1 -*-\ns = '\xe9t\xe9'\n";
    if (i % 5 == 2)
      out << "\"\"\"Doc.\"\"\"\nassert True, 'kept unless optimised'\nif 1 is 1: pass\n";
    for (int k = 0; k < (i % 7) * 300; ++k)
      out << "def f" << k << "(a, b=" << k << "):\n    return a + b\n";
    out.close();
    // A fractional mtime: the compiled header keeps whole seconds only.
    const timespec times[2] = {{1600000000, 700000000}, {1600000000 + i, 700000000}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    if (i % 4 == 3) fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
    sources.push_back(p.string());
  }
  return sources;
}

std::string python_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (const auto& p : paths) out += "'" + p + "', ";
  return out + "]";
}

// The compiled files as the interpreter's own byte-compiler writes them for
// these sources where they stand: bytes and mode by path. The folders it
// wrote are removed again.
std::map<std::string, std::pair<std::string, fs::perms>> golden_pycs(
    const std::vector<std::string>& sources) {
  eval_json(
      "(lambda w: (w.__enter__(), __import__('warnings').simplefilter('ignore'), "
      "_j.dumps([__import__('py_compile').compile(p, doraise=True) for p in " +
      python_list(sources) +
      "]), w.__exit__(None, None, None))[2])"
      "(__import__('warnings').catch_warnings())");
  std::map<std::string, std::pair<std::string, fs::perms>> golden;
  for (const auto& source : sources) {
    const std::string pyc = cache_from_source(source);
    golden[pyc] = {test::read_file(pyc), fs::status(pyc).permissions()};
  }
  for (const auto& source : sources) fs::remove_all(fs::path(source).parent_path() / "__pycache__");
  return golden;
}

// Every source compiled, each compiled file as the golden one, and no
// temporary file left in any cache folder.
void expect_compiled_as(const std::vector<std::string>& sources, const CompileResult& result,
                        const std::map<std::string, std::pair<std::string, fs::perms>>& golden) {
  ASSERT_EQ(result.compiled.size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ASSERT_TRUE(result.compiled[i]) << sources[i] << "\n" << result.output;
    const auto& [bytes, mode] = golden.at(*result.compiled[i]);
    EXPECT_EQ(test::read_file(*result.compiled[i]), bytes) << *result.compiled[i];
    EXPECT_EQ(fs::status(*result.compiled[i]).permissions(), mode) << *result.compiled[i];
    for (const auto& entry : fs::directory_iterator(fs::path(*result.compiled[i]).parent_path()))
      EXPECT_EQ(entry.path().extension(), ".pyc") << entry.path();
  }
}

void set_source_date_epoch(bool on) {
  eval_json(on ? "_j.dumps(__import__('os').environ.__setitem__('SOURCE_DATE_EPOCH', '1'))"
               : "_j.dumps(__import__('os').environ.pop('SOURCE_DATE_EPOCH', None))");
}

// Whichever process of the pool compiles a source, the compiled file is the
// one the interpreter's byte-compiler writes, in both of its header forms.
TEST(Bytecompile, WritesWhatTheInterpretersByteCompilerWrites) {
  for (bool hashed : {false, true}) {
    SCOPED_TRACE(hashed ? "hash-based" : "timestamp-based");
    test::ScratchFolder scratch;
    const auto sources = write_sources(scratch.path(), 40);
    set_source_date_epoch(hashed);
    const auto golden = golden_pycs(sources);
    const CompileResult result = compile_files(sources);
    set_source_date_epoch(false);
    expect_compiled_as(sources, result, golden);
  }
}

// Sources handed over ahead from an archive, then compiled after they were
// written, in two calls as two installs would: a file that holds its
// member's bytes gets the compiled file it gets without the work ahead, one
// whose bytes differ from the member gets its own, and a member missing from
// the archive or too broken to compile is compiled as usual.
TEST(Bytecompile, WorkDoneAheadServesOnlyTheBytesItWasDoneFor) {
  test::ScratchFolder scratch;
  auto sources = write_sources(scratch.path() / "lib", 36);
  const auto golden = golden_pycs(sources);
  const fs::path broken = scratch.path() / "lib" / "broken.py";
  test::ZipMembers members;
  std::vector<AheadSource> ahead;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string member = "m" + std::to_string(i) + ".py";
    if (i % 6 == 5) {
      ahead.push_back({member, sources[i], 100});
      continue;
    }
    const std::string bytes = i % 6 == 0 ? "stale = True\n" : test::read_file(sources[i]);
    members.emplace_back(member, bytes);
    ahead.push_back({member, sources[i], bytes.size()});
  }
  { std::ofstream(broken) << "def broken(:\n"; }
  members.emplace_back("broken.py", "def broken(:\n");
  ahead.push_back({"broken.py", broken.string(), 13});
  const std::string archive = (scratch.path() / "sources.zip").string();
  test::write_zip(archive, members);

  const std::size_t half = ahead.size() / 2;
  compile_ahead(archive, {ahead.begin(), ahead.begin() + half});
  compile_ahead(archive, {ahead.begin() + half, ahead.end()});
  ::usleep(300000);  // room for the workers to do the work ahead
  const std::vector<std::string> first(sources.begin(), sources.begin() + half);
  expect_compiled_as(first, compile_files(first), golden);
  std::vector<std::string> second(sources.begin() + half, sources.end());
  second.push_back(broken.string());
  const CompileResult result = compile_files(second);
  EXPECT_FALSE(result.compiled.back().has_value());
  EXPECT_NE(result.output.find("broken.py"), std::string::npos) << result.output;
  second.pop_back();
  expect_compiled_as(second, {{result.compiled.begin(), result.compiled.end() - 1}, ""}, golden);
}

// The processes whose parent is this one: the compile workers.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && state != "Z") children.push_back(std::stoi(name));
  }
  return children;
}

// True once this thread sits in a socket read: the compile has sent every
// share and waits for the workers' answers.
bool main_thread_waits_for_a_worker() {
  std::istringstream in(
      test::read_file("/proc/self/task/" + std::to_string(::getpid()) + "/syscall"));
  long number = -1;
  return (in >> number) && number == SYS_recvfrom;
}

// A worker killed between two compiles, and one killed while it holds a
// share: both shares are compiled here, completely and with the same bytes,
// and the dead workers are reaped.
TEST(Bytecompile, AWorkerThatDiesHasItsShareCompiledHere) {
  test::ScratchFolder scratch;
  const auto warm = write_sources(scratch.path() / "warm", 2);
  ASSERT_EQ(compile_files(warm).compiled.size(), 2u);
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 4)
    GTEST_SKIP() << "needs a pool of two workers (four processors)";
  // Started by the first compile and kept for the later ones.
  const auto workers = child_processes();
  ASSERT_GE(workers.size(), 2u);

  const auto sources = write_sources(scratch.path() / "lib", 60);
  const auto golden = golden_pycs(sources);
  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  ::usleep(10000);  // let it die before the compile writes to it
  ASSERT_EQ(::kill(workers[1], SIGSTOP), 0);
  std::thread killer([victim = workers[1]] {
    for (int i = 0; i < 20000 && !main_thread_waits_for_a_worker(); ++i) ::usleep(500);
    ::kill(victim, SIGKILL);
  });
  const CompileResult result = compile_files(sources);
  killer.join();
  expect_compiled_as(sources, result, golden);
  for (pid_t dead : {workers[0], workers[1]})
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(dead))) << dead;

  // The workers left go on serving, and no new ones are started.
  for (const auto& source : sources) fs::remove_all(fs::path(source).parent_path() / "__pycache__");
  expect_compiled_as(sources, compile_files(sources), golden);
  auto left = child_processes();
  std::vector<pid_t> expected(workers.begin() + 2, workers.end());
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST(Bytecompile, CachePathIsBesideTheSource) {
  const auto& v = facts().version_info;
  EXPECT_EQ(
      cache_from_source("/a/b/mod.py"),
      "/a/b/__pycache__/mod.cpython-" + std::to_string(v.major) + std::to_string(v.minor) + ".pyc");
  EXPECT_TRUE(compile_files({}).compiled.empty());
}

}  // namespace
}  // namespace skarn::interpreter
