#include "skarn/req/req_install.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <random>

#include "skarn/metadata/base.h"
#include "skarn/metadata/reader.h"
#include "skarn/metadata/reader_backend.h"
#include "skarn/models/link.h"
#include "skarn/operations/build/hook_caller.h"
#include "skarn/operations/build/metadata.h"
#include "skarn/operations/build/metadata_editable.h"
#include "skarn/operations/build/metadata_legacy.h"
#include "skarn/pyproject.h"
#include "skarn/utils/deprecation.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/hidden_text.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/misc_env.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/subprocess.h"
#include "skarn/utils/temp_dir.h"
#include "skarn/utils/unpacking.h"
#include "skarn/utils/urls.h"
#include "skarn/utils/virtualenv.h"
#include "skarn/vcs/versioncontrol.h"
#include "standards/names.h"

namespace skarn::req {
namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.req.req_install");
  return instance;
}

// The 32 hex digits of a fresh random (version 4) UUID.
std::string uuid4_hex() {
  // Four draws fill the sixteen bytes, low byte first: a draw of 0x11223344 is stored as 44 33 22
  // 11.
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    unsigned value = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(value >> (8 * k));
  }
  // The high half of byte 6 must read 4 (the version) and the top two bits of byte 8 must read 10
  // (the variant), so 0xff in these places becomes 0x4f and 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A link passed by the caller wins; the URL inside the requirement is used only when there is
// none. The result can still be null, for a plain name with a specifier.
std::shared_ptr<const models::Link> initial_link(const std::optional<standards::Requirement>& req,
                                                 std::shared_ptr<const models::Link> link) {
  if (!link && req && req->url) return std::make_shared<models::Link>(*req->url);
  return link;
}

// Extras passed by the caller replace those of the requirement and are kept as given. Only the
// ones taken from the requirement go through safe_extra.
std::set<std::string> initial_extras(const std::optional<standards::Requirement>& req,
                                     std::set<std::string> extras) {
  if (!extras.empty()) return extras;
  std::set<std::string> out;
  if (req)
    for (const auto& e : req->extras) out.insert(standards::safe_extra(e));
  return out;
}

}  // namespace

// Binds the questions check_if_exists asks to the running environment. Passing another probe there
// changes the answers without touching that method.
InstalledProbe InstalledProbe::current() {
  return {
      [](std::string_view name) { return utils::get_distribution(name); },
      [](const metadata::reader::Distribution& d) { return utils::dist_in_usersite(d); },
      [](const metadata::reader::Distribution& d) { return utils::dist_in_site_packages(d); },
      [] { return utils::running_under_virtualenv(); },
  };
}

InstallRequirement::InstallRequirement(std::optional<standards::Requirement> req_,
                                       ComesFrom comes_from_, InstallRequirementArgs args)
    : req(std::move(req_)),
      comes_from(std::move(comes_from_)),
      editable(args.editable),
      markers(args.markers ? std::move(args.markers)
                           : (req ? req->marker : std::optional<standards::Marker>())),
      install_options(std::move(args.install_options)),
      global_options(std::move(args.global_options)),
      hash_options(std::move(args.hash_options)),
      isolated(args.isolated),
      constraint(args.constraint),
      user_supplied(args.user_supplied),
      extras(initial_extras(req, std::move(args.extras))),
      permit_editable_wheels(args.permit_editable_wheels),
      link(initial_link(req, args.link)),
      original_link(link),
      build_env(std::make_shared<NoOpBuildEnvironment>()),
      use_pep517(args.use_pep517) {
  if (editable) {
    // The editable's own link argument: a URL carried by `req` does not count.
    if (!args.link) throw std::logic_error("an editable requirement needs a link");
    if (args.link->is_file()) source_dir = utils::normpath(utils::abspath(args.link->file_path()));
  }
  if (link && link->is_file()) local_file_path = link->file_path();
}

InstallRequirement::~InstallRequirement() = default;

