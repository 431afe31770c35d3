#include "skarn/commands/location_options.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "skarn/req/req_install.h"
#include "skarn/utils/exceptions.h"
#include "skarn/utils/repr.h"

namespace skarn::commands {
namespace {

// The legacy build tool's location options; true for those taking a value.
constexpr std::pair<std::string_view, bool> LOCATION_OPTIONS[] = {
    {"exec-prefix", true},
    {"home", true},
    {"install-base", true},
    {"install-data", true},
    {"install-headers", true},
    {"install-lib", true},
    {"install-platlib", true},
    {"install-purelib", true},
    {"install-scripts", true},
    {"prefix", true},
    {"root", true},
    {"user", false},
};

// The location option one argument names, as the legacy build tool's long
// option parser reads it: the exact name or a unique abbreviation, a value
// only after "=" in the same argument. Absent for anything else.
std::optional<std::pair<std::string, std::string>> location_option_of(std::string_view arg) {
  if (arg.size() < 3 || arg.substr(0, 2) != "--") return std::nullopt;
  arg.remove_prefix(2);
  const std::size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::string value = has_value ? std::string(arg.substr(eq + 1)) : std::string();

  const std::pair<std::string_view, bool>* match = nullptr;
  int prefix_matches = 0;
  for (const auto& option : LOCATION_OPTIONS) {
    if (option.first == name) {
      match = &option;
      prefix_matches = 1;
      break;
    }
    if (option.first.substr(0, name.size()) == name) {
      match = &option;
      ++prefix_matches;
    }
  }
  if (!match || prefix_matches != 1) return std::nullopt;
  const bool takes_value = match->second;
  if (takes_value != has_value) return std::nullopt;
  std::string key(match->first);
  std::replace(key.begin(), key.end(), '-', '_');
  return std::pair{std::move(key), takes_value ? value : std::string("1")};
}

// "['--prefix', '--root']": the option names as a list of quoted texts.
std::string option_list_text(const std::vector<std::pair<std::string, std::string>>& found) {
  std::string text = "[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::string name = found[i].first;
    std::replace(name.begin(), name.end(), '_', '-');
    text += (i ? ", " : "") + repr("--" + name);
  }
  return text + "]";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_distutils_args(
    const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& arg : args) {
    auto option = location_option_of(arg);
    if (!option) continue;
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const auto& entry) { return entry.first == option->first; });
    if (it != found.end())
      it->second = std::move(option->second);
    else
      found.push_back(std::move(*option));
  }
  return found;
}

void reject_location_related_install_options(
    const std::vector<std::shared_ptr<req::InstallRequirement>>& requirements,
    const std::vector<std::string>& options) {
  std::vector<std::string> offenders;
  for (const auto& requirement : requirements) {
    auto found = parse_distutils_args(requirement->install_options);
    if (!found.empty())
      offenders.push_back(option_list_text(found) + " from " + requirement->str());
  }
  if (auto found = parse_distutils_args(options); !found.empty())
    offenders.push_back(option_list_text(found) + " from command line");
  if (offenders.empty()) return;
  throw CommandError("Location-changing options found in --install-option: " +
                     fmt::to_string(fmt::join(offenders, "; ")) +
                     ". This is unsupported, use skarn-level options like --user, --prefix, "
                     "--root, and --target instead.");
}

}  // namespace skarn::commands
