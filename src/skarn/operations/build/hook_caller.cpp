#include "skarn/operations/build/hook_caller.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skarn/interpreter/interpreter.h"
#include "skarn/utils/filesystem.h"
#include "skarn/utils/temp_dir.h"

namespace skarn::operations::build {

// The argument names here must match the JSON keys built by the C++ methods, since kwargs are
// passed by keyword. A backend "pkg.api:obj.hooks" imports pkg.api, then follows obj and hooks.
// Backend path folders go to the front of sys.path, and a module loaded from outside them is
// rejected. The metadata fallback builds a wheel in a subfolder, requires exactly one .dist-info
// folder in it, extracts that and removes the subfolder. Exceptions without a flag of their own
// are raised again, so no output.json is written for them.
const std::string_view IN_PROCESS_SCRIPT = R"PY(import importlib
import json
import os
import shutil
import sys
import traceback
import zipfile


class _NoBackend(Exception):
    pass


class _BadBackend(Exception):
    pass


class _Missing(Exception):
    pass


def _backend():
    spec = os.environ["PEP517_BUILD_BACKEND"]
    roots = [os.path.abspath(p) for p in os.environ.get("PEP517_BACKEND_PATH", "").split(os.pathsep) if p]
    sys.path[:0] = roots
    module_name, _, attrs = spec.partition(":")
    try:
        obj = importlib.import_module(module_name)
    except ImportError:
        raise _NoBackend(traceback.format_exc())
    if roots:
        where = os.path.abspath(getattr(obj, "__file__", None) or "")
        if not any(os.path.commonpath([where, root]) == root for root in roots):
            raise _BadBackend("Backend was not loaded from backend-path")
    for attr in filter(None, attrs.split(".")):
        obj = getattr(obj, attr)
    return obj


def _metadata_from_wheel(build, metadata_directory, config_settings):
    wheel_dir = os.path.join(metadata_directory, ".fallback-wheel")
    os.mkdir(wheel_dir)
    wheel = os.path.join(wheel_dir, build(wheel_dir, config_settings))
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        infos = {n.split("/")[0] for n in names if "/" in n and n.split("/")[0].endswith(".dist-info")}
        if len(infos) != 1:
            raise Exception("Expected one .dist-info folder in %s, found %d" % (wheel, len(infos)))
        info = infos.pop()
        for name in names:
            if name.startswith(info + "/"):
                archive.extract(name, metadata_directory)
    shutil.rmtree(wheel_dir)
    return info


def get_requires_for_build_wheel(config_settings):
    hook = getattr(_backend(), "get_requires_for_build_wheel", None)
    return [] if hook is None else hook(config_settings)


def get_requires_for_build_editable(config_settings):
    hook = getattr(_backend(), "get_requires_for_build_editable", None)
    return [] if hook is None else hook(config_settings)


def _supported_features():
    return ["build_editable"] if hasattr(_backend(), "build_editable") else []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings, _allow_fallback):
    backend = _backend()
    hook = getattr(backend, "prepare_metadata_for_build_wheel", None)
    if hook is not None:
        return hook(metadata_directory, config_settings)
    if not _allow_fallback:
        raise _Missing("prepare_metadata_for_build_wheel")
    return _metadata_from_wheel(backend.build_wheel, metadata_directory, config_settings)


def prepare_metadata_for_build_editable(metadata_directory, config_settings, _allow_fallback):
    backend = _backend()
    hook = getattr(backend, "prepare_metadata_for_build_editable", None)
    if hook is not None:
        return hook(metadata_directory, config_settings)
    if not _allow_fallback:
        raise _Missing("prepare_metadata_for_build_editable")
    build = getattr(backend, "build_editable", None)
    if build is None:
        raise _Missing("build_editable")
    return _metadata_from_wheel(build, metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings, metadata_directory):
    return _backend().build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings, metadata_directory):
    hook = getattr(_backend(), "build_editable", None)
    if hook is None:
        raise _Missing("build_editable")
    return hook(wheel_directory, config_settings, metadata_directory)


HOOKS = {f.__name__: f for f in (
    get_requires_for_build_wheel, get_requires_for_build_editable, _supported_features,
    prepare_metadata_for_build_wheel, prepare_metadata_for_build_editable,
    build_wheel, build_editable)}


