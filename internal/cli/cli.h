// A small command-line parser configured only by data: a tree of command
// records with their options, help texts and handlers.
//
// Every command has a "help" option (-h); the top-level command with a
// version text also has "version" (-v). When the top-level command has
// subcommands, Execute adds the parser's own "help" and "completion"
// commands and a hidden "__complete" command that completion scripts call
// back into; they exist only for the length of the call. The help and usage
// text is in help.h, the completion scripts in scripts.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace tesk::cli {

struct Command;
// Returns the process's exit status, which Execute passes on to main. A
// function or a closure: main binds each handler to what it needs.
using Handler = std::function<int(Command& cmd, const std::vector<std::string>& args)>;

struct Option {
  std::string Name;              // long name, used as --name
  char Shorthand = 0;            // one letter, used as -x; 0 for none
  std::string Usage;             // help text
  std::string* Value = nullptr;  // storage of a text option; last value wins
  // Storage of a switch instead: given alone it is true; "--name=false"
  // (any value strconv-style booleans accept) sets it so. Takes no argument.
  bool* Flag = nullptr;
};

struct Command {
  std::string Use;        // usage line; its first word is the name
  std::string ShortDesc;  // one-line summary
  std::string LongDesc;   // shown by help
  std::string Version;    // top-level only: enables --version/-v
  Handler Run;
  int MinArgs = 0;  // argument rule: at least this many positionals
  std::vector<Option> Options;
  std::vector<Command*> Commands;  // in registration order
  Command* Parent = nullptr;
  bool Hidden = false;   // left out of help, suggestions and completion
  bool RawArgs = false;  // no option parsing: every argument is positional

  std::string Name() const;
  // The names from the top-level command down to this one, blank-separated.
  std::string Path() const;
  void AddCommand(Command* sub);
};

// Parses `args` (without the program name) against `root` and dispatches:
// runs one handler, or prints help, the version or a completion script, and
// returns the exit status (the handler's, 0 otherwise). A rejected command
// line prints the parser's report to standard error and returns the error,
// whose text the caller prints once more.
platform::Result<int> Execute(Command& root, const std::vector<std::string>& args);

// Calls `f` with the parser's own commands attached to `root`, as Execute
// sees the tree; they are taken off again when `f` returns.
void WithParserCommands(Command& root, const std::function<void(const Command&)>& f);

}  // namespace tesk::cli
