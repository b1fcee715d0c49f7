// A stand-in QMP socket that answers as QEMU does, and a clock that moves on
// by itself, for the QMP tests.
#pragma once

#include "internal/vm/qmp.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/vm/hotplug.h"
#include "internal/vm/pause.h"
#include "internal/vm/pci_layout.h"
#include "internal/vm/runstate.h"
#include "internal/vm/virtiofs.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"

namespace tesk::vm::test_support {

using namespace std::chrono_literals;

inline constexpr const char* kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": ["oob"]}})"
    "\r\n";
inline constexpr const char* kReturn = "{\"return\": {}}\r\n";

// One connection's script: the greeting, then for each request read (one
// line) the chunks written back. Every request is kept.
struct Exchange {
  std::string greeting = kGreeting;
  std::vector<std::vector<std::string>> answers;
  bool hangUp = false;  // closes the connection once the script is done
};

class StandIn {
 public:
  explicit StandIn(Exchange script) : script_(std::move(script)) {
    auto fd = platform::ListenUnixSocket(socket_);
    EXPECT_TRUE(fd) << fd.error().Message;
    listener_ = std::move(*fd);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& socket() const { return socket_; }
  // The requests, once the client has gone.
  std::vector<std::string> Requests() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve() {
    const int conn = ::accept(listener_.get(), nullptr, nullptr);
    if (conn < 0) return;
    auto send = [conn](const std::string& s) {
      if (!s.empty()) (void)!::write(conn, s.data(), s.size());
    };
    send(script_.greeting);
    std::string buf;
    for (const auto& chunks : script_.answers) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        char c[4096];
        ssize_t n = ::read(conn, c, sizeof c);
        if (n <= 0) {
          ::close(conn);
          return;
        }
        buf.append(c, static_cast<size_t>(n));
      }
      requests_.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      for (const std::string& chunk : chunks) {
        send(chunk);
        std::this_thread::sleep_for(1ms);
      }
    }
    // Whatever comes after the script is read and left unanswered.
    char c[4096];
    if (script_.hangUp) ::shutdown(conn, SHUT_RDWR);
    while (::read(conn, c, sizeof c) > 0) {
    }
    ::close(conn);
  }

  test::ScratchDir dir_{"tesk-qmp"};
  std::string socket_ = dir_ / "qmp.sock";
  Exchange script_;
  platform::Fd listener_;
  std::thread thread_;
  std::vector<std::string> requests_;
};

// A fake clock on which each poll also gives the stand-in's thread a
// moment of real time to answer.
struct PacedClock {
  test::FakeClock clock;
  PacedClock() {
    clock.OnSleep = [] { std::this_thread::sleep_for(200us); };
  }
};

}  // namespace tesk::vm::test_support
