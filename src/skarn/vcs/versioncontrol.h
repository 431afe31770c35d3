// The common machinery of version-control requirements: the registry `vcs()`
// that maps a URL scheme to one backend, the backend base `VersionControl`
// with its URL, revision and credential parsing, the obtain flow that checks
// out, updates, switches, wipes or backs up a checkout folder, and the runner
// through which every backend calls its tool.
//
//   const VersionControl* backend = vcs().get_backend_for_scheme(link.scheme());
//   if (backend) backend->unpack(location, utils::hide_url(url));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "skarn/utils/hidden_text.h"
#include "skarn/utils/subprocess.h"

namespace skarn::utils::logging {
class Logger;
}

namespace skarn::vcs {

// A user name and a password, each optional.
using AuthInfo = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The checkout has no remote URL. A plain error, not a SkarnError kind: the
// command ends through its handler of unexpected errors.
class RemoteNotFoundError : public std::runtime_error {
 public:
  RemoteNotFoundError() : std::runtime_error("RemoteNotFoundError") {}
};

// The checkout's remote `url` has no usable form.
class RemoteNotValidError : public std::runtime_error {
 public:
  explicit RemoteNotValidError(std::string url)
      : std::runtime_error("RemoteNotValidError: " + url), url(std::move(url)) {}
  std::string url;
};

class VersionControl;

// What to check out with one backend. Treated as immutable once made, except
// `branch_name`, which Git sets on a fresh copy.
struct RevOptions {
  const VersionControl* vc_class = nullptr;
  std::optional<std::string> rev{};
  utils::CommandArgs extra_args{};
  std::optional<std::string> branch_name{};

  // `rev`, or the backend's default revision.
  [[nodiscard]] std::optional<std::string> arg_rev() const;
  // The backend's revision arguments for `arg_rev` (none when absent), then `extra_args`.
  [[nodiscard]] utils::CommandArgs to_args() const;
  // "" without a revision, else " (to revision {rev})".
  [[nodiscard]] std::string to_display() const;
  // The same backend and extra arguments with another revision; no branch name.
  [[nodiscard]] RevOptions make_new(std::optional<std::string> rev) const;
  // "<RevOptions git: rev='v1.0'>".
  [[nodiscard]] std::string repr() const;
};

// The arguments of `VersionControl::run_command` besides the command itself.
struct RunOptions {
  bool show_stdout = true;  // commands that change a checkout show the tool's output
  std::optional<std::string> cwd{};
  std::string on_returncode = "raise";
  std::vector<int> extra_ok_returncodes{};
  std::optional<std::string> command_desc{};
  std::map<std::string, std::string> extra_environ{};
  cli::SpinnerInterface* spinner = nullptr;
  bool log_failed_cmd = true;
  bool stdout_only = false;
};

// The fixed description of one backend.
struct VcsTraits {
  std::string name{};                  // the tool's program name, URL prefix word and registry key
  std::string dirname{};               // the control folder that marks a checkout
  std::string repo_name{};             // the word for a checkout in messages
  std::vector<std::string> schemes{};  // "{name}+{protocol}", in order
  std::vector<std::string> unset_environ{};  // removed from every child's environment
  std::optional<std::string> default_arg_rev{};
};

// The base of the backends. Each backend is one instance that lives as long
// as its registry and keeps no state between calls (Subversion's cached
// client facts aside), so every operation is const.
class VersionControl {
 public:
  explicit VersionControl(VcsTraits traits) : traits_(std::move(traits)) {}
  virtual ~VersionControl() = default;
  VersionControl(const VersionControl&) = delete;
  VersionControl& operator=(const VersionControl&) = delete;

  [[nodiscard]] const std::string& name() const { return traits_.name; }
  [[nodiscard]] const std::string& dirname() const { return traits_.dirname; }
  [[nodiscard]] const std::string& repo_name() const { return traits_.repo_name; }
  [[nodiscard]] const std::vector<std::string>& schemes() const { return traits_.schemes; }
  [[nodiscard]] const std::vector<std::string>& unset_environ() const {
    return traits_.unset_environ;
  }
  [[nodiscard]] const std::optional<std::string>& default_arg_rev() const {
    return traits_.default_arg_rev;
  }

  // True unless the remote URL, lower-cased, begins with "{name}:".
  [[nodiscard]] virtual bool should_add_vcs_url_prefix(std::string_view remote_url) const;
  // The project's folder inside the checkout, relative to its root; absent in the base.
  [[nodiscard]] virtual std::optional<std::string> get_subdirectory(
      const std::string& location) const;
  [[nodiscard]] virtual std::string get_requirement_revision(const std::string& repo_dir) const;
  // "{remote}@{revision}#egg={project}[&subdirectory={subdir}]".
  [[nodiscard]] std::string get_src_requirement(const std::string& repo_dir,
                                                std::string_view project_name) const;

  // The arguments that select a revision.
  [[nodiscard]] virtual std::vector<std::string> get_base_rev_args(
      const std::string& rev) const = 0;
  [[nodiscard]] virtual bool is_immutable_rev_checkout(const std::string& url,
                                                       const std::string& dest) const;
  // Throws InstallationError for a revision that begins with "-": the tool
  // would read it as an option.
  [[nodiscard]] RevOptions make_rev_options(std::optional<std::string> rev = std::nullopt,
                                            utils::CommandArgs extra_args = {}) const;
  [[nodiscard]] static bool _is_local_repository(std::string_view repo);

  // The network location to keep and the credentials it carries; the base
  // keeps it whole and takes none.
  [[nodiscard]] virtual std::pair<std::string, AuthInfo> get_netloc_and_auth(
      std::string netloc, std::string_view scheme) const;

