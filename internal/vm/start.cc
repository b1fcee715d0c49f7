// Starting the VM: the boot sequence under the VM and boot locks, from the
// share list to the readiness wait, and what a failed or interrupted boot
// leaves behind (nothing).
#include "internal/vm/start.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/egress/proxy.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/clock.h"
#include "internal/platform/files.h"
#include "internal/platform/net.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/boot_attempt.h"
#include "internal/vm/file_limit.h"
#include "internal/vm/guest_shares.h"
#include "internal/vm/launch.h"
#include "internal/vm/login.h"
#include "internal/vm/master.h"
#include "internal/vm/overlay.h"
#include "internal/vm/pci_layout.h"
#include "internal/vm/port.h"
#include "internal/vm/progress.h"
#include "internal/vm/qemu_args.h"
#include "internal/vm/readiness.h"
#include "internal/vm/runstate.h"
#include "internal/vm/settle.h"
#include "internal/vm/ssh.h"
#include "internal/vm/timings.h"
#include "internal/vm/virtiofs.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

// How many times a start searches again and relaunches QEMU when the port it
// found free was taken before QEMU could bind it (another start, of this user
// or another, probing at the same moment).
constexpr int kForwardRetries = 10;
// How long an interrupted start waits for the VM it killed to be gone, so
// that the next start finds the overlay's lock free.
constexpr int kGoneChecks = 100;
constexpr auto kGoneCheckPause = 50ms;

// SIGKILL to the process recorded in PIDFile; every failure ends this
// silently. Only a single positive PID is ever signalled.
void killRecordedVM(const config::Paths& paths) {
  if (auto pid = RecordedProcess(paths)) (void)platform::SendSignal(*pid, SIGKILL);
}

void removeRunStateFiles(const config::Paths& paths) {
  for (const std::string& file : RunStateFiles(paths)) (void)platform::Remove(file);
}

// The guest contract's shares (the caches; an optional one only when the
// host has its directory, such as the opencode configuration), and the
// registered workspaces. A workspace directory that is gone or is no longer
// a directory is left out with a warning, as QEMU would refuse to start; it
// stays registered and is shared again once it is back. Each tag is shared
// once: it is also a device id, which QEMU takes only once.
// `workspaces` gets each shared workspace with the identity of the directory
// found at its path, for SharesFile.
std::vector<Mount> shareList(const config::Paths& paths, const workspace::Registry& reg,
                             std::vector<SharedDirectory>& workspaces) {
  std::vector<Mount> mounts;
  for (const GuestShare& share : GuestShares()) {
    std::string host = GuestShareHostPath(paths, share.Tag);
    if (share.Kind == GuestShareKind::kCache) {
      mounts.push_back({std::string(share.Tag), std::move(host), "", true});
    } else if (platform::Stat(host)) {
      mounts.push_back({std::string(share.Tag), std::move(host)});
    }
  }
  std::set<std::string> tags;
  for (const auto& m : mounts) tags.insert(m.Tag);
  std::vector<std::pair<workspace::Workspace, std::string>> missing;  // with the cause
  for (const auto& ws : reg.List()) {
    auto st = platform::Stat(ws.HostPath);
    if (!st || !S_ISDIR(st->st_mode)) {
      missing.emplace_back(ws, st                                 ? "not a directory"
                               : platform::IsNotFound(st.error()) ? "the directory no longer exists"
                                                                  : st.error().Message);
      continue;
    }
    if (!tags.insert(ws.MountTag).second) continue;
    mounts.push_back({ws.MountTag, ws.HostPath});
    workspaces.push_back({.Tag = ws.MountTag,
                          .HostPath = ws.HostPath,
                          .Device = static_cast<uint64_t>(st->st_dev),
                          .Inode = static_cast<uint64_t>(st->st_ino)});
  }
  // An entry whose tag another directory provides (a name that was saved
  // with replacement characters and registered again) needs no warning.
  for (const auto& [ws, cause] : missing) {
    if (tags.contains(ws.MountTag)) continue;
    logging::Warn(
        fmt::format("Workspace {} is left out of the VM's shares: {}", ws.HostPath, cause));
  }
  return mounts;
}

