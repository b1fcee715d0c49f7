// The VM's run state: the PID and SSH port files, liveness, status and the
// records of what the VM shares. The lowest unit of the VM layer besides
// QEMU's option syntax: it reads and writes these files and asks the kernel
// about the process, and never logs in to the guest or ends anything (that
// is stop.h, above it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/error.h"
#include "internal/vm/qemu_option.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

struct VMStatus {
  bool Running = false;
  int64_t PID = 0;
  int64_t SSHPort = 0;
};

// The process the PID file names, when it names exactly one: zero and
// negative values address process groups (or every process) and larger ones
// than pid_t holds would wrap around. Whether it is the VM is not checked.
std::optional<pid_t> RecordedProcess(const config::Paths& paths);
// The process a recorded PID names, when it can name exactly one; never a
// group or every process, nor a value that wraps around in pid_t.
std::optional<pid_t> SingleProcess(int64_t pid);
// The PID that PIDFile records; empty without the file. A file that cannot
// be read, or holds no number or no positive one, is an error.
platform::Result<std::optional<int64_t>> RecordedPID(const config::Paths& paths);
// True when the process `pid` is the VM: its command line names our PID file
// (PIDs are reused; a process not yet reaped has no command line).
bool IsVMProcess(const config::Paths& paths, pid_t pid);
// True when `pid` is alive and is the VM.
bool VMAlive(const config::Paths& paths, pid_t pid);
// True when the process the PID file names is alive and is the VM: its
// command line names our PID file (PIDs are reused).
bool IsRunning(const config::Paths& paths);
// Running, PID and SSH port of the VM; the PID file is read once. A missing
// port file is written again from the VM's command line.
platform::Result<VMStatus> Status(const config::Paths& paths);
// The run-state files of a VM, each removed when it stops or its start
// fails: PIDFile, SSHPortFile, QMPSocket, KnownHostsFile, SharesFile,
// LoginRecordFile, QMPControlSocket and HotplugFile.
std::vector<std::string> RunStateFiles(const config::Paths& paths);

// True when the QEMU recorded in PIDFile was launched with `tag` as a share
// or had it added since (HotplugFile).
bool RunningVMHasShare(const config::Paths& paths, const std::string& tag);
// How that QEMU shares `tag`; empty when it does not (or no VM runs).
std::optional<ShareKind> RunningVMShareKind(const config::Paths& paths, const std::string& tag);
// Whether the running VM was booted with virtiofs shares and the control
// socket through which more are added (QMPControlSocket).
bool RunningVMTakesShares(const config::Paths& paths);
// Whether the running VM was booted with the control socket QMPControlSocket:
// its command line names it.
bool RunningVMHasControlSocket(const config::Paths& paths);

// One workspace share as the VM was booted with it: the tag, the host path
// and the identity of the directory that stood there at the boot. QEMU keeps
// that directory open, so a directory moved away or deleted and another put
// in its place is not what the guest sees.
struct SharedDirectory {
  std::string Tag;
  std::string HostPath;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const SharedDirectory&) const = default;
};
// Writes SharesFile for the VM about to be launched.
platform::Result<> RecordShares(const config::Paths& paths,
                                const std::vector<SharedDirectory>& shares);

// One share added while the VM runs: the spare port it took (pci_layout.h)
// and its tag. HotplugFile holds one line per share, "PORT TAG", the tag
// escaped as in SharesFile; its directory is in SharesFile as well.
struct HotpluggedShare {
  int Port = 0;
  std::string Tag;
  bool operator==(const HotpluggedShare&) const = default;
};
// The shares HotplugFile records; none without the file.
platform::Result<std::vector<HotpluggedShare>> HotpluggedShares(const config::Paths& paths);
// Adds a share added while the VM runs to HotplugFile and SharesFile, each
// replaced in one step. The caller holds the VM lock.
platform::Result<> RecordHotplugged(const config::Paths& paths, const HotpluggedShare& share,
                                    const SharedDirectory& dir);

// How the running VM shares a workspace.
enum class ShareState {
  kShared,          // the directory at its path is the one shared at the boot
  kNotShared,       // the VM was booted without it
  kReplaced,        // the path now holds another directory (or none)
  kOtherDirectory,  // its tag belongs to another path (OtherPath) of one hash
};
struct ShareCheck {
  ShareState State = ShareState::kShared;
  std::string OtherPath;
};
// A VM running without SharesFile counts as sharing every directory its
// command line names; an unreadable record is an error.
platform::Result<ShareCheck> CheckWorkspaceShare(const config::Paths& paths,
                                                 const workspace::Workspace& ws);
// A recorded workspace share that holds a directory: the share, and the
// path from its directory down to that one ("" for the share's own).
struct EnclosingShare {
  SharedDirectory Share;
  std::string Below;
};
// The share of the running VM's record whose directory, by the identity it
// had at the boot, is `dir` or its nearest ancestor; `dir` is absolute and
// free of symbolic links (as getcwd gives it): the guest has `dir` at that
// share's guest path plus Below. Empty when no share holds `dir` (and
// without a record).
platform::Result<std::optional<EnclosingShare>> FindEnclosingShare(const config::Paths& paths,
                                                                   const std::string& dir);
// The recorded workspace paths that now hold another directory or file than
// at the boot; a path that holds nothing any more is not among them.
platform::Result<std::vector<std::string>> ReplacedWorkspaces(const config::Paths& paths);

// Internal steps, exposed for tests.
// The host port of QEMU's SSH forward ("-netdev user,...,hostfwd=
// tcp:127.0.0.1:PORT-:22") in its argument vector.
std::optional<int64_t> SSHPortFromQEMUArgs(const std::vector<std::string>& args);

// SharesFile's text: one line per share, "DEVICE INODE TAG PATH", where a
// backslash, a blank and a line break in the tag or the path are written as
// the two characters \\, \s and \n.
std::string EncodeShares(const std::vector<SharedDirectory>& shares);
platform::Result<std::vector<SharedDirectory>> DecodeShares(std::string_view text);
std::string EncodeHotplugged(const std::vector<HotpluggedShare>& shares);
platform::Result<std::vector<HotpluggedShare>> DecodeHotplugged(std::string_view text);
// Reads a PID or port file: whole file, white space trimmed, decimal integer.
// Only a regular file of at most kNumberFileLimit bytes is read.
platform::Result<int64_t> ReadNumberFile(const std::string& path);
// Room for any number with generous white space around it.
inline constexpr size_t kNumberFileLimit = 4096;

}  // namespace tesk::vm
