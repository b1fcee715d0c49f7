#include "internal/config/paths.h"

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
  SSHControlSocket = JoinPath(StateDir, "ssh-master.sock");
  SSHMasterLock = JoinPath(StateDir, "ssh-master.lock");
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