  struct UrlRevAndAuth {
    std::string url;  // without the "{name}+" prefix, revision and fragment
    std::optional<std::string> rev;
    AuthInfo auth;
  };
  // Throws ValueError for a scheme without "+" and InstallationError for an
  // empty revision. The revision is cut at the last "@" of the path, never in
  // the network location.
  [[nodiscard]] virtual UrlRevAndAuth get_url_rev_and_auth(std::string_view url) const;
  [[nodiscard]] virtual utils::CommandArgs make_rev_args(
      const std::optional<std::string>& username,
      const std::optional<utils::HiddenText>& password) const;
  // The parsed URL (credentials redacted in its display form) and what to check out.
  [[nodiscard]] std::pair<utils::HiddenText, RevOptions> get_url_rev_options(
      const utils::HiddenText& url) const;

  // Percent-decoded, trailing "/" removed.
  [[nodiscard]] static std::string normalize_url(std::string_view url);
  [[nodiscard]] static bool compare_urls(std::string_view url1, std::string_view url2);

  virtual void fetch_new(const std::string& dest, const utils::HiddenText& url,
                         const RevOptions& rev_options) const = 0;
  virtual void switch_(const std::string& dest, const utils::HiddenText& url,
                       const RevOptions& rev_options) const = 0;
  virtual void update(const std::string& dest, const utils::HiddenText& url,
                      const RevOptions& rev_options) const = 0;
  [[nodiscard]] virtual bool is_commit_id_equal(const std::string& dest,
                                                const std::optional<std::string>& name) const = 0;

  // Checks `url` out into `dest`, or updates, switches, wipes or backs up
  // what is there, asking the "What to do?" question when needed.
  void obtain(const std::string& dest, const utils::HiddenText& url) const;
  // A fresh checkout: whatever is at `location` is removed first.
  void unpack(const std::string& location, const utils::HiddenText& url) const;

  // Throws RemoteNotFoundError (or RemoteNotValidError).
  [[nodiscard]] virtual std::string get_remote_url(const std::string& location) const = 0;
  [[nodiscard]] virtual std::string get_revision(const std::string& location) const = 0;

  // Runs the tool with `cmd`. A tool that is missing or may not be executed
  // is a BadCommand that says so.
  std::string run_command(const utils::CommandArgs& cmd, const RunOptions& options = {}) const;

  [[nodiscard]] bool is_repository_directory(const std::string& path) const;
  [[nodiscard]] virtual std::optional<std::string> get_repository_root(
      const std::string& location) const;

 protected:
  // The base's root, else the root the tool prints for `cmd` run in
  // `location` (line end removed). Nothing where the tool is missing (said
  // on `log` at debug level) or fails: the folder is then not a checkout.
  [[nodiscard]] std::optional<std::string> repository_root_from_tool(
      const std::string& location, const utils::CommandArgs& cmd,
      utils::logging::Logger& log) const;

 private:
  VcsTraits traits_;
};

// The registry of backends, in registration order.
class VcsSupport {
 public:
  // The bare scheme words; making a registry adds them to the URL helpers'
  // list of schemes that carry a network location.
  static constexpr std::string_view schemes[] = {"ssh", "git", "hg", "bzr", "sftp", "svn"};

  VcsSupport();
  VcsSupport(const VcsSupport&) = delete;
  VcsSupport& operator=(const VcsSupport&) = delete;

  // Makes one instance of `Cls` and stores it under its name; the first
  // registration of a name wins.
  template <typename Cls>
  void register_() {
    register_instance(std::make_unique<Cls>(), typeid(Cls));
  }

  // The registered names, in registration order.
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] auto begin() const { return backends_.begin(); }
  [[nodiscard]] auto end() const { return backends_.end(); }
  [[nodiscard]] std::vector<const VersionControl*> backends() const;
  [[nodiscard]] std::vector<std::string> dirnames() const;
  // Every backend's schemes, in registration order.
  [[nodiscard]] std::vector<std::string> all_schemes() const;

  void unregister(std::string_view name);
  [[nodiscard]] const VersionControl* get_backend(std::string_view name) const;
  [[nodiscard]] const VersionControl* get_backend_for_scheme(std::string_view scheme) const;
  // The backend whose repository root holding `location` is the innermost.
  [[nodiscard]] const VersionControl* get_backend_for_dir(const std::string& location) const;

 private:
  void register_instance(std::unique_ptr<VersionControl> backend, const std::type_info& cls);
  std::vector<std::unique_ptr<VersionControl>> backends_;
};

// The process-wide registry, with the four backends registered in the order
// Bazaar, Git, Mercurial, Subversion. Made on first use.
VcsSupport& vcs();

// Registers the built-in backends into `registry`, in their fixed order.
void register_builtin_backends(VcsSupport& registry);

// Whether `name` is a URL of a scheme the installer fetches: "http",
// "https", "file", "ftp" or a registered version-control scheme.
[[nodiscard]] bool is_url(std::string_view name);
[[nodiscard]] bool is_url(std::string_view name, const VcsSupport& registry);

// "{repo_url}@{rev}#egg={project_name with "_" for "-"}", then
// "&subdirectory={subdir}" when one is given.
[[nodiscard]] std::string make_vcs_requirement_url(std::string_view repo_url, std::string_view rev,
                                                   std::string_view project_name,
                                                   const std::optional<std::string>& subdir = {});

// The nearest folder at or above `location` that holds `pyproject.toml` or
// `setup.py`, relative to `repo_root`; absent at the root itself or when
// there is none (with a warning).
[[nodiscard]] std::optional<std::string> find_path_to_project_root_from_repo_root(
    const std::string& location, const std::string& repo_root);

}  // namespace skarn::vcs
