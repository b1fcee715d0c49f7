// The manual pages tesk(1), from the command table, and tesk.toml(5), from
// the settings table, as roff. The build writes them with tesk-man.
#pragma once

#include <string>

#include "internal/cli/cli.h"

namespace tesk::cmd {

// tesk(1): the commands of `root` (the command table's) with the files,
// the environment and the exit statuses.
std::string ProgramManPage(cli::Command& root);

// tesk.toml(5): every key of the vm table with its kind, default and
// description.
std::string SettingsManPage();

}  // namespace tesk::cmd
