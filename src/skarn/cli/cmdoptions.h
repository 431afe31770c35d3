// The option catalogue: factories that make a fresh option on every call (the
// general options are parsed twice in one run, by the main parser and by the
// command's parser, so no option may carry values from one parse into the
// next), the option groups built from them, their callbacks and the checks
// across options.
//
// Destinations that hold more than a flag, a number, a text or a list hold
// objects in the options record:
//   format_control  models::FormatControl (always present, empty by default)
//   python_version  std::vector<int> of one to three parts, or absent
//   hashes          HashOptions (requirements-file lines only), or absent
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "skarn/cli/parser.h"
#include "skarn/models/target_python.h"
#include "skarn/utils/hashes.h"

namespace skarn::cli::cmdoptions {

// An option with the installer's own value types: "path" (a leading ~ or
// ~user expanded to that home folder) and "package_name" (the canonical
// project name).
class SkarnOption : public Option {
 public:
  SkarnOption(std::vector<std::string> opt_strings, OptionSpec spec);
};

// The digests given with --hash, by algorithm in order of first mention.
using HashOptions = utils::Hashes::Allowed;

using OptionFactory = std::function<Option()>;

// A named list of option factories.
struct OptionGroupSpec {
  std::string name;
  std::vector<OptionFactory> options;
};

// A new group of `parser` titled with the group's name, holding one fresh
// option from each factory in order.
std::unique_ptr<OptionGroup> make_option_group(const OptionGroupSpec& group, OptionParser& parser);

// "{option} error: {message}" with white space collapsed, wrapped at 70
// columns, through the parser's `error` (usage, status 2).
[[noreturn]] void raise_option_error(OptionParser& parser, const Option& option,
                                     const std::string& message);

// The --python-version conversion: the version parts, or the reason the
// value is refused. An empty value gives neither.
std::pair<std::optional<std::vector<int>>, std::optional<std::string>> convert_python_version(
    std::string_view value);

// -- General Options --
Option help_();
Option debug_mode();
Option isolated_mode();
Option require_virtualenv();
Option verbose();
Option version();
Option quiet();
Option log();
Option no_input();
Option proxy();
Option retries();
Option timeout();
Option exists_action();
Option trusted_host();
Option cert();
Option client_cert();
Option cache_dir();
Option no_cache();
Option disable_skarn_version_check();
Option no_color();
Option no_python_version_warning();
Option use_new_feature();
Option use_deprecated_feature();

// -- Package Index Options --
Option index_url();
Option extra_index_url();
Option no_index();
Option find_links();

// -- Install Options --
Option requirements();
Option constraints();
Option no_deps();
Option pre();
Option editable();
Option target_dir();
Option platforms();
Option python_version();
Option implementation();
Option abis();
Option user();
Option no_user();
Option root();
Option prefix();
Option src();
Option upgrade();
Option upgrade_strategy();
Option force_reinstall();
Option ignore_installed();
Option ignore_requires_python();
Option no_build_isolation();
Option use_pep517();
Option no_use_pep517();
Option install_options();
Option global_options();
Option compile();
Option no_compile();
Option no_warn_script_location();
Option no_warn_conflicts();
Option no_binary();
Option only_binary();
Option prefer_binary();
Option require_hashes();
Option progress_bar();
Option no_clean();

// -- Options that no command parser of this system carries --
// A requirements-file line's allowed digest, "algorithm:digest". Digests are
// kept in lower case, the case of computed digests, so a correct digest
// written in upper case still matches.
Option hash();
Option build_options();
Option list_path();
Option list_exclude();

// "General Options", in help order.
const OptionGroupSpec& general_group();
// "Package Index Options", in help order.
const OptionGroupSpec& index_group();
// The install command's own options, in help order (without --no-clean,
// which the requirement command base appends).
const OptionGroupSpec& install_group();

// Adds --platform, --python-version, --implementation and --abi.
void add_target_python_options(OptionGroup& group);

// The target interpreter that the platform options describe.
models::TargetPython make_target_python(const Values& options);

// Switches every wheel off in `options`' format control, with a warning on
// the interpreter's warning channel, when `check_options` (default:
// `options`) carries build, global or install options.
void check_install_build_global(Values& options, const Values* check_options = nullptr,
                                std::source_location caller = std::source_location::current());

// Throws CommandError when platform or interpreter options could let source
// distributions in, or (with `check_target`) are used without --target.
void check_dist_restriction(const Values& options, bool check_target = false);

// Throws CommandError when --path is combined with --user or --local.
void check_list_path_option(const Values& options);

}  // namespace skarn::cli::cmdoptions
