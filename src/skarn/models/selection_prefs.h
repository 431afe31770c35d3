// The finder's selection switches, fixed once options are parsed.
#pragma once

#include <memory>
#include <optional>

#include "skarn/models/format_control.h"

namespace skarn::models {

struct SelectionPreferences {
  bool allow_yanked;
  bool allow_all_prereleases = false;
  // Shared with the option callbacks and requirements files, which may still
  // change it after the finder has been built.
  std::shared_ptr<FormatControl> format_control;
  bool prefer_binary = false;
  bool ignore_requires_python = false;

  explicit SelectionPreferences(bool allow_yanked, bool allow_all_prereleases = false,
                                std::shared_ptr<FormatControl> format_control = nullptr,
                                bool prefer_binary = false,
                                std::optional<bool> ignore_requires_python = std::nullopt)
      : allow_yanked(allow_yanked),
        allow_all_prereleases(allow_all_prereleases),
        format_control(std::move(format_control)),
        prefer_binary(prefer_binary),
        ignore_requires_python(ignore_requires_python.value_or(false)) {}
};

}  // namespace skarn::models
