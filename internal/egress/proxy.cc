/*
 * Carries one client connection, read from `in` and answered on `out`, to an upstream host that
 * the allow list permits. RunProxy parses the settings; Serve takes a slot, a lock file by which
 * proxy processes limit how many run at once; serve then reads the request head, checks the
 * target, connects and relays. The result gathers in an Outcome, which Serve writes as one log
 * line at the end. The signal that lets a newer connection displace this one is armed before the
 * slot is taken and disarmed once the head has been read.
 */
#include "internal/egress/proxy.h"

#include <signal.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/egress/request.h"
#include "internal/platform/clock.h"
#include "internal/platform/dirs.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/files.h"
#include "internal/platform/net.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"

namespace tesk::egress {
namespace {

using namespace std::chrono_literals;
using platform::Result;

constexpr auto kConnectTimeout = 15s;
// The signal that asks a connection still reading its head to give its slot
// up, and how long the one that asked waits for the slot.
constexpr int kGiveWaySignal = SIGUSR1;
constexpr auto kGiveWayWait = 2s;
constexpr auto kGiveWayPause = 5ms;
constexpr size_t kConfigLimit = 1 << 20;

const char* statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "Error";
}

// Reasons quote what the guest sent: kept to printable ASCII on one line.
std::string printable(std::string_view s) {
  // The text goes into a response header and a log line, where a CR or LF would begin a new line.
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7f) ? '?' : c;
  }
  return out;
}

// The defaults describe a connection that got no further than its head: host "-", port 0, denied.
// Serve relies on the "-" when it decides whether to log.
struct Outcome {
  std::string host = "-";
  uint16_t port = 0;
  bool allowed = false;
  platform::RelayCount bytes;
  std::string reason;
};

// Answers with `status`; the log keeps the reason, the guest reads it
// after the "tesk egress: " that says who refused.
void refuse(int out, Outcome& o, int status, std::string_view reason) {
  o.reason = printable(reason);
  (void)platform::WriteAllFd(out, RefusalResponse(status, "tesk egress: " + o.reason));
}

Result<std::vector<platform::SocketAddress>> addressesFor(const ProxyConfig& cfg,
                                                          const Authority& t) {
  // An override replaces the lookup only when host, kind and port all match, and the first match
  // wins. The allow list has been checked against the requested name by then, not against this
  // address.
  for (const Override& o : cfg.Resolve) {
    if (o.Host.Name == t.Host.Name && o.Host.IP == t.Host.IP && o.Port == t.Port) {
      return platform::ResolveTCP(o.Address, t.Port, true);
    }
  }
  return platform::ResolveTCP(t.Host.Name, t.Port, t.Host.IP);
}

// One connection's place among the kMaxConnections: the slot's lock, and
// while the head is read, the lock that tells others it may be asked to
// give way (its PID is in the slot's ".pid" file).
struct Slot {
  std::optional<platform::FileLock> held;
  std::optional<platform::FileLock> reading;
};

std::string slotPath(const std::string& dir, size_t k) { return fmt::format("{}/{}", dir, k); }

// Takes a free slot, from a place that differs from process to process so
// that arrivals spread over the slots.
std::optional<Slot> freeSlot(const std::string& dir) {
  const size_t start = static_cast<size_t>(platform::ProcessID()) % kMaxConnections;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    const std::string path = slotPath(dir, (start + i) % kMaxConnections);
    auto lock = platform::FileLock::TryAcquire(path);
    // Skips a slot whose lock another process holds, and equally one whose lock could not be
    // tried.
    if (!lock || !*lock) continue;
    Slot slot;
    slot.held = std::move(**lock);
    // The PID is written before the ".head" lock is taken, because askToGiveWay reads it as soon
    // as it sees that lock; the other way round it could find an earlier holder's PID. If the
    // write fails, the connection still gets its slot but cannot be asked to leave it.
    if (!platform::WriteStateFile(path + ".pid", std::to_string(platform::ProcessID()), 0600)) {
      return slot;
    }
    auto reading = platform::FileLock::Acquire(path + ".head");
    if (reading) slot.reading = std::move(*reading);
    return slot;
  }
  return std::nullopt;
}

