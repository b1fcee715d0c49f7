// The SSH control master: started after a boot or when a login finds it
// missing, ended with the VM's other run-state files.
#include "internal/vm/master.h"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/vm/ssh.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

// The master logs in once with the password; under emulation that can take
// a few seconds, never this long.
constexpr auto kMasterStartTimeout = 30s;
constexpr auto kMasterExitTimeout = 10s;
constexpr auto kSlotPause = 20ms;

// A socket file can outlive its master (a crash, a killed ssh) and is then
// only a name: it is asked to end when it still answers, and removed.
void endMasterLocked() {
  if (platform::UnixSocketAccepts(config::SSHControlSocket)) {
    platform::Command cmd = masterExitCommand();
    cmd.timeout = kMasterExitTimeout;
    (void)platform::RunCommand(cmd);
  }
  (void)platform::Remove(config::SSHControlSocket);
}

bool socketPathTaken() {
  auto st = platform::Stat(config::SSHControlSocket);
  return st || !platform::IsNotFound(st.error());
}

}  // namespace

bool MasterAlive() { return platform::UnixSocketAccepts(config::SSHControlSocket); }

Result<> StartMaster(int64_t port, const std::string& password) {
  auto lock = platform::FileLock::Acquire(config::SSHMasterLock);
  if (!lock) return platform::Wrap("failed to lock the SSH master", lock.error());
  // Another invocation may have started one while this one waited.
  if (MasterAlive()) return {};
  endMasterLocked();
  platform::Command cmd = guestMasterCommand(port, password);
  cmd.timeout = kMasterStartTimeout;
  auto r = platform::RunCommand(cmd);
  if (!r) return platform::Wrap("failed to start the SSH master", r.error());
  if (!r->ok() || !MasterAlive()) {
    endMasterLocked();
    return platform::Fail("failed to start the SSH master: " +
                          (r->ok() ? std::string("its socket does not answer") : r->Describe()));
  }
  return {};
}

void EndMaster() {
  if (!socketPathTaken()) return;
  // Without the lock (no state directory, say) the master is ended all the
  // same: a VM that is going away must not keep one.
  auto lock = platform::FileLock::Acquire(config::SSHMasterLock);
  endMasterLocked();
}

std::optional<platform::FileLock> AcquireMasterSession(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    for (int i = 0; i < kMasterSessions; ++i) {
      auto slot = platform::FileLock::TryAcquire(fmt::format("{}.{}", config::SSHMasterLock, i));
      if (!slot) return std::nullopt;
      if (*slot) return std::move(*slot);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    platform::SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(kSlotPause));
  }
}

}  // namespace tesk::vm
