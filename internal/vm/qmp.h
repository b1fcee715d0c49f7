// A session on QEMU's machine protocol (QMP) socket: the greeting, the
// capabilities handshake and one command at a time, every read bounded by
// one time limit on a clock that tests can drive.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/fd.h"

namespace tesk::vm {

class QMPSession {
 public:
  // Connects to `socket`, reads QEMU's greeting and leaves the capabilities
  // negotiation mode. Every read of the session, these included, ends once
  // `limit` has passed on `clock` since the connect.
  static platform::Result<QMPSession> Open(const std::string& socket, platform::Clock& clock,
                                           std::chrono::milliseconds limit);

  // Runs `command` with `arguments` (an object, or null for none) and
  // returns its "return" value; QEMU's "error" answer becomes an error with
  // its description. Events that arrive in between are skipped.
  platform::Result<nlohmann::json> Execute(std::string_view command,
                                           const nlohmann::json& arguments = nullptr);

 private:
  QMPSession(platform::Fd fd, platform::Clock& clock, platform::Clock::TimePoint deadline)
      : fd_(std::move(fd)), clock_(&clock), deadline_(deadline) {}
  // The next message that is not an event.
  platform::Result<nlohmann::json> readMessage();

  platform::Fd fd_;
  platform::Clock* clock_;
  platform::Clock::TimePoint deadline_;
  std::string pending_;  // bytes read after the last whole line
};

// How often a read looks for QEMU's answer; QEMU answers these commands
// within milliseconds.
inline constexpr std::chrono::milliseconds kQMPPoll{2};

}  // namespace tesk::vm
