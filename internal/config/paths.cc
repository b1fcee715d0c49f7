#include "internal/config/paths.h"

#include <cctype>
#include <cstdint>

#include <string_view>

#include <fmt/format.h>

#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"

namespace tesk::config {

using platform::JoinPath;

// An empty variable falls back like a missing one: with HOME=/home/u and no XDG_DATA_HOME, DataDir
// comes out as /home/u/.local/share/tesk.
std::string getXDGPath(const char* xdgEnv, const char* fallbackPath, const char* suffix) {
  std::string base = platform::GetEnv(xdgEnv);
  if (base.empty()) {
    const std::string home = platform::GetEnv("HOME");
    // Without HOME the result is relative to the working directory, one reason AbsolutePath
    // exists.
    base = JoinPath(home.empty() ? std::string_view(".") : std::string_view(home), fallbackPath);
  }
  return JoinPath(base, suffix);
}

namespace {

constexpr std::string_view kSocketDirRecord = "socket-dir";

// A directory name SocketDir made in /tmp for this user: "/tmp/tesk-UID-"
// and six characters of mkdtemp's.
bool madeTempName(std::string_view dir) {
  const std::string prefix = "/tmp/tesk-" + std::to_string(platform::UserID()) + "-";
  if (!dir.starts_with(prefix) || dir.size() != prefix.size() + 6) return false;
  for (char c : dir.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The directory SocketDir stands for, chosen from the environment and the
// absolute state directory: XDG_RUNTIME_DIR's own when that one is private
// and short; else "run" in the state directory (which is the user's alone)
// when that is short enough; else the directory in /tmp that an earlier
// SocketDir made and recorded in the state directory, "" when there is none
// yet. Nothing is created.
std::string socketDirChoice(const std::string& stateDir) {
  const std::string runtime = platform::GetEnv("XDG_RUNTIME_DIR");
  if (runtime.starts_with('/')) {
    std::string dir = JoinPath(runtime, "tesk");
    if (dir.size() <= kSocketDirMax && platform::IsPrivateDir(runtime)) return dir;
  }
  if (stateDir.starts_with('/')) {
    std::string own = JoinPath(stateDir, "run");
    if (own.size() <= kSocketDirMax) return own;
  }
  // The recorded one only while it is still this user's alone: another
  // account may have taken the name since it was removed.
  auto recorded = platform::ReadSmallFile(JoinPath(stateDir, kSocketDirRecord), 256);
  if (!recorded || !madeTempName(*recorded)) return "";
  auto st = platform::Lstat(*recorded);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != platform::UserID() ||
      (st->st_mode & 07777) != 0700) {
    return "";
  }
  return *recorded;
}

}  // namespace

platform::Result<std::string> SocketDir(const Paths& paths) {
  const std::string stateDir = paths.AbsolutePath(paths.StateDir);
  std::string dir = socketDirChoice(stateDir);
  if (!dir.empty() && dir.starts_with(stateDir + "/")) {
    if (auto r = platform::MakeOwnDir(stateDir); !r) {
      return platform::Wrap("no private directory for sockets", r.error());
    }
  }
  if (!dir.empty()) {
    if (auto r = platform::MakePrivateDir(dir); !r) {
      // A recorded directory that is gone or no longer private is replaced
      // by a new one; any other is refused.
      if (!madeTempName(dir)) return platform::Wrap("no private directory for sockets", r.error());
      dir.clear();
    }
  }
  if (dir.empty()) {
    if (auto r = platform::MakeOwnDir(stateDir); !r) {
      return platform::Wrap("no private directory for sockets", r.error());
    }
    auto made = platform::MakeTempDir("/tmp/tesk-" + std::to_string(platform::UserID()) + "-");
    if (!made) return platform::Wrap("no private directory for sockets", made.error());
    if (auto r = platform::WriteStateFile(JoinPath(stateDir, kSocketDirRecord), *made, 0600); !r) {
      (void)platform::Remove(*made);
      return platform::Wrap("no private directory for sockets", r.error());
    }
    dir = *made;
  }
  return dir;
}

std::string Paths::StateTag() const {
  // FNV-1a, 64 bits: a short name, not a secret; enough that the state
  // directories of one user never meet by chance.
  uint64_t h = 14695981039346656037ull;
  // Hashing the absolute form gives equal relative StateDirs under different working directories
  // different tags. The unsigned type keeps bytes above 0x7F from being sign-extended into the
  // high bits of h.
  for (unsigned char c : AbsolutePath(StateDir)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Padding fixes the tag at 16 characters, which the socket limit counts on: 64 for the
  // directory, 1 slash, 25 for "TAG-ssh.sock" and ssh's 17 make 107.
  return fmt::format("{:016x}", h);
}

std::string Paths::SSHSessionLock(int slot) const {
  return fmt::format("{}.{}", SSHMasterLock, slot);
}

std::string Paths::AbsolutePath(const std::string& path) const {
  if (path.starts_with('/') || StartDir.empty()) return path;
  // A StartDir of "/" already ends in a slash, so "x" becomes "/x" and not "//x".
  return StartDir.ends_with('/') ? StartDir + path : StartDir + "/" + path;
}

Paths PathsFromEnvironment() {
  Paths p;
  auto cwd = platform::Getcwd();
  p.StartDir = cwd ? *cwd : std::string();
  p.DataDir = getXDGPath("XDG_DATA_HOME", ".local/share", "tesk");
  p.StateDir = getXDGPath("XDG_STATE_HOME", ".local/state", "tesk");
  p.CacheDir = getXDGPath("XDG_CACHE_HOME", ".cache", "tesk");
  p.ConfigDir = getXDGPath("XDG_CONFIG_HOME", ".config", "tesk");

  p.BaseImage = JoinPath(p.DataDir, "base.qcow2");
  p.VMRunner = JoinPath(p.DataDir, "run-vm");
  p.Overlay = JoinPath(p.StateDir, "tesk-dev.qcow2");
  p.PIDFile = JoinPath(p.StateDir, "vm.pid");
  p.SSHPortFile = JoinPath(p.StateDir, "ssh.port");
  p.SerialLog = JoinPath(p.StateDir, "serial.log");
  p.WorkspacesFile = JoinPath(p.StateDir, "workspaces.json");
  p.QMPSocket = JoinPath(p.StateDir, "qmp.sock");
  p.KnownHostsFile = JoinPath(p.StateDir, "known_hosts");
  p.SharesFile = JoinPath(p.StateDir, "vm.shares");
  // Empty while there is no socket directory yet: no master, and no control
  // socket, that time.
  if (std::string dir = socketDirChoice(p.AbsolutePath(p.StateDir)); !dir.empty()) {
    p.SSHControlSocket = JoinPath(dir, p.StateTag() + "-ssh.sock");
    p.QMPControlSocket = JoinPath(dir, p.StateTag() + "-qmp.sock");
  }
  p.HotplugFile = JoinPath(p.StateDir, "vm.hotplug");
  p.SSHMasterLock = JoinPath(p.StateDir, "ssh-master.lock");
  p.LoginKeyDir = JoinPath(p.DataDir, "login-key");
  p.LoginKey = JoinPath(p.LoginKeyDir, "id_rsa");
  p.LoginKeyPub = JoinPath(p.LoginKeyDir, "authorized_keys");
  p.LoginRecordFile = JoinPath(p.StateDir, "vm.login");
  p.HostKeyDir = JoinPath(p.DataDir, "host-key");
  p.HostKey = JoinPath(p.HostKeyDir, "ssh_host_ed25519_key");
  p.HostKeyPub = JoinPath(p.HostKeyDir, "ssh_host_ed25519_key.pub");
  p.EgressConfig = JoinPath(p.StateDir, "egress.conf");
  p.EgressLog = JoinPath(p.StateDir, "egress.log");
  p.EgressSlots = JoinPath(p.StateDir, "egress-slots");
  p.VirtiofsdFile = JoinPath(p.StateDir, "virtiofsd.pids");
  p.VirtiofsdLog = JoinPath(p.StateDir, "virtiofsd.log");
  p.UserFlake = JoinPath(p.ConfigDir, "flake");
  p.ConfigFile = JoinPath(p.ConfigDir, "tesk.toml");
  p.CargoHome = JoinPath(p.CacheDir, "cargo-home");
  p.CargoTarget = JoinPath(p.CacheDir, "cargo-target");
  p.PnpmStore = JoinPath(p.CacheDir, "pnpm-store");
  p.Sccache = JoinPath(p.CacheDir, "sccache");

  p.HostOpencodeConfig = getXDGPath("XDG_CONFIG_HOME", ".config", "opencode");

  p.RegistryLock = JoinPath(p.StateDir, "workspaces.lock");
  p.VMLock = JoinPath(p.StateDir, "vm.lock");
  p.BootLock = JoinPath(p.StateDir, "boot.lock");
  p.GuestLock = JoinPath(p.StateDir, "guest.lock");
  return p;
}

platform::Result<> Paths::EnsureDirs() const {
  // The data and state directories hold the images, the overlay and the
  // run-state files: this user's alone. The others keep the usual modes.
  for (const std::string* dir : {&DataDir, &StateDir, &CacheDir, &ConfigDir, &CargoHome,
                                 &CargoTarget, &PnpmStore, &Sccache}) {
    if (dir == &DataDir || dir == &StateDir) {
      TESK_TRY_VOID(platform::MakeOwnDir(*dir));
    } else {
      TESK_TRY_VOID(platform::MakeDirs(*dir, 0755));
    }
  }
  return {};
}

}  // namespace tesk::config