// Asks one connection that is still reading its head to give its slot up;
// false when there is none.
bool askToGiveWay(const std::string& dir) {
  const size_t start = static_cast<size_t>(platform::ProcessID()) % kMaxConnections;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    const std::string path = slotPath(dir, (start + i) % kMaxConnections);
    // A held ".head" lock marks a connection still reading its head; other slots are passed over.
    if (!platform::LockHeldElsewhere(path + ".head")) continue;
    auto text = platform::ReadSmallFile(path + ".pid", 32);
    auto pid = text ? platform::ParseInt64(*text) : std::unexpected(text.error());
    // For kill, 0 and negative numbers mean process groups, so they must not reach the signal.
    if (!pid || *pid <= 0) continue;
    // Only a proxy process: a stale file may name a PID used again since.
    auto cmdline = platform::ProcessCmdline(static_cast<pid_t>(*pid));
    if (!cmdline || cmdline->size() < 2 || (*cmdline)[1] != "egress-proxy") continue;
    // True means that the signal was sent, not that the slot is free; takeSlot still has to wait
    // for it.
    if (platform::SendSignal(static_cast<pid_t>(*pid), kGiveWaySignal) == 0) return true;
  }
  return false;
}

std::optional<Slot> takeSlot(const std::string& dir, platform::Clock& clock) {
  if (!platform::MakeDirs(dir, 0700)) return std::nullopt;
  if (auto slot = freeSlot(dir)) return slot;
  // When no connection is still reading its head, waiting would be pointless, so this fails at
  // once.
  if (!askToGiveWay(dir)) return std::nullopt;
  const auto deadline = clock.Now() + kGiveWayWait;
  // The freed slot may go to another process first, so the attempt is repeated until the deadline,
  // after 2 s in pauses of 5 ms.
  while (clock.Now() < deadline) {
    clock.Sleep(kGiveWayPause);
    if (auto slot = freeSlot(dir)) return slot;
  }
  return std::nullopt;
}