// Ends a start that was interrupted after QEMU was launched: the VM it
// recorded is killed, and once it is gone (or after a short bound) its
// run-state files are removed, so no half-started VM is left behind.
std::unexpected<platform::Error> abandonStart(const config::Paths& paths, int sig,
                                              platform::Clock& clock) {
  killRecordedVM(paths);
  for (int i = 0; i < kGoneChecks && IsRunning(paths); ++i) clock.Sleep(kGoneCheckPause);
  removeRunStateFiles(paths);
  return platform::Fail("start interrupted (" + platform::SignalText(sig) +
                        "): the VM was stopped");
}

// A guest that wrote nothing to its serial console in two minutes most
// likely never ran at all, as on a host whose KVM cannot run it.
void warnIfGuestSilent(const config::Paths& paths, const std::string& accel) {
  auto st = platform::Stat(paths.SerialLog);
  if (st && st->st_size > 0) return;
  std::string msg = fmt::format("The guest printed nothing to its serial log {} (accel = \"{}\")",
                                paths.SerialLog, accel);
  if (accel != "tcg") {
    msg +=
        "; where KVM cannot run it, set accel = \"tcg\" in the vm table of tesk.toml or "
        "TESK_ACCEL=tcg";
  }
  logging::Warn(msg);
}

// A guest that never accepted the key may be one whose image predates the
// key login: it never reads the key QEMU hands it.
void warnKeyLoginUnsupported() {
  logging::Warn(
      "The guest never accepted the login key (login = \"key\"); its image must take the key "
      "from the firmware config entry opt/tesk/authorized_keys: an image built before that "
      "never does (rebuild it with 'tesk rebuild')");
}

// With vm.network = "allowlist": the proxy's settings written for this boot,
// and the program that QEMU's guestfwd runs per connection (this binary).
Result<std::string> prepareEgress(const config::Paths& paths, const config::VMConfig& vm) {
  std::string proxyProgram = "tesk";
  if (vm.Network == "allowlist") {
    if (auto exe = platform::ExecutablePath()) proxyProgram = *exe;
    const std::string settings =
        egress::FormatProxyConfig(vm.Allow, vm.EgressResolve, paths.AbsolutePath(paths.EgressLog),
                                  paths.AbsolutePath(paths.EgressSlots));
    if (auto r = platform::WriteFileAtomic(paths.EgressConfig, settings, 0600); !r) {
      return platform::Wrap("failed to write the egress proxy settings", r.error());
    }
  }
  return proxyProgram;
}

// virtiofs when it was asked for and can be had, each mount given its
// daemon's socket; otherwise 9p (no value), with one warning saying what is
// missing. Never a VM without shares.
std::optional<VirtiofsSetup> chooseVirtiofs(const config::Paths& paths, const config::VMConfig& vm,
                                            std::vector<Mount>& mounts) {
  if (vm.Share != "virtiofs") return std::nullopt;
  auto setup = VirtiofsAvailable(paths, vm);
  auto dir = setup ? config::SocketDir(paths) : Result<std::string>(std::string());
  if (!setup || !dir) {
    logging::Warn(fmt::format(
        "virtiofs shares are not available: {}; the VM boots with 9p shares",
        setup ? "no directory for their sockets: " + dir.error().Message : setup.error().Message));
    return std::nullopt;
  }
  const std::string prefix = *dir + "/" + paths.StateTag() + "-vfs";
  for (size_t i = 0; i < mounts.size(); ++i) mounts[i].Socket = fmt::format("{}{}.sock", prefix, i);
  return std::move(*setup);
}

// Removes `option` and its value from QEMU's argument vector.
void dropOption(std::vector<std::string>& args, std::string_view option) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      return;
    }
  }
}

// What a boot is given once the checks before the launch have passed: the
// shares (and the directories they record), the login, the SSH port, the
// egress proxy's program and the virtiofs daemons' setup, if any.
struct BootPlan {
  std::vector<SharedDirectory> shared;
  std::vector<Mount> mounts;
  GuestLogin login{""};
  int64_t port = 0;
  std::string proxyProgram;
  std::optional<VirtiofsSetup> vfs;
};

// Whether `shares` shares fit on the PCI buses, with or without the spare
// hot-plug ports.
Result<> checkCapacity(const config::VMConfig& vm, size_t shares, bool hotplugPorts) {
  const int capacity =
      ShareCapacityFor(RootSharesFor(vm, hotplugPorts), hotplugPorts ? kHotplugPorts : 0);
  if (static_cast<int64_t>(shares) > capacity) {
    return platform::Fail(
        fmt::format("too many shares: {} directories to share, the VM's PCI buses hold at most {}",
                    shares, capacity));
  }
  return {};
}

