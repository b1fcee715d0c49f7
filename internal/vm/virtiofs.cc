// virtiofs shares: finding what they need, and the daemons' lifetime.
#include "internal/vm/virtiofs.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/platform/fd.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/guest_shares.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

// Where distributions install virtiofsd when it is not on PATH: Debian's
// QEMU package, and Fedora's (also the Rust daemon's usual place).
constexpr const char* kVirtiofsdPlaces[] = {"/usr/lib/qemu/virtiofsd", "/usr/libexec/virtiofsd"};
constexpr std::string_view kGuardName = "tesk-share-guard";
// The most descriptors the kernel lets a process have by default
// (fs.nr_open); a hard limit of "unlimited" cannot be set beyond it.
constexpr uint64_t kKernelFileCeiling = 1048576;
constexpr int kDaemonFd = 3;
constexpr auto kEndPoll = 20ms;
constexpr int kEndPolls = 50;  // a second for SIGTERM, then SIGKILL
constexpr auto kKillPoll = 5ms;
constexpr int kKillPolls = 200;  // up to a second for SIGKILL to take effect

// One recorded daemon: its PID and start time name it, whatever PID reuse
// brings, and the tag the share it serves.
struct Record {
  pid_t pid = 0;
  uint64_t start = 0;
  std::string tag;
};

std::string recordLine(const Record& r) { return fmt::format("{} {} {}\n", r.pid, r.start, r.tag); }

std::vector<Record> readRecords(const config::Paths& paths) {
  std::vector<Record> out;
  auto text = platform::ReadFile(paths.VirtiofsdFile);
  if (!text) return out;
  for (std::string_view line : platform::SplitLines(*text)) {
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    auto pid = platform::ParseInt64(line.substr(0, a));
    auto start = platform::ParseInt64(line.substr(a + 1, b - a - 1));
    if (!pid || !start || *pid <= 1 || *pid > INT32_MAX || *start < 0) continue;
    out.push_back(
        {static_cast<pid_t>(*pid), static_cast<uint64_t>(*start), std::string(line.substr(b + 1))});
  }
  return out;
}

// The recorded process itself, not a later one with its PID.
bool recordRunning(const Record& r) {
  if (!platform::ProcessRunning(r.pid)) return false;
  auto start = platform::ProcessStartTime(r.pid);
  return start && *start == r.start;
}

void endRecords(const std::vector<Record>& records, platform::Clock& clock) {
  // The sandboxed daemon forks its server into namespaces of its own and
  // waits for it; the server ends with its parent, but only soon after. Both
  // are signalled, and waited for.
  std::vector<Record> targets;
  for (const Record& r : records) {
    if (!recordRunning(r)) {
      (void)platform::ChildEnded(r.pid);  // a daemon of this process that died: reaped
      continue;
    }
    targets.push_back(r);
    for (pid_t child : platform::ProcessChildren(r.pid)) {
      if (auto start = platform::ProcessStartTime(child)) targets.push_back({child, *start, r.tag});
    }
  }
  std::vector<Record> left;
  for (const Record& r : targets) {
    if (platform::SendSignal(r.pid, SIGTERM) == 0) left.push_back(r);
  }
  // Drops the ended ones, reaping those that are this process's children
  // (which would otherwise stay zombies).
  auto dropEnded = [&left] {
    std::erase_if(left, [](const Record& r) {
      (void)platform::ChildEnded(r.pid);
      return !recordRunning(r);
    });
  };
  for (int i = 0; i < kEndPolls && !left.empty(); ++i) {
    clock.Sleep(kEndPoll);
    dropEnded();
  }
  for (const Record& r : left) (void)platform::SendSignal(r.pid, SIGKILL);
  // A killed process ends soon, not at once. The wait is on the kernel, not
  // a limit of the stop, so it takes real time.
  for (int i = 0; i < kKillPolls && !left.empty(); ++i) {
    dropEnded();
    if (!left.empty()) platform::SleepFor(kKillPoll);
  }
}

