// Installs one wheel file into a scheme: every archive member into its
// folder, the wheel's own scripts with their interpreter line rewritten, the
// installed sources byte-compiled, the entry points' wrapper scripts, and the
// installer's records in the installed .dist-info folder (INSTALLER,
// direct_url.json, REQUESTED and, last, a rewritten RECORD that a later
// uninstall reads). The .dist-info folder is written under a hidden sibling
// name and renamed into place after RECORD, so an install that fails or is
// killed never looks installed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "skarn/metadata/base.h"
#include "skarn/models/direct_url.h"
#include "skarn/models/scheme.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/rfc822.h"

namespace skarn::operations::install {

// One row of the RECORD this installer writes: path, hash, size.
using RecordRow = std::array<std::string, 3>;

// Archive member name -> record path of the installed file, in insertion
// order. Setting a key again keeps its place.
class InstalledMap {
 public:
  void set(const std::string& key, std::string record_path);
  // The record path of `key`, removed from the map; absent when not there.
  std::optional<std::string> pop(const std::string& key);
  // The entries left, in insertion order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> items() const;
  [[nodiscard]] std::vector<std::string> record_paths() const;

 private:
  std::vector<std::optional<std::pair<std::string, std::string>>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// "sha256=" and the unpadded URL-safe base64 digest, and the size in
// decimal, of a file read in blocks of `blocksize` bytes.
std::pair<std::string, std::string> rehash(const std::string& path,
                                           std::size_t blocksize = 1 << 20);

// Rewrites a first line beginning "#!python" (arguments and a "w" included)
// to name the running interpreter; true when it did. Other files are left
// alone.
bool fix_script(const std::string& path);

// The new RECORD rows, unsorted: the wheel's rows with the record paths of
// the placed members (fresh hashes for changed files), then the generated
// files with fresh hashes, then installed files no row named, without hash.
// Consumes the rows' entries of `installed`. `on_disk`, when given, names
// where a file (by its absolute final path) lies while the install runs, for
// the hashes.
std::vector<RecordRow> get_csv_rows_for_installed(
    const std::vector<std::vector<std::string>>& old_csv_rows, InstalledMap& installed,
    const std::set<std::string>& changed, const std::vector<std::string>& generated,
    const std::string& lib_dir, const std::function<std::string(const std::string&)>& on_disk = {});

// True when the WHEEL header Root-Is-Purelib reads "true" in any case.
bool wheel_root_is_purelib(const utils::rfc822::Message& wheel_headers);

// Name -> value of the "console_scripts" and "gui_scripts" entry points, in
// metadata order.
struct EntryPointMaps {
  std::vector<std::pair<std::string, std::string>> console;
  std::vector<std::pair<std::string, std::string>> gui;
};
EntryPointMaps get_entrypoints(const metadata::BaseDistribution& distribution);

// Runs `body`; an InstallationError of any kind raised inside becomes a plain
// InstallationError "For req: {req_description}. {message}", nested over the
// original. Other errors pass unchanged.
template <typename F>
void req_error_context(std::string_view req_description, F&& body);

// A relative path from `start` to `path`, both made absolute first.
std::string relpath(std::string_view path, std::string_view start);

// What one install created on disk, filled as the install goes, so that
// after a failure it names exactly what to take away: the files it created or
// replaced, and the folders it made (never one that stood there before, so a
// folder shared with another project is never listed). Absolute, normalised
// paths in creation order: a folder comes before what it holds.
struct WrittenPaths {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

// Starts the byte-compilation of the wheel's library sources ahead of its
// install into `scheme`, while the caller goes on; the install then takes
// that work for every file it writes with the same bytes. Writes nothing,
// logs nothing and never fails.
void compile_ahead(std::string_view name, const std::string& wheel_path,
                   const models::Scheme& scheme);

// Installs the wheel at `wheel_path` of project `name` into `scheme`.
// `req_description` is the requirement's text form (URL passwords are
// redacted before it reaches a message). Installation errors come wrapped by
// `req_error_context`; file-system errors and the wrapper writer's
// specification error pass as they are. A wheel without RECORD, one whose
// .dist-info folder names another project, and one with a member that would
// create or replace another project's metadata at the top of a library folder
// are refused before anything is written; otherwise nothing written before a
// failure is removed here (restoring is the installation loop's work), except
// the partial .dist-info folder a killed run left, which the next install of
// the wheel replaces. `written`, when given, is filled as the install goes, so
// it is exact after a failure too.
void install_wheel(std::string_view name, const std::string& wheel_path,
                   const models::Scheme& scheme, std::string_view req_description,
                   bool pycompile = true, bool warn_script_location = true,
                   const std::optional<models::DirectUrl>& direct_url = std::nullopt,
                   bool requested = false, WrittenPaths* written = nullptr);

// -- template implementation --

[[noreturn]] void rethrow_for_req(std::string_view req_description, const InstallationError& error);

template <typename F>
void req_error_context(std::string_view req_description, F&& body) {
  try {
    body();
  } catch (const InstallationError& e) {
    rethrow_for_req(req_description, e);
  }
}

}  // namespace skarn::operations::install