// The checks and choices before QEMU starts, and the files they need: the
// base image checked, the overlay made or kept, daemons of a VM that ended
// without a stop ended, the shares and their capacity, the forwarded ports,
// the key pairs made when missing, the SSH port, the egress settings
// written, and virtiofs.
Result<BootPlan> planBoot(const config::Paths& paths, const config::Config& cfg,
                          const workspace::Registry& reg) {
  if (auto st = platform::Stat(paths.BaseImage); !st && platform::IsNotFound(st.error())) {
    return platform::Fail("base image not found at " + paths.BaseImage +
                          " - run 'tesk rebuild' first");
  }
  TESK_TRY_VOID(PrepareOverlay(paths));

  // Daemons left by a VM that ended without a stop.
  EndDaemons(paths);
  BootPlan plan;
  std::vector<Mount>& mounts = plan.mounts;
  mounts = shareList(paths, reg, plan.shared);
  TESK_TRY_VOID(checkCapacity(cfg.VM, mounts.size(), false));
  for (const config::Forward& f : cfg.VM.Forwards) {
    TESK_TRY_VOID(CheckForwardPort(f));
  }
  // The key pair exists before QEMU is given its public half, and with it
  // the VM's host key pair.
  plan.login = TESK_TRY(LoginFor(paths, cfg.VM));
  if (plan.login.UsesKey()) TESK_TRY_VOID(EnsureHostKey(paths));
  auto port = findAvailablePort(kBasePort);
  // The SSH forward never takes a port that vm.forward names.
  while (port && IsForwardedPort(cfg.VM, *port)) port = findAvailablePort(*port + 1);
  if (!port) return platform::Wrap("failed to find available SSH port", port.error());
  plan.port = *port;

  plan.proxyProgram = TESK_TRY(prepareEgress(paths, cfg.VM));
  plan.vfs = chooseVirtiofs(paths, cfg.VM, mounts);
  // A virtiofs boot's spare ports for shares added later take root-bus
  // slots and bus numbers of their own.
  if (plan.vfs) TESK_TRY_VOID(checkCapacity(cfg.VM, mounts.size(), true));
  return plan;
}

// After QEMU was launched: its PID file and the port file, then the wait for
// SSH, which an interrupt or a VM that dies ends; then the shared SSH
// connection. A failure kills the VM and removes its run-state files.
Result<> awaitGuest(const config::Paths& paths, const config::Config& cfg, const BootPlan& plan,
                    const std::optional<timespec>& stalePIDFile, platform::InterruptHold& hold) {
  // The waits from here on, and the clock that times them all.
  const Timings timings = TimingsFor(cfg.VM);
  logging::Info("Waiting for VM to daemonize...");
  // An interrupt does not cut this wait short: the PID file names the VM
  // that has to be killed.
  TESK_TRY_VOID(WaitForPIDFile(paths, stalePIDFile, *timings.Time));
  auto pidText = platform::ReadSmallFile(paths.PIDFile, kNumberFileLimit);
  if (!pidText) return platform::Wrap("failed to read PID file", pidText.error());
  logging::Info("VM started with PID " + std::string(platform::TrimSpace(*pidText)));
  // QEMU made its control socket with the umask's mode; only its owner may
  // use it (its directory is private too).
  (void)platform::SetFileMode(paths.QMPControlSocket, 0600);
  if (int sig = hold.Received()) return abandonStart(paths, sig, *timings.Time);

  if (auto r = platform::WriteStateFile(paths.SSHPortFile, std::to_string(plan.port), 0600); !r) {
    killRecordedVM(paths);
    removeRunStateFiles(paths);
    return platform::Wrap("failed to write SSH port file", r.error());
  }

  // The wait gives up should the VM die (FailIfVMEnds) and ends at an interrupt.
  bool timedOut = false;
  // On a terminal, a status line shows that the guest is coming up; pipes
  // and files get exactly the lines they always did.
  BootProgress progress(paths.SerialLog, cfg.VM.Accel, platform::IsTerminal(STDERR_FILENO),
                        *timings.Time);
  auto ready = waitForSSH(paths, plan.port, plan.login, timings,
                          {.FailIfVMEnds = true, .Hold = &hold}, &timedOut, &progress);
  progress.Erase();
  if (int sig = hold.Received()) return abandonStart(paths, sig, *timings.Time);
  if (!ready) {
    if (timedOut) warnIfGuestSilent(paths, cfg.VM.Accel);
    if (timedOut && plan.login.UsesKey()) warnKeyLoginUnsupported();
    killRecordedVM(paths);
    removeRunStateFiles(paths);
    return platform::Wrap("VM started but SSH not available", ready.error());
  }
  // Without a master every login simply authenticates itself. Where the
  // socket can have no place, the boot says so once; logins then go on
  // without a master, quietly.
  if (cfg.VM.SSHMultiplex) {
    if (auto dir = config::SocketDir(paths); !dir) {
      logging::Warn("The SSH connection is not shared (vm.ssh_multiplex): " + dir.error().Message);
    } else {
      (void)StartMaster(paths, plan.port, plan.login);
    }
  }
  return {};
}

