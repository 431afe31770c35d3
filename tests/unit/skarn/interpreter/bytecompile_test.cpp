#include "skarn/interpreter/bytecompile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "skarn/interpreter/interpreter.h"
#include "support/scratch_folder.h"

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

TEST(Bytecompile, CachePathIsBesideTheSource) {
  const auto& v = facts().version_info;
  EXPECT_EQ(
      cache_from_source("/a/b/mod.py"),
      "/a/b/__pycache__/mod.cpython-" + std::to_string(v.major) + std::to_string(v.minor) + ".pyc");
  EXPECT_TRUE(compile_files({}).compiled.empty());
}

}  // namespace
}  // namespace skarn::interpreter
