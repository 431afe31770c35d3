// A local index of generated wheels (a find-links folder), a library folder
// of installed fixtures, a preparer that reads wheels straight from disk and
// fails every source archive as a failed build would, and the resolver over
// them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn/index/collector.h"
#include "skarn/index/package_finder.h"
#include "skarn/metadata/metadata.h"
#include "skarn/metadata/reader_backend.h"
#include "skarn/models/search_scope.h"
#include "skarn/models/selection_prefs.h"
#include "skarn/models/wheel.h"
#include "skarn/network/session.h"
#include "skarn/req/constructors.h"
#include "skarn/resolution/backtracking/resolver.h"
#include "skarn/utils/logging.h"
#include "standards/names.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/wheel_writer.h"

namespace skarn::resolution::backtracking::test {

namespace fs = std::filesystem;
using skarn::test::WheelSpec;

// Serves metadata without building, and records what it was asked for, so tests can see which
// files the resolver really needed. Its public fields are both results to read and switches to set
// between creating a resolver and resolving.
class StandInPreparer final : public Preparer {
 public:
  metadata::DistributionRef prepare_linked_requirement(req::InstallRequirement& req,
                                                       bool) override {
    // Recorded before anything can fail, so an archive whose build fails is listed too.
    prepared.push_back(req.link->filename());
    if (!req.link->is_wheel()) {
      // A source archive builds only when the wheel its build gives was made
      // beforehand, in a folder named after the archive.
      const fs::path built = built_dir / req.link->filename();
      if (!fs::is_directory(built))
        throw InstallationSubprocessError(1, "metadata generation of " + req.link->filename());
      // Takes the first entry of the folder, which therefore has to hold a wheel;
      // add_buildable_sdist writes one there.
      const fs::path wheel_path = fs::directory_iterator(built)->path();
      // The project name is read from the wheel's own file name. It may differ from the archive's,
      // which is how tests produce inconsistent metadata.
      const models::Wheel wheel(wheel_path.filename().string());
      auto dist = metadata::get_wheel_distribution(metadata::FilesystemWheel(wheel_path.string()),
                                                   standards::canonicalize_name(wheel.name));
      // As the metadata step names an unnamed requirement.
      if (!req.req)
        req.req = standards::Requirement(dist->raw_name() + "==" + dist->version().str());
      return dist;
    }
    const models::Wheel wheel(req.link->filename());
    return metadata::get_wheel_distribution(metadata::FilesystemWheel(req.link->file_path()),
                                            standards::canonicalize_name(wheel.name));
  }
  // Prepares nothing and only counts, so tests can check how often and for how many requirements
  // this last step ran.
  void prepare_linked_requirements_more(const std::vector<InstallReqPtr>& reqs, bool) override {
    more_calls += 1;
    more_count += reqs.size();
  }
  // Takes the same path as a linked requirement, so editables also appear in prepared and need a
  // link.
  metadata::DistributionRef prepare_editable_requirement(req::InstallRequirement& req) override {
    return prepare_linked_requirement(req, false);
  }
  metadata::DistributionRef prepare_installed_requirement(req::InstallRequirement& req,
                                                          std::string_view reason) override {
    // The entry has the form "requirement: reason", and is written even when no distribution can
    // be returned.
    installed.push_back(req.str() + ": " + std::string(reason));
    // The installed distribution must already be attached to the requirement; it is not looked up
    // here.
    if (!req.satisfied_by) return nullptr;
    return std::make_shared<metadata::reader_backend::Distribution>(req.satisfied_by);
  }
  bool require_hashes() const override { return hashes_required; }

  std::vector<std::string> prepared;  // file names, in order
  std::vector<std::string> installed;
  int more_calls = 0;
  std::size_t more_count = 0;
  bool hashes_required = false;
  fs::path built_dir;  // "<archive name>.whl": what building that archive gives
};

// Settings that LocalIndex::resolver passes on to the Resolver constructor. A test changes only
// the fields it cares about.
struct Options {
  std::string strategy = "to-satisfy-only";
  bool force_reinstall = false;
  bool ignore_dependencies = false;
  bool ignore_installed = false;
  bool ignore_requires_python = false;
  // Left unset, no interpreter version is imposed on the resolver.
  std::optional<std::vector<int>> python = std::nullopt;
  // Borrowed, not owned: the cache must outlive the resolver that is given it.
  const WheelCache* wheel_cache = nullptr;
};

// Keeps every record of the resolution loggers at INFO and above while it lives.
class ResolutionLog {
 public:
  ResolutionLog() : capture_("skarn.resolution") {
    auto& logger = utils::logging::getLogger("skarn.resolution");
    // The level is shared by the whole process, so the old one is saved here and put back by the
    // destructor. Debug records are not kept while the level is INFO.
    old_level_ = logger.level();
    logger.set_level(utils::logging::INFO);
  }
  ~ResolutionLog() { utils::logging::getLogger("skarn.resolution").set_level(old_level_); }
  // NOTSET, the default, returns the records of all levels. Any other value must match exactly:
  // asking for WARNING leaves errors out.
  std::vector<std::string> messages(int level = utils::logging::NOTSET) const {
    std::vector<std::string> out;
    for (const auto& record : capture_.records())
      if (level == utils::logging::NOTSET || record.levelno == level) out.push_back(record.msg);
    return out;
  }
  // How many messages contain `part`.
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& message : messages())
      if (message.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  skarn::test::LogCapture capture_;
  int old_level_;
};

// Owns everything one test needs: the folders, the finder, the preparer and the resolver. Tests
// add files and installed distributions first, then call resolver() or resolve(); a later call
// starts over on the same folders.
class LocalIndex {
 public:
  // Both paths are derived from tmp_, which must therefore be declared before them.
  LocalIndex() : links_(tmp_.path() / "links"), site_(tmp_.path() / "site") {
    fs::create_directories(links_);
    fs::create_directories(site_);
  }

