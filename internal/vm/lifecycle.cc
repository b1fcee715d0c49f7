// Starting the VM: the QEMU argument vector, the SSH port search, the
// readiness wait and the start sequence itself.
#include "internal/vm/lifecycle.h"
#include "internal/vm/runstate.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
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
#include "internal/platform/digest.h"
#include "internal/platform/files.h"
#include "internal/platform/net.h"
#include "internal/platform/process.h"
#include "internal/platform/scratch.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/login.h"
#include "internal/vm/master.h"
#include "internal/vm/ssh.h"
#include "internal/vm/virtiofs.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

constexpr int64_t kBasePort = 2222;
constexpr int kPortAttempts = 100;
// How many times a start searches again and relaunches QEMU when the port it
// found free was taken before QEMU could bind it (another start, of this user
// or another, probing at the same moment).
constexpr int kForwardRetries = 10;
// QEMU's parent exits once the daemon has written its PID file, so the file
// is usually there at the first look; the checks are 10 ms apart for the
// rare case where it is not, so that no boot waits longer than it must.
constexpr auto kPIDFileLimit = 5s;
constexpr auto kPIDFileCheckPause = 10ms;
// A probe login takes a second or two under emulation.
constexpr auto kProbeLimit = 20s;
// How long an interrupted start waits for the VM it killed to be gone, so
// that the next start finds the overlay's lock free.
constexpr int kGoneChecks = 100;
constexpr auto kGoneCheckPause = 50ms;
// The step in which the readiness wait's pause looks for an interrupt.
constexpr auto kInterruptCheckStep = 50ms;
// How long the registry must have stayed unchanged before a boot takes its
// share list, and the most a boot waits for that.
constexpr auto kSettleQuiet = 300ms;
constexpr auto kSettleLimit = 5s;

// q35's root bus holds 27 9p devices beside the disk and the network card;
// further shares go behind PCI bridges, each of which takes one root slot
// itself and offers slots 1 to 31 (slot 0 is left to the bridge).
constexpr int kRootBusShares = 27;
constexpr int kBridgeFirstSlot = 1;
constexpr int kBridgeSlots = 31;
// Every bridge opens a bus of its own; bus numbers are 8 bits wide and 0 is
// the root bus, which leaves 255. Chassis numbers run from 1 to 255 too.
constexpr int kMaxBridges = 255;

// Each bridge gives up one slot of its parent and adds kBridgeSlots.
int bridgesFor(int shares, int rootShares) {
  if (shares <= rootShares) return 0;
  return (shares - rootShares + kBridgeSlots - 2) / (kBridgeSlots - 1);
}

// Root-bus slots left for shares: the balloon device of vm.memory_reclaim
// takes one.
int rootSharesFor(const config::VMConfig& vm) {
  return kRootBusShares - (vm.MemoryReclaim ? 1 : 0);
}

int shareCapacityFor(int rootShares) { return rootShares + kMaxBridges * (kBridgeSlots - 1); }

// Where the guest finds the egress proxy: an address of QEMU's user network
// that its guestfwd serves.
constexpr std::string_view kProxyAddress = "10.0.2.100";
constexpr int kProxyPort = 3128;

// `s` as one word for the command line that QEMU's guestfwd splits with
// shell rules: in single quotes, each quote written as '\''.
std::string shellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string forwardRule(int64_t host, int64_t guest) {
  return fmt::format("tcp:127.0.0.1:{}-:{}", host, guest);
}

// SIGKILL to the process recorded in PIDFile; every failure ends this
// silently. Only a single positive PID is ever signalled.
void killRecordedVM() {
  auto pid = readNumberFile(config::PIDFile);
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return;
  (void)platform::SendSignal(static_cast<pid_t>(*pid), SIGKILL);
}

// What QEMU wrote to its standard error, as one line: trailing white space
// trimmed and inner line breaks joined with "; ".
std::string oneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = platform::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// Runs QEMU with its standard error in an unnamed file in StateDir: the
// daemon inherits the descriptor and keeps it until it detaches, so a pipe
// would not reach its end. A failure's cause is the exit status followed by
// what QEMU said. *portTaken tells whether QEMU failed because it could not
// listen on sshPort for the SSH forward.
Result<> launchQEMU(const std::vector<std::string>& args, int64_t sshPort, bool* portTaken) {
  *portTaken = false;
  auto errFile = platform::ScratchFile::Create(config::StateDir);
  platform::Command cmd = platform::Command::Quiet("qemu-system-x86_64", args);
  // A Ctrl-C at the terminal goes to the whole foreground group; QEMU's
  // parent must not die half-way through daemonizing and leave a VM that no
  // one recorded. An interrupt is handled by the start instead.
  cmd.own_group = true;
  if (errFile) cmd.err = platform::Stream::ToFd(errFile->fd());
  auto r = platform::RunCommand(cmd);
  if (!r) return std::unexpected(r.error());
  if (r->ok()) return {};
  std::string cause = r->Describe();
  if (errFile) {
    if (auto text = errFile->Contents(); text) {
      const std::string rule =
          fmt::format("Could not set up host forwarding rule '{}'", forwardRule(sshPort, 22));
      *portTaken = text->find(rule) != std::string::npos;
      std::string said = oneLine(*text);
      if (!said.empty()) cause += ": " + said;
    }
  }
  return platform::Fail(std::move(cause));
}

Result<> createOverlay();

