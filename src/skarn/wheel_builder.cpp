#include "skarn/wheel_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "skarn/cache.h"
#include "skarn/metadata/base.h"
#include "skarn/metadata/metadata.h"
#include "skarn/models/link.h"
#include "skarn/models/wheel.h"
#include "skarn/operations/build/wheel.h"
#include "skarn/operations/build/wheel_editable.h"
#include "skarn/operations/build/wheel_legacy.h"
#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc.h"
#include "skarn/utils/regex.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/scope_exit.h"
#include "skarn/utils/setuptools_build.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/urls.h"
#include "skarn/vcs/versioncontrol.h"
#include "standards/names.h"
#include "standards/version.h"

namespace skarn::wheel_builder {
namespace {

utils::logging::Logger& logger() {
  static auto& l = utils::logging::getLogger("skarn.wheel_builder");
  return l;
}

// A requirement without a name gives "", so that log messages can be written for it as well.
std::string name_of(const req::InstallRequirement& req) {
  return req.name().value_or("");
}

// Every pointer is dereferenced, so the list must not hold a null one.
std::string names_joined(const std::vector<std::shared_ptr<req::InstallRequirement>>& reqs,
                         std::string_view sep) {
  std::string out;
  for (const auto& r : reqs) {
    if (!out.empty()) out += sep;
    out += name_of(*r);
  }
  return out;
}

// A name and a version somewhere in a text, as in "pkg-1.0".
bool _contains_egg_info(std::string_view text) {
  // The search is not anchored and the part after the hyphen need not be a number: "pkg-1.0"
  // matches, but so does "my-tool", while "pkg" does not. Compiled once, on first use.
  static const utils::Regex pattern("(?i)([a-z0-9_.]+)-([a-z0-9_.!+-]+)");
  return pattern.search(text).has_value();
}

// The program's own exceptions give their text through str(); any other gives what().
std::string error_text(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Exception*>(&e)) return ours->str();
  return e.what();
}

void copy_whole(int in, int out, const std::string& from, const std::string& to) {
  utils::read_chunks(
      in,
      [&](std::string_view chunk) {
        while (!chunk.empty()) {
          // One call may write fewer bytes than asked, so the loop goes on with the rest until the
          // chunk is used up.
          ssize_t n = ::write(out, chunk.data(), chunk.size());
          if (n < 0) {
            // A signal interrupted the call before anything was written; the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            throw OSError(errno, to);
          }
          chunk.remove_prefix(static_cast<std::size_t>(n));
        }
      },
      1 << 20);
  (void)from;
}

// Puts the finished wheel at `dest` in one step: renamed when both lie on one
// file system, else copied to a new file beside `dest` and renamed over it.
// A half-copied wheel never bears a wheel's name.
void store_whole(const std::string& wheel_path, const std::string& dest) {
  if (::rename(wheel_path.c_str(), dest.c_str()) == 0) return;
  if (errno != EXDEV) throw OSError(errno, dest);
  const utils::UniqueFd in(::open(wheel_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw OSError(errno, wheel_path);
  utils::AdjacentTmpFile tmp(dest);
  utils::ScopeExit remove_partial([&] { ::unlink(tmp.path().c_str()); });
  copy_whole(in.fd, tmp.fd(), wheel_path, tmp.path());
  tmp.close();
  utils::replace(tmp.path(), dest);
  remove_partial.dismiss();
}

// A best effort after a failed build: an error here is logged and swallowed, as the build is
// already counted as failed.
void _clean_one_legacy(req::InstallRequirement& req, const std::vector<std::string>& global_options,
                       const BuildBackends& backends) {
  logger().info("Running setup.py clean for {}", name_of(req));
  try {
    backends.clean_legacy(req, global_options);
  } catch (const std::exception&) {
    logger().error("Failed cleaning build dir for {}", name_of(req));
  }
}

std::optional<std::string> _build_one_inside_env(req::InstallRequirement& req,
                                                 const std::string& output_dir, bool verify,
                                                 const std::vector<std::string>& build_options,
                                                 const std::vector<std::string>& global_options,
                                                 bool editable, const BuildBackends& backends) {
  // The build writes into this folder and not into output_dir, so an unfinished or rejected wheel
  // stays out of the cache. The object must live until the wheel has been stored.
  utils::TempDirectory temp_dir(utils::TempDirectoryOptions{.kind = "wheel"});
  const std::string name = name_of(req);
  // An undecided use_pep517 counts as a legacy build here.
  const bool pep517 = req.use_pep517.value_or(false);
  std::optional<std::string> wheel_path;
  if (pep517) {
    if (!global_options.empty())
      logger().warning("Ignoring --global-option when building {} using PEP 517", name);
    if (!build_options.empty())
      logger().warning("Ignoring --build-option when building {} using PEP 517", name);
    // Stands outside the try block below, so what the backend throws passes through to build,
    // which records the failure.
    wheel_path = backends.build_pep517(req, temp_dir.path(), editable);
  } else {
    wheel_path = backends.build_legacy(req, temp_dir.path(), global_options, build_options);
  }
  if (wheel_path) {
    std::string wheel_name(utils::basename(*wheel_path));
    std::string dest_path = utils::join_path(output_dir, wheel_name);
    try {
      // These names would make dest_path mean a folder instead of a file in output_dir.
      if (wheel_name.empty() || wheel_name == "." || wheel_name == "..")
        throw InvalidWheelFilename(fmt::format("{} is not a valid wheel filename.", wheel_name));
      // Taken before the wheel is stored, because a rename leaves nothing at the old path to read.
      utils::FileHash hash = utils::hash_file(*wheel_path);
      // Checked before it is stored: a wheel that does not belong to the
      // requirement must never sit in the cache under a valid name.
      if (verify) {
        try {
          _verify_one(req, *wheel_path);
        } catch (const InstallationError& e) {
          // Only these two kinds mean that the wheel itself is wrong. Any other installation error
          // is thrown on to the outer handler and reported as a failed build.
          if (!dynamic_cast<const InvalidWheelFilename*>(&e) &&
              !dynamic_cast<const UnsupportedWheel*>(&e))
            throw;
          logger().warning("Built {} for {} is invalid: {}", editable ? "editable" : "wheel", name,
                           e.str());
          // Leaves at once, so a legacy build whose wheel was rejected does not reach the clean
          // step at the end.
          return std::nullopt;
        }
      }
      store_whole(*wheel_path, dest_path);
      logger().info("Created wheel for {}: filename={} size={} sha256={}", name, wheel_name,
                    hash.length, hash.hexdigest());
      logger().info("Stored in directory: {}", output_dir);
      return dest_path;
    } catch (const std::exception& e) {
      // Failures in hashing or storing end here as well, and then fall through to the clean step.
      logger().warning("Building wheel for {} failed: {}", name, error_text(e));
    }
  }
  // Reached when no wheel was made or when it could not be stored. Only the legacy path has a
  // setup.py clean command to run.
  if (!pep517) _clean_one_legacy(req, global_options, backends);
  return std::nullopt;
}

}  // namespace

// The returned pointer is the scope: the environment is meant to be in force while the caller
// holds it. The void type hides the class, yet the right destructor still runs. Null means that
// the requirement has no environment of its own, and the build runs in the current one.
std::shared_ptr<void> BuildBackends::enter_build_env(req::InstallRequirement& req) const {
  if (!req.build_env) return nullptr;
  return std::make_shared<req::BuildEnvScope>(*req.build_env);
}

// The metadata folder and the hook caller must have been prepared before. A missing one is an
// error in the calling order, not in the package, hence logic_error; under build it still ends as
// one failed requirement.
std::optional<std::string> BuildBackends::build_pep517(req::InstallRequirement& req,
                                                       const std::string& tempd,
                                                       bool editable) const {
  if (!req.metadata_directory || !req.pep517_backend)
    throw std::logic_error("a PEP 517 build needs its metadata and hook caller: " + req.str());
  if (editable)
    return operations::build::build_wheel_editable(name_of(req), *req.pep517_backend,
                                                   *req.metadata_directory, tempd);
  return operations::build::build_wheel_pep517(name_of(req), *req.pep517_backend,
                                               *req.metadata_directory, tempd);
}

// Takes the global options before the build options, the reverse of _build_one. Both are lists of
// strings, so swapped arguments would compile without a message.
std::optional<std::string> BuildBackends::build_legacy(
    req::InstallRequirement& req, const std::string& tempd,
    const std::vector<std::string>& global_options,
    const std::vector<std::string>& build_options) const {
  return operations::build::build_wheel_legacy(name_of(req), req.setup_py_path(),
                                               req.unpacked_source_directory(), global_options,
                                               build_options, tempd);
}

void BuildBackends::clean_legacy(req::InstallRequirement& req,
                                 const std::vector<std::string>& global_options) const {
  utils::SubprocessOptions options;
  options.command_desc = "python setup.py clean";
  options.cwd = req.source_dir;
  utils::call_subprocess(
      utils::make_command(utils::make_setuptools_clean_args(req.setup_py_path(), global_options)),
      options);
}

// Made on first use and shared by all callers, who get a reference that stays valid until the
// process ends.
const BuildBackends& default_backends() {
  static const BuildBackends backends;
  return backends;
}

// The order of the tests matters: constraints and finished wheels are refused for both commands,
// then the wheel command accepts all the rest, and what follows applies to the install command
// only.
bool _should_build(req::InstallRequirement& req, bool need_wheel,
                   const BinaryAllowedPredicate& check_binary_allowed) {
  // A constraint only limits versions and is not itself installed, so there is nothing to build.
  if (req.constraint) return false;
  if (req.is_wheel()) {
    if (need_wheel) logger().info("Skipping {}, due to already being wheel.", name_of(req));
    return false;
  }
  if (need_wheel) return true;
  if (!req.source_dir) return false;
  if (req.editable) return req.supports_pyproject_editable();
  // Tested before the binary check, so a PEP 517 project is built even when binaries are disabled
  // for it; only legacy projects can go through 'setup.py install' instead.
  if (req.use_pep517.value_or(false)) return true;
  if (!check_binary_allowed(req)) {
    logger().info("Skipping wheel build for {}, due to binaries being disabled for it.",
                  name_of(req));
    return false;
  }
  // The legacy build of a wheel depends on this package, so without it the install takes the older
  // way.
  if (!utils::is_wheel_installed()) {
    logger().info("Using legacy 'setup.py install' for {}, since package 'wheel' is not installed.",
                  name_of(req));
    return false;
  }
  return true;
}

bool should_build_for_install_command(req::InstallRequirement& req,
                                      const BinaryAllowedPredicate& check_binary_allowed) {
  return _should_build(req, false, check_binary_allowed);
}

bool should_build_for_wheel_command(req::InstallRequirement& req) {
  // The predicate is never asked, because need_wheel returns before that test; it only fills the
  // parameter.
  return _should_build(req, true, [](const req::InstallRequirement&) { return true; });
}

// Decides whether a wheel may be reused in later runs, which is right only when the link will keep
// naming the same source.
bool _should_cache(const req::InstallRequirement& req) {
  if (req.editable || !req.source_dir || !req.link) return false;
  const models::Link& link = *req.link;
  if (link.is_vcs()) {
    const vcs::VersionControl* backend = vcs::vcs().get_backend_for_scheme(link.scheme());
    // A branch can move on while its link stays the same, and a wheel stored under that link would
    // then be out of date. An unknown scheme is not cached either.
    return backend && backend->is_immutable_rev_checkout(link.url(), *req.source_dir);
  }
  // A file such as "pkg-1.0.tar.gz" names its version, so the wheel can be kept; an archive called
  // just "master.zip" does not.
  return _contains_egg_info(link.splitext().first);
}

std::string _get_cache_dir(const req::InstallRequirement& req, const WheelCache& wheel_cache) {
  if (!req.link) throw std::logic_error("a built requirement needs a link: " + req.str());
  // An empty cache folder name means the same as none: there is no lasting cache.
  bool cache_available = wheel_cache.cache_dir() && !wheel_cache.cache_dir()->empty();
  if (cache_available && _should_cache(req)) return wheel_cache.get_path_for_link(*req.link);
  // Wheels that may not be kept still need a folder, and this one serves the current run.
  return wheel_cache.get_ephem_path_for_link(*req.link);
}

// Compares the file name with the requirement and then with the metadata inside the wheel, and
// throws on the first mismatch. The file name comes first because that test does not need to open
// the wheel.
void _verify_one(const req::InstallRequirement& req, const std::string& wheel_path) {
  std::string canonical_name = standards::canonicalize_name(name_of(req));
  models::Wheel w{std::string(utils::basename(wheel_path))};
  // Both names are brought to canonical form, so "My_Pkg" and "my-pkg" agree.
  if (standards::canonicalize_name(w.name) != canonical_name)
    throw InvalidWheelFilename(fmt::format("Wheel has unexpected file name: expected {}, got {}",
                                           repr(canonical_name), repr(w.name)));
  metadata::FilesystemWheel wheel(wheel_path);
  auto dist = metadata::get_wheel_distribution(wheel, canonical_name);
  standards::AnyVersion version = dist->version();
  std::string dist_verstr = version.str();
  // The versions are compared in canonical form too, so two spellings of one version are no
  // mismatch.
  if (standards::canonicalize_version(dist_verstr) != standards::canonicalize_version(w.version))
    throw InvalidWheelFilename(fmt::format("Wheel has unexpected file name: expected {}, got {}",
                                           repr(dist_verstr), repr(w.version)));
  std::optional<std::string> metadata_version_value = dist->metadata_version();
  if (!metadata_version_value) throw UnsupportedWheel("Missing Metadata-Version");
  auto metadata_version = standards::Version::try_parse(*metadata_version_value);
  if (!metadata_version)
    throw UnsupportedWheel(fmt::format("Invalid Metadata-Version: {}", *metadata_version_value));
  // Compared as versions and not as text, so "1.10" counts as later than "1.2". Metadata "1.1"
  // with a legacy version passes, while "1.2" or "2.1" with one is refused.
  if (metadata_version->compare(standards::Version("1.2")) >= 0 && version.is_legacy())
    throw UnsupportedWheel(
        fmt::format("Metadata 1.2 mandates PEP 440 version, but {} is not", repr(dist_verstr)));
}

std::optional<std::string> _build_one(req::InstallRequirement& req, const std::string& output_dir,
                                      bool verify, const std::vector<std::string>& build_options,
                                      const std::vector<std::string>& global_options, bool editable,
                                      const BuildBackends& backends) {
  const char* artifact = editable ? "editable" : "wheel";
  try {
    // Done before the environment is entered, so a folder that cannot be made costs no build.
    utils::ensure_dir(output_dir);
  } catch (const std::exception& e) {
    logger().warning("Building {} for {} failed: {}", artifact, name_of(req), error_text(e));
    return std::nullopt;
  }
  // Needs a named variable: a discarded result would leave the environment before the build began.
  // It is released on return, after the build has finished.
  auto env = backends.enter_build_env(req);
  return _build_one_inside_env(req, output_dir, verify, build_options, global_options, editable,
                               backends);
}

BuildResult build(const std::vector<std::shared_ptr<req::InstallRequirement>>& requirements,
                  const WheelCache& wheel_cache, bool verify,
                  const std::vector<std::string>& build_options,
                  const std::vector<std::string>& global_options, const BuildBackends& backends) {
  BuildResult result;
  if (requirements.empty()) return result;
  logger().info("Building wheels for collected packages: {}", names_joined(requirements, ", "));
  {
    // Indents the messages of the single builds; the scope ends before the two summary lines.
    auto indent = utils::logging::indent_log();
    for (const auto& r : requirements) {
      // Declared outside the try block, so it is still empty after an exception and the
      // requirement goes to the failure list.
      std::optional<std::string> wheel_file;
      try {
        // Depends on the original link, which is replaced further down once the wheel exists.
        std::string cache_dir = _get_cache_dir(*r, wheel_cache);
        // An editable requirement is built as an editable wheel only if that is permitted for it;
        // otherwise an ordinary wheel is made.
        wheel_file = _build_one(*r, cache_dir, verify, build_options, global_options,
                                r->editable && r->permit_editable_wheels, backends);
      } catch (const std::exception& e) {
        // Whatever one build raises, the others still run and the caller
        // reads the failure list.
        logger().warning("Building wheel for {} failed: {}", name_of(*r), error_text(e));
      }
      if (wheel_file) {
        // From here on the requirement stands for the built wheel, so later steps install that
        // file instead of the source. The local path is read from the new link and has to follow
        // it.
        r->link = std::make_shared<models::Link>(utils::path_to_url(*wheel_file));
        r->local_file_path = r->link->file_path();
        result.built.push_back(r);
      } else {
        // The requirement keeps its original link. Each requirement lands in exactly one of the
        // two lists, in the order given.
        result.failed.push_back(r);
      }
    }
  }
  if (!result.built.empty())
    logger().info("Successfully built {}", names_joined(result.built, " "));
  if (!result.failed.empty()) logger().info("Failed to build {}", names_joined(result.failed, " "));
  return result;
}

}  // namespace skarn::wheel_builder