void serve(const ProxyConfig& cfg, int in, int out, Outcome& o, platform::Clock& clock,
           Slot& slot) {
  // One deadline covers the whole head, so data arriving in small pieces does not extend it.
  const auto deadline = clock.Now() + kHeadLimit;
  std::string buf;
  std::optional<size_t> headLen;
  while (!(headLen = HeadLength(buf))) {
    if (buf.size() > kMaxHead) return refuse(out, o, 431, "request head too large");
    // Rounded up, since a remainder of 0.4 ms rounded down to 0 would count as expired too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.Now());
    if (left <= 0ms) {
      return refuse(out, o, 408,
                    fmt::format("no complete request head within {} s", kHeadLimit.count()));
    }
    auto got = platform::ReadSome(in, size_t{16} * 1024, left);
    if (!got) {
      return refuse(out, o, 408,
                    fmt::format("no complete request head within {} s", kHeadLimit.count()));
    }
    if (got->empty()) {
      // An empty read has two causes that look alike: the client closed its side, or the give-way
      // signal shut down reading on `in`. The flag tells them apart.
      if (platform::SignalShutdownReceived()) {
        return refuse(out, o, 503, "a newer connection took this one's place");
      }
      // Nothing is sent to a client that sent nothing, and Serve matches this exact text to leave
      // the connection out of the log.
      if (buf.empty()) o.reason = "closed without a request";
      else refuse(out, o, 400, "incomplete request head");
      return;
    }
    buf += *got;
  }
  // Past the head, this connection keeps its slot.
  platform::DisarmShutdownOnSignal();
  // Releasing the ".head" lock makes askToGiveWay pass over this slot, while slot.held keeps it
  // taken.
  slot.reading.reset();
  // The signal may have come after the last read but before the disarming. Reading on `in` is then
  // already shut down, so the connection could not be relayed properly.
  if (platform::SignalShutdownReceived()) {
    return refuse(out, o, 503, "a newer connection took this one's place");
  }
  auto req = ParseRequest(std::string_view(buf).substr(0, *headLen));
  if (!req) return refuse(out, o, req.error().Status, req.error().Reason);
  // Formatted with the port and then cut at the last colon, so that the log shows IPv6 in
  // brackets: "[::1]:443" becomes "[::1]".
  o.host = FormatAuthority(req->Target.Host, req->Target.Port);
  o.host = o.host.substr(0, o.host.rfind(':'));
  o.port = req->Target.Port;
  const std::string where = FormatAuthority(req->Target.Host, req->Target.Port);
  // Checked before the lookup, so a refused name is not resolved.
  if (!cfg.Allow.Allows(req->Target.Host, req->Target.Port)) {
    return refuse(out, o, 403, fmt::format("{} is not on the allow list", where));
  }
  // Records the list's decision, not success: a failed lookup or connection is still logged as
  // allowed, with its reason.
  o.allowed = true;
  auto addrs = addressesFor(cfg, req->Target);
  if (!addrs) return refuse(out, o, 502, addrs.error().Message);
  auto up = platform::ConnectTCP(*addrs, kConnectTimeout);
  if (!up) return refuse(out, o, 502, fmt::format("{}: {}", where, up.error().Message));
  // Bytes that arrived behind the head, such as the start of a body, are already out of `in`. They
  // must go upstream before the relay starts or they would be lost.
  std::string_view rest = std::string_view(buf).substr(*headLen);
  // A CONNECT client gets its answer here and the upstream sees nothing of the request; for other
  // requests a new head goes upstream and counts as sent bytes.
  if (req->Connect) {
    if (!platform::WriteAllFd(out, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  } else {
    std::string head = OriginHead(*req);
    if (auto w = platform::WriteAllFd(up->get(), head); !w) {
      return refuse(out, o, 502, fmt::format("{}: {}", where, w.error().Message));
    }
    o.bytes.Up += head.size();
  }
  if (!rest.empty()) {
    // Returns without a refusal, because a CONNECT client has already had its 200 and would take
    // one for tunnel data.
    if (!platform::WriteAllFd(up->get(), rest)) return;
    o.bytes.Up += rest.size();
  }
  platform::RelayCount r = platform::Relay(in, out, up->get(), kIdleLimit);
  o.bytes.Up += r.Up;
  o.bytes.Down += r.Down;
  if (r.Idle) o.reason = fmt::format("closed after {} s without traffic", kIdleLimit.count());
}

}  // namespace

Result<Override> ParseOverride(std::string_view text) {
  // Cut at the first two colons, so the address may hold more: "example.com:443:::1" gives port
  // 443 and address "::1".
  size_t c1 = text.find(':');
  size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return platform::Fail("must be HOST:PORT:ADDRESS");
  Override o;
  o.Host = TESK_TRY(NormaliseHost(text.substr(0, c1)));
  o.Port = TESK_TRY(ParsePort(text.substr(c1 + 1, c2 - c1 - 1)));
  std::string_view addr = text.substr(c2 + 1);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  // NormaliseHost takes IPv6 only in brackets, so they are put back here whether or not the text
  // had them. The address kept is the canonical one without them.
  std::string bracketed =
      addr.find(':') != std::string_view::npos ? fmt::format("[{}]", addr) : std::string(addr);
  auto a = NormaliseHost(bracketed);
  if (!a || !a->IP) return platform::Fail(fmt::format("\"{}\" is not an IP address", addr));
  o.Address = a->Name;
  return o;
}

Result<ProxyConfig> ParseProxyConfig(std::string_view text) {
  ProxyConfig cfg;
  std::vector<std::string> allow;
  for (std::string_view line : platform::SplitLines(text)) {
    if (line.empty()) continue;
    // The value is everything after the first blank, so a path with blanks stays whole. Repeated
    // allow and resolve lines add up, while a later log or slots line replaces the earlier one.
    size_t sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string_view value =
        sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    if (key == "allow") {
      allow.emplace_back(value);
    } else if (key == "resolve") {
      auto o = ParseOverride(value);
      if (!o) return platform::Wrap(fmt::format("resolve \"{}\"", value), o.error());
      cfg.Resolve.push_back(std::move(*o));
    } else if (key == "log") {
      cfg.Log = std::string(value);
    } else if (key == "slots") {
      cfg.Slots = std::string(value);
    } else {
      return platform::Fail(fmt::format("unknown line \"{}\"", line));
    }
  }
  cfg.Allow = TESK_TRY(ParseAllowList(allow));
  return cfg;
}

// Writes what ParseProxyConfig reads. No value may contain a newline, since the rest of it would
// be read as a line of its own.
std::string FormatProxyConfig(const std::vector<std::string>& allow,
                              const std::vector<std::string>& resolve, const std::string& log,
                              const std::string& slots) {
  std::string out;
  for (const auto& a : allow) out += "allow " + a + "\n";
  for (const auto& r : resolve) out += "resolve " + r + "\n";
  out += "log " + log + "\n";
  if (!slots.empty()) out += "slots " + slots + "\n";
  return out;
}

// The length is one more than the reason's because of the newline that ends the body. The reason
// also goes into a header unchanged, so it must already be a single line.
std::string RefusalResponse(int status, std::string_view reason) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n"
      "X-Tesk-Egress: {}\r\n\r\n{}\n",
      status, statusText(status), reason.size() + 1, reason, reason);
}

