// Entry point: computes the path layout, sets up the command table and
// dispatches, handing the layout to the handler it runs.
#include <string>
#include <vector>

#include "cmd/tesk/commands.h"
#include "cmd/tesk/handlers.h"
#include "internal/cli/cli.h"
#include "internal/config/paths.h"
#include "internal/image/flake.h"
#include "internal/logging/logger.h"
#include "internal/platform/system.h"

int main(int argc, char** argv) {
  using namespace tesk::cmd;
  // Before any file is opened: a closed descriptor 1 would otherwise make the
  // first file opened (a lock file) the target of every progress line.
  if (!tesk::platform::EnsureStandardDescriptors()) return 1;
  tesk::platform::IgnoreFileSizeSignal();
  tesk::platform::IgnoreBrokenPipeSignal();
  const tesk::config::Paths paths = tesk::config::PathsFromEnvironment();
  CommandTable commands(paths);
  tesk::image::FindDefaultFlake();

  // The one place the process ends: every handler returns its status here.
  auto status = tesk::cli::Execute(commands.Root, std::vector<std::string>(argv + 1, argv + argc));
  if (!status) {
    tesk::logging::Err(status.error().Message + "\n");
    return 1;
  }
  return *status;
}
