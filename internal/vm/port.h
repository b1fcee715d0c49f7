// The SSH forward's host port: the search for a free loopback port, and the
// ports of vm.forward that it must never take.
#pragma once

#include <cstdint>
#include <expected>

#include "internal/config/config.h"
#include "internal/platform/error.h"

namespace tesk::vm {

// Where the search starts.
inline constexpr int64_t kBasePort = 2222;

// The first of 100 ports from `basePort` on at which nothing accepts a
// connection on localhost (probed with nc -z).
platform::Result<int64_t> findAvailablePort(int64_t basePort);
// True when vm.forward forwards host port `port`.
bool IsForwardedPort(const config::VMConfig& vm, int64_t port);
// The error of a vm.forward host port that is in use.
std::unexpected<platform::Error> ForwardTakenError(const config::Forward& f);
// Whether vm.forward's host port can be bound on 127.0.0.1 now: the error
// names a port in use, or a privileged port with the lowest one this user
// may bind.
platform::Result<> CheckForwardPort(const config::Forward& f);

}  // namespace tesk::vm
