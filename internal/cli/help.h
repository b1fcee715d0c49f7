// What the command tree shows a reader: the help and usage text, the
// options help lists, and the completion candidates for the words typed so
// far.
#pragma once

#include <string>
#include <vector>

#include "internal/cli/cli.h"

namespace tesk::cli {

// The help of `cmd`: its description, a blank line and its usage block.
std::string HelpText(const Command& cmd);
// The usage block of `cmd`: usage lines, subcommands, options and, for a
// command with subcommands, the pointer to per-command help.
std::string UsageText(const Command& cmd);

// Completion candidates for the words typed after the program name, the
// last being the word under the cursor (possibly empty): one per line, the
// candidate, a tab and its description.
std::string CompletionCandidates(const Command& root, const std::vector<std::string>& words);

// An option as help lists it.
struct Flag {
  std::string Name;
  char Shorthand = 0;
  bool TakesValue = false;  // a text option; help and version are switches
  std::string Usage;
};
// The options of `cmd` with the parser's own help (and version), sorted by
// long name as help shows them.
std::vector<Flag> Flags(const Command& cmd);

}  // namespace tesk::cli