// The overlay records which base image it was created on, in a file beside
// it: the image's SHA-256 and the device, inode, size and modification time
// its file had when that was taken. While the file keeps them, a start reads
// nothing more. Once they change (a touch, a copy, a move to another disk
// and back, a restore from a backup) the start reads the image again: the
// same content keeps the overlay and refreshes the record; only other
// content (a rebuild, another image put in its place) replaces the overlay.
// A record of an older tesk holds the metadata line alone.
constexpr std::string_view kRecordHeader = "tesk base image record 2\n";

std::string overlayRecordPath() { return config::Overlay + ".base"; }

struct BaseMeta {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtimeSec = 0, mtimeNsec = 0;
  bool operator==(const BaseMeta&) const = default;
};

BaseMeta metaOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::string metaLine(const BaseMeta& m) {
  return fmt::format("device={} inode={} size={} mtime={}.{:09}\n", m.device, m.inode, m.size,
                     m.mtimeSec, m.mtimeNsec);
}

std::string recordText(const platform::FileDigest& d) {
  return std::string(kRecordHeader) + "sha256=" + d.SHA256 + "\n" + metaLine(metaOf(d.Status));
}

struct BaseRecord {
  bool legacy = false;  // metadata only
  BaseMeta meta;
  std::string sha256;
};

// A metadata line exactly as metaLine writes it.
std::optional<BaseMeta> parseMeta(std::string_view line) {
  BaseMeta m;
  const std::string text(line);
  unsigned long long dev = 0, ino = 0;
  long long size = 0, sec = 0, nsec = 0;
  if (std::sscanf(text.c_str(), "device=%llu inode=%llu size=%lld mtime=%lld.%lld", &dev, &ino,
                  &size, &sec, &nsec) != 5) {
    return std::nullopt;
  }
  m = {dev, ino, size, sec, nsec};
  if (metaLine(m) != text) return std::nullopt;
  return m;
}

