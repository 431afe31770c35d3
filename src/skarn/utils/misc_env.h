// Questions about the installation the installer runs in: where a
// development install's egg-link file lies, whether a path belongs to the
// running environment, and what an installed distribution's metadata says.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/utils/exceptions.h"
#include "skarn/utils/rfc822.h"
#include "skarn/utils/virtualenv.h"
#include "standards/requirements.h"

#include "standards/markers.h"

namespace skarn::metadata::reader {
class Distribution;
}

namespace skarn::utils {

// The egg-link file name of a project: runs of characters other than ASCII
// letters, digits and "." become one "-" (my_pkg gives my-pkg.egg-link).
std::string egg_link_name(std::string_view raw_name);

// The project's egg-link file in the first of `folders` that holds one.
std::optional<std::string> egg_link_path_in(const std::vector<std::string>& folders,
                                            std::string_view raw_name);

// The search over the interpreter's module search path as it stands now.
std::optional<std::string> egg_link_path_from_sys_path(std::string_view raw_name);

// The install locations an egg-link is looked for in, in order.
std::vector<std::string> egg_link_locations(bool in_virtualenv, bool no_global,
                                            const std::string& site_packages,
                                            const std::optional<std::string>& user_site);

// The search over the install locations of the running environment.
std::optional<std::string> egg_link_path_from_location(std::string_view raw_name);

// Whether an already normalised path belongs to the running environment:
// always outside a virtual environment, else when it lies under the prefix.
bool is_local(std::string_view path);
bool is_local(std::string_view path, const VirtualenvFacts& facts);

// What `get_metadata` reads of an installed distribution; the
// installed-distribution reader implements it. `str()` is the text form that
// errors show.
class MetadataSource : public Describable {
 public:
  // True for a ".dist-info" distribution.
  [[nodiscard]] virtual bool is_dist_info() const = 0;
  [[nodiscard]] virtual bool has_metadata(std::string_view name) const = 0;
  // The file's text; absent when the file is listed but reads as nothing.
  [[nodiscard]] virtual std::optional<std::string> get_metadata(std::string_view name) const = 0;
  [[nodiscard]] virtual std::string location() const = 0;
};

// The distribution's METADATA (".dist-info" only) or PKG-INFO parsed as header
// fields; empty with a warning when it has neither. Throws NoneMetadataError
// for a listed file that reads as nothing.
rfc822::Message get_metadata(const MetadataSource& dist);

// Whether a Python version (its parts joined with ".") satisfies a
// Requires-Python text; an absent text is no restriction. Throws
// standards::InvalidSpecifier for a text that is no specifier set.
bool check_requires_python(const std::optional<std::string>& requires_python,
                           std::span<const int> version_info);

// The requirement string parsed (PEP 508). The 512 most recently used results
// are kept: callers of the same text share one parsed result and must leave it
// unchanged. Throws standards::InvalidRequirement (or InvalidSpecifier).
std::shared_ptr<const standards::Requirement> get_requirement(std::string_view req_string);

// The environment markers are evaluated in: the running interpreter's, with
// `extra` empty. Read once.
const standards::MarkerEnvironment& marker_environment();

// -- Installed distributions (the reader's objects) --

// The project's egg-link file in the install locations when there is one,
// else the distribution's location; symbolic links resolved either way.
std::string dist_location(const metadata::reader::Distribution& dist);
bool dist_is_local(const metadata::reader::Distribution& dist);
// Whether the distribution lies in the user site folder (false without one),
// or in site-packages. Both compare whole path components, so a folder that
// merely shares a text prefix with the site folder is not in it.
bool dist_in_usersite(const metadata::reader::Distribution& dist);
bool dist_in_site_packages(const metadata::reader::Distribution& dist);
// The test behind both: whether `location` lies in `site` once `site` is
// normalised; false for an absent site.
bool location_in_site(std::string_view location, const std::optional<std::string>& site);
// The installed distribution of that name in the default environment, in the
// reader's form; null when none.
std::shared_ptr<metadata::reader::Distribution> get_distribution(std::string_view req_name);
// The first non-blank line of the INSTALLER file, trimmed; empty without one.
std::string get_installer(const MetadataSource& dist);

}  // namespace skarn::utils