std::string LogLine(std::string_view time, std::string_view host, uint16_t port, bool allowed,
                    uint64_t up, uint64_t down, std::string_view reason) {
  std::string line = fmt::format("{} {} {} {} up={} down={}", time, host, port,
                                 allowed ? "allowed" : "denied", up, down);
  // Comes last because it may contain blanks; the fields before it keep their positions.
  if (!reason.empty()) line += " " + std::string(reason);
  return line + "\n";
}

void Serve(const ProxyConfig& cfg, int in, int out, platform::Clock& clock) {
  Outcome o;
  Slot slot;
  if (!cfg.Slots.empty()) {
    // Armed before the slot is taken: whoever finds this one reading its
    // head may ask it to give way from then on.
    platform::ShutdownReadOnSignal(kGiveWaySignal, in);
    if (auto taken = takeSlot(cfg.Slots, clock)) {
      slot = std::move(*taken);
    } else {
      refuse(out, o, 503,
             fmt::format("too many connections at once (at most {})", kMaxConnections));
    }
  }
  // Empty Slots means no limit. Otherwise the connection is served only with a slot, whose locks
  // last until this function returns.
  if (cfg.Slots.empty() || slot.held) serve(cfg, in, out, o, clock, slot);
  // Needed for the ways out that come before serve disarms, such as a timeout or no free slot.
  platform::DisarmShutdownOnSignal();
  if (o.host == "-" && o.reason == "closed without a request") return;
  if (!cfg.Log.empty()) {
    (void)platform::AppendFileBounded(
        cfg.Log,
        LogLine(platform::UTCNow(), o.host, o.port, o.allowed, o.bytes.Up, o.bytes.Down, o.reason),
        kLogLimit);
  }
}

void RunProxy(const std::string& configPath, int in, int out) {
  auto text = platform::ReadSmallFile(configPath, kConfigLimit);
  Result<ProxyConfig> cfg = text ? ParseProxyConfig(*text) : std::unexpected(text.error());
  // Unusable settings allow nothing: the client gets a 502 and no request is read.
  if (!cfg) {
    (void)platform::WriteAllFd(
        out, RefusalResponse(
                 502, printable("tesk egress: unusable proxy settings: " + cfg.error().Message)));
    return;
  }
  Serve(*cfg, in, out);
}

}  // namespace tesk::egress
