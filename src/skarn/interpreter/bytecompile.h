// Byte-compilation of installed sources by the embedded interpreter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skarn::interpreter {

struct CompileResult {
  // Per source, in order: the compiled file's path when compiling succeeded.
  std::vector<std::optional<std::string>> compiled;
  // Everything the compiler printed on standard output.
  std::string output;
};

// Compiles every source in one call into the interpreter: forced (existing
// compiled files are replaced), quiet, with every compiler warning suppressed
// and standard output captured. A source that fails to compile is reported
// as absent; the others go on. Paths are file-system bytes. The sources are
// spread over worker processes, started when first needed and kept for the
// rest of the run; each compiled file appears only
// complete (written under a temporary name, then renamed), with the bytes
// the interpreter's own byte-compiler writes.
CompileResult compile_files(const std::vector<std::string>& sources);

// A source that a later `compile_files` is expected to be given: the archive
// member it will be written from, the path it will be compiled at, and the
// member's size.
struct AheadSource {
  std::string member;
  std::string path;
  std::uint64_t size = 0;
};

// Hands the sources of one archive to the worker processes, which compile
// them while the caller goes on. A later `compile_files` of such a path uses
// that work only when the file then holds exactly the member's bytes; the
// compiled file is the same either way. Never fails the caller: work that
// cannot be handed over is simply not done ahead.
void compile_ahead(const std::string& archive, const std::vector<AheadSource>& sources);

// Whether the sources of this archive were handed over already.
bool handed_ahead(const std::string& archive);

// Asks the workers to do the work ahead for these archives before the rest,
// in this order: the order in which they will be compiled.
void compile_first(const std::vector<std::string>& archives);

// Starts the worker processes now, while this process is still small: a
// copy made later costs more to make, and every page this process writes
// afterwards is copied once more.
void start_compile_workers();

// The PEP 3147 cache path of a source, as the interpreter computes it.
std::string cache_from_source(const std::string& source);

}  // namespace skarn::interpreter
