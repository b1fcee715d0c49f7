// The settings record: built-in defaults, the optional tesk.toml, and the
// TESK_MEMORY / TESK_CPUS / TESK_ACCEL environment overrides.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/platform/error.h"

namespace tesk::config {

struct VMConfig {
  std::string Memory = "30G";
  int64_t CPUs = 30;
  std::string SSHPassword = "wren";
  // Opt-in: "tcg" runs QEMU without KVM; "kvm" keeps the usual command line.
  std::string Accel = "kvm";
  // Opt-in: run and ssh share one SSH control master per VM boot.
  bool SSHMultiplex = false;
  // Opt-in: "key" logs in with the user's own SSH key, which the VM gets at
  // boot and then accepts alone; "password" is the sshpass login.
  std::string Login = "password";
  // Opt-in limits, in seconds in the file: the wait for SSH after a boot, the
  // wait for QEMU to end after SIGTERM, and the guest flush before a stop.
  std::chrono::milliseconds BootTimeout = std::chrono::minutes(2);
  std::chrono::milliseconds StopTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds SyncTimeout = std::chrono::seconds(10);
};

struct Config {
  VMConfig VM;
};

// Builds a fresh record from defaults, ConfigFile and the environment.
platform::Result<Config> Load();

}  // namespace tesk::config
