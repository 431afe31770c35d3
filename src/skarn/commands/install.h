// The install command.
#pragma once

#include <string>
#include <vector>

#include "skarn/cli/base_command.h"

namespace skarn::commands {

class InstallCommand : public cli::Command {
 public:
  using cli::Command::Command;

  std::string usage() const override;
  std::string description() const override;
  void add_options() override;
  int run(cli::Values& options, std::vector<std::string> args) override;
};

}  // namespace skarn::commands
