// The settings record: built-in defaults, the optional tesk.toml, and the
// TESK_MEMORY / TESK_CPUS / TESK_ACCEL environment overrides.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tesk::config {

// One host loopback port forwarded to a guest port (vm.forward).
struct Forward {
  uint16_t Host = 0;
  uint16_t Guest = 0;
  bool operator==(const Forward&) const = default;
};

struct VMConfig {
  std::string Memory = "30G";
  int64_t CPUs = 30;
  // The guest's root password, which every login types through sshpass. The
  // default must match rootPassword in the default flake
  // (share/tesk/default-vm/flake.nix) and the Debian guest recipe's default.
  std::string SSHPassword = "wren";
  // Opt-in: "tcg" runs QEMU without KVM; "kvm" keeps the usual command line.
  std::string Accel = "kvm";
  // Opt-in: run and ssh share one SSH control master per VM boot.
  bool SSHMultiplex = false;
  // Opt-in: "key" logs in with the user's own SSH key, which the VM gets at
  // boot and then accepts alone; "password" is the sshpass login.
  std::string Login = "password";
  // Opt-in limits, in seconds in the file: the wait for SSH after a boot
  // (boot_timeout), the wait for QEMU to end after SIGTERM (stop_timeout),
  // and the guest flush before a stop (sync_timeout). Named as the
  // vm::Timings they become.
  std::chrono::milliseconds ReadinessTimeout = std::chrono::minutes(2);
  std::chrono::milliseconds StopTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds FlushLimit = std::chrono::seconds(10);
  // Opt-in (login_retry_pause): the first pause before a login that the
  // guest closed before authentication is tried again; it doubles each time.
  std::chrono::milliseconds LoginRetryPause = std::chrono::milliseconds(200);
  // Opt-in: what the guest may reach. "open" (QEMU's user network as it
  // is), "none" (nothing but the forwards into the guest) or "allowlist"
  // (as "none", plus an HTTP proxy for the hosts and ports of Allow).
  // NetworkSet tells whether the key was written at all.
  std::string Network = "open";
  bool NetworkSet = false;
  std::vector<std::string> Allow;
  // Fixed addresses for the proxy, "host:port:address" as curl's --resolve.
  std::vector<std::string> EgressResolve;
  // Opt-in: host loopback ports forwarded to guest ports.
  std::vector<Forward> Forwards;
  // Opt-in: a balloon device with free page reporting, so that memory the
  // guest frees goes back to the host.
  bool MemoryReclaim = false;
  // Opt-in: the overlay passes the guest's discards through, and the guest
  // trims its file systems.
  bool Discard = false;
  // Opt-in: "virtiofs" shares every directory through virtiofsd daemons
  // instead of QEMU's 9p; "9p" keeps the usual command line.
  std::string Share = "9p";
  // The virtiofsd program (a path, or a name looked up on PATH); empty: found
  // on PATH or at the places distributions install it.
  std::string Virtiofsd;
  // Opt-in: what run does in a directory registered after a 9p VM booted,
  // which 9p cannot add to a running VM: "refuse" says so; "restart" stops
  // the VM and boots it again with the directory when no other tesk command
  // is running in the guest, and refuses otherwise.
  std::string NewDirectories = "refuse";
  // Opt-in: where run works by default: "shared" (the directory shared into
  // the guest) or "copy" (the guest's own copy, as run --copy).
  std::string Workspace = "shared";
  bool operator==(const VMConfig&) const = default;
};

struct Config {
  VMConfig VM;
  // One line for each key of the vm table that no setting reads, naming the
  // file and the known key nearest to it when one is close; the key is
  // ignored. Printed by the handlers, once each.
  std::vector<std::string> Warnings;
};

// The known key of the vm table that `key` most likely misspells, or ""
// when none is close: at most two edits away (see platform::EditDistance),
// and fewer than half as many edits as `key` has letters.
std::string NearestKey(std::string_view key, const std::vector<std::string_view>& known);

// Builds a fresh record from defaults, the settings file `configFile` (the
// layout's ConfigFile) and the environment.
platform::Result<Config> Load(const std::string& configFile);

// The keys of the `vm` table that Load reads, in the order it reads them.
std::vector<std::string> Keys();

}  // namespace tesk::config