std::optional<std::string> InstallRequirement::name() const {
  if (!req) return std::nullopt;
  return standards::safe_name(req->name);
}

standards::SpecifierSet InstallRequirement::specifier() const {
  return req ? req->specifier : standards::SpecifierSet();
}

// Exactly one specifier with == or === counts as pinned: foo==1.0 does, while foo==1.0,<2 and a
// bare foo do not.
bool InstallRequirement::is_pinned() const {
  if (!req || req->specifier.size() != 1) return false;
  auto op = req->specifier.specifiers().front().op();
  return op == standards::Operator::equal || op == standards::Operator::arbitrary;
}

// One matching extra is enough. With the marker extra == "test" and the extras dev and test, the
// first pass fails and the second returns true.
bool InstallRequirement::match_markers(const std::vector<std::string>& extras_requested) const {
  if (!markers) return true;
  std::vector<std::string> extras = extras_requested;
  // Without extras the loop still needs one pass, here with an empty extra; otherwise a marker
  // that never mentions extras would be reported as not matching.
  if (extras.empty()) extras.emplace_back();
  standards::MarkerEnvironment env = utils::marker_environment();
  for (const auto& extra : extras) {
    env.extra = extra;
    if (markers->evaluate(env)) return true;
  }
  return false;
}

// Works on a copy, so hash_options stays as the user gave it. The hash in a link's URL is added to
// the allowed ones: that of the current link when trust_internet is set, otherwise only that of
// the link the requirement started with.
utils::Hashes InstallRequirement::hashes(bool trust_internet) const {
  utils::Hashes::Allowed good = hash_options;
  const auto& chosen = trust_internet ? link : original_link;
  if (chosen) {
    if (auto name = chosen->hash_name()) {
      auto found = std::find_if(good.begin(), good.end(),
                                [&](const auto& entry) { return entry.first == *name; });
      // The iterator is taken anew from insert, because the old end position does not refer to the
      // new entry.
      if (found == good.end()) found = good.insert(good.end(), {*name, {}});
      found->second.push_back(*chosen->hash());
    }
  }
  return utils::Hashes(good);
}

// The origin is either plain text or a parent requirement, whose own from_path continues the
// chain. Empty text and a null parent both count as no origin.
std::optional<std::string> InstallRequirement::origin_text() const {
  if (const auto* text = std::get_if<std::string>(&comes_from)) {
    if (text->empty()) return std::nullopt;
    return *text;
  }
  if (const auto* parent = std::get_if<std::shared_ptr<const InstallRequirement>>(&comes_from))
    if (*parent) return (*parent)->from_path();
  return std::nullopt;
}

namespace {

// The requirement's text with the password of its URL hidden. Every text form
// of a requirement (messages, origins, logs) shows this one; `req` itself keeps
// the URL whole for fetching and for comparing.
std::string shown_text(const standards::Requirement& requirement) {
  if (!requirement.url) return requirement.str();
  standards::Requirement shown = requirement;
  shown.url = utils::redact_auth_from_url(*requirement.url);
  return shown.str();
}

}  // namespace

// Recurses through origin_text up to the first origin that is text: c required by b, which came
// from "-r reqs.txt", gives c->b->-r reqs.txt. An unnamed requirement yields nothing, which also
// ends the chain for its children.
std::optional<std::string> InstallRequirement::from_path() const {
  if (!req) return std::nullopt;
  std::string s = shown_text(*req);
  if (auto origin = origin_text(); origin && !origin->empty()) s += "->" + *origin;
  return s;
}

// A missing folder is a mistake in the order of calls, not in the user's input, hence logic_error
// and not InstallationError.
const std::string& InstallRequirement::require_source_dir() const {
  if (!source_dir) throw std::logic_error("No source dir for " + str());
  return *source_dir;
}

bool InstallRequirement::is_wheel() const {
  return link && link->is_wheel();
}