// Steps after the lock is held and the VM was found stopped.
Result<> bootVM(const config::Paths& paths, const config::Config& cfg,
                const workspace::Registry& reg) {
  BootPlan plan = TESK_TRY(planBoot(paths, cfg, reg));
  std::vector<Mount>& mounts = plan.mounts;
  const std::optional<VirtiofsSetup>& vfs = plan.vfs;
  const ShareKind kind = vfs ? ShareKind::kVirtiofs : ShareKind::k9p;
  int64_t& port = plan.port;

  // QEMU creates or truncates these through a symbolic link; a link there
  // goes, so that it writes files of its own and not the link's target.
  for (const std::string* file : {&paths.PIDFile, &paths.SerialLog}) {
    TESK_TRY_VOID(platform::RemoveSymlink(*file));
  }
  // What run and ssh compare the workspaces' directories with later; it goes
  // again when no VM is launched (BootAttempt).
  TESK_TRY_VOID(RecordShares(paths, plan.shared));
  BootAttempt attempt(paths);

  // A vhost-user device holds a socket and event descriptors in QEMU.
  // Each spare port may get a device later, whose descriptors QEMU opens
  // under the limit it was launched with.
  attempt.FileLimitRaised(
      TESK_TRY(RaiseFileLimitFor(vfs ? (mounts.size() + kHotplugPorts) * 2 : mounts.size())));

  // From the launch until SSH answers, SIGINT, SIGTERM, SIGHUP and SIGQUIT do not end
  // tesk half-way: the VM then either comes up with both run-state files, or
  // it is killed and its files are removed (abandonStart).
  platform::InterruptHold& hold = attempt.HoldInterrupts();
  if (int sig = hold.Received()) {
    return platform::Fail("start interrupted (" + platform::SignalText(sig) +
                          "): the VM was not started");
  }
  (void)platform::Remove(paths.KnownHostsFile);
  (void)platform::Remove(paths.HotplugFile);
  (void)platform::Remove(paths.QMPControlSocket);
  // A master left from an earlier boot is not trusted with this one.
  EndMaster(paths);
  // Which login this boot takes, for the commands that reach the VM later.
  if (auto r = RecordBootLogin(paths, cfg.VM); !r) {
    return platform::Wrap("failed to record the VM's login", r.error());
  }
  // Another start may take the port between the probe and QEMU's bind: QEMU
  // then fails to set up the forward, and the search goes on from the next
  // port. Every other failure ends the start.
  const std::optional<timespec> stalePIDFile = PIDFileWritten(paths);
  // QEMU binds its control socket in the private socket directory, which a
  // virtiofs boot has already made sure of. Without one a 9p boot goes on
  // without the socket, and a paused guest is then not told from a slow one.
  const auto controlDir = config::SocketDir(paths);
  if (!controlDir) {
    logging::Warn("QEMU's control socket is left out: " + controlDir.error().Message +
                  "; a paused VM cannot be told from a slow one");
  }
  // A step before QEMU that failed (the host key's pin, the daemons): the
  // start ends, with no search for another port.
  std::optional<platform::Error> setUpError;
  // With virtiofs each launch gets fresh daemons: a daemon serves one
  // connection, and QEMU connects while it sets up its devices, before it
  // daemonizes. The socket files are not needed after that.
  auto launch = [&]() -> std::expected<void, LaunchError> {
    // The key login's first probe already checks the VM's host key at the
    // port of this launch.
    if (plan.login.UsesKey()) {
      if (auto r = PinHostKey(paths, port); !r) {
        setUpError = r.error();
        return std::unexpected(LaunchError{.Cause = r.error()});
      }
    }
    if (vfs) {
      attempt.DaemonsStarting();
      if (auto r = StartDaemons(paths, *vfs, mounts); !r) {
        setUpError = r.error();
        return std::unexpected(LaunchError{.Cause = r.error()});
      }
    }
    std::vector<std::string> args =
        buildQEMUArgs(paths, cfg, port, mounts, kind, plan.proxyProgram);
    if (!controlDir || paths.QMPControlSocket.empty()) dropOption(args, "-qmp");
    auto r = LaunchQEMU(paths, args, port, cfg.VM.Forwards, TimingsFor(cfg.VM).ReadinessTimeout);
    for (const Mount& m : mounts) {
      if (!m.Socket.empty()) (void)platform::Remove(m.Socket);
    }
    if (!r && vfs) EndDaemons(paths);
    return r;
  };
  auto launched = launch();
  for (int retry = 0;
       !launched && !setUpError && launched.error().SSHPortTaken && retry < kForwardRetries;
       ++retry) {
    if (hold.Received() != 0) break;
    auto next = findAvailablePort(port + 1);
    while (next && IsForwardedPort(cfg.VM, *next)) next = findAvailablePort(*next + 1);
    if (!next) break;
    port = *next;
    launched = launch();
  }
  attempt.RestoreFileLimit();
  if (setUpError) return std::unexpected(std::move(*setUpError));
  if (!launched) {
    // An interrupted launch was ended with every process of it; a daemon
    // may have written the PID file before it was killed.
    if (int sig = hold.Received()) {
      removeRunStateFiles(paths);
      return platform::Fail("start interrupted (" + platform::SignalText(sig) +
                            "): the VM was stopped");
    }
    const LaunchError& failed = launched.error();
    if (failed.ForwardTaken) return ForwardTakenError(*failed.ForwardTaken);
    if (vfs) {
      return platform::Fail(fmt::format("failed to start QEMU: {} (the virtiofs daemons log to {})",
                                        failed.Cause.Message, paths.VirtiofsdLog));
    }
    return platform::Wrap("failed to start QEMU", failed.Cause);
  }
  // From here on a failure removes every run-state file
  // (removeRunStateFiles), or leaves them as they are.
  attempt.Launched();

  TESK_TRY_VOID(awaitGuest(paths, cfg, plan, stalePIDFile, hold));
  attempt.Commit();
  return {};
}