std::optional<BaseRecord> parseRecord(std::string_view text) {
  BaseRecord rec;
  if (!text.starts_with(kRecordHeader)) {
    auto meta = parseMeta(text);
    if (!meta) return std::nullopt;
    return BaseRecord{.legacy = true, .meta = *meta};
  }
  text.remove_prefix(kRecordHeader.size());
  constexpr std::string_view kSum = "sha256=";
  const size_t nl = text.find('\n');
  if (!text.starts_with(kSum) || nl != kSum.size() + 64) return std::nullopt;
  rec.sha256 = std::string(text.substr(kSum.size(), 64));
  if (!std::ranges::all_of(
          rec.sha256, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  auto meta = parseMeta(text.substr(nl + 1));
  if (!meta) return std::nullopt;
  rec.meta = *meta;
  return rec;
}

enum class OverlayBase { kNoOverlay, kUnrecorded, kSame, kOther };

struct BaseCheck {
  OverlayBase state = OverlayBase::kUnrecorded;
  // The image's digest when it had to be read; with kSame, the record is to
  // be rewritten with it (refreshed metadata, or an older record upgraded).
  std::optional<platform::FileDigest> digest;
  bool rewrite = false;
};

// Compares the overlay's record with the base image as it is now. A record
// that is missing or cannot be read counts as none: the overlay is kept.
// `tell` prints a line before the image is read in full.
Result<BaseCheck> overlayBase(bool tell) {
  if (auto st = platform::Stat(config::Overlay); !st && platform::IsNotFound(st.error())) {
    return BaseCheck{.state = OverlayBase::kNoOverlay};
  }
  auto st = platform::Stat(config::BaseImage);
  auto text = platform::ReadSmallFile(overlayRecordPath(), kNumberFileLimit);
  std::optional<BaseRecord> rec = text ? parseRecord(*text) : std::nullopt;
  if (!st || !rec) return BaseCheck{.state = OverlayBase::kUnrecorded};
  const BaseMeta now = metaOf(*st);
  if (rec->legacy) {
    // Metadata alone cannot tell a copy from a rebuild: the same file (a
    // touch changes only its time) is the same image, any other is not.
    const bool same = rec->meta.device == now.device && rec->meta.inode == now.inode &&
                      rec->meta.size == now.size;
    return BaseCheck{.state = same ? OverlayBase::kSame : OverlayBase::kOther, .rewrite = same};
  }
  if (rec->meta == now) return BaseCheck{.state = OverlayBase::kSame};
  if (tell) {
    logging::Info(
        "The base image's file has changed since the overlay was created: comparing its "
        "content...");
  }
  auto digest = platform::DigestFile(config::BaseImage);
  if (!digest) return platform::Wrap("failed to read the base image", digest.error());
  const bool same = digest->SHA256 == rec->sha256;
  return BaseCheck{.state = same ? OverlayBase::kSame : OverlayBase::kOther,
                   .digest = std::move(*digest),
                   .rewrite = same};
}

// Writes the record for the base image, reading it unless `digest` is given.
Result<> recordOverlayBase(std::optional<platform::FileDigest> digest) {
  if (!digest) digest = TESK_TRY(platform::DigestFile(config::BaseImage));
  return platform::WriteFileAtomic(overlayRecordPath(), recordText(*digest), 0644);
}

// The digest in a record left from an earlier overlay (a reset removes the
// overlay only) while the image still has the metadata it records.
std::optional<platform::FileDigest> digestFromOldRecord() {
  auto text = platform::ReadSmallFile(overlayRecordPath(), kNumberFileLimit);
  auto st = platform::Stat(config::BaseImage);
  if (!text || !st) return std::nullopt;
  auto rec = parseRecord(*text);
  if (!rec || rec->legacy || rec->meta != metaOf(*st)) return std::nullopt;
  return platform::FileDigest{.Status = *st, .SHA256 = rec->sha256};
}

// Creates the overlay and records its base image. Without the record a
// later rebuild would go unnoticed, so a failure to write it removes the new
// (still empty) overlay again.
Result<> createRecordedOverlay(std::optional<platform::FileDigest> digest) {
  if (!digest) digest = digestFromOldRecord();
  (void)platform::Remove(overlayRecordPath());
  TESK_TRY_VOID(createOverlay());
  if (auto r = recordOverlayBase(std::move(digest)); !r) {
    (void)platform::Remove(config::Overlay);
    return platform::Wrap("failed to record the base image of the overlay", r.error());
  }
  return {};
}

// An overlay made on another base image reads its unwritten blocks from a
// disk they do not belong to; it is replaced by a fresh one, which is said
// before the boot. An overlay without a record (made before records were
// kept) is kept and adopted.
Result<> prepareOverlay() {
  auto check = TESK_TRY(overlayBase(true));
  switch (check.state) {
    case OverlayBase::kNoOverlay:
      return createRecordedOverlay(std::nullopt);
    case OverlayBase::kOther:
      logging::Info(
          "The base image has changed since the overlay was created: the guest's disk "
          "is reset to a fresh overlay");
      if (auto r = platform::Remove(config::Overlay); !r) {
        return platform::Wrap("failed to remove the outdated overlay", r.error());
      }
      return createRecordedOverlay(std::move(check.digest));
    case OverlayBase::kUnrecorded:
      // Best effort: without a record the overlay is simply kept again.
      if (platform::Exists(config::BaseImage)) (void)recordOverlayBase(std::nullopt);
      return {};
    case OverlayBase::kSame:
      if (check.rewrite) (void)recordOverlayBase(std::move(check.digest));
      return {};
  }
  return {};
}

Result<> createOverlay() {
  logging::Info("Creating overlay image backed by base image...");
  platform::Command cmd{
      .program = "qemu-img",
      .args = {"create", "-f", "qcow2", "-F", "qcow2", "-b",
               config::AbsolutePath(config::BaseImage), config::AbsolutePath(config::Overlay)},
      .in = platform::Stream::Null(),
      .out = platform::Stream::Capture(),
      .err = platform::Stream::Capture()};
  auto r = platform::RunCommand(cmd);
  // Not started: there is no output, so its place in the message is empty.
  if (!r) return platform::Wrap("failed to create overlay: ", r.error());
  if (!r->ok())
    return platform::Fail("failed to create overlay: " + r->output + ": " + r->Describe());
  return {};
}

// The caches, the host's opencode configuration when present, and the
// registered workspaces. A workspace directory that is gone or is no longer
// a directory is left out with a warning, as QEMU would refuse to start; it
// stays registered and is shared again once it is back. Each tag is shared
// once: it is also a device id, which QEMU takes only once.
// `workspaces` gets each shared workspace with the identity of the directory
// found at its path, for SharesFile.
std::vector<Mount> shareList(const workspace::Registry& reg,
                             std::vector<SharedDirectory>& workspaces) {
  std::vector<Mount> mounts = {{"cargo_home", config::CargoHome, "", true},
                               {"cargo_target", config::CargoTarget, "", true},
                               {"pnpm_store", config::PnpmStore, "", true},
                               {"sccache", config::Sccache, "", true}};
  if (platform::Stat(config::HostOpencodeConfig)) {
    mounts.push_back({"opencode_config", config::HostOpencodeConfig});
  }
  std::set<std::string> tags;
  for (const auto& m : mounts) tags.insert(m.Tag);
  std::vector<std::pair<workspace::Workspace, std::string>> missing;  // with the cause
  for (const auto& ws : reg.List()) {
    auto st = platform::Stat(ws.HostPath);
    if (!st || !S_ISDIR(st->st_mode)) {
      missing.emplace_back(ws, st                                 ? "not a directory"
                               : platform::IsNotFound(st.error()) ? "the directory no longer exists"
                                                                  : st.error().message);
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
std::unexpected<platform::Error> abandonStart(int sig) {
  killRecordedVM();
  for (int i = 0; i < kGoneChecks && IsRunning(); ++i) platform::SleepFor(kGoneCheckPause);
  for (const std::string* file : {&config::PIDFile, &config::SSHPortFile, &config::KnownHostsFile,
                                  &config::SharesFile, &config::LoginRecordFile}) {
    (void)platform::Remove(*file);
  }
  return platform::Fail("start interrupted (" + platform::SignalText(sig) +
                        "): the VM was stopped");
}

// QEMU keeps one descriptor per share open beside a few of its own (2,518
// for 2,504 shares, paused), and a running guest adds event descriptors per
// device. Below kFilesPerShare per share the soft limit is raised toward the
// hard one for the launch, which QEMU inherits; the old value is returned to
// be put back. A hard limit below what QEMU needs to start is an error.
constexpr uint64_t kFilesPerShare = 4;
constexpr uint64_t kFilesBeside = 256;
constexpr uint64_t kFilesNeededBeside = 64;

Result<std::optional<uint64_t>> raiseFileLimitFor(size_t shares) {
  auto limit = platform::GetOpenFileLimit();
  if (!limit) return std::nullopt;  // unknown: QEMU says what it lacks
  const uint64_t want = shares * kFilesPerShare + kFilesBeside;
  if (limit->Soft >= want) return std::nullopt;
  const uint64_t need = shares + kFilesNeededBeside;
  if (limit->Hard < need) {
    return platform::Fail(fmt::format(
        "too many shares for the limit on open files: {} shares need at least {} open files, "
        "the hard limit is {}",
        shares, need, limit->Hard));
  }
  if (auto r = platform::SetOpenFileSoftLimit(std::min(want, limit->Hard)); !r) {
    return platform::Wrap("failed to raise the limit on open files", r.error());
  }
  return limit->Soft;
}

std::unexpected<platform::Error> forwardTaken(const config::Forward& f) {
  return platform::Fail(fmt::format(
      "vm.forward: host port {} (forwarded to guest port {}) is already in use on 127.0.0.1",
      f.Host, f.Guest));
}

bool isForwardedPort(const config::VMConfig& vm, int64_t port) {
  for (const config::Forward& f : vm.Forwards) {
    if (f.Host == port) return true;
  }
  return false;
}

// When the PID file was last written, if it exists.
std::optional<timespec> pidFileWritten() {
  auto st = platform::Stat(config::PIDFile);
  if (!st) return std::nullopt;
  return st->st_mtim;
}

// Waits for the PID file of the QEMU just launched. A file left by a VM that
// ended by itself is still there until QEMU writes over it: `before` is when
// it was written, and only a file written since counts.
Result<> waitForPIDFile(std::optional<timespec> before) {
  auto written = [&] {
    auto now = pidFileWritten();
    return now && (!before || now->tv_sec != before->tv_sec || now->tv_nsec != before->tv_nsec);
  };
  const auto deadline = std::chrono::steady_clock::now() + kPIDFileLimit;
  for (;;) {
    if (written()) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    platform::SleepFor(kPIDFileCheckPause);
  }
  return platform::Fail("QEMU did not create PID file after 5 seconds");
}

// A guest that wrote nothing to its serial console in two minutes most
// likely never ran at all, as on a host whose KVM cannot run it.
void warnIfGuestSilent(const std::string& accel) {
  auto st = platform::Stat(config::SerialLog);
  if (st && st->st_size > 0) return;
  std::string msg = fmt::format("The guest printed nothing to its serial log {} (accel = \"{}\")",
                                config::SerialLog, accel);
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

// Steps after the lock is held and the VM was found stopped.
Result<> bootVM(const config::Config& cfg, const workspace::Registry& reg) {
  if (auto st = platform::Stat(config::BaseImage); !st && platform::IsNotFound(st.error())) {
    return platform::Fail("base image not found at " + config::BaseImage +
                          " - run 'tesk rebuild' first");
  }
  TESK_TRY_VOID(prepareOverlay());

  // Daemons left by a VM that ended without a stop.
  EndDaemons();
  std::vector<SharedDirectory> shared;
  std::vector<Mount> mounts = shareList(reg, shared);
  const int capacity = shareCapacityFor(rootSharesFor(cfg.VM));
  if (static_cast<int64_t>(mounts.size()) > capacity) {
    return platform::Fail(
        fmt::format("too many shares: {} directories to share, the VM's PCI buses hold at most {}",
                    mounts.size(), capacity));
  }
  for (const config::Forward& f : cfg.VM.Forwards) {
    if (platform::LoopbackPortTaken(f.Host)) return forwardTaken(f);
  }
  // The key pair exists before QEMU is given its public half.
  auto login = LoginFor(cfg.VM);
  if (!login) return std::unexpected(login.error());
  auto port = findAvailablePort(kBasePort);
  // The SSH forward never takes a port that vm.forward names.
  while (port && isForwardedPort(cfg.VM, *port)) port = findAvailablePort(*port + 1);
  if (!port) return platform::Wrap("failed to find available SSH port", port.error());

  std::string proxyProgram = "tesk";
  if (cfg.VM.Network == "allowlist") {
    if (auto exe = platform::ExecutablePath()) proxyProgram = *exe;
    const std::string settings = egress::FormatProxyConfig(cfg.VM.Allow, cfg.VM.EgressResolve,
                                                           config::AbsolutePath(config::EgressLog));
    if (auto r = platform::WriteFileAtomic(config::EgressConfig, settings, 0644); !r) {
      return platform::Wrap("failed to write the egress proxy settings", r.error());
    }
  }
  // virtiofs when it was asked for and can be had; otherwise 9p, with one
  // warning saying what is missing. Never a VM without shares.
  std::optional<VirtiofsSetup> vfs;
  if (cfg.VM.Share == "virtiofs") {
    auto setup = FindVirtiofs(cfg.VM);
    auto dir = setup ? config::SocketDir() : Result<std::string>(std::string());
    if (!setup || !dir) {
      logging::Warn(
          fmt::format("virtiofs shares are not available: {}; the VM boots with 9p shares",
                      setup ? "no directory for their sockets: " + dir.error().message
                            : setup.error().message));
    } else {
      vfs = std::move(*setup);
      const std::string prefix = *dir + "/" + config::StateTag() + "-vfs";
      for (size_t i = 0; i < mounts.size(); ++i)
        mounts[i].Socket = fmt::format("{}{}.sock", prefix, i);
    }
  }
  const ShareKind kind = vfs ? ShareKind::kVirtiofs : ShareKind::k9p;

  // QEMU creates or truncates these through a symbolic link; a link there
  // goes, so that it writes files of its own and not the link's target.
  for (const std::string* file : {&config::PIDFile, &config::SerialLog}) {
    TESK_TRY_VOID(platform::RemoveSymlink(*file));
  }
  // What run and ssh compare the workspaces' directories with later; it goes
  // again when no VM is launched.
  TESK_TRY_VOID(RecordShares(shared));
  auto unrecord = [](platform::Error e) {
    (void)platform::Remove(config::SharesFile);
    (void)platform::Remove(config::LoginRecordFile);
    return std::unexpected(std::move(e));
  };

  // A vhost-user device holds a socket and event descriptors in QEMU.
  auto oldFileLimit = raiseFileLimitFor(mounts.size() * (vfs ? 2 : 1));
  if (!oldFileLimit) return unrecord(oldFileLimit.error());

  // From the launch until SSH answers, SIGINT, SIGTERM, SIGHUP and SIGQUIT do not end
  // tesk half-way: the VM then either comes up with both run-state files, or
  // it is killed and its files are removed (abandonStart).
  platform::InterruptHold hold;
  if (int sig = hold.Received()) {
    if (*oldFileLimit) (void)platform::SetOpenFileSoftLimit(**oldFileLimit);
    return unrecord(platform::Error{"start interrupted (" + platform::SignalText(sig) +
                                    "): the VM was not started"});
  }
  (void)platform::Remove(config::KnownHostsFile);
  // A master left from an earlier boot is not trusted with this one.
  EndMaster();
  // Which login this boot takes, for the commands that reach the VM later.
  if (auto r = RecordBootLogin(cfg.VM); !r) {
    if (*oldFileLimit) (void)platform::SetOpenFileSoftLimit(**oldFileLimit);
    return unrecord(platform::Wrap("failed to record the VM's login", r.error()).error());
  }
  // Another start may take the port between the probe and QEMU's bind: QEMU
  // then fails to set up the forward, and the search goes on from the next
  // port. Every other failure ends the start.
  const std::optional<timespec> stalePIDFile = pidFileWritten();
  bool portTaken = false;
  // Every way out of this start but success ends the daemons again.
  struct DaemonGuard {
    bool armed = false;
    ~DaemonGuard() {
      if (armed) EndDaemons();
    }
  } daemons;
  std::optional<platform::Error> daemonError;
  // With virtiofs each launch gets fresh daemons: a daemon serves one
  // connection, and QEMU connects while it sets up its devices, before it
  // daemonizes. The socket files are not needed after that.
  auto launch = [&]() -> Result<> {
    if (vfs) {
      daemons.armed = true;
      if (auto r = StartDaemons(*vfs, mounts); !r) {
        daemonError = r.error();
        return std::unexpected(r.error());
      }
    }
    auto r = launchQEMU(buildQEMUArgs(cfg, *port, mounts, kind, proxyProgram), *port, &portTaken);
    for (const Mount& m : mounts) {
      if (!m.Socket.empty()) (void)platform::Remove(m.Socket);
    }
    if (!r && vfs) EndDaemons();
    return r;
  };
  auto launched = launch();
  for (int retry = 0; !launched && !daemonError && portTaken && retry < kForwardRetries; ++retry) {
    if (hold.Received() != 0) break;
    auto next = findAvailablePort(*port + 1);
    while (next && isForwardedPort(cfg.VM, *next)) next = findAvailablePort(*next + 1);
    if (!next) break;
    port = next;
    launched = launch();
  }
  if (*oldFileLimit) (void)platform::SetOpenFileSoftLimit(**oldFileLimit);
  if (daemonError) return unrecord(*daemonError);
  if (!launched) {
    // A forwarded port taken between the check and QEMU's bind.
    for (const config::Forward& f : cfg.VM.Forwards) {
      if (launched.error().message.find("'" + forwardRule(f.Host, f.Guest) + "'") !=
          std::string::npos) {
        return unrecord(forwardTaken(f).error());
      }
    }
    if (vfs) {
      return unrecord(
          platform::Error{fmt::format("failed to start QEMU: {} (the virtiofs daemons log to {})",
                                      launched.error().message, config::VirtiofsdLog)});
    }
    return unrecord(platform::Wrap("failed to start QEMU", launched.error()).error());
  }

  logging::Info("Waiting for VM to daemonize...");
  // An interrupt does not cut this wait short: the PID file names the VM
  // that has to be killed.
  TESK_TRY_VOID(waitForPIDFile(stalePIDFile));
  auto pidText = platform::ReadSmallFile(config::PIDFile, kNumberFileLimit);
  if (!pidText) return platform::Wrap("failed to read PID file", pidText.error());
  logging::Info("VM started with PID " + std::string(platform::TrimSpace(*pidText)));
  if (int sig = hold.Received()) return abandonStart(sig);

  if (auto r = platform::WriteStateFile(config::SSHPortFile, std::to_string(*port), 0644); !r) {
    killRecordedVM();
    (void)platform::Remove(config::PIDFile);
    (void)platform::Remove(config::SharesFile);
    return platform::Wrap("failed to write SSH port file", r.error());
  }

  // The wait gives up should the VM die (failIfVMEnds) and ends at an interrupt.
  bool timedOut = false;
  // On a terminal, a status line shows that the guest is coming up; pipes
  // and files get exactly the lines they always did.
  BootProgress progress(cfg.VM.Accel, platform::IsTerminal(STDERR_FILENO));
  auto ready = waitForSSH(*port, *login, TimingsFor(cfg.VM), {.failIfVMEnds = true, .hold = &hold},
                          &timedOut, &progress);
  progress.Erase();
  if (int sig = hold.Received()) return abandonStart(sig);
  if (!ready) {
    if (timedOut) warnIfGuestSilent(cfg.VM.Accel);
    if (timedOut && login->UsesKey()) warnKeyLoginUnsupported();
    killRecordedVM();
    (void)platform::Remove(config::PIDFile);
    (void)platform::Remove(config::SSHPortFile);
    (void)platform::Remove(config::SharesFile);
    (void)platform::Remove(config::LoginRecordFile);
    return platform::Wrap("VM started but SSH not available", ready.error());
  }
  // Without a master every login simply authenticates itself. Where the
  // socket can have no place, the boot says so once; logins then go on
  // without a master, quietly.
  if (cfg.VM.SSHMultiplex) {
    if (auto dir = config::SocketDir(); !dir) {
      logging::Warn("The SSH connection is not shared (vm.ssh_multiplex): " + dir.error().message);
    } else {
      (void)StartMaster(*port, *login);
    }
  }
  daemons.armed = false;
  return {};
}

// The registry as the boot shares it, with the registry lock still held so
// that no registration slips in before QEMU has its share list. Runs started
// together register one after another while the first of them is already
// here, so the list is taken only once the registry has been quiet for
// kSettleQuiet (or the time limit is up): at once when the file was last
// written that long ago or does not exist, as for a start with nothing
// registering; otherwise it is read again kSettleQuiet after its last
// change, and taken when that reading finds it unchanged or agrees with the
// one before. Every run that registers within kSettleQuiet of the one before
// it is shared; a run whose registration comes after the boot took the list
// is told to restart the VM.
struct SettledRegistry {
  locks::Held lock;
  workspace::Registry reg;
};

std::vector<std::string> hostPaths(const workspace::Registry& reg) {
  std::vector<std::string> paths;
  for (const auto& ws : reg.List()) paths.push_back(ws.HostPath);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// How long ago the registry file was last written: "ever so long" when there
// is none (nothing was ever registered, or a reset removed it), none when
// that is not known (a file that cannot be examined, or a time ahead of the
// clock, which was set back).
std::optional<std::chrono::milliseconds> registryAge() {
  auto st = platform::Stat(config::WorkspacesFile);
  if (!st && platform::IsNotFound(st.error())) return std::chrono::milliseconds::max();
  if (!st) return std::nullopt;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st->st_mtim.tv_sec) +
          std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - written);
  if (age < 0ms) return std::nullopt;
  return age;
}

Result<SettledRegistry> settledRegistry() {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  std::optional<std::vector<std::string>> previous;
  std::chrono::milliseconds pause = kSettleQuiet;
  for (;;) {
    if (previous) platform::SleepFor(pause);
    auto lock = TESK_TRY(workspace::LockRegistry());
    auto reg = TESK_TRY(workspace::Load(config::WorkspacesFile));
    const auto age = registryAge();
    std::vector<std::string> paths = hostPaths(reg);
    if ((age && *age >= kSettleQuiet) || paths == previous ||
        std::chrono::steady_clock::now() >= deadline) {
      return SettledRegistry{std::move(lock), std::move(reg)};
    }
    previous = std::move(paths);
    pause = age ? std::max(kSettleQuiet - *age, std::chrono::milliseconds(1)) : kSettleQuiet;
  }
}

// Start, with the choice of what a VM found running counts as. Two
// invocations must never boot two QEMUs on one overlay: the whole boot runs
// under the VM lock, and one that had to wait checks again.
Result<> startVM(const config::Config& cfg, const workspace::Registry& own, bool runningIsError) {
  auto alreadyRunning = [&]() -> Result<> {
    if (runningIsError) return platform::Fail("VM is already running");
    return {};
  };
  if (auto r = config::EnsureDirs(); !r)
    return platform::Wrap("failed to create directories", r.error());
  // The check comes after the lock: a VM that a stop is ending still runs,
  // and a start beside that stop waits for it and then boots.
  auto lock = TESK_TRY(locks::Acquire(locks::Kind::kVM));
  if (IsRunning()) {
    // A VM whose start was cut short has its port file written again here.
    (void)Status();
    return alreadyRunning();
  }
  auto booting = TESK_TRY(locks::Acquire(locks::Kind::kBoot));
  auto settled = TESK_TRY(settledRegistry());
  // The caller's own entries count too: a path that the file keeps only in
  // its saved (UTF-8) spelling is shared as the caller registered it.
  for (const auto& ws : own.List()) TESK_TRY(settled.reg.Register(ws.HostPath));
  return bootVM(cfg, settled.reg);
}

}  // namespace

std::string netdevOption(const config::VMConfig& vm, int64_t sshPort,
                         const std::string& proxyProgram) {
  std::string opt = "user,id=n0,hostfwd=" + forwardRule(sshPort, 22);
  for (const config::Forward& f : vm.Forwards) opt += ",hostfwd=" + forwardRule(f.Host, f.Guest);
  if (vm.Network == "none" || vm.Network == "allowlist") opt += ",restrict=on";
  if (vm.Network == "allowlist") {
    opt += fmt::format(",guestfwd=tcp:{}:{}-cmd:{}", kProxyAddress, kProxyPort,
                       optionValue(proxyCommand(proxyProgram)));
  }
  return opt;
}

// QEMU's option syntax ends a value at a comma; ",," stands for one. Without
// this a directory name or a tag with a comma would keep the VM from
// starting, or add options of its own.
std::string optionValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::vector<std::string> optionItems(std::string_view option) {
  std::vector<std::string> items(1);
  for (size_t i = 0; i < option.size(); ++i) {
    if (option[i] != ',') {
      items.back() += option[i];
    } else if (i + 1 < option.size() && option[i + 1] == ',') {
      items.back() += ',';
      ++i;
    } else {
      items.emplace_back();
    }
  }
  return items;
}

int shareCapacity() { return shareCapacityFor(kRootBusShares); }

std::string proxyCommand(const std::string& program) {
  return shellWord(program) + " egress-proxy " +
         shellWord(config::AbsolutePath(config::EgressConfig));
}

std::vector<std::string> buildQEMUArgs(const config::Config& cfg, int64_t sshPort,
                                       const std::vector<Mount>& mounts,
                                       const std::string& proxyProgram) {
  return buildQEMUArgs(cfg, sshPort, mounts, ShareKind::k9p, proxyProgram);
}

std::vector<std::string> buildQEMUArgs(const config::Config& cfg, int64_t sshPort,
                                       const std::vector<Mount>& mounts, ShareKind kind,
                                       const std::string& proxyProgram) {
  // TCG cannot offer the host's CPU model; "max" is its fullest one.
  const bool tcg = cfg.VM.Accel == "tcg";
  // One option and its value per line.
  // clang-format off
  std::vector<std::string> args = {
      "-machine", "q35",
      "-accel", tcg ? "tcg" : "kvm",
      "-cpu", tcg ? "max" : "host",
      "-m", cfg.VM.Memory,
      "-smp", std::to_string(cfg.VM.CPUs),
      "-display", "none",
      "-daemonize",
      "-pidfile", config::AbsolutePath(config::PIDFile),
      "-drive", fmt::format("file={},if=virtio,format=qcow2{}",
                            optionValue(config::AbsolutePath(config::Overlay)),
                            cfg.VM.Discard ? ",discard=unmap,detect-zeroes=unmap" : ""),
      "-netdev", netdevOption(cfg.VM, sshPort, proxyProgram),
      "-device", "virtio-net-pci,netdev=n0",
      "-serial", "file:" + config::AbsolutePath(config::SerialLog),
  };
  // clang-format on
  // What the guest learns about this boot, each only with its key set.
  if (cfg.VM.Network == "allowlist") {
    args.push_back("-fw_cfg");
    args.push_back(
        fmt::format("name=opt/tesk/egress,string=http://{}:{}", kProxyAddress, kProxyPort));
  }
  if (cfg.VM.Discard) {
    args.push_back("-fw_cfg");
    args.push_back("name=opt/tesk/discard,string=1");
  }
  if (cfg.VM.MemoryReclaim) {
    args.push_back("-device");
    args.push_back("virtio-balloon-pci,free-page-reporting=on");
  }
  const bool vfs = kind == ShareKind::kVirtiofs;
  if (vfs) {
    // vhost-user devices reach the guest's memory through a shared mapping
    // of all of it.
    const std::string backend =
        "memory-backend-memfd,id=mem,size=" + optionValue(cfg.VM.Memory) + ",share=on";
    args.insert(args.end(), {"-object", backend, "-numa", "node,memdev=mem", "-fw_cfg",
                             "name=opt/tesk/share,string=virtiofs"});
  }
  // One virtiofs share: its daemon's socket and the device, at `where`
  // (",bus=...,addr=..." behind a bridge, else empty).
  auto virtiofsShare = [&](int index, const Mount& m, const std::string& where) {
    const std::string id = fmt::format("vfs{}", index);
    args.push_back("-chardev");
    args.push_back(fmt::format("socket,id={},path={}", id, optionValue(m.Socket)));
    args.push_back("-device");
    args.push_back(
        fmt::format("vhost-user-fs-pci,chardev={},tag={}{}", id, optionValue(m.Tag), where));
  };

  const int rootShares = rootSharesFor(cfg.VM);
  const int total = static_cast<int>(mounts.size());
  const int bridges = bridgesFor(total, rootShares);
  const int rootBridges = std::min(bridges, rootShares);
  const int onRoot = total > rootShares ? rootShares - rootBridges : total;

  for (int i = 0; i < onRoot; ++i) {
    const Mount& m = mounts[static_cast<size_t>(i)];
    if (vfs) {
      virtiofsShare(i, m, "");
      continue;
    }
    const std::string tag = optionValue(m.Tag);
    args.push_back("-virtfs");
    args.push_back(fmt::format("local,path={},mount_tag={},security_model=mapped-xattr,id={}",
                               optionValue(config::AbsolutePath(m.HostPath)), tag, tag));
  }
  // Bridges beyond the root bus's slots sit behind earlier bridges, in the
  // order they are numbered: bridge 0 takes the first 31 of them, bridge 1
  // the next 31, and so on. A bridge's own child bridges take its lowest
  // slots, its shares the slots after them. Every bridge is listed after its
  // parent, as QEMU needs the bus to exist.
  auto childBridges = [&](int b) {
    return std::clamp(bridges - rootBridges - b * kBridgeSlots, 0, kBridgeSlots);
  };
  for (int b = 0, next = onRoot; b < bridges; ++b) {
    const std::string bridge = fmt::format("tesk_bridge{}", b);
    args.push_back("-device");
    if (b < rootBridges) {
      args.push_back(fmt::format("pci-bridge,id={},chassis_nr={}", bridge, b + 1));
    } else {
      const int nested = b - rootBridges;
      args.push_back(fmt::format("pci-bridge,id={},chassis_nr={},bus=tesk_bridge{},addr={:#x}",
                                 bridge, b + 1, nested / kBridgeSlots,
                                 nested % kBridgeSlots + kBridgeFirstSlot));
    }
    for (int slot = childBridges(b); slot < kBridgeSlots && next < total; ++slot, ++next) {
      const Mount& m = mounts[static_cast<size_t>(next)];
      if (vfs) {
        virtiofsShare(next, m, fmt::format(",bus={},addr={:#x}", bridge, slot + kBridgeFirstSlot));
        continue;
      }
      const std::string tag = optionValue(m.Tag);
      args.push_back("-fsdev");
      args.push_back(fmt::format("local,id={},path={},security_model=mapped-xattr", tag,
                                 optionValue(config::AbsolutePath(m.HostPath))));
      args.push_back("-device");
      args.push_back(fmt::format("virtio-9p-pci,fsdev={},mount_tag={},bus={},addr={:#x}", tag, tag,
                                 bridge, slot + kBridgeFirstSlot));
    }
  }
  // The guest reads the key from /sys/firmware/qemu_fw_cfg before its sshd
  // starts; QEMU reads the file when it sets up the machine.
  if (cfg.VM.Login == "key") {
    args.push_back("-fw_cfg");
    args.push_back("name=opt/tesk/authorized_keys,file=" +
                   optionValue(config::AbsolutePath(config::LoginKeyPub)));
  }
  return args;
}

Result<int64_t> findAvailablePort(int64_t basePort) {
  for (int i = 0; i < kPortAttempts; ++i) {
    const int64_t candidate = basePort + i;
    auto r = platform::RunCommand(
        platform::Command::Quiet("nc", {"-z", "localhost", std::to_string(candidate)}));
    // Only a connection that was accepted marks the port as taken.
    if (!r || !r->ok()) return candidate;
  }
  return platform::Fail(
      fmt::format("could not find available port after {} attempts", kPortAttempts));
}

std::string formatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  uint64_t u = static_cast<uint64_t>(ms);
  if (ms < 0) {
    sign = "-";
    u = 0 - u;
  }
  if (u < 1000) return sign + std::to_string(u) + "ms";
  const uint64_t h = u / 3'600'000, m = u / 60'000 % 60, s = u / 1000 % 60, frac = u % 1000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

Result<> waitForSSH(int64_t port, const GuestLogin& login, const Timings& timings, WaitEnds ends,
                    bool* timedOut, BootProgress* progress) {
  auto tick = [&] {
    if (progress != nullptr) progress->Tick();
  };
  if (timedOut != nullptr) *timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + timings.ReadinessTimeout;
  platform::Command probe = guestSSHCommand(SSHForm::kProbe, port, login, false, "");
  probe.pass_signals = ends.hold != nullptr;
  // Its connect limit covers the connection and the key exchange; a guest
  // that stops answering after that would hold the probe for ever.
  probe.timeout = kProbeLimit;
  auto interrupted = [&] { return ends.hold != nullptr && ends.hold->Received() != 0; };
  const auto slowFrom = std::chrono::steady_clock::now() + timings.FastProbeSpan;
  while (std::chrono::steady_clock::now() < deadline) {
    tick();
    auto r = platform::RunCommand(probe);
    if (interrupted()) return {};
    if (ends.failIfVMEnds && !IsRunning())
      return platform::Fail("the VM process ended before SSH became available");
    if (r && r->ok()) return {};
    const auto pause =
        std::chrono::steady_clock::now() < slowFrom ? timings.ProbePause : timings.SlowProbePause;
    // The pause in short steps, so that an interrupt is seen at once.
    for (std::chrono::milliseconds left = pause; left > 0ms && !interrupted();
         left -= kInterruptCheckStep) {
      platform::SleepFor(std::min(left, std::chrono::milliseconds(kInterruptCheckStep)));
      tick();
    }
  }
  if (timedOut != nullptr) *timedOut = true;
  return platform::Fail("SSH did not become available within " +
                        formatDuration(timings.ReadinessTimeout));
}

void WaitForBoot() { (void)locks::Acquire(locks::Kind::kBoot); }

Result<> Start(const config::Config& cfg, const workspace::Registry& reg) {
  return startVM(cfg, reg, true);
}

Result<> StartUnlessRunning(const config::Config& cfg, const workspace::Registry& reg) {
  return startVM(cfg, reg, false);
}

bool OverlayOnOtherBase() {
  auto check = overlayBase(false);
  return check && check->state == OverlayBase::kOther;
}

}  // namespace tesk::vm
