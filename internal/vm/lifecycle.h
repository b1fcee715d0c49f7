// Starting the VM: its QEMU command line, the SSH port search, the
// readiness wait and the start itself. The run state is in runstate.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/vm/progress.h"
#include "internal/vm/ssh.h"
#include "internal/vm/timings.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

// One host directory exported to the guest.
struct Mount {
  std::string Tag;
  std::string HostPath;
  // virtiofs: the daemon's socket. Cache: written only by the guest.
  std::string Socket;
  bool Cache = false;
};

// How the directories are shared: QEMU's own 9p, or a virtiofsd per share.
enum class ShareKind { k9p, kVirtiofs };

// Boots the VM under the VM and boot locks, sharing every workspace in the
// registry file once registrations have settled (read under the registry
// lock), and those of `reg`, which is only read.
platform::Result<> Start(const config::Config& cfg, const workspace::Registry& reg);
// Start for callers that only need a running VM: a VM found running, also
// one that another invocation booted while this one waited for the VM lock,
// counts as success instead of "VM is already running".
platform::Result<> StartUnlessRunning(const config::Config& cfg, const workspace::Registry& reg);

// True when the overlay exists and was created on a base image other than
// the one at BaseImage now: the next start replaces it with a fresh one.
bool OverlayOnOtherBase();

// Returns once no invocation is booting the VM (a VM found running may not
// answer logins yet). Every failure to wait counts as nothing to wait for.
void WaitForBoot();

// Internal steps, exposed for tests.
// Shares that fit on q35's root bus and the PCI bridges behind it, as far as
// PCI bus numbers reach; a start with more fails before QEMU is run.
int shareCapacity();
// `value` as one value in QEMU's comma-separated option syntax (commas
// doubled), and an option split back into its items, unescaped.
std::string optionValue(std::string_view value);
std::vector<std::string> optionItems(std::string_view option);
// `proxyProgram` is the tesk binary that QEMU's guestfwd runs for each
// connection to the egress proxy (vm.network = "allowlist" only). With
// virtiofs every mount needs its Socket; the guest learns which kind it got
// from the firmware entry opt/tesk/share. With vm.login = "key" the vector
// ends with the firmware config entry opt/tesk/authorized_keys holding
// LoginKeyPub, the public key the guest then accepts alone.
std::vector<std::string> buildQEMUArgs(const config::Config& cfg, int64_t sshPort,
                                       const std::vector<Mount>& mounts, ShareKind kind,
                                       const std::string& proxyProgram = "tesk");
std::vector<std::string> buildQEMUArgs(const config::Config& cfg, int64_t sshPort,
                                       const std::vector<Mount>& mounts,
                                       const std::string& proxyProgram = "tesk");
// The -netdev value: SSH's forward, vm.forward's, and the egress policy.
std::string netdevOption(const config::VMConfig& vm, int64_t sshPort,
                         const std::string& proxyProgram);
// The command line guestfwd runs per proxy connection, each word quoted.
std::string proxyCommand(const std::string& program);
platform::Result<int64_t> findAvailablePort(int64_t basePort);
// What ends the readiness wait early, besides SSH answering: the VM
// recorded in PIDFile having gone (an error), and an interrupt held by
// `hold` (success: the caller asks `hold` and abandons the start).
struct WaitEnds {
  bool failIfVMEnds = false;
  platform::InterruptHold* hold = nullptr;
};
// The readiness wait: a probe login, then a pause (timings.ProbePause
// early, timings.SlowProbePause after timings.FastProbeSpan), until one is
// accepted or timings.ReadinessTimeout has passed; `timedOut`, when given,
// tells a wait that ran out from the other failures; `progress`, when given,
// is ticked before each probe and through each pause.
platform::Result<> waitForSSH(int64_t port, const GuestLogin& login, const Timings& timings,
                              WaitEnds ends = {}, bool* timedOut = nullptr,
                              BootProgress* progress = nullptr);
// "2m0s", "1m30s", "1h0m0s", "0s".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace tesk::vm
