// The key login: every form uses the key and no password, and ssh reads the
// whole key path.
#include "internal/vm/ssh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/ssh_fixture.h"

namespace tesk::vm {
namespace {

using platform::Stream;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;
using test_support::Concat;
using test_support::KeyLoginTest;
using test_support::kLoginBounds;
using test_support::kPathCases;

// Each row builds its command from the same key_, and its tail is what has to follow keyHead_. The
// probe row passes a terminal and the text "ignored", yet its tail has no "-t" and ends in "exit
// 0": the probe form drops both. The fixture's SSHPASS is in place before the table is built, so a
// builder that copied the environment unfiltered would be caught.
TEST_F(KeyLoginTest, EveryFormUsesTheKeyAndNoPassword) {
  struct Case {
    const char* name;
    platform::Command cmd;
    Args tail;
    Stream::Kind streams;
  } cases[] = {
      {"probe",
       guestSSHCommand(paths_, SSHForm::kProbe, 2222, key_, true, "ignored"),
       {"-o", "ConnectTimeout=1", "-p", "2222", "root@localhost", "exit 0"},
       Stream::Kind::kNull},
      {"flush",
       GuestProbeCommand(paths_, 2222, key_, "sync"),
       {"-o", "ConnectTimeout=1", "-p", "2222", "root@localhost", "sync"},
       Stream::Kind::kNull},
      {"interactive", guestSSHCommand(paths_, SSHForm::kInteractive, 2223, key_, false, ""),
       Concat(Concat({"-o", "LogLevel=ERROR"}, kLoginBounds), {"-p", "2223", "root@localhost"}),
       Stream::Kind::kInherit},
      {"interactive, terminal and command",
       guestSSHCommand(paths_, SSHForm::kInteractive, 2223, key_, true, "cd '/w' && make"),
       Concat(Concat({"-o", "LogLevel=ERROR"}, kLoginBounds),
              {"-t", "-p", "2223", "root@localhost", "cd '/w' && make"}),
       Stream::Kind::kInherit},
      {"interactive with a log file",
       guestSSHCommand(paths_, SSHForm::kInteractive, 2223, key_, false, "true", "/r/x.log"),
       Concat(Concat({"-o", "LogLevel=VERBOSE"}, kLoginBounds),
              {"-E", "/r/x.log", "-p", "2223", "root@localhost", "true"}),
       Stream::Kind::kInherit},
      {"master",
       GuestMasterCommand(paths_, 2224, key_),
       {"-o", "LogLevel=ERROR", "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=10", "-o",
        "ServerAliveCountMax=3", "-o", "ControlMaster=yes", "-o",
        "ControlPath=/home/u/.local/state/tesk/ssh-master.sock", "-N", "-p", "2224",
        "root@localhost"},
       Stream::Kind::kNull},
      {"session over the master", GuestMuxCommand(paths_, 2223, key_, true, "make"),
       Concat(Concat({"-o", "LogLevel=ERROR", "-o", "ControlMaster=no", "-o",
                      "ControlPath=/home/u/.local/state/tesk/ssh-master.sock"},
                     kLoginBounds),
              {"-t", "-p", "2223", "root@localhost", "make"}),
       Stream::Kind::kInherit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With() puts keyHead_ in front and the whole list is compared, so an extra, missing or moved
    // option fails. The probe's list, for one, is 12 arguments of head and 6 of tail.
    EXPECT_EQ(c.cmd.Args, With(c.tail));
    EXPECT_EQ(c.cmd.In.Mode, c.streams);
    EXPECT_EQ(c.cmd.Out.Mode, c.streams);
    EXPECT_EQ(c.cmd.Err.Mode, c.streams);
    // An ASSERT that fails in this helper leaves only the helper, so the remaining rows are still
    // checked.
    ExpectNoPassword(c.cmd);
  }
}

// The key path is written like the known-hosts path, and the real ssh reads
// it back as one file name (as typed in a configuration file: "%%" is how a
// "%" is written there).
TEST_F(KeyLoginTest, RealSSHReadsTheWholeKeyPath) {
  auto probe = platform::RunCommand(
      {.Program = "ssh", .Args = {"-V"}, .Out = Stream::Null(), .Err = Stream::Null()});
  // Only a command that gives no result skips the test; the exit status of "ssh -V" is not looked
  // at.
  if (!probe) GTEST_SKIP() << "ssh is not installed";
  for (const auto& c : kPathCases) {
    // The characters that need escaping are all in the directory part, so changing the file name
    // keeps them: "/with blank/known_hosts" becomes "/with blank/id_rsa".
    const std::string path = c.path.substr(0, c.path.rfind('/')) + "/id_rsa";
    auto cmd =
        guestSSHCommand(paths_, SSHForm::kInteractive, 2222, GuestLogin::Key(path), false, "");
    // Without sshpass's "-e ssh" in front, the options start at index 0: the host-key policy is at
    // 0 and 1, the known-hosts path at 2 and 3, the key file at 4 and 5.
    ASSERT_EQ(cmd.Args[4], "-o");
    auto r =
        platform::RunCommand({.Program = "ssh",
                              .Args = {"-G", "-o", cmd.Args[5], "-p", "2222", "root@localhost"},
                              .In = Stream::Null(),
                              .Out = Stream::Capture(),
                              .Err = Stream::Capture()});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Ok()) << path << ": " << r->Output;
    std::string written;
    // Only the percent sign differs from the plain path: "/per%cent/id_rsa" is looked for as
    // "/per%%cent/id_rsa", while blanks, quotes and backslashes are expected back bare.
    for (char ch : path) written += ch == '%' ? std::string("%%") : std::string(1, ch);
    // The newlines on both sides make this match a whole line, so a path cut short at a blank does
    // not pass.
    EXPECT_NE(r->Output.find("\nidentityfile " + written + "\n"), std::string::npos)
        << path << ":\n"
        << r->Output;
  }
}

}  // namespace
}  // namespace tesk::vm
