// A small command-line parser configured only by data: a tree of command
// records with their options, help texts and handlers.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace tesk::cli {

struct Command;
using Handler = void (*)(Command& cmd, const std::vector<std::string>& args);

struct Option {
  std::string name;             // long name, used as --name
  char shorthand = 0;           // one letter, used as -x; 0 for none
  std::string usage;            // help text
  std::string* value = nullptr; // storage of a text option; last value wins
};

struct Command {
  std::string use;          // usage line; its first word is the name
  std::string short_desc;   // one-line summary
  std::string long_desc;    // shown by help
  std::string version;      // top-level only: enables --version/-v
  Handler run = nullptr;
  int min_args = 0;         // argument rule: at least this many positionals
  std::vector<Option> options;
  std::vector<Command*> commands;  // in registration order
  Command* parent = nullptr;

  std::string Name() const;
  void AddCommand(Command* sub);
};

// Parses `args` (without the program name) against `root` and dispatches:
// runs one handler, or prints help, the version or a completion script. A
// rejected command line prints the parser's report to standard error and
// returns the error, whose text the caller prints once more.
platform::Result<> Execute(Command& root, const std::vector<std::string>& args);

}  // namespace tesk::cli
