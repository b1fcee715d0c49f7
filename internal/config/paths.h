// The per-user layout of the tool's directories and files: one value,
// computed once at start-up (PathsFromEnvironment) and handed to what needs it.
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/error.h"

namespace tesk::config {

struct Paths {
  std::string DataDir;
  std::string StateDir;
  std::string CacheDir;
  std::string ConfigDir;

  std::string BaseImage;
  std::string VMRunner;
  std::string Overlay;
  std::string PIDFile;
  std::string SSHPortFile;
  std::string SerialLog;
  std::string WorkspacesFile;
  std::string QMPSocket;
  // QEMU's control socket, in SocketDir() and named after StateTag(): the
  // VM's run state, and the shares added while a virtiofs VM runs; and the
  // record of the shares so added.
  std::string QMPControlSocket;
  std::string HotplugFile;
  std::string KnownHostsFile;
  // What the running VM shares: each workspace's tag, path and directory
  // identity at the boot; written before QEMU is launched.
  std::string SharesFile;
  // The SSH control master's socket (vm.ssh_multiplex), in SocketDir() and
  // named after StateTag() (empty while the directory SocketDir makes in
  // /tmp has not been made yet), and the lock that keeps two invocations from
  // creating a master at the same time.
  std::string SSHControlSocket;
  std::string SSHMasterLock;
  // The lock file of the master's session slot `slot` (0 to 7): SSHMasterLock
  // with ".SLOT" added.
  std::string SSHSessionLock(int slot) const;
  // The key login (vm.login = "key"): the user's SSH key pair, in a directory
  // of its own (mode 0700), and the run-state file that records that the
  // running VM was booted with it. The public key is not kept at the private
  // key's name plus ".pub" (see internal/vm/login.cc).
  std::string LoginKeyDir;
  std::string LoginKey;
  std::string LoginKeyPub;
  std::string LoginRecordFile;
  // The VM's own SSH host key pair under the key login, in a directory of
  // its own (mode 0700): QEMU hands the private key to the guest, and each
  // boot pins the public key in KnownHostsFile before QEMU is launched.
  std::string HostKeyDir;
  std::string HostKey;
  std::string HostKeyPub;
  // The egress proxy's settings, written at each boot with vm.network =
  // "allowlist", and the log it appends one line per request to.
  std::string EgressConfig;
  std::string EgressLog;
  // The proxy's connection slots: one lock file per connection served.
  std::string EgressSlots;
  // The virtiofs daemons of a boot (vm.share = "virtiofs"): one line per
  // daemon with its PID, start time and share, and their stderr.
  std::string VirtiofsdFile;
  std::string VirtiofsdLog;
  std::string UserFlake;
  std::string ConfigFile;
  std::string CargoHome;
  std::string CargoTarget;
  std::string PnpmStore;
  std::string Sccache;

  // The host user's opencode configuration directory (under the XDG config
  // home), shared with the guest as "opencode_config" when it exists, where
  // the default flake mounts it as root's.
  std::string HostOpencodeConfig;

  // Lock files that keep concurrent invocations apart; what each guards and the
  // order they are taken in is written down in internal/locks/locks.h.
  std::string RegistryLock;
  std::string VMLock;
  std::string BootLock;
  std::string GuestLock;

  // The working directory at start-up, "" when the system cannot tell. Paths
  // handed to QEMU (which moves to / when it daemonizes) and to qemu-img (which
  // reads a relative backing file against the overlay's directory) are made
  // absolute against it; messages keep the fields as computed.
  std::string StartDir;

  // `path` unchanged when it is absolute or StartDir is unknown, else
  // StartDir, "/" and `path`.
  std::string AbsolutePath(const std::string& path) const;

  // Sixteen hex digits hashed from StateDir made absolute: several state
  // directories of one user (test HOMEs side by side) share SocketDir, and
  // each names its sockets with its own tag.
  std::string StateTag() const;

  // Creates the eight directories a VM start or an image build needs.
  platform::Result<> EnsureDirs() const;
};

// Computes every field of the layout from the current environment and the
// working directory. Touches no file.
Paths PathsFromEnvironment();

// Unix socket paths hold at most 107 bytes. A socket directory of at most
// kSocketDirMax bytes leaves room for a socket's name and the 17 characters
// ssh appends to a control socket's name while it creates it, whatever HOME
// or XDG_STATE_HOME is.
inline constexpr size_t kSocketDirMax = 64;

// The short per-user directory for the tool's Unix sockets, one that no
// other account can have made first: "$XDG_RUNTIME_DIR/tesk" when
// XDG_RUNTIME_DIR is set, absolute, owned by this user with mode 0700 and
// short enough; otherwise "run" in the state directory (mode 0700) when that
// is short enough; otherwise a directory that mkdtemp makes in /tmp
// ("/tmp/tesk-<uid>-XXXXXX"), recorded in the state directory's
// "socket-dir" and used again while it is there and private. Created with
// mode 0700 when missing and checked every time (a directory, not a
// symbolic link, owned by this user, mode 0700). The error says why there
// is none; callers then go on without their sockets.
platform::Result<std::string> SocketDir(const Paths& paths);

// Exposed for tests: the XDG rule for one base directory.
std::string getXDGPath(const char* xdgEnv, const char* fallbackPath, const char* suffix);

}  // namespace tesk::config
