/*
 * Turns the origin of an install into a record, and the record into JSON, back again, or into a
 * requirement text. Writing runs from to_json through to_dict, which takes its URL from
 * redacted_url, to json_dumps; reading runs from from_json through a depth-bounded parse to
 * from_dict, where the fields are checked. The two directions mirror each other: what the writer
 * leaves out, the reader takes as absent or false. Since the written URL may have lost its user
 * information, a record read back can differ from the one in memory.
 */
#include "skarn/models/direct_url.h"

#include "skarn/models/json_writer.h"
#include "skarn/utils/urlparse.h"
#include "skarn/utils/urls.h"

namespace skarn::models {
namespace {

using json = nlohmann::json;

// "${NAME}" or "${NAME}:${NAME}", NAME of ASCII letters, digits, "-" and "_":
// credentials that the environment fills in at install time, safe to keep.
bool is_env_var_reference(std::string_view text, std::size_t& pos) {
  // `pos` moves only after a whole reference was read: for "${USER}" at 0 the name starts at 2,
  // the scan stops at the brace at 6, and `pos` becomes 7.
  if (!text.substr(pos).starts_with("${")) return false;
  std::size_t i = pos + 2, start = i;
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  while (i < text.size() && name_char(text[i])) ++i;
  // Refuses an empty name, as in "${}", and a name that no closing brace follows directly.
  if (i == start || i >= text.size() || text[i] != '}') return false;
  pos = i + 1;
  return true;
}

// The references must cover the whole text: "${USER}:${PASS}" passes, as the second one ends at
// 15, the text's size, while "${USER}:secret" and "${USER}x" fail.
bool is_env_var_credentials(std::string_view user_info) {
  std::size_t pos = 0;
  if (!is_env_var_reference(user_info, pos)) return false;
  if (pos == user_info.size()) return true;
  if (user_info[pos] != ':') return false;
  ++pos;
  return is_env_var_reference(user_info, pos) && pos == user_info.size();
}

enum class JsonType { string, boolean, object };

std::string_view type_name(JsonType type) {
  switch (type) {
    case JsonType::string:
      return "string";
    case JsonType::boolean:
      return "boolean";
    case JsonType::object:
      return "object";
  }
  return "";
}

bool has_type(const json& value, JsonType type) {
  switch (type) {
    case JsonType::string:
      return value.is_string();
    case JsonType::boolean:
      return value.is_boolean();
    case JsonType::object:
      return value.is_object();
  }
  // Reached only by a value outside the enumerators; each named type returns from the switch.
  return false;
}

// The value under `key`, or nullptr when the key is missing; a value of
// another type (null included) is refused.
const json* get(const json& mapping, std::string_view key, JsonType type) {
  // `mapping` is an object here: from_dict checks the outermost value, and the inner ones were
  // fetched through this same function with JsonType::object.
  auto it = mapping.find(key);
  if (it == mapping.end()) return nullptr;
  if (!has_type(*it, type))
    throw DirectUrlValidationError(json_dumps(*it) + " has unexpected type for " +
                                   std::string(key) + " (expected " + std::string(type_name(type)) +
                                   ")");
  // Points into `mapping`, so the result must not outlive it.
  return &*it;
}

std::optional<std::string> get_string(const json& mapping, std::string_view key) {
  if (const json* value = get(mapping, key, JsonType::string)) return value->get<std::string>();
  return std::nullopt;
}

// Only a missing key is an error here; an empty string passes as a value.
std::string get_required_string(const json& mapping, std::string_view key) {
  auto value = get_string(mapping, key);
  if (!value) throw DirectUrlValidationError(std::string(key) + " must have a value");
  return *value;
}

// An absent value gets no key at all, because a null written in its place would be refused by
// get() on reading.
void put_optional(json& mapping, std::string_view key, const std::optional<std::string>& value) {
  if (value) mapping[std::string(key)] = *value;
}

json info_to_dict(const VcsInfo& info) {
  json out = json::object();
  out["vcs"] = info.vcs;
  out["commit_id"] = info.commit_id;
  put_optional(out, "requested_revision", info.requested_revision);
  put_optional(out, "resolved_revision", info.resolved_revision);
  put_optional(out, "resolved_revision_type", info.resolved_revision_type);
  return out;
}

json info_to_dict(const ArchiveInfo& info) {
  json out = json::object();
  put_optional(out, "hash", info.hash);
  return out;
}

// The key appears only for an editable install; dir_info_from_dict reads its absence as false, so
// both states survive the round trip.
json info_to_dict(const DirInfo& info) {
  json out = json::object();
  if (info.editable) out["editable"] = true;
  return out;
}

VcsInfo vcs_info_from_dict(const json& d) {
  VcsInfo info;
  info.vcs = get_required_string(d, "vcs");
  info.commit_id = get_required_string(d, "commit_id");
  info.requested_revision = get_string(d, "requested_revision");
  info.resolved_revision = get_string(d, "resolved_revision");
  info.resolved_revision_type = get_string(d, "resolved_revision_type");
  return info;
}

ArchiveInfo archive_info_from_dict(const json& d) {
  return ArchiveInfo{get_string(d, "hash")};
}

DirInfo dir_info_from_dict(const json& d) {
  const json* editable = get(d, "editable", JsonType::boolean);
  return DirInfo{editable && editable->get<bool>()};
}

}  // namespace

std::string DirectUrl::redacted_url() const {
  utils::urlparse::SplitResult parts = utils::urlparse::urlsplit(url);
  // The last "@" ends the user information, as everywhere else URLs are
  // split: cutting at the first would write the tail of a password holding
  // "@" into the file.
  std::size_t at = parts.netloc.rfind('@');
  if (at != std::string::npos) {
    std::string_view user_info = std::string_view(parts.netloc).substr(0, at);
    const auto* vcs = std::get_if<VcsInfo>(&info);
    bool git_ssh_user = vcs && vcs->vcs == "git" && user_info == "git";
    // `user_info` is a view into netloc, so the erase has to come after its last use. The "@" goes
    // too: "user:pw@host" becomes "host".
    if (!git_ssh_user && !is_env_var_credentials(user_info)) parts.netloc.erase(0, at + 1);
  }
  return utils::urlparse::urlunsplit(parts);
}

nlohmann::json DirectUrl::to_dict() const {
  json out = json::object();
  out["url"] = redacted_url();
  put_optional(out, "subdirectory", subdirectory);
  // The variant's current type supplies both the key, through its `name` constant, and the
  // info_to_dict overload that fills the value.
  std::visit(
      [&](const auto& kind) {
        out[std::string(std::decay_t<decltype(kind)>::name)] = info_to_dict(kind);
      },
      info);
  return out;
}

DirectUrl DirectUrl::from_dict(const nlohmann::json& mapping) {
  if (!mapping.is_object())
    throw DirectUrlValidationError(json_dumps(mapping) + " is not a JSON object");
  std::string url = get_required_string(mapping, "url");
  std::optional<std::string> subdirectory = get_string(mapping, "subdirectory");
  // All three kinds are looked up even after one is found, so that a record naming several can be
  // refused. A malformed entry throws before the count is checked.
  std::vector<DirectUrlInfo> kinds;
  if (const json* d = get(mapping, ArchiveInfo::name, JsonType::object))
    kinds.emplace_back(archive_info_from_dict(*d));
  if (const json* d = get(mapping, DirInfo::name, JsonType::object))
    kinds.emplace_back(dir_info_from_dict(*d));
  if (const json* d = get(mapping, VcsInfo::name, JsonType::object))
    kinds.emplace_back(vcs_info_from_dict(*d));
  if (kinds.empty())
    throw DirectUrlValidationError("missing one of archive_info, dir_info, vcs_info");
  if (kinds.size() > 1)
    throw DirectUrlValidationError("more than one of archive_info, dir_info, vcs_info");
  return DirectUrl{std::move(url), std::move(kinds.front()), std::move(subdirectory)};
}

std::string DirectUrl::to_json() const {
  return json_dumps(to_dict());
}

DirectUrl DirectUrl::from_json(std::string_view text) {
  // A record is three levels deep; its errors quote the values they refuse,
  // and quoting a value nested thousands deep would overflow the stack.
  constexpr int max_depth = 32;
  // The parser calls this with the current depth while it reads, so the exception ends the parse
  // before from_dict could see, or quote, the nested value.
  auto bounded = [](int depth, json::parse_event_t, json&) {
    if (depth > max_depth)
      throw DirectUrlValidationError("nested deeper than " + std::to_string(max_depth) + " levels");
    return true;
  };
  return from_dict(json::parse(text, bounded));
}

// Writes the record out and runs the reader's checks on it; the result is dropped, as only the
// exception matters.
void DirectUrl::validate() const {
  (void)from_dict(to_dict());
}

bool DirectUrl::is_local_editable() const {
  const auto* dir = std::get_if<DirInfo>(&info);
  return dir && dir->editable;
}

DirectUrl direct_url_for_editable(const std::string& source_dir) {
  return DirectUrl{utils::path_to_url(source_dir), DirInfo{true}, std::nullopt};
}

// Version control is tested first, then an existing local folder; whatever is left is recorded as
// an archive.
DirectUrl direct_url_from_link(const Link& link, const std::optional<std::string>& source_dir,
                               bool link_is_in_wheel_cache,
                               const VcsBackendLookup& backend_for_scheme) {
  if (link.is_vcs()) {
    const VcsBackendForRecord* backend =
        backend_for_scheme ? backend_for_scheme(link.scheme()) : nullptr;
    // An empty lookup function ends here as well, with the same error as an unregistered scheme.
    if (!backend) throw ValueError("no version-control backend for " + std::string(link.scheme()));
    auto [url, requested_revision] = backend->get_url_rev(link.url_without_fragment());
    std::string commit_id;
    if (link_is_in_wheel_cache) {
      // The wheel cache keeps version-control builds only for immutable revisions.
      if (!requested_revision)
        throw ValueError("cached build of " + link.str() + " has no revision");
      // Copied, not moved: the requested revision also goes into the record below.
      commit_id = *requested_revision;
    } else {
      if (!source_dir) throw ValueError("no checkout folder for " + link.str());
      // A requested branch or tag can move, so the commit comes from the checkout itself and the
      // request is kept beside it.
      commit_id = backend->get_revision(*source_dir);
    }
    return DirectUrl{std::move(url),
                     VcsInfo{backend->name(), std::move(commit_id), std::move(requested_revision),
                             std::nullopt, std::nullopt},
                     link.subdirectory_fragment()};
  }
  // Marked as not editable; editable installs get their record from direct_url_for_editable.
  if (link.is_existing_dir())
    return DirectUrl{link.url_without_fragment(), DirInfo{false}, link.subdirectory_fragment()};
  std::optional<std::string> hash;
  // Both calls rest on the same find_hash, so a name implies a digest. The result reads like
  // "sha256=ab12".
  if (auto name = link.hash_name()) hash = *name + "=" + *link.hash();
  return DirectUrl{link.url_without_fragment(), ArchiveInfo{std::move(hash)},
                   link.subdirectory_fragment()};
}

std::string direct_url_as_pep440_direct_reference(const DirectUrl& record, std::string_view name) {
  record.validate();
  std::string requirement = std::string(name) + " @ ";
  std::vector<std::string> fragments;
  if (const auto* vcs = std::get_if<VcsInfo>(&record.info)) {
    requirement += vcs->vcs + "+" + record.url + "@" + vcs->commit_id;
  } else {
    requirement += record.url;
    const auto* archive = std::get_if<ArchiveInfo>(&record.info);
    if (archive && archive->hash) fragments.push_back(*archive->hash);
  }
  if (record.subdirectory && !record.subdirectory->empty())
    fragments.push_back("subdirectory=" + *record.subdirectory);
  // The first fragment opens with "#" and later ones join with "&", so an archive with hash and
  // subfolder ends in "#sha256=ab12&subdirectory=src".
  for (std::size_t i = 0; i < fragments.size(); ++i) requirement += (i ? "&" : "#") + fragments[i];
  return requirement;
}

}  // namespace skarn::models