def main():
    hook_name, folder = sys.argv[1], sys.argv[2]
    if hook_name not in HOOKS:
        sys.exit("Unknown hook: %s" % hook_name)
    with open(os.path.join(folder, "input.json"), encoding="utf-8") as f:
        kwargs = json.load(f)["kwargs"]
    answer = {"unsupported": False, "return_val": None}
    try:
        answer["return_val"] = HOOKS[hook_name](**kwargs)
    except _NoBackend as e:
        answer["no_backend"] = True
        answer["traceback"] = e.args[0]
    except _BadBackend as e:
        answer["backend_invalid"] = True
        answer["backend_error"] = e.args[0]
    except _Missing as e:
        answer["hook_missing"] = True
        answer["missing_hook_name"] = e.args[0]
    except Exception as e:
        if type(e).__name__ != "UnsupportedOperation":
            raise
        answer["unsupported"] = True
        answer["traceback"] = traceback.format_exc()
    with open(os.path.join(folder, "output.json"), "w", encoding="utf-8") as f:
        json.dump(answer, f, indent=2)


if __name__ == "__main__":
    main()
)PY";

namespace {

using nlohmann::json;

void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only at that point is still
  // reported; the destructor would drop the error silently.
  out.close();
  if (!out) throw OSError(errno, path);
}

// The runner used when the constructor gets none. It forwards the working directory and the extra
// variables, both of which the child script depends on: relative backend paths resolve against the
// former, and the backend's name arrives in the latter.
utils::SubprocessRunner default_runner() {
  return [](const std::vector<std::string>& cmd, const std::optional<std::string>& cwd,
            const std::map<std::string, std::string>& extra_environ) {
    utils::SubprocessOptions options;
    options.cwd = cwd;
    options.extra_environ = extra_environ;
    utils::call_subprocess(utils::make_command(cmd), options);
  };
}

