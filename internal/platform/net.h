// TCP sockets, name resolution and the byte relay of the egress proxy, and
// the probe that tells whether a loopback port is free.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/fd.h"

namespace tesk::platform {

struct SocketAddress {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
};

// The addresses of `host` for TCP to `port`, IPv4 and IPv6 alike, from the
// host's resolver. With `numeric` the host must be an address literal and
// nothing is looked up.
Result<std::vector<SocketAddress>> ResolveTCP(const std::string& host, uint16_t port, bool numeric);

// Connects to the first address that accepts within `timeout` each.
Result<Fd> ConnectTCP(const std::vector<SocketAddress>& addrs, std::chrono::milliseconds timeout);

// Reads what is there, at most `max` bytes, waiting at most `timeout` for the
// first byte; "" at the end of input, an error on a timeout.
Result<std::string> ReadSome(int fd, size_t max, std::chrono::milliseconds timeout);

// Writes all of `data`, retrying on EINTR; a closed peer is an error, never
// a SIGPIPE.
Result<> WriteAllFd(int fd, std::string_view data);

// Copies bytes both ways until both directions have ended: from `clientIn`
// to `upstream` and from `upstream` to `clientOut`. The end of one direction
// is passed on as a half-close (or a close, where the descriptor is not a
// socket). Returns the bytes carried each way.
struct RelayCount {
  uint64_t Up = 0;    // client to upstream
  uint64_t Down = 0;  // upstream to client
  bool Idle = false;  // ended by the idle limit
};
// A relay in which neither side has sent anything for `idle` ends both
// directions; RelayCount::Idle says so.
RelayCount Relay(int clientIn, int clientOut, int upstream,
                 std::optional<std::chrono::milliseconds> idle = std::nullopt);

// 0 when 127.0.0.1:`port` can be bound, else the bind's error number
// (EADDRINUSE: something listens there; EACCES: a privileged port this
// process may not bind): a bind of our own is tried and released at once.
int LoopbackBindError(uint16_t port);

}  // namespace tesk::platform