std::string InstallRequirement::unpacked_source_directory() const {
  const std::string& root = require_source_dir();
  std::optional<std::string> sub = link ? link->subdirectory_fragment() : std::nullopt;
  if (!sub || sub->empty()) return root;
  // A build must not be pointed at a folder outside what was unpacked.
  std::string joined = utils::normpath(utils::join_path(root, *sub));
  // With the root /tmp/p, the fragment ../x normalises to /tmp/x and is refused, while a/../b
  // becomes /tmp/p/b and passes. A leading slash is refused whatever the joined path turns out to
  // be.
  if (sub->front() == '/' || !utils::is_within_directory(root, joined))
    throw InstallationError(fmt::format(
        "Invalid subdirectory fragment {} in {}: it must be a relative path inside the project",
        skarn::repr(*sub), utils::redact_auth_from_url(link->url())));
  return utils::join_path(root, *sub);
}

// Only builds the path; the file need not exist. isolated_editable_sanity_check does the test on
// disk.
std::string InstallRequirement::setup_py_path() const {
  (void)require_source_dir();
  return utils::join_path(unpacked_source_directory(), "setup.py");
}

std::string InstallRequirement::setup_cfg_path() const {
  (void)require_source_dir();
  return utils::join_path(unpacked_source_directory(), "setup.cfg");
}

std::string InstallRequirement::pyproject_toml_path() const {
  (void)require_source_dir();
  return utils::join_path(unpacked_source_directory(), "pyproject.toml");
}

// With all parts present the text reads like foo==1.0 from LINK in LOCATION (from -r reqs.txt). It
// must work at any stage, since error messages use it before a name, link or source folder is
// known.
std::string InstallRequirement::str() const {
  std::string s;
  if (req) {
    s = shown_text(*req);
    if (link) s += " from " + utils::redact_auth_from_url(link->url());
  } else if (link) {
    s = utils::redact_auth_from_url(link->url());
  } else {
    s = "<InstallRequirement>";
  }
  if (satisfied_by) s += " in " + utils::display_path(satisfied_by->location());
  if (auto origin = origin_text(); origin && !origin->empty()) s += " (from " + *origin + ")";
  return s;
}

std::string InstallRequirement::repr() const {
  return fmt::format("<{} object: {} editable={}>", "InstallRequirement", str(),
                     skarn::repr(editable));
}

std::optional<std::string> InstallRequirement::original_link_text() const {
  if (!original_link) return std::nullopt;
  return original_link->str();
}

std::optional<std::string> InstallRequirement::req_text() const {
  if (!req) return std::nullopt;
  return shown_text(*req);
}

std::string InstallRequirement::ensure_build_location(const std::string& build_dir, bool autodelete,
                                                      bool parallel_builds) {
  // Set only in the unnamed case below, so that repeated calls return the same folder instead of
  // making a new one each time.
  if (temp_build_dir_) return temp_build_dir_->path();
  if (!req) {
    // The name is not known yet: a fresh folder of its own.
    temp_build_dir_ = std::make_unique<utils::TempDirectory>(utils::TempDirectoryOptions{
        .kind = std::string(utils::tempdir_kinds::REQ_BUILD), .globally_managed = true});
    return temp_build_dir_->path();
  }
  std::string dir_name = standards::canonicalize_name(*name());
  // The random suffix keeps simultaneous builds of one project apart: Foo_Bar becomes foo-bar, an
  // underscore and 32 hex digits. Without parallel builds the folder name is the same on each
  // call.
  if (parallel_builds) dir_name += "_" + uuid4_hex();
  // With an error code exists does not throw; a check that fails reads as "missing" and goes on to
  // ensure_dir.
  std::error_code ec;
  if (!std::filesystem::exists(build_dir, ec)) {
    logger().debug("Creating directory {}", build_dir);
    utils::ensure_dir(build_dir);
  }
  std::string actual = utils::join_path(build_dir, dir_name);
  // The path is used after this local object is gone, so the folder's life must not end with this
  // scope. autodelete chooses between leaving the deletion to the registry and not deleting.
  utils::TempDirectory registered(utils::TempDirectoryOptions{
      .path = actual,
      .delete_ = autodelete ? utils::Delete::registry : utils::Delete::no,
      .kind = std::string(utils::tempdir_kinds::REQ_BUILD),
      .globally_managed = true});
  return registered.path();
}

