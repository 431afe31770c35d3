#include "skarn/metadata/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/encoding.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/logging.h"
#include "skarn/utils/repr.h"
#include "skarn/utils/rfc822.h"
#include "skarn/utils/zip_archive.h"
#include "standards/names.h"
#include "standards/text.h"
#include "standards/version.h"

namespace skarn::metadata::reader {
namespace fs = std::filesystem;
using standards::text::strip;

namespace {

auto& logger() {
  static auto& instance = utils::logging::getLogger("skarn.metadata.reader");
  return instance;
}

using standards::text::lower;

// `suffix` must be given in lower case, since only the tail of `s` is lowered before the
// comparison.
bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

// stat() follows symbolic links, so a link to a folder counts as a folder. Any failure, such as a
// dangling link or a denied permission, reads as "no"; is_file() and exists() behave the same way.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Folder entries sorted by name, so that scans do not depend on the order the
// file system lists them in; empty when the folder cannot be listed.
std::vector<std::string> listdir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep an unreadable folder from throwing. An error part way through
  // ends the loop and keeps the names gathered so far.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Absent means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The interpreter's os.path.splitext: the extension starts at the last dot
// of the last component that is not a leading dot.
std::pair<std::string_view, std::string_view> py_splitext(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  // A dot before `start` belongs to a folder name: "a.b/c" has no extension.
  if (dot == std::string_view::npos || dot < start) return {path, {}};
  std::size_t first = start;
  while (first < path.size() && path[first] == '.') ++first;
  // Leading dots do not start an extension, so ".egg-info" alone is all base, while
  // "foo-1.0.dist-info" splits into "foo-1.0" and ".dist-info".
  if (dot < first) return {path, {}};
  return {path.substr(0, dot), path.substr(dot)};
}

// The parts of an egg-style file name. Parsing stops at the first part that does not fit, which
// leaves that part and the ones after it unset.
struct EggName {
  std::optional<std::string> name, version, py_version;
};

// "name[-version[-pyX.Y[-platform]]]", each part free of "-".
EggName parse_egg_name(std::string_view base) {
  EggName out;
  std::size_t dash = base.find('-');
  if (dash == 0) return out;
  out.name = std::string(base.substr(0, dash));
  if (dash == std::string_view::npos || dash + 1 >= base.size() || base[dash + 1] == '-')
    return out;
  std::size_t ver_end = base.find('-', dash + 1);
  out.version = std::string(base.substr(dash + 1, ver_end - dash - 1));
  if (ver_end == std::string_view::npos) return out;
  std::string_view rest = base.substr(ver_end + 1);
  if (rest.size() < 3 || !standards::text::starts_with_nocase(rest, 0, "py") || rest[2] == '-')
    return out;
  // For "foo-1.0-py3.11-linux", `rest` is "py3.11-linux" and its dash is at 6, so four characters
  // from 2 give "3.11". Without a platform, find() returns npos and substr() stops at the end of
  // the text.
  out.py_version = std::string(rest.substr(2, rest.find('-') - 2));
  return out;
}

std::string decode_metadata(const std::string& bytes, std::string_view name) {
  try {
    return utils::decode_utf8(bytes);
  } catch (UnicodeDecodeError& e) {
    // The exception is caught by reference and rethrown with a bare throw, so the added context
    // with the file name reaches the caller.
    e.context = " in " + std::string(name) + " file";
    throw;
  }
}

// Requirement lines: " #" comments dropped, a trailing backslash joins the
// next line.
std::vector<standards::Requirement> parse_requirements(const std::vector<std::string>& lines) {
  std::vector<standards::Requirement> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (auto hash = line.find(" #"); hash != std::string::npos) line.resize(hash);
    while (line.ends_with('\\') && i + 1 < lines.size()) {
      line.pop_back();
      line = std::string(strip(line)) + lines[++i];
      if (auto hash = line.find(" #"); hash != std::string::npos) line.resize(hash);
    }
    std::string_view text = strip(line);
    if (text.empty()) continue;
    try {
      out.emplace_back(text);
    } catch (const standards::InvalidRequirement& e) {
      throw InvalidRequirementLine(std::string(text), e);
    }
  }
  return out;
}

std::vector<standards::Requirement> parse_requirements(std::string_view text) {
  return parse_requirements(yield_lines(text));
}

// Evaluates a marker as if `extra` had been requested; an empty string stands for no extra. A
// requirement without a marker applies everywhere.
bool marker_passes(const std::optional<standards::Marker>& marker, std::string_view extra) {
  if (!marker) return true;
  standards::MarkerEnvironment env = utils::marker_environment();
  env.extra = std::string(extra);
  return marker->evaluate(env);
}

// Finds or appends the value for a key in a vector of pairs, which keeps the order of first
// appearance. The reference lasts only until the next insertion, since growing the vector may move
// its elements.
template <class Map, class Key>
auto& entry_for(Map& map, const Key& key) {
  for (auto& [k, v] : map)
    if (k == key) return v;
  return map.emplace_back(key, typename Map::value_type::second_type{}).second;
}

bool is_word_char(char c) {
  // Bytes from 0x80 up are parts of multi-byte UTF-8 characters. They are accepted without
  // decoding, so that names with non-ASCII letters pass.
  return standards::text::is_alnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    // The result is a length in bytes, so a whitespace character that takes several bytes is
    // stepped over whole.
    std::size_t n = standards::text::space_at(s, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

// Takes dots in any position, so "a..b" is read as one word; is_module_name() is the stricter
// check, used for group names.
std::size_t dotted_word_end(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (is_word_char(s[pos]) || s[pos] == '.')) ++pos;
  return pos;
}

// A group name: words joined by single dots.
bool is_module_name(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Reading s[i + 1] stays in range because the last character was already found not to be a
    // dot.
    if (s[i] == '.' && s[i + 1] == '.') return false;
    if (s[i] != '.' && !is_word_char(s[i])) return false;
  }
  return true;
}

// The first line that is neither blank nor a comment names the target, joined to the folder of the
// link file. A file that cannot be read or has no such line gives an empty string, which
// find_on_path() takes as no target.
std::string egg_link_target(const std::string& egg_link) {
  auto bytes = read_bytes(egg_link);
  if (!bytes) return {};
  for (const auto& line : yield_lines(*bytes))
    return utils::join_path(utils::dirname(egg_link), line);
  return {};
}

bool is_unpacked_egg(const std::string& path) {
  return ends_with_nocase(path, ".egg") && is_file(path + "/EGG-INFO/PKG-INFO");
}

// Handles both forms of a metadata entry: a folder with several files, or a single file that
// serves as PKG-INFO. The distribution's location is the folder around the entry, not the entry
// itself.
std::vector<DistributionPtr> distributions_from_metadata(const std::string& path) {
  std::string root = utils::dirname(path);
  std::shared_ptr<const MetadataProvider> metadata;
  if (is_dir(path)) {
    if (listdir(path).empty()) return {};  // an empty leftover folder
    metadata = std::make_shared<PathMetadata>(path);
  } else {
    metadata = std::make_shared<FileMetadata>(path);
  }
  return {Distribution::from_location(root, utils::basename(path), std::move(metadata))};
}

std::vector<DistributionPtr> find_in_zip(const std::string& path) {
  // A wheel is a ZIP archive as well, so it is turned away by its name before anything is opened.
  if (ends_with_nocase(path, ".whl")) return {};
  try {
    auto metadata = std::make_shared<EggZipMetadata>(path);
    if (!metadata->is_egg()) return {};
    return {Distribution::from_location(path, utils::basename(path), std::move(metadata))};
  } catch (const utils::ZipError&) {
    return {};  // a file on the path that is no archive holds no distribution
  }
}

// The version key of an entry name: each "-" part and the extension as a
// standard version, 0 where it is not one.
std::vector<standards::Version> entry_version_key(std::string_view name) {
  static const standards::Version zero("0");
  // "foo-1.10.egg" gives the key 0, 1.10, 0 and "foo-1.9.egg" gives 0, 1.9, 0. The first is
  // therefore the newer, although plain text order would put "1.9" above "1.10".
  auto [base, ext] = py_splitext(name);
  std::vector<standards::Version> key;
  auto add = [&](std::string_view part) {
    auto v = standards::Version::try_parse(part);
    key.push_back(v ? *v : zero);
  };
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = base.find('-', start);
    add(base.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  add(ext);
  return key;
}

enum class Factory { none, metadata, egg, egg_link };

// An ".egg-info" entry may be a file or a folder, but ".dist-info" has to be a folder. With `only`
// set, eggs and egg links are passed over and just the metadata entries directly in the folder
// count.
Factory factory_for(const std::string& path_item, const std::string& entry, bool only) {
  std::string low = lower(entry);
  if (low.ends_with(".egg-info")) return Factory::metadata;
  if (low.ends_with(".dist-info") && is_dir(path_item + "/" + entry)) return Factory::metadata;
  if (!only && low.ends_with(".egg")) return Factory::egg;
  if (!only && low.ends_with(".egg-link")) return Factory::egg_link;
  return Factory::none;
}

// A folder that is itself an unpacked egg yields one distribution, and its contents are not
// scanned. Otherwise each recognised entry is expanded in turn; eggs and egg links go back through
// find_distributions(), which may call this function again for the nested folder.
std::vector<DistributionPtr> find_on_path(const std::string& path_item, bool only) {
  if (is_unpacked_egg(path_item))
    return {Distribution::from_location(path_item, utils::basename(path_item),
                                        std::make_shared<PathMetadata>(path_item + "/EGG-INFO"))};
  struct Found {
    std::string name;
    Factory factory;
    std::vector<standards::Version> key;
  };
  std::vector<Found> found;
  for (auto& name : listdir(path_item)) {
    Factory f = factory_for(path_item, name, only);
    if (f == Factory::none) continue;
    // The key is computed before the name is moved into `found`; the other order would read a
    // moved-from string.
    auto key = entry_version_key(name);
    found.push_back({std::move(name), f, std::move(key)});
  }
  // Newest first, so that the first of several versions of one project wins.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.key > b.key; });
  std::vector<DistributionPtr> out;
  for (const auto& f : found) {
    std::string full = utils::join_path(path_item, f.name);
    std::vector<DistributionPtr> dists;
    switch (f.factory) {
      case Factory::metadata:
        dists = distributions_from_metadata(full);
        break;
      case Factory::egg:
        // An egg may be a folder or a ZIP file, and find_distributions() tells the two apart.
        dists = find_distributions(full, false);
        break;
      case Factory::egg_link:
        if (std::string target = egg_link_target(full); !target.empty())
          dists = find_distributions(target, false);
        break;
      case Factory::none:
        break;
    }
    std::move(dists.begin(), dists.end(), std::back_inserter(out));
  }
  return out;
}

std::string dist_text(const Distribution& dist) {
  return dist.str();
}

}  // namespace

// -- Text helpers --

std::vector<std::string> yield_lines(std::string_view text) {
  // Lines come out stripped, without blank ones and those that start with "#". A "#" later in a
  // line stays; parse_requirements() deals with it.
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = strip(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
  }
  return out;
}

std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> split_sections(
    std::string_view text) {
  // Lines before the first heading form a section without a name. For "x", "[a]", "y", "[b]" the
  // result is (none: x), (a: y), (b: empty). A text with no lines still gives one unnamed, empty
  // section, which callers have to expect.
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> out;
  std::optional<std::string> section;
  std::vector<std::string> content;
  for (auto& line : yield_lines(text)) {
    if (line.starts_with('[')) {
      if (!line.ends_with(']')) throw ValueError("Invalid section heading: " + skarn::repr(line));
      // An empty heading with nothing under it leaves no trace.
      if ((section && !section->empty()) || !content.empty())
        out.emplace_back(section, std::move(content));
      section = std::string(strip(std::string_view(line).substr(1, line.size() - 2)));
      // The vector may have been moved from just above, which leaves its contents unspecified;
      // clear() gives the new section an empty start.
      content.clear();
    } else {
      content.push_back(std::move(line));
    }
  }
  out.emplace_back(section, std::move(content));  // the last part, even when empty
  return out;
}

// A valid version comes back in its standard form. Anything else is made fit for use: "2021
// spring_b" becomes "2021.spring-b", with spaces turned into dots and each run of other characters
// into one dash.
std::string safe_version(std::string_view version) {
  if (auto v = standards::Version::try_parse(version)) return v->str();
  std::string spaced(version);
  std::replace(spaced.begin(), spaced.end(), ' ', '.');
  std::string out;
  bool in_run = false;
  for (char c : spaced) {
    if (standards::text::is_alnum(c) || c == '.') {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

// -- Providers --

bool PathMetadata::has_metadata(std::string_view name) const {
  return exists(utils::join_path(egg_info_, name));
}

std::string PathMetadata::get_metadata(std::string_view name) const {
  std::string path = utils::join_path(egg_info_, name);
  utils::check_path(path);
  // Opening a folder as a file can succeed on POSIX and would then read as empty text, so this
  // case is turned into an error first.
  if (is_dir(path)) throw OSError(EISDIR, path);
  auto bytes = read_bytes(path);
  // The failed open leaves its cause in errno; ENOENT stands in when that is zero.
  if (!bytes) throw OSError(errno ? errno : ENOENT, path);
  return decode_metadata(*bytes, name);
}

bool PathMetadata::metadata_isdir(std::string_view name) const {
  return is_dir(utils::join_path(egg_info_, name));
}

std::vector<std::string> PathMetadata::metadata_listdir(std::string_view name) const {
  return listdir(utils::join_path(egg_info_, name));
}

// The single file stands for PKG-INFO, and no other metadata name exists here.
bool FileMetadata::has_metadata(std::string_view name) const {
  return name == "PKG-INFO" && is_file(path_);
}

std::string FileMetadata::get_metadata(std::string_view name) const {
  if (name != "PKG-INFO") throw LookupError("No metadata except PKG-INFO is available");
  auto bytes = read_bytes(path_);
  if (!bytes) throw OSError(errno ? errno : ENOENT, path_);
  // Text that is not UTF-8 is repaired with a warning here, whereas the folder and ZIP providers
  // let the decoding error through.
  if (utils::is_valid_utf8(*bytes)) return *bytes;
  logger().warning("{} could not be properly decoded in UTF-8", path_);
  // Every byte that does not start a valid sequence becomes U+FFFD.
  std::string out;
  std::string_view rest = *bytes;
  // Each turn takes the shortest valid prefix of one to four bytes, which is one character. For
  // the bytes "f", E9, "s", the "f" is copied, no prefix starting at E9 is valid, so that byte
  // alone is replaced, and "s" is copied next.
  while (!rest.empty()) {
    std::size_t good = 1;
    while (good <= std::min<std::size_t>(4, rest.size()) &&
           !utils::is_valid_utf8(rest.substr(0, good)))
      ++good;
    if (good <= std::min<std::size_t>(4, rest.size())) {
      out.append(rest.substr(0, good));
      rest.remove_prefix(good);
    } else {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    }
  }
  return out;
}

// Defined here rather than in the header, which knows the type only by name; the destructor is
// defined below it because unique_ptr needs the complete type to delete it.
struct EggZipMetadata::Archive {
  utils::ZipArchive zip;
};

EggZipMetadata::EggZipMetadata(std::string egg_path)
    : egg_path_(std::move(egg_path)),
      archive_(std::make_unique<Archive>(Archive{utils::ZipArchive::open_file(egg_path_)})) {}

EggZipMetadata::~EggZipMetadata() = default;

bool EggZipMetadata::has_metadata(std::string_view name) const {
  std::string member = "EGG-INFO/" + std::string(name);
  // A ZIP archive need not have entries for its folders, so a folder is recognised by the members
  // beneath it.
  return archive_->zip.contains(member) || metadata_isdir(name);
}

std::string EggZipMetadata::get_metadata(std::string_view name) const {
  return decode_metadata(archive_->zip.read("EGG-INFO/" + std::string(name)), name);
}

bool EggZipMetadata::metadata_isdir(std::string_view name) const {
  std::string prefix = "EGG-INFO/" + std::string(name);
  // Without the closing slash, "script" would also match members under "scripts/". An empty name
  // already ends in one and stands for EGG-INFO itself.
  if (!prefix.ends_with('/')) prefix += '/';
  for (const auto& n : archive_->zip.names())
    if (n.starts_with(prefix)) return true;
  return false;
}

std::vector<std::string> EggZipMetadata::metadata_listdir(std::string_view name) const {
  std::string prefix = "EGG-INFO/" + std::string(name);
  if (!prefix.ends_with('/')) prefix += '/';
  // For "scripts", the members "scripts/a" and "scripts/b/c" give "a" and "b". The set merges
  // repeats from deeper members and returns the names sorted. The folder's own entry, if there is
  // one, is skipped.
  std::set<std::string> children;
  for (const auto& n : archive_->zip.names()) {
    if (!n.starts_with(prefix) || n.size() == prefix.size()) continue;
    std::string_view rest = std::string_view(n).substr(prefix.size());
    children.emplace(rest.substr(0, rest.find('/')));
  }
  return {children.begin(), children.end()};
}

// -- Entry points --

std::string ReaderEntryPoint::str() const {
  if (unread_target) return name + " = " + *unread_target;
  std::string s = name + " = " + module_name;
  if (!attrs.empty()) {
    s += ':';
    for (std::size_t i = 0; i < attrs.size(); ++i) s += (i ? "." : "") + attrs[i];
  }
  if (!extras.empty()) {
    s += " [";
    for (std::size_t i = 0; i < extras.size(); ++i) s += (i ? "," : "") + extras[i];
    s += ']';
  }
  return s;
}

ReaderEntryPoint ReaderEntryPoint::parse(std::string_view src) {
  // The name is the shortest text before an "=" after which the rest reads
  // as "module[:attrs] [[extras]]".
  for (std::size_t eq = src.find('='); eq != std::string_view::npos; eq = src.find('=', eq + 1)) {
    // In "a=b = pkg.mod:f" the first "=" gives the module "b" with "= pkg.mod:f" left over, so the
    // loop moves on. The second gives the name "a=b", the module "pkg.mod" and the attribute "f".
    std::string_view name = src.substr(0, eq);
    name = name.substr(0, name.size() - standards::text::space_before(name, name.size()));
    if (name.empty()) continue;
    std::size_t pos = skip_space(src, eq + 1);
    std::size_t module_end = dotted_word_end(src, pos);
    if (module_end == pos) continue;
    ReaderEntryPoint ep;
    ep.name = std::string(name);
    ep.module_name = std::string(src.substr(pos, module_end - pos));
    pos = skip_space(src, module_end);
    if (pos < src.size() && src[pos] == ':') {
      std::size_t attr_start = skip_space(src, pos + 1);
      std::size_t attr_end = dotted_word_end(src, attr_start);
      // After a colon with no word behind it, `pos` still points at the colon. The tail then does
      // not start with "[" and this split is given up.
      if (attr_end > attr_start) {
        std::string_view attr = src.substr(attr_start, attr_end - attr_start);
        for (std::size_t start = 0;;) {
          std::size_t dot = attr.find('.', start);
          ep.attrs.emplace_back(attr.substr(start, dot - start));
          if (dot == std::string_view::npos) break;
          start = dot + 1;
        }
        pos = skip_space(src, attr_end);
      }
    }
    std::string_view tail = strip(src.substr(pos));
    if (!tail.empty()) {
      if (tail.front() != '[' || tail.back() != ']') continue;
      // The requirement parser already reads a bracketed list, so the tail is parsed behind the
      // placeholder name "x". Its errors leave this function at once; they do not send the loop on
      // to the next "=".
      standards::Requirement req("x" + std::string(tail));
      if (!req.specifier.empty()) throw ValueError("Invalid extras: " + std::string(tail));
      for (const auto& extra : req.extras) ep.extras.push_back(standards::safe_extra(extra));
    }
    return ep;
  }
  throw ValueError("EntryPoint must be in 'name=module:attrs [extras]' format: " +
                   skarn::repr(src));
}

ReaderEntryPoint ReaderEntryPoint::parse_keeping_target(std::string_view line) {
  try {
    return parse(line);
  } catch (const ValueError&) {
    const std::size_t eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? "" : strip(line.substr(0, eq));
    if (name.empty()) throw;
    ReaderEntryPoint ep;
    ep.name = std::string(name);
    ep.unread_target = std::string(strip(line.substr(eq + 1)));
    return ep;
  }
}

// -- Distributions --

Distribution::Distribution(std::string location, std::shared_ptr<const MetadataProvider> metadata,
                           std::string_view project_name, std::optional<std::string> version,
                           DistKind kind)
    : location_(std::move(location)),
      metadata_(std::move(metadata)),
      project_name_(standards::safe_name(project_name.empty() ? "Unknown" : project_name)),
      key_(lower(project_name_)),
      canonical_name_(standards::canonicalize_name(project_name_)),
      kind_(kind) {
  // The flag records that the version is only what the file name says, which version() may replace
  // from the metadata.
  if (version && !version->empty()) {
    version_ = safe_version(*version);
    version_from_name_ = true;
  }
}

DistributionPtr Distribution::from_location(std::string location, std::string_view basename,
                                            std::shared_ptr<const MetadataProvider> metadata) {
  // "Foo-1.0-py3.11.egg" gives the kind egg, the name "Foo", the version "1.0" and the Python
  // version "3.11". With an extension other than the three known ones, the kind is still egg but
  // no part is read, and the constructor names the project "Unknown".
  auto [base, ext] = py_splitext(basename);
  std::string low_ext = lower(ext);
  DistKind kind = low_ext == ".dist-info"  ? DistKind::dist_info
                  : low_ext == ".egg-info" ? DistKind::egg_info
                                           : DistKind::egg;
  EggName parts;
  if (low_ext == ".dist-info" || low_ext == ".egg-info" || low_ext == ".egg")
    parts = parse_egg_name(base);
  auto dist = std::make_shared<Distribution>(std::move(location), std::move(metadata),
                                             parts.name.value_or(""), parts.version, kind);
  dist->py_version_ = std::move(parts.py_version);
  // A development install's ".egg-info" folder carries no version in its
  // name and lives in the project's checkout, which the run may wipe or
  // move away (an editable reinstall) before the version is asked: it is
  // read while the folder is there. A folder without one fails when asked.
  if (kind == DistKind::egg_info && !parts.version) {
    try {
      (void)dist->version();
    } catch (const std::exception&) {
    }
  }
  return dist;
}

std::optional<std::string> Distribution::version_from_metadata() const {
  std::string_view file = kind_ == DistKind::dist_info ? "METADATA" : "PKG-INFO";
  if (!metadata_->has_metadata(file)) return std::nullopt;
  for (const auto& line : metadata_->get_metadata_lines(file)) {
    if (!standards::text::starts_with_nocase(line, 0, "version:")) continue;
    // The 8 is the length of "version:". The first such line settles the matter: if it is empty,
    // the version is absent and later lines are not looked at.
    std::string v = safe_version(strip(std::string_view(line).substr(8)));
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// For an egg or a ".dist-info" folder whose name has a version, the metadata is not opened at all.
// A failure is not remembered: the next call reads the metadata again and throws again if the
// version is still missing.
const std::string& Distribution::version() const {
  // Old tools mangled versions in ".egg-info" names, so their metadata wins.
  if (kind_ == DistKind::egg_info && version_from_name_) {
    if (auto v = version_from_metadata()) version_ = std::move(v);
    // Cleared after the read, so the metadata is asked once; if it had no version, the one from
    // the name stays in force.
    version_from_name_ = false;
  }
  if (!version_) version_ = version_from_metadata();
  if (!version_)
    throw ValueError("Missing 'Version:' header and/or " +
                     std::string(kind_ == DistKind::dist_info ? "METADATA" : "PKG-INFO") +
                     " file at path: " + metadata_->egg_info().value_or(location_));
  return *version_;
}

// Goes into error messages, so a missing version must not raise a second error while the first is
// being reported.
std::string Distribution::str() const {
  try {
    return project_name_ + " " + version();
  } catch (const std::exception&) {
    return project_name_ + " [unknown version]";
  }
}

bool Distribution::has_metadata(std::string_view name) const {
  return metadata_->has_metadata(name);
}

std::optional<std::string> Distribution::get_metadata(std::string_view name) const {
  // Listed, but there is no text to read (a folder in its place).
  if (metadata_->metadata_isdir(name)) return std::nullopt;
  return metadata_->get_metadata(name);
}

std::vector<std::string> Distribution::get_metadata_lines(std::string_view name) const {
  // A missing file reads as no lines rather than as an error.
  if (!metadata_->has_metadata(name)) return {};
  return metadata_->get_metadata_lines(name);
}

// Sorts the Requires-Dist lines by trying their markers. With "a" and "b; extra == 'x'", "a" holds
// without an extra and becomes common, while "b" holds only for "x" and is listed there. "a" holds
// for "x" too but is left out, so that base requirements are not repeated under each extra.
Distribution::DepMap Distribution::dist_info_dep_map() const {
  DepMap dm;
  std::vector<standards::Requirement> common;
  std::vector<std::pair<std::string, std::vector<standards::Requirement>>> per_extra;
  if (metadata_->has_metadata("METADATA")) {
    utils::rfc822::Message info = utils::rfc822::parse(metadata_->get_metadata("METADATA"));
    std::vector<standards::Requirement> reqs;
    for (const auto& value : info.get_all("Requires-Dist"))
      for (auto& r : parse_requirements(value)) reqs.push_back(std::move(r));
    auto contains = [](const std::vector<standards::Requirement>& list,
                       const standards::Requirement& r) {
      return std::find(list.begin(), list.end(), r) != list.end();
    };
    for (const auto& r : reqs)
      if (marker_passes(r.marker, "") && !contains(common, r)) common.push_back(r);
    for (const auto& raw : info.get_all("Provides-Extra")) {
      std::string extra(strip(raw));
      std::vector<standards::Requirement> own;
      for (const auto& r : reqs)
        if (marker_passes(r.marker, extra) && !contains(common, r)) own.push_back(r);
      // Assigned, not appended: if two headers reduce to the same safe name, the later one
      // replaces the list.
      entry_for(per_extra, standards::safe_extra(extra)) = std::move(own);
    }
  }
  // The base entry is present even when there are no requirements or no METADATA file.
  dm.emplace_back(std::nullopt, std::move(common));
  for (auto& [extra, reqs] : per_extra) dm.emplace_back(std::move(extra), std::move(reqs));
  return dm;
}

// Reads requirements grouped under headings. The first pass over `raw` collects those without a
// heading, so in the base list they come before the ones from ":marker" sections, which the second
// pass adds.
Distribution::DepMap Distribution::egg_info_dep_map() const {
  DepMap raw;
  for (std::string_view file : {"requires.txt", "depends.txt"}) {
    if (!metadata_->has_metadata(file)) continue;
    for (auto& [section, lines] : split_sections(metadata_->get_metadata(file))) {
      auto& list = entry_for(raw, section);
      for (auto& r : parse_requirements(lines)) list.push_back(std::move(r));
    }
  }
  // Sections named "extra:marker" belong to the extra only where the marker
  // holds; ":marker" sections to the base requirements.
  DepMap dm;
  for (auto& [section, reqs] : raw) {
    if (!section || section->empty()) {
      auto& list = entry_for(dm, std::optional<std::string>());
      std::move(reqs.begin(), reqs.end(), std::back_inserter(list));
    }
  }
  for (auto& [section, reqs] : raw) {
    if (!section || section->empty()) continue;
    std::string_view text = *section;
    std::size_t colon = text.find(':');
    std::string_view extra = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      std::string_view marker = text.substr(colon + 1);
      // An empty marker, as in "test:", counts as holding, while one that cannot be parsed counts
      // as failing.
      bool fails = true;
      if (!marker.empty()) {
        try {
          fails = !marker_passes(standards::Marker(marker), "");
        } catch (const standards::StandardsError&) {
          fails = true;
        }
      } else {
        fails = false;
      }
      // Only the requirements are dropped. For "test:python_version<'3'" on Python 3, "test" is
      // still entered with an empty list, so extras() names it and asking for it is no error.
      if (fails) reqs.clear();
    }
    std::string safe = standards::safe_extra(extra);
    auto& list = entry_for(dm, safe.empty() ? std::optional<std::string>() : std::optional(safe));
    std::move(reqs.begin(), reqs.end(), std::back_inserter(list));
  }
  return dm;
}

const Distribution::DepMap& Distribution::dep_map() const {
  // Built on first use and kept, so the markers are evaluated once per distribution.
  if (!dep_map_) dep_map_ = kind_ == DistKind::dist_info ? dist_info_dep_map() : egg_info_dep_map();
  return *dep_map_;
}

std::vector<std::string> Distribution::extras() const {
  std::vector<std::string> out;
  for (const auto& [extra, reqs] : dep_map())
    if (extra && !extra->empty()) out.push_back(*extra);
  return out;
}

std::vector<standards::Requirement> Distribution::requirements(
    const std::vector<std::string>& extras) const {
  const DepMap& dm = dep_map();
  std::vector<standards::Requirement> deps;
  // The base requirements come first, then those of each extra in the order asked for. A
  // requirement named by two extras appears twice; resolve() passes over the repeat.
  for (const auto& [extra, reqs] : dm)
    if (!extra) deps.insert(deps.end(), reqs.begin(), reqs.end());
  for (const auto& ext : extras) {
    std::string safe = standards::safe_extra(ext);
    auto found = std::find_if(dm.begin(), dm.end(),
                              [&](const auto& e) { return e.first && *e.first == safe; });
    if (found == dm.end())
      throw UnknownExtra(str() + " has no such extra feature " + skarn::repr(ext));
    deps.insert(deps.end(), found->second.begin(), found->second.end());
  }
  return deps;
}

const EntryMap& Distribution::get_entry_map() const {
  if (entry_map_) return *entry_map_;
  EntryMap map;
  if (metadata_->has_metadata("entry_points.txt")) {
    for (auto& [group, lines] : split_sections(metadata_->get_metadata("entry_points.txt"))) {
      if (!group) {
        if (lines.empty()) continue;
        throw ValueError("Entry points must be listed in groups");
      }
      std::string name(strip(*group));
      for (const auto& [g, _] : map)
        if (g == name) throw ValueError("Duplicate group name: " + skarn::repr(name));
      if (!is_module_name(name)) throw ValueError("Invalid group name: " + skarn::repr(name));
      std::vector<ReaderEntryPoint> entries;
      for (const auto& line : lines) {
        ReaderEntryPoint ep = ReaderEntryPoint::parse_keeping_target(line);
        for (const auto& e : entries)
          if (e.name == ep.name)
            throw ValueError("Duplicate entry point: " + skarn::repr(name) + ", " +
                             skarn::repr(ep.name));
        entries.push_back(std::move(ep));
      }
      map.emplace_back(std::move(name), std::move(entries));
    }
  }
  entry_map_ = std::move(map);
  return *entry_map_;
}

bool Distribution::satisfies(const standards::Requirement& req) const {
  // `key_` is the lowercase safe name, so any name compared with it must go through the same two
  // steps; resolve() and best_match() do this too. Testing the name first also avoids reading the
  // version of another project, which may throw.
  if (lower(standards::safe_name(req.name)) != key_) return false;
  return req.specifier.contains(standards::parse(version()), true);
}

// -- Discovery --

std::vector<DistributionPtr> find_distributions(const std::string& path_item, bool only) {
  // The path is made absolute before scanning, so the locations of the distributions found do not
  // depend on the current folder. A path that is neither a folder nor a regular file yields
  // nothing.
  std::string path = utils::abspath(path_item);
  if (is_dir(path)) return find_on_path(path, only);
  if (is_file(path)) return find_in_zip(path);
  return {};
}

// -- Working sets --

WorkingSet::WorkingSet(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) add_entry(entry);
}

// The entry is listed even when it holds no distribution, and its place in `entries_` sets the
// order of distributions(). Scanning with `only` set leaves eggs inside the folder to resolve(),
// although an entry that is itself an egg is still found.
void WorkingSet::add_entry(const std::string& entry) {
  entry_keys_.try_emplace(entry);
  entries_.push_back(entry);
  for (const auto& dist : find_distributions(entry, true)) add(dist, entry);
}

void WorkingSet::add(const DistributionPtr& dist, std::optional<std::string> entry) {
  if (!entry) {
    entry = dist->location();
    // Compared as absolute paths, so that a relative spelling of a listed folder does not add it a
    // second time.
    std::string normal = utils::abspath(*entry);
    bool present = std::any_of(entries_.begin(), entries_.end(),
                               [&](const std::string& e) { return utils::abspath(e) == normal; });
    if (!present) entries_.push_back(*entry);
  }
  // The first distribution of a project wins, just as an earlier folder on the module search path
  // hides a later one. A repeat fires no callback and leaves the generation unchanged.
  if (by_key_.contains(dist->key())) return;
  by_key_.emplace(dist->key(), dist);
  // The entry may be written as "lib" while the location is absolute, so the key is filed under
  // both spellings. Where they are equal, the search below keeps it from being filed twice.
  for (const std::string& where : {*entry, dist->location()}) {
    auto& keys = entry_keys_[where];
    if (std::find(keys.begin(), keys.end(), dist->key()) == keys.end()) keys.push_back(dist->key());
  }
  ordered_valid_ = false;
  ++generation_;
  // Called last, when lookups and the generation already reflect the new distribution.
  if (on_add) on_add(*dist);
}

// Follows the order of the entries and, within one, the order of adding. The list is rebuilt only
// after an add(), and that rebuild refills the same vector, so a caller should not hold on to its
// elements across one.
const std::vector<DistributionPtr>& WorkingSet::distributions() const {
  if (ordered_valid_) return ordered_;
  ordered_.clear();
  std::set<std::string_view> seen;
  for (const auto& entry : entries_) {
    auto found = entry_keys_.find(entry);
    // An entry pushed by add() for a project that was already held has no keys of its own.
    if (found == entry_keys_.end()) continue;
    for (const auto& key : found->second)
      if (seen.insert(key).second) ordered_.push_back(by_key_.at(key));
  }
  ordered_valid_ = true;
  return ordered_;
}

// The key must already be a lowercase safe name; nothing is normalised here.
DistributionPtr WorkingSet::find_key(std::string_view key) const {
  auto found = by_key_.find(std::string(key));
  return found == by_key_.end() ? nullptr : found->second;
}

namespace {

// The distributions of a folder list by project key, newest first: what a
// requirement is looked up in when the working set lacks it.
class Environment {
 public:
  explicit Environment(const std::vector<std::string>& search_path) {
    const auto& v = interpreter::facts().version_info;
    python_ = std::to_string(v.major) + "." + std::to_string(v.minor);
    // Unlike the working set, this scan includes eggs and egg links and keeps several versions of
    // one project.
    for (const auto& item : search_path)
      for (const auto& dist : find_distributions(item, false)) add(dist);
    for (auto& [key, dists] : map_)
      std::stable_sort(dists.begin(), dists.end(), [](const Ranked& a, const Ranked& b) {
        // Newest version first, then higher precedence, then location in descending order, which
        // makes the choice the same on each run.
        if (int c = a.version.compare(b.version)) return c > 0;
        if (a.precedence != b.precedence) return a.precedence > b.precedence;
        return a.dist->location() > b.dist->location();
      });
  }

  DistributionPtr best_match(const standards::Requirement& req) const {
    auto found = map_.find(lower(standards::safe_name(req.name)));
    if (found == map_.end()) return nullptr;
    // The list is sorted newest first, so the first match is the newest version that satisfies the
    // requirement.
    for (const auto& r : found->second)
      if (r.dist->satisfies(req)) return r.dist;
    return nullptr;
  }

 private:
  struct Ranked {
    DistributionPtr dist;
    standards::AnyVersion version;
    int precedence;
  };

  void add(const DistributionPtr& dist) {
    const auto& py = dist->py_version();
    // An egg named "foo-1.0-py3.10.egg" is skipped under 3.11. Names without a Python version are
    // accepted.
    if (py && *py != python_) return;  // built for another interpreter
    std::optional<standards::AnyVersion> version;
    try {
      version = standards::parse(dist->version());
    } catch (const std::exception&) {
      return;  // an unbuilt egg, without a version
    }
    auto& list = map_[dist->key()];
    // Two search entries can lead to the same distribution, for instance a folder listed twice.
    for (const auto& r : list)
      if (r.dist->location() == dist->location() && r.dist->version() == dist->version()) return;
    // Only the order of the two numbers counts: at equal versions an egg comes before a metadata
    // folder.
    list.push_back({dist, *version, dist->kind() == DistKind::egg ? 3 : -1});
  }

  std::string python_;
  std::unordered_map<std::string, std::vector<Ranked>> map_;
};

std::string requirers_text(const std::set<std::string>& requirers) {
  if (requirers.empty()) return "the application";
  return fmt::to_string(fmt::join(requirers, ", "));
}

}  // namespace

// Works through a first-in, first-out queue that starts with the root requirement. Each project
// gets one distribution on its first mention, and a later requirement that it does not meet is a
// conflict; no other version is tried. The result lists the choices in the order met, including
// those the set already held.
std::vector<DistributionPtr> WorkingSet::resolve(const standards::Requirement& root) {
  struct Pending {
    standards::Requirement req;
    std::vector<std::string> parent_extras;
  };
  std::vector<Pending> requirements{{root, {}}};
  std::vector<standards::Requirement> processed;
  std::unordered_map<std::string, DistributionPtr> best;
  std::vector<DistributionPtr> to_activate;
  std::vector<std::pair<standards::Requirement, std::set<std::string>>> required_by;
  std::optional<Environment> env;
  auto requirers_of = [&](const standards::Requirement& r) {
    for (const auto& [req, by] : required_by)
      if (req == r) return by;
    return std::set<std::string>{};
  };
  while (!requirements.empty()) {
    // Moved out before anything is appended, because growing the vector would invalidate a
    // reference into it, and `req` is used to the end of the turn.
    Pending item = std::move(requirements.front());
    requirements.erase(requirements.begin());
    const standards::Requirement& req = item.req;
    // Skipping what was already handled is also what ends the loop when two projects require each
    // other.
    if (std::find(processed.begin(), processed.end(), req) != processed.end()) continue;
    if (req.marker) {
      bool passes = false;
      std::vector<std::string> extras = item.parent_extras;
      // With no extras the marker is still tried once, against an empty extra. With several it is
      // enough that it holds for one of them.
      if (extras.empty()) extras.emplace_back();
      for (const auto& e : extras) passes = passes || marker_passes(req.marker, e);
      if (!passes) continue;
    }
    std::string key = lower(standards::safe_name(req.name));
    DistributionPtr dist;
    if (auto found = best.find(key); found != best.end()) {
      dist = found->second;
    } else {
      // A distribution in the working set is taken whatever its version, so an unsuitable one
      // leads to the conflict below and not to a search for another.
      dist = find_key(key);
      if (!dist) {
        // Scanning the folders is costly, so it waits until the set lacks something and then
        // serves the rest of the call.
        if (!env) env.emplace(entries_);
        dist = env->best_match(req);
        if (!dist)
          throw DistributionNotFound("The '" + req.str() +
                                     "' distribution was not found and is required by " +
                                     requirers_text(requirers_of(req)));
      }
      best[key] = dist;
      to_activate.push_back(dist);
    }
    if (!dist->satisfies(req)) {
      std::string message = dist_text(*dist) + " is installed but " + req.str() + " is required";
      auto by = requirers_of(req);
      if (!by.empty()) message += " by " + requirers_text(by);
      throw VersionConflict(message);
    }
    std::vector<std::string> extras(req.extras.begin(), req.extras.end());
    auto deps = dist->requirements(extras);
    for (auto& dep : deps) {
      bool known = false;
      for (auto& [r, by] : required_by)
        if (r == dep) {
          by.insert(standards::safe_name(req.name));
          known = true;
        }
      // Records who asked for the dependency, for the error messages. It copies `dep` and so must
      // come before the next line moves it. The extras travel with the dependency because its
      // marker may name one of them.
      if (!known) required_by.push_back({dep, {standards::safe_name(req.name)}});
      requirements.push_back({std::move(dep), extras});
    }
    processed.push_back(req);
  }
  return to_activate;
}

std::vector<DistributionPtr> WorkingSet::require(std::string_view requirement) {
  // Nothing is added until the whole resolution has succeeded, so a missing or conflicting
  // dependency leaves the set as it was. Distributions it already holds pass through add() without
  // effect.
  auto needed = resolve(standards::Requirement(requirement));
  for (const auto& dist : needed) add(dist);
  return needed;
}

}  // namespace skarn::metadata::reader
