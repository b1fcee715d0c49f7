// The VM's run state: the PID and SSH port files, liveness, status and the
// share records.
#include "internal/vm/runstate.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/qemu_option.h"

namespace tesk::vm {
namespace {

using platform::Error;
using platform::Result;

// A number file that could not be used: either the read failed or its text
// is not a number. Callers phrase the two differently.
struct NumberFileError {
  bool readFailed;
  Error cause;
};

std::expected<int64_t, NumberFileError> readNumber(const std::string& path) {
  auto data = platform::ReadSmallFile(path, kNumberFileLimit);
  if (!data) return std::unexpected(NumberFileError{true, std::move(data.error())});
  auto n = platform::ParseInt64(platform::TrimSpace(*data));
  if (!n) return std::unexpected(NumberFileError{false, std::move(n.error())});
  return *n;
}

// QEMU was started with "-pidfile F" where F is the file PIDFile names, by
// identity (device and inode), so that any spelling of the path matches (HOME
// through a symbolic link, say) and another file never does. A relative F is
// taken against this invocation's working directory, as tesk's own relative
// PIDFile is.
bool namesPIDFile(const config::Paths& paths, const std::vector<std::string>& args) {
  auto ours = platform::Stat(paths.PIDFile);
  if (!ours) return false;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-pidfile") continue;
    auto named = platform::Stat(args[i + 1]);
    if (named && named->st_dev == ours->st_dev && named->st_ino == ours->st_ino) return true;
  }
  return false;
}

// The VM that the PID file names, when it runs: the file read once, a single
// process that is alive and whose command line names our PID file.
struct RunningVM {
  pid_t pid = 0;
  std::vector<std::string> args;
};
std::optional<RunningVM> runningVM(const config::Paths& paths) {
  auto proc = RecordedProcess(paths);
  if (!proc || platform::SendSignal(*proc, 0) != 0) return std::nullopt;
  auto args = platform::ProcessCmdline(*proc);
  if (!args || !namesPIDFile(paths, *args)) return std::nullopt;
  return RunningVM{*proc, std::move(*args)};
}

}  // namespace

Result<int64_t> ReadNumberFile(const std::string& path) {
  auto n = readNumber(path);
  if (!n) return std::unexpected(std::move(n.error().cause));
  return *n;
}

std::optional<pid_t> SingleProcess(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<pid_t> RecordedProcess(const config::Paths& paths) {
  auto pid = readNumber(paths.PIDFile);
  if (!pid) return std::nullopt;
  return SingleProcess(*pid);
}

Result<std::optional<int64_t>> RecordedPID(const config::Paths& paths) {
  auto pid = readNumber(paths.PIDFile);
  if (!pid) {
    if (!pid.error().readFailed) return platform::Wrap("invalid PID in file", pid.error().cause);
    if (platform::IsNotFound(pid.error().cause)) return std::optional<int64_t>();
    return platform::Wrap("failed to read PID file", pid.error().cause);
  }
  if (*pid <= 0) {
    return platform::Fail(fmt::format("invalid PID in file: PID must be positive, got {}", *pid));
  }
  return std::optional<int64_t>(*pid);
}

// PIDs are reused: a stale PID file may name an unrelated process of the
// user. Only a process whose command line names our PID file is the VM. An
// ended process that is not yet reaped has an empty command line and so no
// longer counts either.
bool IsVMProcess(const config::Paths& paths, pid_t pid) {
  auto args = platform::ProcessCmdline(pid);
  return args && namesPIDFile(paths, *args);
}

bool VMAlive(const config::Paths& paths, pid_t pid) {
  return platform::SendSignal(pid, 0) == 0 && IsVMProcess(paths, pid);
}

bool IsRunning(const config::Paths& paths) { return runningVM(paths).has_value(); }

std::optional<int64_t> SSHPortFromQEMUArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-netdev") continue;
    for (const std::string& item : OptionItems(args[i + 1])) {
      constexpr std::string_view kPrefix = "hostfwd=tcp:127.0.0.1:";
      constexpr std::string_view kSuffix = "-:22";
      std::string_view rule = item;
      if (!rule.starts_with(kPrefix) || !rule.ends_with(kSuffix)) continue;
      rule.remove_prefix(kPrefix.size());
      rule.remove_suffix(kSuffix.size());
      auto port = platform::ParseInt64(rule);
      if (port && *port > 0 && *port <= 65535) return *port;
    }
  }
  return std::nullopt;
}