std::string missingVirtiofsd(const config::VMConfig& vm) {
  if (!vm.Virtiofsd.empty()) {
    return fmt::format(
        "virtiofsd {} (the virtiofsd setting) is not an executable program; install virtiofsd "
        "(Debian: apt install qemu-system-common) or correct the setting",
        vm.Virtiofsd);
  }
  return "virtiofsd was found neither on PATH nor at /usr/lib/qemu/virtiofsd or "
         "/usr/libexec/virtiofsd; install it (Debian: apt install qemu-system-common) or set "
         "virtiofsd in the vm table of tesk.toml";
}

Result<std::string> findVirtiofsd(const config::VMConfig& vm) {
  if (!vm.Virtiofsd.empty()) {
    if (auto p = platform::FindExecutable(vm.Virtiofsd)) return *p;
    return platform::Fail(missingVirtiofsd(vm));
  }
  if (auto p = platform::FindExecutable("virtiofsd")) return *p;
  for (const char* place : kVirtiofsdPlaces) {
    if (auto p = platform::FindExecutable(place)) return *p;
  }
  return platform::Fail(missingVirtiofsd(vm));
}

}  // namespace

Result<std::string> FindShareGuard(const std::string& exe) {
  const std::string dir = platform::DirName(exe);
  for (const std::string& place :
       {platform::JoinPath({platform::DirName(dir), "libexec", "tesk", kGuardName}),
        platform::JoinPath(dir, kGuardName)}) {
    if (auto p = platform::FindExecutable(place)) return *p;
  }
  return platform::Fail(fmt::format(
      "{}, which starts each virtiofs daemon, was found neither in {} nor beside {}; reinstall "
      "tesk",
      kGuardName, platform::JoinPath({platform::DirName(dir), "libexec", "tesk"}), exe));
}

std::string FuseOptionValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool HasSubordinateRange(std::string_view file, std::string_view name, uid_t uid) {
  const std::string uidText = std::to_string(uid);
  for (std::string_view line : platform::SplitLines(file)) {
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view owner = line.substr(0, a);
    if (owner != uidText && (name.empty() || owner != name)) continue;
    auto count = platform::ParseInt64(platform::TrimSpace(line.substr(b + 1)));
    auto start = platform::ParseInt64(line.substr(a + 1, b - a - 1));
    if (start && count && *start >= 0 && *count > 0) return true;
  }
  return false;
}

// What a normal user's daemons need: unshare, the set-uid helpers that map
// the subordinate ids, ranges of them, and user namespaces that the kernel
// allows. The last is tried for real.
Result<> UserNamespaceUsable(const std::string& subuidFile, const std::string& subgidFile) {
  for (const char* helper : {"newuidmap", "newgidmap"}) {
    if (!platform::FindExecutable(helper)) {
      return platform::Fail(
          fmt::format("{} was not found on PATH; install it (Debian: apt install uidmap)", helper));
    }
  }
  if (!platform::FindExecutable("unshare")) {
    return platform::Fail("unshare was not found on PATH; install util-linux");
  }
  const uid_t uid = platform::EffectiveUID();
  const std::string name = platform::UserName(uid);
  const std::string who = name.empty() ? fmt::format("uid {}", uid) : name;
  for (const std::string& file : {subuidFile, subgidFile}) {
    auto text = platform::ReadFile(file);
    if (!text || !HasSubordinateRange(*text, name, uid)) {
      return platform::Fail(fmt::format(
          "{} has no subordinate ids in {}; as root: usermod --add-subuids 100000-165535 "
          "--add-subgids 100000-165535 {} (choose ranges no other user has)",
          who, file, name.empty() ? std::to_string(uid) : name));
    }
  }
  platform::Command trial{.Program = "unshare",
                          .Args = {"--map-root-user", "--map-auto", "--", "true"},
                          .In = platform::Stream::Null(),
                          .Out = platform::Stream::Capture(),
                          .Err = platform::Stream::Capture(),
                          .Timeout = 10s};
  auto r = platform::RunCommand(trial);
  if (!r || !r->Ok()) {
    std::string said = r ? std::string(platform::TrimSpace(r->Output)) : r.error().Message;
    std::replace(said.begin(), said.end(), '\n', ' ');
    return platform::Fail(fmt::format(
        "a user namespace with the subordinate ids could not be made ({}); user namespaces may "
        "be disabled (sysctl kernel.unprivileged_userns_clone, user.max_user_namespaces)",
        said.empty() ? (r ? r->Describe() : "") : said));
  }
  return {};
}