void InstallRequirement::ensure_has_source_dir(const std::string& parent_dir, bool autodelete,
                                               bool parallel_builds) {
  if (!source_dir) source_dir = ensure_build_location(parent_dir, autodelete, parallel_builds);
}

// Reports through two members: satisfied_by for an installed copy that will do, should_reinstall
// for one to be replaced. When the requirement is unnamed or nothing is installed, both keep the
// values they had.
void InstallRequirement::check_if_exists(bool use_user_site, const InstalledProbe& probe) {
  if (!req) return;
  auto existing = probe.get_distribution(req->name);
  if (!existing) return;
  bool compatible = false;
  try {
    compatible = req->specifier.contains(standards::parse(existing->version()), true);
  } catch (const ValueError&) {
    compatible = false;  // no version known
  }
  if (!compatible) {
    satisfied_by = nullptr;
    // Without user-site installs the unsuitable copy is simply replaced. With them, it is replaced
    // only if it lives in the user site itself. A copy in the site-packages of a virtualenv is an
    // error, as it would come first on sys.path, and a copy elsewhere sets no flag, so both can
    // exist side by side.
    if (!use_user_site) {
      should_reinstall = true;
    } else if (probe.in_usersite(*existing)) {
      should_reinstall = true;
    } else if (probe.running_under_virtualenv() && probe.in_site_packages(*existing)) {
      throw InstallationError(fmt::format(
          "Will not install to the user site because it will lack sys.path precedence to {} in {}",
          existing->project_name(), existing->location()));
    }
    return;
  }
  // Even a suitable version is reinstalled for an editable, because the installed copy need not
  // point at this source folder.
  if (editable) {
    should_reinstall = true;
    satisfied_by = nullptr;
    return;
  }
  satisfied_by = existing;
}

void InstallRequirement::update_editable() {
  update_editable(
      [](std::string_view scheme) { return vcs::vcs().get_backend_for_scheme(scheme); });
}

// An unknown link ends the call quietly and is tested first; only after that does a requirement
// that is not editable count as a caller's mistake. The lookup is a parameter so that callers can
// supply their own backends.
void InstallRequirement::update_editable(
    const std::function<const vcs::VersionControl*(std::string_view scheme)>& backend_for_scheme) {
  if (!link) {
    logger().debug("Cannot update repository at {}; repository location is unknown",
                   source_dir.value_or("None"));
    return;
  }
  if (!editable) throw std::logic_error("update_editable of a requirement that is not editable");
  const std::string& dest = require_source_dir();
  // The sources of a file link are already in place, so there is nothing to fetch, and no backend
  // is looked up.
  if (link->scheme() == "file") return;
  const vcs::VersionControl* backend = backend_for_scheme(link->scheme());
  if (!backend)
    throw std::logic_error("Unsupported VCS URL " + utils::redact_auth_from_url(link->url()));
  // The backend needs the whole URL, credentials included, so it gets a hide_url wrapper and not
  // the redacted text used in messages.
  backend->obtain(dest, utils::hide_url(link->url()));
}

// -- Building: the build-system decision and the metadata --

void NoOpBuildEnvironment::install_requirements(index::PackageFinder&,
                                                const std::vector<std::string>&, std::string_view,
                                                std::string_view) {
  // The constructor puts this environment into build_env as a placeholder. Code that has to
  // install build requirements must replace it first.
  throw std::logic_error("NoOpBuildEnvironment cannot install requirements");
}

namespace {

// A path whose status cannot be read counts as no file instead of throwing.
bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A metadata field the build must have written.
std::string required_field(const utils::rfc822::Message& metadata, std::string_view field,
                           const std::optional<std::string>& metadata_directory) {
  auto value = metadata.get(field);
  if (!value)
    throw InstallationError(fmt::format("The metadata generated in {} has no {} field",
                                        metadata_directory.value_or("None"), field));
  return *value;
}

}  // namespace

