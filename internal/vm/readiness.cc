// The readiness wait: probe logins until the guest's SSH answers.
#include "internal/vm/readiness.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/platform/process.h"
#include "internal/platform/scratch.h"
#include "internal/vm/duration.h"
#include "internal/vm/runstate.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

// A probe login takes a second or two under emulation.
constexpr auto kProbeLimit = 20s;
// The step in which the readiness wait's pause looks for an interrupt.
constexpr auto kInterruptCheckStep = 50ms;

}  // namespace

Result<> waitForSSH(const config::Paths& paths, int64_t port, const GuestLogin& login,
                    const Timings& timings, WaitEnds ends, bool* timedOut, BootProgress* progress) {
  auto tick = [&] {
    if (progress != nullptr) progress->Tick();
  };
  if (timedOut != nullptr) *timedOut = false;
  const auto deadline = timings.Time->Now() + timings.ReadinessTimeout;
  platform::Command probe = guestSSHCommand(paths, SSHForm::kProbe, port, login, false, "");
  probe.PassSignals = ends.Hold != nullptr;
  // Its connect limit covers the connection and the key exchange; a guest
  // that stops answering after that would hold the probe for ever.
  probe.Timeout = kProbeLimit;
  // With the key login the VM's host key is pinned: a server that presents
  // another one is not the VM, and will not become it. ssh says so on its
  // standard error.
  const bool pinned = login.UsesKey();
  auto interrupted = [&] { return ends.Hold != nullptr && ends.Hold->Received() != 0; };
  const auto slowFrom = timings.Time->Now() + timings.FastProbeSpan;
  while (timings.Time->Now() < deadline) {
    tick();
    // A file rather than a pipe: the probe passes signals on while it runs.
    std::optional<platform::ScratchFile> said;
    if (pinned) {
      if (auto f = platform::ScratchFile::Create(paths.StateDir)) said.emplace(std::move(*f));
    }
    probe.Err = said ? platform::Stream::ToFd(said->fd()) : platform::Stream::Null();
    auto r = platform::RunCommand(probe);
    if (interrupted()) return {};
    if (ends.FailIfVMEnds && !IsRunning(paths))
      return platform::Fail("the VM process ended before SSH became available");
    if (r && r->Ok()) return {};
    if (auto text = said ? said->Contents() : platform::Result<std::string>("");
        r && text && HostKeyRefused(*text)) {
      return platform::Fail(fmt::format(
          "the SSH server on port {} did not present this VM's host key (ssh: Host key "
          "verification failed); tesk did not log in. Another program may be answering on "
          "that port, or the guest image does not take the host key that tesk gives it "
          "(an image built before that: rebuild it with 'tesk rebuild')",
          port));
    }
    const auto pause = timings.Time->Now() < slowFrom ? timings.ProbePause : timings.SlowProbePause;
    // The pause in short steps, so that an interrupt is seen at once.
    for (std::chrono::milliseconds left = pause; left > 0ms && !interrupted();
         left -= kInterruptCheckStep) {
      timings.Time->Sleep(std::min(left, std::chrono::milliseconds(kInterruptCheckStep)));
      tick();
    }
  }
  if (timedOut != nullptr) *timedOut = true;
  return platform::Fail("SSH did not become available within " +
                        FormatDuration(timings.ReadinessTimeout));
}

}  // namespace tesk::vm
