/*
 * Fills the command table so that a parsed command line can reach its handler. The constructor
 * pairs each command record with a handler, wraps the handler in a closure that supplies the
 * paths, and hangs the record under Root. It then attaches the options, whose values land in
 * variables outside the table, where the handlers read them.
 */
#include "cmd/tesk/commands.h"

#include <string>
#include <utility>
#include <vector>

#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

CommandTable::CommandTable(const config::Paths& paths) {
  Run.MinArgs = 1;
  using PathsHandler =
      int (*)(const config::Paths&, cli::Command&, const std::vector<std::string>&);
  const std::pair<cli::Command*, PathsHandler> table[] = {
      {&Start, HandleStart},
      {&Stop, HandleStop},
      {&Status, HandleStatus},
      {&SSH, HandleSSH},
      {&Run, HandleRun},
      {&Rebuild, HandleRebuild},
      {&Reset, HandleReset},
      {&Clean, HandleClean},
      {&Diff, HandleDiff},
      {&Apply, HandleApply},
      {&Discard, HandleDiscard},
      {&EgressProxy, HandleEgressProxy},
      {&VirtiofsCheck, HandleVirtiofsCheck},
  };
  // A command missing from this table gets neither a Run closure nor a place under Root, even if
  // it is declared in the struct.
  for (const auto& [sub, handler] : table) {
    // The handler pointer is copied because the loop variable ends with each pass, while paths is
    // kept by reference and must stay alive as long as the closures.
    sub->Run = [&paths, handler](cli::Command& cmd, const std::vector<std::string>& args) {
      return handler(paths, cmd, args);
    };
    Root.AddCommand(sub);
  }
  SSH.Options.push_back({.Name = "command",
                         .Shorthand = 'c',
                         .Usage = "Command to run instead of interactive shell",
                         .Value = &SSHCommand});
  Run.Options.push_back({.Name = "copy",
                         .Usage = "Run in a copy of the directory on the VM disk (see diff, apply)",
                         .Flag = &RunCopy});
  Run.Options.push_back({.Name = "shared",
                         .Usage = "Run in the directory shared into the VM (over vm.workspace)",
                         .Flag = &RunShared});
  Diff.Options.push_back(
      {.Name = "stat", .Usage = "One line per changed path with its counts", .Flag = &DiffStat});
  Diff.Options.push_back({.Name = "name-status",
                          .Usage = "One line per changed path with its kind of change",
                          .Flag = &DiffNameStatus});
  // HandleApply reads ApplyForce directly, so the flag reaches it without passing through its
  // arguments.
  Apply.Options.push_back({.Name = "force",
                           .Usage = "Write the copy's version over paths changed here too",
                           .Flag = &ApplyForce});
}

}  // namespace tesk::cmd
