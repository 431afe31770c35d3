// A scratch folder for tests that run the real version-control tools: HOME
// and the XDG folders point into it and every tool's user and system
// configuration is switched off, so nothing of the machine's own set-up is
// read or written.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "skarn/utils/subprocess.h"
#include "support/env_var.h"
#include "support/scratch_folder.h"

namespace skarn::test {

class ToolEnv {
 public:
  ToolEnv() {
    home_ = scratch_.path() / "home";
    bin_ = scratch_.path() / "bin";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    const std::string home = home_.string();
    set("HOME", home.c_str());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
      set(name, home.c_str());
    set("HGRCPATH", "");
    set("HGPLAIN", "1");
    set("HGUSER", "Tester <tester@example.invalid>");
    set("BRZ_EMAIL", "Tester <tester@example.invalid>");
    set("BRZ_LOG", "/dev/null");
    set("BRZ_HOME", home.c_str());
    set("SVN_EDITOR", nullptr);
    // Fake programs put into bin() come before the real ones.
    const char* old_path = std::getenv("PATH");
    const std::string path = bin_.string() + ":" + (old_path ? old_path : "");
    set("PATH", path.c_str());
  }

  const std::filesystem::path& path() const { return scratch_.path(); }
  std::string str() const { return scratch_.str(); }

  // Runs the real `program` in `cwd`; returns its standard output, trailing
  // line ends removed.
  std::string run(const std::filesystem::path& cwd, const std::string& program,
                  const std::vector<std::string>& args) const {
    std::vector<std::string> cmd = {"/usr/bin/" + program};
    cmd.insert(cmd.end(), args.begin(), args.end());
    utils::SubprocessOptions options;
    options.cwd = cwd.string();
    options.stdout_only = true;
    std::string out = utils::call_subprocess(utils::make_command(cmd), options);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // A new git repository at `repo` whose one commit, on branch "main", adds
  // `file` holding `text`; returns the commit's hash.
  std::string git_repo_with_one_commit(const std::filesystem::path& repo, const std::string& file,
                                       const std::string& text) const {
    std::filesystem::create_directories(repo);
    run(repo, "git", {"init", "-q", "-b", "main"});
    write_file(repo / file, text);
    run(repo, "git", {"add", file});
    run(repo, "git",
        {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "one"});
    return run(repo, "git", {"rev-parse", "HEAD"});
  }

  // A program `name` on PATH that runs the shell `script`.
  void fake_program(const std::string& name, const std::string& script) const {
    const auto file = bin_ / name;
    write_file(file, "#!/bin/sh\n" + script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

 private:
  void set(const char* name, const char* value) {
    vars_.push_back(std::make_unique<EnvVar>(name, value));
  }

  ScratchFolder scratch_;
  std::filesystem::path home_, bin_;
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace skarn::test
