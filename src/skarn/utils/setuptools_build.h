// The command lines that run a project's setup.py: the running executable
// with -c and one fixed code string (the shim), then the setup command and
// its options. The executable's entry recognises the shim, finds the script
// path in its one `__file__=` statement and runs the code in-process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::utils {

// The shim's program text; both "{0!r}" stand for the setup script's path as
// a string literal of the language. Statements are separated by ";", and the
// `__file__=` statement stands alone so the entry can find the path in it.
inline constexpr std::string_view SETUPTOOLS_SHIM =
    "import io, os, sys, setuptools, tokenize; sys.argv[0] = {0!r}; __file__={0!r};"
    "f = getattr(tokenize, 'open', open)(__file__) if os.path.exists(__file__) else "
    "io.StringIO('from setuptools import setup; setup()');"
    "code = f.read().replace('\\r\\n', '\\n');f.close();exec(compile(code, __file__, 'exec'))";

// The shim for one script. The path is written as an exact string literal
// (quotes, backslashes, line ends, ";" and undecodable bytes escaped), so no
// path can change what the code does or hide its statement from the entry.
std::string setuptools_shim(std::string_view setup_py_path);

// The executable, "-u" when asked, "-c" and the shim, the global options,
// then "--no-user-cfg" when the user's setuptools configuration is ignored.
std::vector<std::string> make_setuptools_shim_args(
    std::string_view setup_py_path, const std::vector<std::string>& global_options = {},
    bool no_user_config = false, bool unbuffered_output = false);

std::vector<std::string> make_setuptools_bdist_wheel_args(
    std::string_view setup_py_path, const std::vector<std::string>& global_options,
    const std::vector<std::string>& build_options, std::string_view destination_dir);

std::vector<std::string> make_setuptools_clean_args(std::string_view setup_py_path,
                                                    const std::vector<std::string>& global_options);

// Installing for the user goes without a prefix; callers never combine them.
std::vector<std::string> make_setuptools_develop_args(
    std::string_view setup_py_path, const std::vector<std::string>& global_options,
    const std::vector<std::string>& install_options, bool no_user_config,
    const std::optional<std::string>& prefix, const std::optional<std::string>& home,
    bool use_user_site);

std::vector<std::string> make_setuptools_egg_info_args(
    std::string_view setup_py_path, const std::optional<std::string>& egg_info_dir,
    bool no_user_config);

// Installing for the user goes without a prefix or a root; callers never
// combine them.
std::vector<std::string> make_setuptools_install_args(
    std::string_view setup_py_path, const std::vector<std::string>& global_options,
    const std::vector<std::string>& install_options, std::string_view record_filename,
    const std::optional<std::string>& root, const std::optional<std::string>& prefix,
    const std::optional<std::string>& header_dir, const std::optional<std::string>& home,
    bool use_user_site, bool no_user_config, bool pycompile);

}  // namespace skarn::utils