  const fs::path& links() const { return links_; }
  const fs::path& site() const { return site_; }
  // A fresh finder over the links folder.
  index::PackageFinder& finder() {
    // Replaces the previous finder, so a reference from an earlier call dangles. The links folder
    // is its only find-links entry.
    models::SearchScope scope;
    scope.find_links = {links_.string()};
    finder_ = index::PackageFinder::create(index::LinkCollector(session_, scope),
                                           models::SelectionPreferences(false));
    return *finder_;
  }
  // Lies beside the links folder and not inside it, so the finder does not offer these wheels as
  // files of the index.
  fs::path built_dir() const { return tmp_.path() / "built"; }
  fs::path add(const WheelSpec& spec) { return skarn::test::write_wheel(links_, spec); }
  // A source archive that never builds.
  fs::path add_sdist(const std::string& name, const std::string& version) {
    const fs::path path = links_ / (name + "-" + version + ".tar.gz");
    // The content is no real archive. The build fails because no folder under built_dir() bears
    // this file's name.
    skarn::test::write_file(path, "not an archive");
    return path;
  }
  // A source archive (named for `file_name` and `file_version` when given)
  // whose build gives the wheel that `spec` describes.
  fs::path add_buildable_sdist(const WheelSpec& spec, std::string file_name = {},
                               std::string file_version = {}) {
    if (file_name.empty()) file_name = spec.name;
    // Only the file's name is changed, never the wheel: a spec of foo 3.0.1 with file version 3.0
    // gives foo-3.0.zip, which builds into foo 3.0.1.
    if (file_version.empty()) file_version = spec.version;
    const fs::path path = links_ / (file_name + "-" + file_version + ".zip");
    skarn::test::write_file(path, "source");
    // The folder takes the archive's full file name, extension included, because the preparer
    // looks it up by the link's file name.
    skarn::test::write_wheel(built_dir() / path.filename(), spec);
    return path;
  }
  void install(const WheelSpec& spec, bool editable = false) {
    skarn::test::write_installed(site_, spec);
    if (!editable) return;
    std::string stem = spec.name;
    // Folder names of installed metadata use underscores: my-pkg 1.0 is found in
    // my_pkg-1.0.dist-info. The name inside the JSON URL keeps its dashes.
    std::replace(stem.begin(), stem.end(), '-', '_');
    skarn::test::write_file(
        site_ / (stem + "-" + spec.version + ".dist-info") / "direct_url.json",
        R"({"url": "file:///srv/)" + spec.name + R"(", "dir_info": {"editable": true}})");
  }

  // A fresh finder and resolver each time, so every run starts cold.
  Resolver& resolver(const Options& options = {}) {
    // Must come before the resolver is created, which takes a reference from finder_.
    finder();
    // The records begin empty and the switches at their defaults, so tests must set or read the
    // preparer's fields after this call, not before it.
    preparer = std::make_shared<StandInPreparer>();
    preparer->built_dir = built_dir();
    // The resolver held until now is destroyed here, along with whatever callers still refer to
    // inside it.
    resolver_ = std::make_unique<Resolver>(
        preparer, *finder_, options.wheel_cache,
        [](const std::string& text, std::shared_ptr<const req::InstallRequirement> parent) {
          return req::install_req_from_req_string(text, std::move(parent));
        },
        false, options.ignore_dependencies, options.ignore_installed,
        options.ignore_requires_python, options.force_reinstall, options.strategy, options.python,
        metadata::get_environment(std::vector<std::string>{site_.string()}));
    return *resolver_;
  }

  static InstallReqPtr user(const std::string& text) {
    return req::install_req_from_line(text, {}, std::nullopt, false, nullptr, false, std::nullopt,
                                      true);
  }
  // Carries an origin text shaped like that of a constraints file, so messages can name a source.
  static InstallReqPtr constraint(const std::string& text) {
    return req::install_req_from_line(text, std::string("-c constraints.txt (line 1)"),
                                      std::nullopt, false, nullptr, true);
  }
  // Keeps the order of the texts; it matters, since the order of the roots influences which
  // package is pinned first.
  static std::vector<InstallReqPtr> users(const std::vector<std::string>& texts) {
    std::vector<InstallReqPtr> out;
    for (const auto& text : texts) out.push_back(user(text));
    return out;
  }

  // "name==version" of every pin of the last resolution, sorted.
  std::vector<std::string> pins() const {
    std::vector<std::string> out;
    // The interpreter is pinned like a package but is not one, so it is left out. A resolution
    // must have succeeded before, as there is no result otherwise.
    for (const auto& [identifier, candidate] : resolver_->result()->mapping)
      if (identifier != REQUIRES_PYTHON_IDENTIFIER)
        out.push_back(identifier + "==" + candidate->version().str());
    // Sorting makes the comparison independent of pin order; tests about the order read the
    // mapping directly.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Resolves and gives the pins.
  std::vector<std::string> resolve(const std::vector<InstallReqPtr>& roots,
                                   const Options& options = {}) {
    resolver(options).resolve(roots, true);
    return pins();
  }

  // Shared with the current resolver, so changes made here reach it. Null until resolver() is
  // first called.
  std::shared_ptr<StandInPreparer> preparer;

 private:
  // Members are destroyed in reverse order: the resolver goes before the finder it uses, the
  // finder before the session, and the scratch folder last.
  skarn::test::ScratchFolder tmp_;
  fs::path links_;
  fs::path site_;
  network::SkarnSession session_;
  std::unique_ptr<index::PackageFinder> finder_;
  std::unique_ptr<Resolver> resolver_;
};

}  // namespace skarn::resolution::backtracking::test