// Needs source_dir, because the paths passed on are derived from it. use_pep517 is both input and
// output: the wish of the caller before, the decision afterwards. The skarn:: prefix is required,
// since inside the class the plain name means this method.
void InstallRequirement::load_pyproject_toml() {
  auto details =
      skarn::load_pyproject_toml(use_pep517, pyproject_toml_path(), setup_py_path(), str());
  if (!details) {
    use_pep517 = false;
    return;
  }
  use_pep517 = true;
  requirements_to_check = details->check;
  pyproject_requires = details->requires_;
  pep517_backend = std::make_shared<BuildBackendHookCaller>(
      unpacked_source_directory(), details->backend, details->backend_path);
}

// The first real query runs the backend and its answer is kept. The early false, given before a
// backend exists, is not kept, so asking too soon does not spoil a later call.
bool InstallRequirement::supports_pyproject_editable() {
  if (use_pep517 != true || !pep517_backend) return false;
  if (supports_editable_) return *supports_editable_;
  // The environment is entered before the runner is set and, as locals are destroyed in reverse,
  // left after the runner is restored. Both must live until supported_features has returned.
  BuildEnvScope entered(*build_env);
  auto scope = pep517_backend->subprocess_runner(
      utils::runner_with_spinner_message("Checking if build backend supports build_editable"));
  const auto features = pep517_backend->supported_features();
  supports_editable_ =
      std::find(features.begin(), features.end(), "build_editable") != features.end();
  return *supports_editable_;
}

// The cheap tests stand first, so the backend is asked only for an editable that uses
// pyproject.toml. Either a setup.py or a setup.cfg is enough to pass without the hook.
void InstallRequirement::isolated_editable_sanity_check() {
  if (editable && use_pep517 == true && !supports_pyproject_editable() &&
      !is_file(setup_py_path()) && !is_file(setup_cfg_path()))
    throw InstallationError(fmt::format(
        "Project {} has a 'pyproject.toml' and its build backend is missing the "
        "'build_editable' hook. Since it does not have a 'setup.py' nor a 'setup.cfg', it cannot "
        "be installed in editable mode. Consider using a build backend that supports PEP 660.",
        str()));
}

void InstallRequirement::prepare_metadata() {
  (void)require_source_dir();
  if (use_pep517 == true) {
    if (!pep517_backend) throw std::logic_error("prepare_metadata before load_pyproject_toml");
    // An editable gets editable metadata only if such wheels are permitted and the backend has the
    // hook; in all other cases the ordinary metadata is generated. The order of the tests avoids
    // running the backend when the answer cannot matter.
    if (editable && permit_editable_wheels && supports_pyproject_editable())
      metadata_directory =
          operations::build::generate_editable_metadata(*build_env, *pep517_backend);
    else
      metadata_directory = operations::build::generate_metadata(*build_env, *pep517_backend);
  } else {
    const std::string details =
        name() ? *name() : "from " + (link ? link->str() : std::string("None"));
    metadata_directory = operations::build::generate_metadata_legacy(
        *build_env, setup_py_path(), unpacked_source_directory(), isolated, details);
  }

  // Can be read only now, because get_dist throws while metadata_directory is unset.
  const utils::rfc822::Message& meta = metadata();
  const std::string metadata_name = required_field(meta, "Name", metadata_directory);
  if (!name()) {
    const std::string version = required_field(meta, "Version", metadata_directory);
    // A version that does not parse cannot be compared with ==, so === matches its text literally:
    // 1.0 gives foo==1.0, while 2004d gives foo===2004d.
    const char* op = standards::Version::try_parse(version) ? "==" : "===";
    req = standards::Requirement(metadata_name + op + version);
  } else if (standards::canonicalize_name(req->name) !=
             standards::canonicalize_name(metadata_name)) {
    // Names are compared in canonical form, so Foo_Bar and foo-bar do not get here. The warning
    // has to precede the assignment, since name() reads req. The new requirement is a bare name:
    // the old specifier is dropped, and the version check below then has nothing to object to.
    const std::string canonical = standards::canonicalize_name(metadata_name);
    logger().warning(
        "Generating metadata for package {} produced metadata for project name {}. Fix your "
        "#egg={} fragments.",
        *name(), canonical, *name());
    req = standards::Requirement(canonical);
  }
  assert_source_matches_version();
}

