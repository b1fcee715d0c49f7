// Shell completion scripts. "@NAME@" stands for the program's name; each
// script asks `<name> __complete <words...>` for candidates, one per line
// as the candidate, a tab and a description.
#pragma once

#include <string>
#include <string_view>

#include "internal/cli/cli.h"

namespace tesk::cli {

extern const std::string_view kBashScript;
extern const std::string_view kZshScript;
extern const std::string_view kFishScript;
extern const std::string_view kPowerShellScript;

// `text` with every "@NAME@" replaced by `name`.
std::string ReplaceName(std::string_view text, std::string_view name);

// Completion script for `shell` (bash, zsh, fish or powershell) calling
// back into `<root name> __complete`; empty for another shell.
std::string CompletionScript(const Command& root, std::string_view shell);

}  // namespace tesk::cli