// Start, with the choice of what a VM found running counts as. Two
// invocations must never boot two QEMUs on one overlay: the whole boot runs
// under the VM lock, and one that had to wait checks again.
Result<> startVM(const config::Paths& paths, const config::Config& cfg,
                 const workspace::Registry& own, bool runningIsError) {
  auto alreadyRunning = [&]() -> Result<> {
    if (runningIsError) return platform::Fail("VM is already running");
    return {};
  };
  if (auto r = paths.EnsureDirs(); !r)
    return platform::Wrap("failed to create directories", r.error());
  // The check comes after the lock: a VM that a stop is ending still runs,
  // and a start beside that stop waits for it and then boots.
  auto lock = TESK_TRY(locks::Acquire(paths, locks::Kind::kVM));
  if (IsRunning(paths)) {
    // A VM whose start was cut short has its port file written again here.
    (void)Status(paths);
    return alreadyRunning();
  }
  auto booting = TESK_TRY(locks::Acquire(paths, locks::Kind::kBoot));
  auto settled = TESK_TRY(SettleRegistry(paths));
  // The caller's own entries count too: a path that the file keeps only in
  // its saved (UTF-8) spelling is shared as the caller registered it.
  for (const auto& ws : own.List()) TESK_TRY(settled.Registry.Register(ws.HostPath));
  return bootVM(paths, cfg, settled.Registry);
}

}  // namespace

void WaitForBoot(const config::Paths& paths) { (void)locks::Acquire(paths, locks::Kind::kBoot); }

Result<> Start(const config::Paths& paths, const config::Config& cfg,
               const workspace::Registry& reg) {
  return startVM(paths, cfg, reg, true);
}

Result<> StartUnlessRunning(const config::Paths& paths, const config::Config& cfg,
                            const workspace::Registry& reg) {
  return startVM(paths, cfg, reg, false);
}

}  // namespace tesk::vm