// Parsed on first use and then kept, so a later change of metadata_directory has no effect unless
// parsed_metadata is cleared too. The reference points into this object.
const utils::rfc822::Message& InstallRequirement::metadata() {
  if (!parsed_metadata) parsed_metadata = get_dist()->metadata();
  return *parsed_metadata;
}

// Derives the distribution from the folder's name and place: /tmp/m/foo-1.0.dist-info/ loses its
// trailing slash, which would hide the last component, and gives the base /tmp/m and the project
// foo. Each call builds a new object.
metadata::DistributionRef InstallRequirement::get_dist() const {
  if (!metadata_directory) throw std::logic_error("get_dist before the metadata was prepared");
  std::string folder = *metadata_directory;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string base_dir = utils::dirname(folder);
  const std::string dist_dir_name(utils::basename(folder));
  std::shared_ptr<metadata::reader::Distribution> dist;
  auto provider = std::make_shared<metadata::reader::PathMetadata>(folder);
  // An .egg-info folder loses only its suffix, so foo-bar.egg-info gives foo-bar. Any other name
  // is taken as dist-info.
  if (dist_dir_name.ends_with(".egg-info")) {
    const std::string project = utils::splitext(dist_dir_name).first;
    dist = std::make_shared<metadata::reader::Distribution>(
        base_dir, provider, project, std::nullopt, metadata::reader::DistKind::egg_info);
  } else {
    // Cutting at the first hyphen works because dist-info names write hyphens in the project part
    // as underscores: my_pkg-1.0.dist-info gives my_pkg. Without a hyphen the whole name is kept.
    const std::string project = dist_dir_name.substr(0, dist_dir_name.find('-'));
    dist = std::make_shared<metadata::reader::Distribution>(
        base_dir, provider, project, std::nullopt, metadata::reader::DistKind::dist_info);
  }
  return std::make_shared<metadata::reader_backend::Distribution>(std::move(dist));
}

// A mismatch only warns and the installation goes on. With no req or an empty specifier, any
// version is accepted.
void InstallRequirement::assert_source_matches_version() {
  const std::string version = required_field(metadata(), "version", metadata_directory);
  if (req && !req->specifier.empty() && !req->specifier.contains(version)) {
    logger().warning("Requested {}, but installing version {}", str(), version);
    return;
  }
  logger().debug("Source in {} has version {}, which satisfies requirement {}",
                 utils::display_path(source_dir.value_or("")), version, str());
}

// The first problem found is the one returned, so an editable with extras is reported as editable.
// An empty result means the constraint is acceptable; otherwise the deprecation is announced here
// and the caller decides what to do with the text.
std::string check_invalid_constraint_type(const InstallRequirement& req) {
  std::string problem;
  if (!req.name())
    problem = "Unnamed requirements are not allowed as constraints";
  else if (req.editable)
    problem = "Editable requirements are not allowed as constraints";
  else if (!req.extras.empty())
    problem = "Constraints cannot have extras";
  if (!problem.empty())
    utils::deprecated(
        "Constraints are only allowed to take the form of a package name and a version "
        "specifier. Other forms were originally permitted as an accident of the "
        "implementation, but were undocumented. The new implementation of the resolver no "
        "longer supports these forms.",
        "replacing the constraint with a requirement", std::nullopt, std::nullopt, 8210);
  return problem;
}

}  // namespace skarn::req
