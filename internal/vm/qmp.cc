// QEMU's machine protocol: JSON objects, one per line each way.
#include "internal/vm/qmp.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/net.h"
#include "internal/platform/system.h"

namespace tesk::vm {
namespace {

using nlohmann::json;
using platform::Result;

// The most a single answer may hold before the session gives up on it.
constexpr size_t kMaxLine = 1 << 20;
// The limit on an answer is checked between reads, so the buffer can pass kMaxLine by up to one
// chunk.
constexpr size_t kReadChunk = size_t{64} * 1024;

}  // namespace

Result<QMPSession> QMPSession::Open(const std::string& socket, platform::Clock& clock,
                                    std::chrono::milliseconds limit) {
  auto fd = platform::ConnectUnixSocket(socket);
  if (!fd) return platform::Wrap("failed to reach QEMU's control socket", fd.error());
  QMPSession session(std::move(*fd), clock, clock.Now() + limit);
  auto greeting = TESK_TRY(session.readMessage());
  if (!greeting.is_object() || !greeting.contains("QMP")) {
    return platform::Fail("QEMU's control socket did not greet as QMP does");
  }
  // QEMU takes no other command before this one; its result is dropped, and only a failure
  // matters.
  TESK_TRY(session.Execute("qmp_capabilities"));
  return session;
}

// Serves whole lines from pending_ first and reads the socket only when none is left there. One
// read may bring an event and the answer together: the event is skipped and the next turn finds
// the answer in the buffer.
Result<json> QMPSession::readMessage() {
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      // The false turns exceptions off: bad input gives a discarded value instead.
      json msg = json::parse(line, nullptr, false);
      if (msg.is_discarded()) return platform::Fail("QEMU sent a line that is not JSON: " + line);
      if (msg.is_object() && msg.contains("event")) continue;
      return msg;
    }
    if (pending_.size() > kMaxLine) return platform::Fail("QEMU sent an answer too long to read");
    // Only what is there is taken; the wait between looks is the clock's,
    // so the limit holds on any clock.
    auto got = platform::ReadSome(fd_.get(), kReadChunk, std::chrono::milliseconds(0));
    if (got) {
      // A read that succeeds with no bytes is the end of the stream, unlike a timeout, which comes
      // as an error.
      if (got->empty()) return platform::Fail("QEMU closed its control socket");
      pending_ += *got;
      continue;
    }
    if (got.error().Code != ETIMEDOUT) {
      return platform::Wrap("failed to read from QEMU's control socket", got.error());
    }
    // Looked at only after a read that found nothing, so bytes already waiting are taken even past
    // the deadline.
    if (clock_->Now() >= deadline_)
      return platform::Fail("QEMU did not answer on its control socket in time");
    clock_->Sleep(kQMPPoll);
  }
}

// The request carries no id: the next message that is not an event counts as its answer, so order
// alone pairs the two.
Result<json> QMPSession::Execute(std::string_view command, const json& arguments) {
  json request = {{"execute", std::string(command)}};
  if (!arguments.is_null()) request["arguments"] = arguments;
  // dump() without an indent escapes line breaks inside strings, so the added newline is the only
  // one.
  if (auto w = platform::WriteAllFd(fd_.get(), request.dump() + "\n"); !w) {
    return platform::Wrap("failed to write to QEMU's control socket", w.error());
  }
  json answer = TESK_TRY(readMessage());
  if (answer.is_object() && answer.contains("return")) return answer["return"];
  if (answer.is_object() && answer.contains("error")) {
    const json& e = answer["error"];
    // Without a text "desc" the whole error object is quoted.
    std::string desc = e.is_object() && e.contains("desc") && e["desc"].is_string()
                           ? e["desc"].get<std::string>()
                           : e.dump();
    return platform::Fail(fmt::format("QEMU refused {}: {}", command, desc));
  }
  return platform::Fail(
      fmt::format("QEMU gave {} an answer of unknown form: {}", command, answer.dump()));
}

}  // namespace tesk::vm
