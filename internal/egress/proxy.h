// The egress proxy: one guest connection per process, as QEMU's guestfwd
// starts it with the connection as standard input and output. It serves
// "CONNECT host:port" and absolute-URL plain-HTTP requests for what the
// allow list admits, answers anything else with an error status and a
// one-line reason, and appends one line per request to its log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include "internal/egress/allowlist.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"

namespace tesk::egress {

// A fixed address for one host and port, as curl's --resolve takes it:
// "host:port:address".
struct Override {
  egress::Host Host;
  uint16_t Port = 0;
  std::string Address;  // an IPv4 or IPv6 literal, without brackets
};
platform::Result<Override> ParseOverride(std::string_view text);

// The bounds of one VM's proxy. At most kMaxConnections connections are
// served at once: each holds one slot (a lock file in the slot directory)
// while it lives. A connection that finds every slot taken makes one
// connection that has not sent its whole request head yet give its slot up
// (that one is answered 503); when every one is past its head, the new one
// is answered 503 at once. The request head must be complete within
// kHeadLimit of the connection's start, and a relayed connection on which
// neither side sends anything for kIdleLimit is closed. The log is rotated
// at kLogLimit bytes, keeping one older file (".1").
inline constexpr size_t kMaxConnections = 32;
inline constexpr std::chrono::seconds kHeadLimit{30};
inline constexpr std::chrono::seconds kIdleLimit{300};
inline constexpr uint64_t kLogLimit = 1 << 20;

// The proxy's settings file, written at each boot into the state directory:
// one "allow ENTRY", "resolve HOST:PORT:ADDRESS", "log PATH" or "slots DIR"
// per line. Without a slot directory the number of connections is not
// bounded.
struct ProxyConfig {
  AllowList Allow;
  std::vector<Override> Resolve;
  std::string Log;
  std::string Slots;
};
platform::Result<ProxyConfig> ParseProxyConfig(std::string_view text);
std::string FormatProxyConfig(const std::vector<std::string>& allow,
                              const std::vector<std::string>& resolve, const std::string& log,
                              const std::string& slots = "");

// The answer to a refused request: status line, a few headers and the
// reason as the body (and in an X-Tesk-Egress header).
std::string RefusalResponse(int status, std::string_view reason);

// One log line: time, host, port, allowed or denied, bytes each way and, for
// a refusal or a failure, the reason.
std::string LogLine(std::string_view time, std::string_view host, uint16_t port, bool allowed,
                    uint64_t up, uint64_t down, std::string_view reason);

// Serves the one request on `in` / `out`, within the bounds above, its
// time limits taken on `clock`. Never writes anywhere but to `out`, the
// upstream connection, the slot directory and the log.
void Serve(const ProxyConfig& cfg, int in, int out, platform::Clock& clock = platform::RealClock());

// Reads the settings file and serves; a settings file that cannot be used is
// answered with 502.
void RunProxy(const std::string& configPath, int in, int out);

}  // namespace tesk::egress