uint64_t DaemonFileLimit(uint64_t hard) { return std::min(hard, kKernelFileCeiling); }

Result<VirtiofsSetup> FindVirtiofs(const config::VMConfig& vm) {
  VirtiofsSetup setup;
  setup.Program = TESK_TRY(findVirtiofsd(vm));
  setup.Guard = TESK_TRY(FindShareGuard(TESK_TRY(platform::ExecutablePath())));
  setup.UserNamespace = platform::EffectiveUID() != 0;
  if (setup.UserNamespace) TESK_TRY_VOID(UserNamespaceUsable("/etc/subuid", "/etc/subgid"));
  auto limit = platform::GetOpenFileLimit();
  setup.FileLimit = DaemonFileLimit(limit ? limit->Hard : kKernelFileCeiling);
  return setup;
}

Result<VirtiofsSetup> VirtiofsAvailable(const config::Paths& paths, const config::VMConfig& vm) {
  auto setup = TESK_TRY(FindVirtiofs(vm));
  if (auto dir = config::SocketDir(paths); !dir) {
    return platform::Fail("no directory for their sockets: " + dir.error().Message);
  }
  return setup;
}

platform::Command DaemonCommand(const config::Paths& paths, const VirtiofsSetup& setup,
                                const Mount& m) {
  const bool cache = m.Cache;
  std::vector<std::string> args = {
      fmt::format("--fd={}", kDaemonFd),
      "-o",
      "source=" + FuseOptionValue(paths.AbsolutePath(m.HostPath)),
      "-o",
      "cache=" + std::string(cache ? kCacheShareMode : kWorkspaceMode),
  };
  args.insert(args.end(), {"-o", "sandbox=namespace"});
  args.push_back(fmt::format("--rlimit-nofile={}", setup.FileLimit));
  // Requests are served in the queue's own thread: under many small
  // requests the hand-over to a pool costs more than it gains.
  args.push_back("--thread-pool-size=0");
  args.push_back("-f");
  // The guard, when there is one, executes the daemon: in the user
  // namespace once unshare has mapped the ids (its filter would keep
  // newuidmap from working).
  if (!setup.Guard.empty()) args.insert(args.begin(), setup.Program);
  const std::string& first = setup.Guard.empty() ? setup.Program : setup.Guard;
  platform::Command cmd;
  if (setup.UserNamespace) {
    // unshare (and the guard) exec the daemon in their own process: the PID
    // it is started with is the daemon's.
    cmd.Program = "unshare";
    cmd.Args = {"--map-root-user", "--map-auto", "--", first};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  } else {
    cmd.Program = first;
    cmd.Args = std::move(args);
  }
  cmd.In = platform::Stream::Null();
  cmd.Out = platform::Stream::Null();
  cmd.Err = platform::Stream::Null();
  return cmd;
}

namespace {

// Starts the daemon of `m` on a fresh listening socket and appends it to the
// record open at `record`. Nothing is left of a daemon that fails to start.
Result<Record> startDaemon(const config::Paths& paths, const VirtiofsSetup& setup, const Mount& m,
                           const platform::Result<platform::Fd>& log, int record,
                           platform::Clock& clock) {
  // A socket left by an earlier boot that ended without cleaning up.
  (void)platform::Remove(m.Socket);
  auto sock = platform::ListenUnixSocket(m.Socket);
  if (!sock) {
    return platform::Fail(fmt::format("failed to create the virtiofs socket of share {}: {}", m.Tag,
                                      sock.error().Message));
  }
  platform::Command cmd = DaemonCommand(paths, setup, m);
  cmd.FDs = {{sock->get(), kDaemonFd}};
  if (log) cmd.Err = platform::Stream::ToFd(log->get());
  auto pid = platform::SpawnDetached(cmd);
  // The listening socket stays only with the daemon: once it ends, QEMU's
  // connection fails instead of waiting for an answer for good.
  sock->Close();
  if (!pid) {
    (void)platform::Remove(m.Socket);
    return platform::Fail(
        fmt::format("failed to start virtiofsd for share {}: {}", m.Tag, pid.error().Message));
  }
  auto start = platform::ProcessStartTime(*pid);
  Record r{*pid, start ? *start : 0, m.Tag};
  if (auto w = platform::WriteAll(record, recordLine(r), paths.VirtiofsdFile); !w) {
    endRecords({r}, clock);
    (void)platform::Remove(m.Socket);
    return platform::Fail("failed to record the virtiofs daemons: " + w.error().Message);
  }
  return r;
}

}  // namespace

