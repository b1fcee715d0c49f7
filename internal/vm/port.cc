// The search for a free loopback port for the SSH forward, and the check of
// vm.forward's host ports.
#include "internal/vm/port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/net.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace tesk::vm {
namespace {

using platform::Result;

constexpr int kPortAttempts = 100;
// A loopback connect is accepted or refused at once. One that hangs meets a
// listener that accepts nothing (a stopped QEMU's forward, its backlog
// full), where the connect would wait minutes for the kernel to give up:
// the probe ends sooner, and the port counts as taken.
constexpr auto kProbeLimit = std::chrono::seconds(2);
// The lowest port that a process without CAP_NET_BIND_SERVICE may bind.
constexpr const char* kUnprivilegedPortStart = "/proc/sys/net/ipv4/ip_unprivileged_port_start";

}  // namespace

Result<int64_t> findAvailablePort(int64_t basePort) {
  for (int i = 0; i < kPortAttempts; ++i) {
    const int64_t candidate = basePort + i;
    platform::Command probe =
        platform::Command::Quiet("nc", {"-z", "localhost", std::to_string(candidate)});
    probe.Timeout = kProbeLimit;
    auto r = platform::RunCommand(probe);
    // Only a connection that was accepted, or one still waiting, marks the
    // port as taken.
    if (r && r->TimedOut) continue;
    if (!r || !r->Ok()) return candidate;
  }
  return platform::Fail(
      fmt::format("could not find available port after {} attempts", kPortAttempts));
}

std::unexpected<platform::Error> ForwardTakenError(const config::Forward& f) {
  return platform::Fail(fmt::format(
      "vm.forward: host port {} (forwarded to guest port {}) is already in use on 127.0.0.1",
      f.Host, f.Guest));
}

platform::Result<> CheckForwardPort(const config::Forward& f) {
  const int err = platform::LoopbackBindError(static_cast<uint16_t>(f.Host));
  if (err == 0) return {};
  if (err == EADDRINUSE) return ForwardTakenError(f);
  const std::string what =
      fmt::format("vm.forward: host port {} (forwarded to guest port {})", f.Host, f.Guest);
  if (err != EACCES) {
    return platform::Fail(
        fmt::format("{} cannot be bound on 127.0.0.1: {}", what, platform::ErrnoText(err)));
  }
  // Ports below this one need a capability that this user lacks.
  std::optional<int64_t> lowest;
  if (auto text = platform::ReadSmallFile(kUnprivilegedPortStart, 64)) {
    if (auto n = platform::ParseInt64(platform::TrimSpace(*text))) lowest = *n;
  }
  if (!lowest) {
    return platform::Fail(
        fmt::format("{} is a privileged port, which this user may not bind", what));
  }
  if (f.Host >= *lowest) {
    return platform::Fail(
        fmt::format("{} cannot be bound on 127.0.0.1: {}", what, platform::ErrnoText(err)));
  }
  return platform::Fail(fmt::format(
      "{} is a privileged port: this user may bind ports from {} on here "
      "(net.ipv4.ip_unprivileged_port_start = {}); forward a higher host port, such as \"{}:{}\"",
      what, *lowest, *lowest, std::max<int64_t>(f.Host + 8000, *lowest), f.Guest));
}

bool IsForwardedPort(const config::VMConfig& vm, int64_t port) {
  for (const config::Forward& f : vm.Forwards) {
    if (f.Host == port) return true;
  }
  return false;
}

}  // namespace tesk::vm
