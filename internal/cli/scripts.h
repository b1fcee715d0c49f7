// Shell completion scripts. "@NAME@" stands for the program's name; each
// script asks `<name> __complete <words...>` for candidates, one per line
// as the candidate, a tab and a description.
#pragma once

#include <string>
#include <string_view>

namespace tesk::cli {

extern const std::string_view kBashScript;
extern const std::string_view kZshScript;
extern const std::string_view kFishScript;
extern const std::string_view kPowerShellScript;

// `text` with every "@NAME@" replaced by `name`.
std::string ReplaceName(std::string_view text, std::string_view name);

}  // namespace tesk::cli
