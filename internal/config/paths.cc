#include "internal/config/paths.h"

#include <cstdint>

#include <string_view>

#include <fmt/format.h>

#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"

namespace tesk::config {

using platform::JoinPath;

std::string getXDGPath(const char* xdgEnv, const char* fallbackPath, const char* suffix) {
  std::string base = platform::GetEnv(xdgEnv);
  if (base.empty()) {
    const std::string home = platform::GetEnv("HOME");
    base = JoinPath(home.empty() ? std::string_view(".") : std::string_view(home), fallbackPath);
  }
  return JoinPath(base, suffix);
}

namespace {

// The directory SocketDir stands for, chosen from the environment; only
// XDG_RUNTIME_DIR itself is looked at, nothing is created.
std::string socketDirChoice() {
  const std::string runtime = platform::GetEnv("XDG_RUNTIME_DIR");
  if (runtime.starts_with('/')) {
    std::string dir = JoinPath(runtime, "tesk");
    if (dir.size() <= kSocketDirMax && platform::IsPrivateDir(runtime)) return dir;
  }
  return "/tmp/tesk-" + std::to_string(platform::UserID());
}

}  // namespace

platform::Result<std::string> SocketDir() {
  std::string dir = socketDirChoice();
  if (auto r = platform::MakePrivateDir(dir); !r) {
    return platform::Wrap("no private directory for sockets", r.error());
  }
  return dir;
}

std::string StateTag() {
  // FNV-1a, 64 bits: a short name, not a secret; enough that the state
  // directories of one user never meet by chance.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : AbsolutePath(StateDir)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

std::string SSHSessionLock(int slot) { return fmt::format("{}.{}", SSHMasterLock, slot); }

std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/') || StartDir.empty()) return path;
  return StartDir.ends_with('/') ? StartDir + path : StartDir + "/" + path;
}

void InitPaths() {
  auto cwd = platform::Getcwd();
  StartDir = cwd ? *cwd : std::string();
  DataDir = getXDGPath("XDG_DATA_HOME", ".local/share", "tesk");
  StateDir = getXDGPath("XDG_STATE_HOME", ".local/state", "tesk");
  CacheDir = getXDGPath("XDG_CACHE_HOME", ".cache", "tesk");
  ConfigDir = getXDGPath("XDG_CONFIG_HOME", ".config", "tesk");

  BaseImage = JoinPath(DataDir, "base.qcow2");
  VMRunner = JoinPath(DataDir, "run-vm");
  Overlay = JoinPath(StateDir, "tesk-dev.qcow2");
  PIDFile = JoinPath(StateDir, "vm.pid");
  SSHPortFile = JoinPath(StateDir, "ssh.port");
  SerialLog = JoinPath(StateDir, "serial.log");
  WorkspacesFile = JoinPath(StateDir, "workspaces.json");
  QMPSocket = JoinPath(StateDir, "qmp.sock");
  KnownHostsFile = JoinPath(StateDir, "known_hosts");
  SharesFile = JoinPath(StateDir, "vm.shares");
  SSHControlSocket = JoinPath(socketDirChoice(), StateTag() + "-ssh.sock");
  SSHMasterLock = JoinPath(StateDir, "ssh-master.lock");
  LoginKeyDir = JoinPath(DataDir, "login-key");
  LoginKey = JoinPath(LoginKeyDir, "id_rsa");
  LoginKeyPub = JoinPath(LoginKeyDir, "authorized_keys");
  LoginRecordFile = JoinPath(StateDir, "vm.login");
  EgressConfig = JoinPath(StateDir, "egress.conf");
  EgressLog = JoinPath(StateDir, "egress.log");
  VirtiofsdFile = JoinPath(StateDir, "virtiofsd.pids");
  VirtiofsdLog = JoinPath(StateDir, "virtiofsd.log");
  UserFlake = JoinPath(ConfigDir, "flake");
  ConfigFile = JoinPath(ConfigDir, "tesk.toml");
  CargoHome = JoinPath(CacheDir, "cargo-home");
  CargoTarget = JoinPath(CacheDir, "cargo-target");
  PnpmStore = JoinPath(CacheDir, "pnpm-store");
  Sccache = JoinPath(CacheDir, "sccache");

  HostOpencodeConfig = getXDGPath("XDG_CONFIG_HOME", ".config", "opencode");

  RegistryLock = JoinPath(StateDir, "workspaces.lock");
  VMLock = JoinPath(StateDir, "vm.lock");
  BootLock = JoinPath(StateDir, "boot.lock");
}

platform::Result<> EnsureDirs() {
  for (const std::string* dir : {&DataDir, &StateDir, &CacheDir, &ConfigDir, &CargoHome,
                                 &CargoTarget, &PnpmStore, &Sccache}) {
    TESK_TRY_VOID(platform::MakeDirs(*dir, 0755));
  }
  return {};
}

}  // namespace tesk::config
