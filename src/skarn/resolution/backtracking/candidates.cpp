#include "skarn/resolution/backtracking/candidates.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "skarn/cli/parser.h"
#include "skarn/interpreter/interpreter.h"
#include "skarn/metadata/reader_backend.h"
#include "skarn/models/wheel.h"
#include "skarn/req/constructors.h"
#include "skarn/resolution/backtracking/factory.h"
#include "skarn/resolution/base.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "standards/names.h"

namespace skarn::resolution::backtracking {
namespace {

utils::logging::Logger& logger() {
  static auto& instance = utils::logging::getLogger("skarn.resolution.backtracking.candidates");
  return instance;
}

// The seed itself is shifted in, so the order of calls matters: parts must be fed in the same
// order wherever two hashes are expected to agree.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Agrees with links_equivalent: built from the same cleaned form it compares.
std::size_t clean_link_hash(const models::Link& link) {
  const models::_CleanResult clean = models::clean_link(link);
  std::hash<std::string> h;
  // Only parts of the cleaned form may enter here. Hashing something links_equivalent ignores
  // would give equal links different hashes, and a hashed container of candidates would hold both.
  std::size_t seed = h(clean.parsed.scheme);
  seed = combine(seed, h(clean.parsed.netloc));
  seed = combine(seed, h(clean.parsed.path));
  seed = combine(seed, h(clean.subdirectory));
  for (const auto& [key, values] : clean.query) {
    seed = combine(seed, h(key));
    for (const auto& value : values) seed = combine(seed, h(value));
  }
  for (const auto& [name, digest] : clean.hashes) seed = combine(combine(seed, h(name)), h(digest));
  return seed;
}

// The template's per-requirement options, for the constructors.
cli::Values options_of(const req::InstallRequirement& template_) {
  cli::Values options;
  // A requirement rebuilt from a line of text knows nothing of the options given with the
  // template, so they are handed on under these names.
  options.set("install_options", cli::Value(cli::Value::List(template_.install_options.begin(),
                                                             template_.install_options.end())));
  options.set("global_options", cli::Value(cli::Value::List(template_.global_options.begin(),
                                                            template_.global_options.end())));
  options.set("hashes", cli::Value::object(template_.hash_options));
  return options;
}

// Callers differ only in the line they pass; origin, build settings, the constraint flag and
// user_supplied come from the template, so the rebuilt requirement still tells where it came from.
InstallReqPtr from_line(const std::string& line, const req::InstallRequirement& template_) {
  const cli::Values options = options_of(template_);
  return req::install_req_from_line(line, template_.comes_from, template_.use_pep517,
                                    template_.isolated, &options, template_.constraint,
                                    std::nullopt, template_.user_supplied);
}

}  // namespace

InstallReqPtr make_install_req_from_link(const std::shared_ptr<const models::Link>& link,
                                         const req::InstallRequirement& template_) {
  if (template_.editable) throw std::logic_error("template is editable");
  // The template's own requirement text is preferred, because a bare URL would lose its specifier
  // and extras.
  InstallReqPtr ireq = from_line(template_.req ? template_.req->str() : link->url(), template_);
  // Both links are set after parsing, since a line such as "foo>=1" carries none. The link is what
  // gets prepared and may be a cached wheel, while original_link keeps what the template had.
  ireq->original_link = template_.original_link;
  ireq->link = link;
  return ireq;
}

InstallReqPtr make_install_req_from_editable(const std::shared_ptr<const models::Link>& link,
                                             const req::InstallRequirement& template_) {
  // Mirrors the check in make_install_req_from_link: an editable template belongs here and no
  // other does, so a mismatch is a programming error and not bad user input.
  if (!template_.editable) throw std::logic_error("template not editable");
  const cli::Values options = options_of(template_);
  return req::install_req_from_editable(link->url(), template_.comes_from, template_.use_pep517,
                                        template_.isolated, &options, template_.constraint,
                                        template_.user_supplied, template_.permit_editable_wheels);
}

InstallReqPtr make_install_req_from_dist(const metadata::DistributionRef& dist,
                                         const req::InstallRequirement& template_) {
  // The template's requirement wins. Failing that, a template with a link gives "foo @ " and the
  // URL, and one with neither pins what is installed, as in "foo==1.2".
  std::string line;
  if (template_.req)
    line = template_.req->str();
  else if (template_.link)
    line = dist->canonical_name() + " @ " + template_.link->url();
  else
    line = dist->canonical_name() + "==" + dist->version().str();
  InstallReqPtr ireq = from_line(line, template_);
  // Only a distribution of the reader backend can supply satisfied_by; for another backend the
  // cast gives null and the field stays as the constructor left it.
  if (const auto* backed = dynamic_cast<const metadata::reader_backend::Distribution*>(dist.get()))
    ireq->satisfied_by = backed->reader_distribution();
  return ireq;
}

std::vector<RequirementPtr> BaseCandidate::dependencies_of_dist(
    const std::vector<std::string>& extras, const std::vector<std::string>& requested) const {
  std::vector<RequirementPtr> out;
  for (const standards::Requirement& dependency :
       reading_dependencies([&] { return dist_->iter_dependencies(extras); }))
    out.push_back(factory_->make_requirement_from_spec(dependency.str(), ireq_, requested));
  return out;
}

// -- Link and editable candidates --

InstallRequirementBackedCandidate::InstallRequirementBackedCandidate(
    Factory& factory, std::shared_ptr<const models::Link> link,
    std::shared_ptr<const models::Link> source_link, std::optional<std::string> name,
    std::optional<standards::AnyVersion> version)
    : BaseCandidate(factory, nullptr),
      link_(std::move(link)),
      source_link_(std::move(source_link)),
      expected_name_(std::move(name)),
      expected_version_(std::move(version)) {}

template <class Prepare>
void InstallRequirementBackedCandidate::prepare(Prepare&& prepare_distribution) {
  try {
    dist_ = prepare_distribution();
  } catch (HashError& e) {
    e.req = ireq_;
    throw;
  }
  if (!dist_) throw std::logic_error("the preparer gave no distribution");
  const std::string found_name = dist_->canonical_name();
  if (expected_name_ && *expected_name_ != found_name)
    throw MetadataInconsistent(ireq_, "name", *expected_name_, found_name);
  const standards::AnyVersion found_version = dist_->version();
  if (expected_version_ && !(*expected_version_ == found_version))
    throw MetadataInconsistent(ireq_, "version", expected_version_->str(), found_version.str());
  name_ = expected_name_.value_or(found_name);
  version_ = expected_version_.value_or(found_version);
  hash_ = combine(std::hash<std::string_view>{}(is_editable() ? "editable" : "link"),
                  clean_link_hash(*link_));
}

std::vector<RequirementPtr> InstallRequirementBackedCandidate::iter_dependencies(
    bool with_requires) const {
  return remembered(with_requires, [&] {
    std::vector<RequirementPtr> out;
    if (with_requires) out = dependencies_of_dist({}, {});
    // Added even when with_requires is false, so ignoring dependencies does not lift the limit on
    // the Python version. Dependencies of extras are not asked for here; ExtrasCandidate adds
    // those.
    out.push_back(factory_->make_requires_python_requirement(dist_->requires_python()));
    return out;
  });
}

std::string InstallRequirementBackedCandidate::format_for_error() const {
  const std::string where = link_->is_file() ? link_->file_path() : link_->str();
  return name_ + " " + version_->str() + " (from " + where + ")";
}

bool InstallRequirementBackedCandidate::equals(const Candidate& other) const {
  if (typeid(other) != typeid(*this)) return false;
  const auto& that = static_cast<const InstallRequirementBackedCandidate&>(other);
  return models::links_equivalent(*link_, *that.link_);
}

LinkCandidate::LinkCandidate(std::shared_ptr<const models::Link> link,
                             const req::InstallRequirement& template_, Factory& factory,
                             std::optional<std::string> name,
                             std::optional<standards::AnyVersion> version)
    : InstallRequirementBackedCandidate(factory, link, link, std::move(name), std::move(version)) {
  const std::optional<CacheEntry> cache_entry =
      factory.get_wheel_cache_entry(*link, expected_name_);
  if (cache_entry) {
    logger().debug("Using cached wheel link: {}", cache_entry->link.str());
    // Only link_ moves to the cached wheel. source_link_ keeps the link that was asked for, so
    // equality, hash and error text do not depend on what the cache holds.
    link_ = std::make_shared<const models::Link>(cache_entry->link);
  }
  // Built after the cache lookup, so that the requirement points at the cached wheel when there is
  // one.
  ireq_ = make_install_req_from_link(link_, template_);
  // Checked from the file name alone, before the preparer is called: with "foo" expected,
  // "bar-1.0-py3-none-any.whl" is refused at once. Wheels that are local files skip this and meet
  // the check in prepare.
  if (link_->is_wheel() && !link_->is_file()) {
    // A wheel whose file name names another project or version cannot be
    // this candidate; refused the way the check after preparing would.
    const models::Wheel wheel(link_->filename());
    const std::string wheel_name = standards::canonicalize_name(wheel.name);
    if (expected_name_ && wheel_name != *expected_name_)
      throw MetadataInconsistent(ireq_, "name", wheel_name, *expected_name_);
    const standards::AnyVersion wheel_version = standards::parse(wheel.version);
    if (expected_version_ && !(wheel_version == *expected_version_))
      throw MetadataInconsistent(ireq_, "version", wheel.version, expected_version_->str());
  }
  // Identity, not equality: a requirement found by name has neither link, and
  // its cached wheel still stands for what the user asked for.
  if (cache_entry && cache_entry->persistent && template_.link == template_.original_link)
    ireq_->original_link_is_in_wheel_cache = true;
  // Comes last because the preparer receives ireq_, whose link and cache flag must be settled by
  // then.
  prepare([&] { return factory.preparer().prepare_linked_requirement(*ireq_, true); });
}

std::string LinkCandidate::repr() const {
  return "LinkCandidate(" + skarn::repr(link_->str()) + ")";
}

EditableCandidate::EditableCandidate(std::shared_ptr<const models::Link> link,
                                     const req::InstallRequirement& template_, Factory& factory,
                                     std::optional<std::string> name,
                                     std::optional<standards::AnyVersion> version)
    : InstallRequirementBackedCandidate(factory, link, link, std::move(name), std::move(version)) {
  // No wheel cache is consulted for an editable, so link_ and source_link_ stay the same link, and
  // name and version are first checked in prepare.
  ireq_ = make_install_req_from_editable(link_, template_);
  prepare([&] { return factory.preparer().prepare_editable_requirement(*ireq_); });
}

std::string EditableCandidate::repr() const {
  return "EditableCandidate(" + skarn::repr(link_->str()) + ")";
}

// -- The installed distribution --

AlreadyInstalledCandidate::AlreadyInstalledCandidate(metadata::DistributionRef dist,
                                                     const req::InstallRequirement& template_,
                                                     Factory& factory)
    : BaseCandidate(factory, make_install_req_from_dist(dist, template_)),
      name_(dist->canonical_name()),
      version_(dist->version()),
      editable_(dist->editable()) {
  // Moved only in the body: the base class and the initialisers above still read dist.
  dist_ = std::move(dist);
  factory.preparer().prepare_installed_requirement(*ireq_, "already satisfied");
}

std::vector<RequirementPtr> AlreadyInstalledCandidate::iter_dependencies(bool with_requires) const {
  // Unlike a link candidate, this one adds no Requires-Python requirement, so without dependencies
  // the list is empty.
  if (!with_requires) return {};
  return remembered(true, [&] { return dependencies_of_dist({}, {}); });
}

std::string AlreadyInstalledCandidate::repr() const {
  return "AlreadyInstalledCandidate(" + dist_->repr() + ")";
}

bool AlreadyInstalledCandidate::equals(const Candidate& other) const {
  const auto* that = dynamic_cast<const AlreadyInstalledCandidate*>(&other);
  // Name and version decide, not the folder: two installed copies of "foo" 1.0 count as the same
  // candidate. The hash below uses just these two and a word for the kind.
  return that != nullptr && that->name_ == name_ && *that->version_ == *version_;
}

std::size_t AlreadyInstalledCandidate::hash() const {
  return combine(
      combine(std::hash<std::string_view>{}("installed"), std::hash<std::string>{}(name_)),
      version_->hash());
}

// -- Extras --

ExtrasCandidate::ExtrasCandidate(std::shared_ptr<const BaseCandidate> base_candidate,
                                 std::set<std::string> wanted)
    : base(std::move(base_candidate)),
      extras(std::move(wanted)),
      name_(format_name(base->project_name(), extras)) {}

std::vector<RequirementPtr> ExtrasCandidate::iter_dependencies(bool with_requires) const {
  Factory& factory = base->factory();
  std::vector<RequirementPtr> out{factory.make_requirement_from_candidate(base)};
  if (!with_requires) return out;
  // The metadata may spell an extra otherwise than its canonical form.
  std::map<std::string, std::string> provided;
  for (const std::string& extra :
       reading_dependencies([&] { return base->dist()->iter_provided_extras(); }))
    provided.emplace(standards::canonicalize_name(extra), extra);
  std::vector<std::string> valid;
  for (const std::string& extra : extras) {
    auto it = provided.find(extra);
    if (it != provided.end())
      valid.push_back(it->second);
    else
      logger().warning("{} {} does not provide the extra '{}'", base->name(), base->version().str(),
                       extra);
  }
  for (const standards::Requirement& dependency :
       reading_dependencies([&] { return base->dist()->iter_dependencies(valid); }))
    if (RequirementPtr requirement =
            factory.make_requirement_from_spec(dependency.str(), base->ireq(), valid))
      out.push_back(std::move(requirement));
  return out;
}

std::string ExtrasCandidate::format_for_error() const {
  return base->format_for_error() + " [" + fmt::to_string(fmt::join(extras, ", ")) + "]";
}

std::string ExtrasCandidate::str() const {
  std::string text = base->str();
  std::string joined;
  for (const std::string& extra : extras) joined += (joined.empty() ? "" : ",") + extra;
  // The extras go right after the name: a base text of "foo 1.0" with extras a and b becomes
  // "foo[a,b] 1.0". Without a blank they go at the end.
  const auto blank = text.find(' ');
  if (blank == std::string::npos) return text + "[" + joined + "]";
  return text.substr(0, blank) + "[" + joined + "]" + text.substr(blank);
}

std::string ExtrasCandidate::repr() const {
  std::string set = "{";
  // Written like a Python set: a size above 1 means something already follows the brace, so a
  // comma is due. With no extras the text is replaced to give "set()", as "{}" would read as a
  // dict.
  for (const std::string& extra : extras) set += (set.size() > 1 ? ", " : "") + skarn::repr(extra);
  if (extras.empty()) set = "set(";
  set += extras.empty() ? ")" : "}";
  return "ExtrasCandidate(base=" + base->repr() + ", extras=" + set + ")";
}

bool ExtrasCandidate::equals(const Candidate& other) const {
  const auto* that = dynamic_cast<const ExtrasCandidate*>(&other);
  return that != nullptr && that->extras == extras && base->equals(*that->base);
}

std::size_t ExtrasCandidate::hash() const {
  std::size_t seed = base->hash();
  // A std::set is walked in sorted order, so equal sets of extras give equal hashes however they
  // were filled.
  for (const std::string& extra : extras) seed = combine(seed, std::hash<std::string>{}(extra));
  return seed;
}

// -- The interpreter --

namespace {

standards::AnyVersion python_version(const std::optional<std::vector<int>>& given) {
  std::array<int, 3> numbers{};
  if (given) {
    // Missing parts stay zero and those past the third are ignored: {3, 11} gives "3.11.0". Only
    // an absent value falls back to the running interpreter; an empty list gives "0.0.0".
    for (std::size_t i = 0; i < 3 && i < given->size(); ++i) numbers[i] = (*given)[i];
  } else {
    const auto& info = interpreter::facts().version_info;
    numbers = {info.major, info.minor, info.micro};
  }
  return standards::parse(std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                          std::to_string(numbers[2]));
}

}  // namespace

RequiresPythonCandidate::RequiresPythonCandidate(
    const std::optional<std::vector<int>>& py_version_info)
    : name_(REQUIRES_PYTHON_IDENTIFIER), version_(python_version(py_version_info)) {}

std::string RequiresPythonCandidate::repr() const {
  return "<RequiresPythonCandidate object: " + str() + ">";
}

// Gives null for a null pointer or a candidate of another kind, so callers must test the result;
// otherwise it shares ownership with the argument.
std::shared_ptr<const BaseCandidate> as_base_candidate(const CandidatePtr& candidate) {
  return std::dynamic_pointer_cast<const BaseCandidate>(candidate);
}

}  // namespace skarn::resolution::backtracking