Result<> StartDaemons(const config::Paths& paths, const VirtiofsSetup& setup,
                      const std::vector<Mount>& mounts, platform::Clock& clock) {
  EndDaemons(paths, clock);
  auto log = platform::OpenForAppend(paths.VirtiofsdLog, 0600);
  // Each daemon is recorded as soon as it runs, one line in one write: a
  // tesk that dies half-way still leaves every daemon it started on record
  // for the next stop or start.
  auto record = platform::OpenForAppend(paths.VirtiofsdFile, 0600);
  if (!record) return platform::Wrap("failed to record the virtiofs daemons", record.error());
  std::vector<Record> started;
  for (const Mount& m : mounts) {
    auto r = startDaemon(paths, setup, m, log, record->get(), clock);
    if (!r) {
      endRecords(started, clock);
      (void)platform::Remove(paths.VirtiofsdFile);
      for (const Mount& other : mounts) (void)platform::Remove(other.Socket);
      return std::unexpected(r.error());
    }
    started.push_back(*r);
  }
  return {};
}

Result<> AddDaemon(const config::Paths& paths, const VirtiofsSetup& setup, const Mount& m,
                   platform::Clock& clock) {
  auto log = platform::OpenForAppend(paths.VirtiofsdLog, 0600);
  auto record = platform::OpenForAppend(paths.VirtiofsdFile, 0600);
  if (!record) return platform::Wrap("failed to record the virtiofs daemons", record.error());
  TESK_TRY(startDaemon(paths, setup, m, log, record->get(), clock));
  return {};
}

void EndDaemon(const config::Paths& paths, const std::string& tag, platform::Clock& clock) {
  std::vector<Record> ending, kept;
  for (Record& r : readRecords(paths)) (r.tag == tag ? ending : kept).push_back(std::move(r));
  endRecords(ending, clock);
  std::string text;
  for (const Record& r : kept) text += recordLine(r);
  (void)platform::WriteFileAtomic(paths.VirtiofsdFile, text, 0600);
}

void EndDaemons(const config::Paths& paths, platform::Clock& clock) {
  auto records = readRecords(paths);
  if (!records.empty()) endRecords(records, clock);
  (void)platform::Remove(paths.VirtiofsdFile);
}

bool HaveDaemonRecord(const config::Paths& paths) { return platform::Exists(paths.VirtiofsdFile); }

std::vector<std::string> GoneDaemons(const config::Paths& paths) {
  std::vector<std::string> gone;
  for (const Record& r : readRecords(paths)) {
    if (!recordRunning(r)) gone.push_back(r.tag);
  }
  return gone;
}

std::string GoneShareMessage(const std::string& tag, const std::string& hostPath) {
  return fmt::format(
      "The virtiofs daemon of share {} ({}) has ended, so the guest cannot reach it; run "
      "'tesk stop' then 'tesk start' to restart it",
      tag, hostPath);
}

std::string GoneDaemonText(const config::Paths& paths, const std::string& tag,
                           const workspace::Registry& reg) {
  std::string where = GuestShareHostPath(paths, tag);
  for (const auto& ws : reg.List()) {
    if (ws.MountTag == tag) where = ws.HostPath;
  }
  return fmt::format(
      "The virtiofs daemon of share {}{} has ended: the guest cannot reach it until the VM is "
      "restarted ('tesk stop', then 'tesk start')",
      tag, where.empty() ? "" : " (" + where + ")");
}

}  // namespace tesk::vm