// Turns a hook's return value into a list of texts and rejects any other shape. An empty array is
// valid and gives an empty list, which is also what the script answers when a backend lacks an
// optional requirements hook. A value such as ["wheel", 3] throws at the second item, so no
// partial list gets out.
std::vector<std::string> string_list(const std::string& json_text, std::string_view hook) {
  json value = json::parse(json_text);
  std::vector<std::string> out;
  if (!value.is_array())
    throw ValueError(fmt::format("The build backend's {} did not return a list", hook));
  for (const json& item : value) {
    if (!item.is_string())
      throw ValueError(
          fmt::format("The build backend's {} returned a list with a non-text item", hook));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Accepts a JSON string only. A backend that returns None arrives here as null and throws
// ValueError instead of passing for an empty name.
std::string text_result(const std::string& json_text, std::string_view hook) {
  json value = json::parse(json_text);
  if (!value.is_string())
    throw ValueError(fmt::format("The build backend's {} did not return a file name", hook));
  return value.get<std::string>();
}

// An absent path becomes JSON null, which the hook receives as None. A present one is made
// absolute, since the child would resolve a relative path against the source tree.
json optional_path(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  return utils::abspath(*path);
}

}  // namespace

// The source folder is made absolute once, here, so later calls do not depend on the working
// directory of the moment. An empty runner is replaced by the default one, so call_hook has
// something to call from the start.
BuildBackendHookCaller::BuildBackendHookCaller(std::string source_dir, std::string build_backend,
                                               std::vector<std::string> backend_path,
                                               std::optional<std::string> python_executable,
                                               utils::SubprocessRunner runner)
    : source_dir_(utils::abspath(source_dir)),
      build_backend_(std::move(build_backend)),
      backend_path_(std::move(backend_path)),
      python_executable_(python_executable ? std::move(*python_executable)
                                           : interpreter::executable()),
      runner_(runner ? std::move(runner) : default_runner()) {}

// The caller's runner is moved into previous_ before the new one is installed; the other order
// would lose it. The scope keeps a reference to the caller, so the caller must outlive it.
BuildBackendHookCaller::RunnerScope::RunnerScope(BuildBackendHookCaller& caller,
                                                 utils::SubprocessRunner runner)
    : caller_(caller), previous_(std::move(caller.runner_)) {
  caller_.runner_ = std::move(runner);
}

// Also runs when a hook call throws, so a failed hook does not leave the temporary runner in
// place. Nested scopes must end in reverse order of creation, as block scoping ensures, or an
// older runner would be put back too early.
BuildBackendHookCaller::RunnerScope::~RunnerScope() {
  caller_.runner_ = std::move(previous_);
}

std::string BuildBackendHookCaller::call_hook(std::string_view hook_name,
                                              const std::string& kwargs_json) {
  utils::TempDirectory td(utils::TempDirectoryOptions{.kind = "pep517-hook"});
  const std::string script = utils::join_path(td.path(), "_in_process.py");
  write_text(script, IN_PROCESS_SCRIPT);
  json input = {{"kwargs", json::parse(kwargs_json)}};
  write_text(utils::join_path(td.path(), "input.json"), input.dump(2));

  std::map<std::string, std::string> extra_environ{{"PEP517_BUILD_BACKEND", build_backend_}};
  if (!backend_path_.empty())
    extra_environ["PEP517_BACKEND_PATH"] = fmt::to_string(fmt::join(backend_path_, ":"));
  runner_({python_executable_, script, std::string(hook_name), td.path()}, source_dir_,
          extra_environ);

  const std::string output_path = utils::join_path(td.path(), "output.json");
  std::ifstream in(output_path, std::ios::binary);
  if (!in)
    throw ValueError(
        fmt::format("The build backend hook {} ended without writing its answer", hook_name));
  std::stringstream buffer;
  buffer << in.rdbuf();
  json answer;
  try {
    answer = json::parse(buffer.str());
  } catch (const json::exception& e) {
    throw ValueError(fmt::format("The answer of the build backend hook {} is not valid JSON: {}",
                                 hook_name, e.what()));
  }
  auto flag = [&](const char* key) { return answer.contains(key) && answer[key] == true; };
  auto text = [&](const char* key) {
    return answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>()
                                                           : std::string();
  };
  if (flag("unsupported")) throw UnsupportedOperation(text("traceback"));
  if (flag("no_backend")) throw BackendUnavailable(text("traceback"));
  if (flag("backend_invalid"))
    throw BackendInvalid(build_backend_, backend_path_, text("backend_error"));
  if (flag("hook_missing"))
    throw HookMissing(text("missing_hook_name").empty() ? std::string(hook_name)
                                                        : text("missing_hook_name"));
  return answer.contains("return_val") ? answer["return_val"].dump() : "null";
}

std::vector<std::string> BuildBackendHookCaller::get_requires_for_build_wheel() {
  return string_list(call_hook("get_requires_for_build_wheel", R"({"config_settings": null})"),
                     "get_requires_for_build_wheel");
}

std::vector<std::string> BuildBackendHookCaller::get_requires_for_build_editable() {
  return string_list(call_hook("get_requires_for_build_editable", R"({"config_settings": null})"),
                     "get_requires_for_build_editable");
}

std::vector<std::string> BuildBackendHookCaller::supported_features() {
  // The script's function takes no parameters, so the arguments must be an empty object; even a
  // null config_settings would make the Python call fail.
  return string_list(call_hook("_supported_features", "{}"), "_supported_features");
}

std::string BuildBackendHookCaller::prepare_metadata_for_build_wheel(
    const std::string& metadata_directory, bool allow_fallback) {
  // The script gives _allow_fallback no default, so the key has to be sent every time. With false,
  // a backend without the hook ends in HookMissing instead of a wheel build.
  json kwargs = {{"metadata_directory", utils::abspath(metadata_directory)},
                 {"config_settings", nullptr},
                 {"_allow_fallback", allow_fallback}};
  return text_result(call_hook("prepare_metadata_for_build_wheel", kwargs.dump()),
                     "prepare_metadata_for_build_wheel");
}

std::string BuildBackendHookCaller::prepare_metadata_for_build_editable(
    const std::string& metadata_directory, bool allow_fallback) {
  json kwargs = {{"metadata_directory", utils::abspath(metadata_directory)},
                 {"config_settings", nullptr},
                 {"_allow_fallback", allow_fallback}};
  return text_result(call_hook("prepare_metadata_for_build_editable", kwargs.dump()),
                     "prepare_metadata_for_build_editable");
}

std::string BuildBackendHookCaller::build_wheel(
    const std::string& wheel_directory, const std::optional<std::string>& metadata_directory) {
  // The wheel folder is sent as an absolute path, so the wheel lands where the caller meant and
  // not below the source tree.
  json kwargs = {{"wheel_directory", utils::abspath(wheel_directory)},
                 {"config_settings", nullptr},
                 {"metadata_directory", optional_path(metadata_directory)}};
  return text_result(call_hook("build_wheel", kwargs.dump()), "build_wheel");
}

std::string BuildBackendHookCaller::build_editable(
    const std::string& wheel_directory, const std::optional<std::string>& metadata_directory) {
  json kwargs = {{"wheel_directory", utils::abspath(wheel_directory)},
                 {"config_settings", nullptr},
                 {"metadata_directory", optional_path(metadata_directory)}};
  return text_result(call_hook("build_editable", kwargs.dump()), "build_editable");
}

}  // namespace skarn::operations::build
