// Placeholder dispatch until the full parser lands.
#include "internal/cli/cli.h"

namespace tesk::cli {

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

void Command::AddCommand(Command* sub) {
  sub->parent = this;
  commands.push_back(sub);
}

platform::Result<> Execute(Command& root, const std::vector<std::string>& args) {
  if (args.empty()) return platform::Fail("no command");
  for (Command* c : root.commands) {
    if (c->Name() == args[0]) {
      c->run(*c, std::vector<std::string>(args.begin() + 1, args.end()));
      return {};
    }
  }
  return platform::Fail("unknown command");
}

}  // namespace tesk::cli