// A VM whose start was cut short between QEMU's PID file and the port file
// (a tesk killed there, a lost file) runs without a usable port file. Its
// port is in the forward rule of its own command line: the file is written
// again, and the VM is used as any other. A port file that exists but is
// not a regular file is left for the caller to report.
static std::optional<int64_t> recoverSSHPort(const config::Paths& paths, const RunningVM& vm,
                                             const NumberFileError& why) {
  if (why.readFailed && !platform::IsNotFound(why.cause)) return std::nullopt;
  auto port = SSHPortFromQEMUArgs(vm.args);
  if (!port) return std::nullopt;
  (void)platform::WriteFileAtomic(paths.SSHPortFile, std::to_string(*port), 0600);
  return port;
}

Result<VMStatus> Status(const config::Paths& paths) {
  auto vm = runningVM(paths);
  if (!vm) return VMStatus{};
  const int64_t pid = vm->pid;
  auto port = readNumber(paths.SSHPortFile);
  if (!port) {
    if (auto recovered = recoverSSHPort(paths, *vm, port.error())) {
      return VMStatus{.Running = true, .PID = pid, .SSHPort = *recovered};
    }
    if (port.error().readFailed) {
      return platform::Wrap("failed to read SSH port file", port.error().cause);
    }
    return platform::Wrap("invalid SSH port in file", port.error().cause);
  }
  return VMStatus{.Running = true, .PID = pid, .SSHPort = *port};
}

std::vector<std::string> RunStateFiles(const config::Paths& paths) {
  return {paths.PIDFile,    paths.SSHPortFile,     paths.QMPSocket,        paths.KnownHostsFile,
          paths.SharesFile, paths.LoginRecordFile, paths.QMPControlSocket, paths.HotplugFile};
}

std::optional<ShareKind> RunningVMShareKind(const config::Paths& paths, const std::string& tag) {
  auto vm = runningVM(paths);
  if (!vm) return std::nullopt;
  // Share options are comma-separated key=value lists ("local,path=...,
  // mount_tag=TAG,...", "vhost-user-fs-pci,chardev=...,tag=TAG") with commas
  // in values doubled; the tag must be a whole item.
  const std::string nineP = "mount_tag=" + tag;
  const std::string virtiofs = "tag=" + tag;
  for (const std::string& arg : vm->args) {
    std::vector<std::string> items = OptionItems(arg);
    const bool vhost = !items.empty() && items[0] == "vhost-user-fs-pci";
    for (const std::string& item : items) {
      if (item == nineP) return ShareKind::k9p;
      if (vhost && item == virtiofs) return ShareKind::kVirtiofs;
    }
  }
  // Shares added since the boot are virtiofs shares.
  if (auto added = HotpluggedShares(paths)) {
    for (const HotpluggedShare& h : *added) {
      if (h.Tag == tag) return ShareKind::kVirtiofs;
    }
  }
  return std::nullopt;
}

namespace {

// Whether QEMU's arguments give it our control socket, and a virtiofs boot.
bool hasControlSocket(const config::Paths& paths, const std::vector<std::string>& args) {
  if (paths.QMPControlSocket.empty()) return false;
  const std::string qmp = "unix:" + OptionValue(paths.QMPControlSocket) + ",server=on,wait=off";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-qmp" && args[i + 1] == qmp) return true;
  }
  return false;
}
bool bootedWithVirtiofs(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-fw_cfg" && args[i + 1] == "name=opt/tesk/share,string=virtiofs") return true;
  }
  return false;
}

}  // namespace

bool RunningVMTakesShares(const config::Paths& paths) {
  auto vm = runningVM(paths);
  return vm && bootedWithVirtiofs(vm->args) && hasControlSocket(paths, vm->args);
}

bool RunningVMHasControlSocket(const config::Paths& paths) {
  auto vm = runningVM(paths);
  return vm && hasControlSocket(paths, vm->args);
}

