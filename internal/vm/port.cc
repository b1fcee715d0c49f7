// The search for a free loopback port for the SSH forward.
#include "internal/vm/port.h"

#include <cstdint>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "internal/platform/process.h"

namespace tesk::vm {
namespace {

using platform::Result;

constexpr int kPortAttempts = 100;

}  // namespace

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

}  // namespace tesk::vm
