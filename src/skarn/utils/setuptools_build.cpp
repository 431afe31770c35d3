/*
 * Builds argument vectors for running setup.py commands; it starts no process itself. Each command
 * builder begins with make_setuptools_shim_args, which lays down the executable, the shim with the
 * script path filled in, and the global options. The builder then adds the command name followed
 * by that command's own options. This order matters, because setuptools reads options before the
 * command name as global and those after it as the command's.
 */
#include "skarn/utils/setuptools_build.h"

#include <stdexcept>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/repr.h"

namespace skarn::utils {
namespace {

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

}  // namespace

std::string setuptools_shim(std::string_view setup_py_path) {
  constexpr std::string_view placeholder = "{0!r}";
  // The entry splits the code at every ";", quoted or not: a ";" of the path
  // is written as its escape, so the `__file__=` statement stays whole and
  // the entry still finds the path (it decodes escaped literals).
  std::string literal;
  // repr has already added the quotes and escapes, so only ";" is left to replace: /a;b becomes
  // '/a\x3bb'. The escape takes exactly two hex digits, so the "b" after it stays a letter of the
  // path.
  for (char c : skarn::repr(setup_py_path)) {
    if (c == ';')
      literal += "\\x3b";
    else
      literal += c;
  }
  std::string out;
  std::size_t pos = 0;
  while (true) {
    // A plain text search, not a format call, so other braces in the shim would need no escaping.
    std::size_t at = SETUPTOOLS_SHIM.find(placeholder, pos);
    if (at == std::string_view::npos) break;
    out.append(SETUPTOOLS_SHIM.substr(pos, at - pos));
    out.append(literal);
    // The search goes on in the template and not in the output, so a path that itself contains the
    // placeholder text is not expanded again.
    pos = at + placeholder.size();
  }
  out.append(SETUPTOOLS_SHIM.substr(pos));
  return out;
}

// Interpreter flags must stand before -c, since whatever follows the code string goes to the
// script as its arguments. With both flags set the result is executable, -u, -c, shim, global
// options, --no-user-cfg.
std::vector<std::string> make_setuptools_shim_args(std::string_view setup_py_path,
                                                   const std::vector<std::string>& global_options,
                                                   bool no_user_config, bool unbuffered_output) {
  std::vector<std::string> args{interpreter::executable()};
  if (unbuffered_output) args.emplace_back("-u");
  args.emplace_back("-c");
  args.push_back(setuptools_shim(setup_py_path));
  append(args, global_options);
  if (no_user_config) args.emplace_back("--no-user-cfg");
  return args;
}

// Output is unbuffered, so build messages can be read as they are written. The build options come
// after the command name and so belong to bdist_wheel.
std::vector<std::string> make_setuptools_bdist_wheel_args(
    std::string_view setup_py_path, const std::vector<std::string>& global_options,
    const std::vector<std::string>& build_options, std::string_view destination_dir) {
  auto args = make_setuptools_shim_args(setup_py_path, global_options, false, true);
  args.insert(args.end(), {"bdist_wheel", "-d", std::string(destination_dir)});
  append(args, build_options);
  return args;
}

std::vector<std::string> make_setuptools_clean_args(
    std::string_view setup_py_path, const std::vector<std::string>& global_options) {
  auto args = make_setuptools_shim_args(setup_py_path, global_options, false, true);
  args.insert(args.end(), {"clean", "--all"});
  return args;
}

std::vector<std::string> make_setuptools_develop_args(
    std::string_view setup_py_path, const std::vector<std::string>& global_options,
    const std::vector<std::string>& install_options, bool no_user_config,
    const std::optional<std::string>& prefix, const std::optional<std::string>& home,
    bool use_user_site) {
  // Tests whether a prefix is present, not what it holds: an empty one is refused here too,
  // although without the user site it would just be left out below.
  if (use_user_site && prefix)
    throw std::logic_error("a develop command line for the user site takes no prefix");
  auto args = make_setuptools_shim_args(setup_py_path, global_options, no_user_config);
  args.insert(args.end(), {"develop", "--no-deps"});
  append(args, install_options);
  if (prefix && !prefix->empty()) args.insert(args.end(), {"--prefix", *prefix});
  if (home) args.insert(args.end(), {"--install-dir", *home});
  // The empty prefix overrides one set in a configuration file, which setuptools would refuse
  // together with --user.
  if (use_user_site) args.insert(args.end(), {"--user", "--prefix="});
  return args;
}

std::vector<std::string> make_setuptools_egg_info_args(
    std::string_view setup_py_path, const std::optional<std::string>& egg_info_dir,
    bool no_user_config) {
  auto args = make_setuptools_shim_args(setup_py_path, {}, no_user_config);
  args.emplace_back("egg_info");
  // Without a directory the option is left out and setuptools chooses the place itself.
  if (egg_info_dir) args.insert(args.end(), {"--egg-base", *egg_info_dir});
  return args;
}

std::vector<std::string> make_setuptools_install_args(
    std::string_view setup_py_path, const std::vector<std::string>& global_options,
    const std::vector<std::string>& install_options, std::string_view record_filename,
    const std::optional<std::string>& root, const std::optional<std::string>& prefix,
    const std::optional<std::string>& header_dir, const std::optional<std::string>& home,
    bool use_user_site, bool no_user_config, bool pycompile) {
  if (use_user_site && (prefix || root))
    throw std::logic_error("an install command line for the user site takes no prefix or root");
  auto args = make_setuptools_shim_args(setup_py_path, global_options, no_user_config, true);
  // setuptools accepts --single-version-externally-managed only together with --record or --root;
  // the record file is always given, so root may be absent.
  args.insert(args.end(), {"install", "--record", std::string(record_filename),
                           "--single-version-externally-managed"});
  if (root) args.insert(args.end(), {"--root", *root});
  if (prefix) args.insert(args.end(), {"--prefix", *prefix});
  if (home) args.insert(args.end(), {"--home", *home});
  if (use_user_site) args.insert(args.end(), {"--user", "--prefix="});
  // One of the two is always passed, so the result does not depend on the default of setuptools.
  args.emplace_back(pycompile ? "--compile" : "--no-compile");
  if (header_dir && !header_dir->empty())
    args.insert(args.end(), {"--install-headers", *header_dir});
  // Placed last so that a caller's option wins over the same one set above, such as a second
  // --root.
  append(args, install_options);
  return args;
}

}  // namespace skarn::utils