bool RunningVMHasShare(const config::Paths& paths, const std::string& tag) {
  return RunningVMShareKind(paths, tag).has_value();
}
namespace {

void appendEscaped(std::string& out, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ' ':
        out += "\\s";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\':
        out += '\\';
        break;
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<uint64_t> decimal(std::string_view field) {
  if (field.empty() || field.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Hands `take` the blank-separated fields of each line of a record and the
// line's number; every line must end in a line break. The first error is
// the result.
template <typename Take>
Result<> eachRecord(std::string_view text, Take take) {
  const std::vector<std::string_view> lines = platform::SplitLines(text);
  for (size_t lineNo = 1; lineNo <= lines.size(); ++lineNo) {
    if (lineNo == lines.size() && !text.ends_with('\n')) {
      return platform::Fail(fmt::format("line {} has no line break", lineNo));
    }
    const std::string_view line = lines[lineNo - 1];
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
      const size_t sp = line.find(' ', at);
      fields.push_back(line.substr(at, sp == std::string_view::npos ? sp : sp - at));
      if (sp == std::string_view::npos) break;
      at = sp + 1;
    }
    TESK_TRY_VOID(take(fields, lineNo));
  }
  return {};
}

Result<std::vector<SharedDirectory>> readShares(const config::Paths& paths) {
  auto text = platform::ReadFile(paths.SharesFile);
  if (!text) return std::unexpected(std::move(text.error()));
  auto shares = DecodeShares(*text);
  if (!shares) return platform::Wrap("invalid share record " + paths.SharesFile, shares.error());
  return shares;
}

// The directory at `path` now is the one recorded.
bool sameDirectory(const SharedDirectory& share, const struct stat& st) {
  return static_cast<uint64_t>(st.st_dev) == share.Device &&
         static_cast<uint64_t>(st.st_ino) == share.Inode;
}

}  // namespace

std::string EncodeShares(const std::vector<SharedDirectory>& shares) {
  std::string out;
  for (const SharedDirectory& s : shares) {
    out += fmt::format("{} {} ", s.Device, s.Inode);
    appendEscaped(out, s.Tag);
    out += ' ';
    appendEscaped(out, s.HostPath);
    out += '\n';
  }
  return out;
}

Result<std::vector<SharedDirectory>> DecodeShares(std::string_view text) {
  std::vector<SharedDirectory> shares;
  TESK_TRY_VOID(
      eachRecord(text, [&](const std::vector<std::string_view>& fields, size_t lineNo) -> Result<> {
        auto dev = fields.size() == 4 ? decimal(fields[0]) : std::nullopt;
        auto ino = fields.size() == 4 ? decimal(fields[1]) : std::nullopt;
        auto tag = fields.size() == 4 ? unescape(fields[2]) : std::nullopt;
        auto path = fields.size() == 4 ? unescape(fields[3]) : std::nullopt;
        if (!dev || !ino || !tag || !path) {
          return platform::Fail(fmt::format("line {} is not \"DEVICE INODE TAG PATH\"", lineNo));
        }
        shares.push_back(
            {.Tag = std::move(*tag), .HostPath = std::move(*path), .Device = *dev, .Inode = *ino});
        return {};
      }));
  return shares;
}

std::string EncodeHotplugged(const std::vector<HotpluggedShare>& shares) {
  std::string out;
  for (const HotpluggedShare& h : shares) {
    out += fmt::format("{} ", h.Port);
    appendEscaped(out, h.Tag);
    out += '\n';
  }
  return out;
}

Result<std::vector<HotpluggedShare>> DecodeHotplugged(std::string_view text) {
  std::vector<HotpluggedShare> shares;
  TESK_TRY_VOID(
      eachRecord(text, [&](const std::vector<std::string_view>& fields, size_t lineNo) -> Result<> {
        auto port = fields.size() == 2 ? decimal(fields[0]) : std::nullopt;
        auto tag = fields.size() == 2 ? unescape(fields[1]) : std::nullopt;
        if (!port || *port > INT32_MAX || !tag || tag->empty()) {
          return platform::Fail(fmt::format("line {} is not \"PORT TAG\"", lineNo));
        }
        shares.push_back({.Port = static_cast<int>(*port), .Tag = std::move(*tag)});
        return {};
      }));
  return shares;
}

Result<std::vector<HotpluggedShare>> HotpluggedShares(const config::Paths& paths) {
  auto text = platform::ReadFile(paths.HotplugFile);
  if (!text) {
    if (platform::IsNotFound(text.error())) return std::vector<HotpluggedShare>{};
    return std::unexpected(std::move(text.error()));
  }
  auto shares = DecodeHotplugged(*text);
  if (!shares) return platform::Wrap("invalid record " + paths.HotplugFile, shares.error());
  return shares;
}

Result<> RecordHotplugged(const config::Paths& paths, const HotpluggedShare& share,
                          const SharedDirectory& dir) {
  std::vector<HotpluggedShare> added = TESK_TRY(HotpluggedShares(paths));
  std::vector<SharedDirectory> shares;
  if (auto recorded = readShares(paths)) {
    shares = std::move(*recorded);
  } else if (!platform::IsNotFound(recorded.error())) {
    return platform::Wrap("failed to read what the VM shares", recorded.error());
  }
  // The directory first: a share in HotplugFile but not in SharesFile
  // would count as shared without its identity.
  shares.push_back(dir);
  TESK_TRY_VOID(RecordShares(paths, shares));
  added.push_back(share);
  if (auto r = platform::WriteFileAtomic(paths.HotplugFile, EncodeHotplugged(added), 0600); !r) {
    return platform::Wrap("failed to record the added share", r.error());
  }
  return {};
}

Result<> RecordShares(const config::Paths& paths, const std::vector<SharedDirectory>& shares) {
  // Replaced in one step: a reader never sees half a record.
  if (auto r = platform::WriteFileAtomic(paths.SharesFile, EncodeShares(shares), 0600); !r) {
    return platform::Wrap("failed to write the share record", r.error());
  }
  return {};
}

Result<ShareCheck> CheckWorkspaceShare(const config::Paths& paths, const workspace::Workspace& ws) {
  if (!RunningVMHasShare(paths, ws.MountTag)) return ShareCheck{ShareState::kNotShared, ""};
  auto shares = readShares(paths);
  if (!shares) {
    if (platform::IsNotFound(shares.error())) return ShareCheck{};
    return platform::Wrap("failed to read what the VM shares", shares.error());
  }
  for (const SharedDirectory& share : *shares) {
    if (share.Tag != ws.MountTag) continue;
    if (share.HostPath != ws.HostPath)
      return ShareCheck{ShareState::kOtherDirectory, share.HostPath};
    auto st = platform::Stat(ws.HostPath);
    if (!st || !sameDirectory(share, *st)) return ShareCheck{ShareState::kReplaced, ""};
    return ShareCheck{};
  }
  return ShareCheck{ShareState::kNotShared, ""};
}

Result<std::optional<EnclosingShare>> FindEnclosingShare(const config::Paths& paths,
                                                         const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return std::optional<EnclosingShare>();
  auto shares = readShares(paths);
  if (!shares) {
    if (platform::IsNotFound(shares.error())) return std::optional<EnclosingShare>();
    return platform::Wrap("failed to read what the VM shares", shares.error());
  }
  // Up from the directory itself: each step removes one name, and no name
  // is a link, so the part left behind is the same path in the share.
  const std::string clean = platform::CleanPath(dir);
  for (std::string up = clean;; up = platform::DirName(up)) {
    if (auto st = platform::Stat(up)) {
      for (const SharedDirectory& share : *shares) {
        if (!sameDirectory(share, *st)) continue;
        std::string below;
        if (up != clean) below = clean.substr(up == "/" ? 1 : up.size() + 1);
        return std::optional<EnclosingShare>(EnclosingShare{share, std::move(below)});
      }
    }
    if (up == "/") return std::optional<EnclosingShare>();
  }
}

Result<std::vector<std::string>> ReplacedWorkspaces(const config::Paths& paths) {
  std::vector<std::string> replaced;
  if (!IsRunning(paths)) return replaced;
  auto shares = readShares(paths);
  if (!shares) {
    if (platform::IsNotFound(shares.error())) return replaced;
    return platform::Wrap("failed to read what the VM shares", shares.error());
  }
  for (const SharedDirectory& share : *shares) {
    auto st = platform::Stat(share.HostPath);
    if (st && !sameDirectory(share, *st)) replaced.push_back(share.HostPath);
  }
  return replaced;
}

}  // namespace tesk::vm
