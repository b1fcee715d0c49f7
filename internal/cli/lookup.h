// Lookups in the command tree that the parser, help and completion share.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/cli/cli.h"

namespace tesk::cli {

// Whether `a` is an option word: a dash and at least one more character.
bool IsOptionWord(std::string_view a);
// The top-level command of the tree `cmd` belongs to.
const Command& RootOf(const Command& cmd);
// Whether `cmd` has the "version" option: the top-level command with a
// version text.
bool HasVersion(const Command& cmd);
// The option of `cmd` with long name `name`, or nullptr.
const Option* FindLong(const Command& cmd, std::string_view name);
// The option of `cmd` with the one-letter name `letter`, or nullptr.
const Option* FindShort(const Command& cmd, std::string_view letter);
// The subcommand of `cmd` named `name`, or nullptr.
Command* FindSub(const Command& cmd, std::string_view name);
// The subcommands of `cmd` that help lists, by name.
std::vector<const Command*> VisibleSubcommands(const Command& cmd);
// Length of the UTF-8 character starting at s[i]; a byte that starts no
// valid sequence counts as a character of its own.
size_t CharLen(std::string_view s, size_t i);
// Whether the option word `a` of `cmd` takes its value from the next
// argument.
bool TakesNextArg(const Command& cmd, std::string_view a);

}  // namespace tesk::cli
