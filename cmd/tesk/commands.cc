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
      {&Start, HandleStart}, {&Stop, HandleStop},   {&Status, HandleStatus},
      {&SSH, HandleSSH},     {&Run, HandleRun},     {&Rebuild, HandleRebuild},
      {&Reset, HandleReset}, {&Clean, HandleClean}, {&EgressProxy, HandleEgressProxy},
      {&VirtiofsCheck, HandleVirtiofsCheck},
  };
  for (const auto& [sub, handler] : table) {
    sub->Run = [&paths, handler](cli::Command& cmd, const std::vector<std::string>& args) {
      return handler(paths, cmd, args);
    };
    Root.AddCommand(sub);
  }
  SSH.Options.push_back({.Name = "command",
                         .Shorthand = 'c',
                         .Usage = "Command to run instead of interactive shell",
                         .Value = &sshCommand});
}

}  // namespace tesk::cmd
