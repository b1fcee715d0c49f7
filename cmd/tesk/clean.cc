// The clean command: after the user confirms, stops the VM and removes the
// tool's four directories with everything in them.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tesk/handlers.h"
#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "internal/vm/runstate.h"
#include "internal/vm/stop.h"
#include "internal/vm/virtiofs.h"

namespace tesk::cmd {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Only the first 4 KiB of the reply's line are read: room for any first word
// with white space before it, and an endless input (`tesk clean < /dev/zero`)
// cannot keep clean reading.
constexpr size_t kReplyLimit = 4096;

// The first word of one line of standard input; empty for an empty line or
// the end of input. The rest of the line, up to kReplyLimit bytes in all, is
// read but not examined.
std::string readReply() {
  const std::string line = platform::ReadLine(STDIN_FILENO, kReplyLimit);
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !isBlank(line[end])) ++end;
  return line.substr(start, end - start);
}

}  // namespace

int HandleClean(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  struct Dir {
    const std::string& path;
    std::string_view label;
  };
  const Dir dirs[] = {
      {paths.DataDir, "Data directory"},
      {paths.StateDir, "State directory"},
      {paths.CacheDir, "Cache directory"},
      {paths.ConfigDir, "Config directory"},
  };

  logging::Warn("This will delete ALL TESK data");
  logging::Out("  - Data directory:  " + paths.DataDir + "\n");
  logging::Out("  - State directory: " + paths.StateDir + "\n");
  logging::Out("  - Cache directory: " + paths.CacheDir + "\n");
  logging::Out("  - Config directory: " + paths.ConfigDir + "\n");
  logging::Out("\n");
  logging::Warn("This operation CANNOT be undone!");
  logging::Out("\n");
  logging::Out("Are you absolutely sure? [y/N] ");

  const std::string reply = readReply();
  if (reply != "y" && reply != "Y") {
    logging::Info("Clean cancelled");
    return 0;
  }

  // Every lock, held to the end, as reset does; the lock files go with
  // StateDir, and a waiting invocation then locks a new file (locks.h).
  // Taking them makes StateDir when it was missing; that one is removed
  // without a line of its own.
  const bool stateDirExisted = platform::Exists(paths.StateDir);
  auto held = locks::AcquireAll(paths);
  if (!held) return Failed(held.error().Message);
  if (vm::IsRunning(paths)) {
    logging::Info("Stopping VM...");
    if (auto r = vm::Stop(paths, LoadSettings(paths)); !r) return Failed(r.error().Message);
  }
  vm::EndDaemons(paths);

  logging::Info("Removing TESK data directories...");
  for (const Dir& d : dirs) {
    if (!platform::Exists(d.path)) continue;
    if (&d.path != &paths.StateDir || stateDirExisted) logging::Info("  - Deleting: " + d.path);
    if (auto r = platform::RemoveAll(d.path); !r) {
      return Failed("Failed to delete " + std::string(d.label) + ": " + r.error().Message);
    }
  }
  logging::Info("TESK cleaned successfully!");
  logging::Out("\n");
  logging::Out("All TESK data has been removed from your system.\n");
  logging::Out("Next run of 'tesk start' will initialize everything from scratch.\n");
  logging::Out("\n");
  return 0;
}

}  // namespace tesk::cmd
