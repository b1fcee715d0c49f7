// The sshpass/ssh invocations element by element (probe, interactive, master,
// multiplexed), and the ssh log read back.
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
using test_support::kLoginBounds;
using test_support::SSHCommandTest;

// The probe form drops what the caller asks for: a terminal and the command "ignored" go in, yet
// neither -t nor that word comes out, and the command stays "exit 0". ConnectTimeout=1 gives up on
// connecting after a second.
TEST_F(SSHCommandTest, ProbeForm) {
  auto cmd = guestSSHCommand(paths_, SSHForm::kProbe, 2222, "pw-probe", true, "ignored");
  EXPECT_EQ(cmd.Program, "sshpass");
  EXPECT_THAT(cmd.Args, ElementsAreArray<std::string>(
                            {"-e", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
                             "UserKnownHostsFile=/home/u/.local/state/tesk/known_hosts", "-o",
                             "ConnectTimeout=1", "-p", "2222", "root@localhost", "exit 0"}));
  // With null streams ssh cannot read the tool's own input, and a failed attempt prints nothing on
  // the user's terminal.
  EXPECT_EQ(cmd.In.Mode, Stream::Kind::kNull);
  EXPECT_EQ(cmd.Out.Mode, Stream::Kind::kNull);
  EXPECT_EQ(cmd.Err.Mode, Stream::Kind::kNull);
  // The -e in the arguments makes sshpass take the password from its environment. As an argument
  // it would show in process listings.
  ExpectPasswordOnlyInEnv(cmd, "pw-probe");
}

TEST_F(SSHCommandTest, ProbeWithAnotherRemoteCommand) {
  auto cmd = GuestProbeCommand(paths_, 2300, "pw", "sync");
  auto probe = guestSSHCommand(paths_, SSHForm::kProbe, 2300, "pw", false, "");
  Args want = probe.Args;
  // This relies on the remote command being the last argument: "exit 0" is replaced by "sync", and
  // everything before it must match the plain probe.
  want.back() = "sync";
  EXPECT_EQ(cmd.Args, want);
  EXPECT_EQ(cmd.Err.Mode, Stream::Kind::kNull);
  ExpectPasswordOnlyInEnv(cmd, "pw");
}

TEST_F(SSHCommandTest, InteractiveForm) {
  const Args head =
      Concat({"-e", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
              "UserKnownHostsFile=/home/u/.local/state/tesk/known_hosts", "-o", "LogLevel=ERROR"},
             kLoginBounds);
  // The tail is what varies with the request: -t comes before -p and only with a terminal, and an
  // empty remote command adds no argument at all, so ssh opens a login shell. Since ssh hands the
  // command to the guest's shell, $HOME in the last case must still be unexpanded here.
  struct Case {
    bool terminal;
    std::string remote;
    Args tail;
  } cases[] = {
      {false, "", {"-p", "2223", "root@localhost"}},
      {true, "", {"-t", "-p", "2223", "root@localhost"}},
      {false, "uname -a", {"-p", "2223", "root@localhost", "uname -a"}},
      // Quotes and operators travel as one argument, unchanged.
      {true,
       "echo 'a b' && ls | wc -l; x=\"$HOME\"",
       {"-t", "-p", "2223", "root@localhost", "echo 'a b' && ls | wc -l; x=\"$HOME\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + (c.terminal ? " (terminal)" : ""));
    ExpectSession(
        guestSSHCommand(paths_, SSHForm::kInteractive, 2223, "pw-i", c.terminal, c.remote), head,
        c.tail, "pw-i");
  }
  // With a log file, ssh's own messages go there (-E), after the bounds, at
  // INFO without a terminal (a connection closed before authentication is
  // said only there).
  Args info = head;
  // Counting from -e at 0, index 7 is the value after the third -o, so an option put in before it
  // moves this index. ssh writes its "Authenticated to" line at VERBOSE, and
  // ClosedBeforeAuthentication needs that line to tell a login that got through from one that did
  // not.
  info[7] = "LogLevel=VERBOSE";
  ExpectSession(
      guestSSHCommand(paths_, SSHForm::kInteractive, 2223, "pw-i", false, "true", "/r/x.log"),
      Concat(info, {"-E", "/r/x.log"}), {"-p", "2223", "root@localhost", "true"}, "pw-i");
  // With a terminal the log file changes only the -E pair; the level stays at ERROR.
  ExpectSession(
      guestSSHCommand(paths_, SSHForm::kInteractive, 2223, "pw-i", true, "true", "/r/x.log"),
      Concat(head, {"-E", "/r/x.log"}), {"-t", "-p", "2223", "root@localhost", "true"}, "pw-i");
}

// The master runs no command (-N) and listens on the ControlPath socket, which GuestMuxCommand
// must name identically for its sessions to find it. Three unanswered keepalives, 10 seconds
// apart, end it, so a master whose guest is gone lasts about 30 seconds.
TEST_F(SSHCommandTest, MasterForm) {
  auto cmd = GuestMasterCommand(paths_, 2224, "pw-m");
  EXPECT_EQ(cmd.Program, "sshpass");
  EXPECT_EQ(cmd.Args, (Args{"-e",   "ssh",
                            "-o",   "StrictHostKeyChecking=accept-new",
                            "-o",   "UserKnownHostsFile=/home/u/.local/state/tesk/known_hosts",
                            "-o",   "LogLevel=ERROR",
                            "-o",   "ConnectTimeout=5",
                            "-o",   "ServerAliveInterval=10",
                            "-o",   "ServerAliveCountMax=3",
                            "-o",   "ControlMaster=yes",
                            "-o",   "ControlPath=/home/u/.local/state/tesk/ssh-master.sock",
                            "-N",   "-p",
                            "2224", "root@localhost"}));
  // It outlives the invocation, so it must hold none of the tool's streams.
  EXPECT_EQ(cmd.In.Mode, Stream::Kind::kNull);
  EXPECT_EQ(cmd.Out.Mode, Stream::Kind::kNull);
  EXPECT_EQ(cmd.Err.Mode, Stream::Kind::kNull);
  ExpectPasswordOnlyInEnv(cmd, "pw-m");
}

// ControlMaster=no uses a master's socket if one is there and otherwise makes a connection of its
// own. That is why the password, the host key options and the login's time bounds are still passed
// along.
TEST_F(SSHCommandTest, MuxFormKeepsTheInteractiveRules) {
  const Args head = {"-e", "ssh",
                     "-o", "StrictHostKeyChecking=accept-new",
                     "-o", "UserKnownHostsFile=/home/u/.local/state/tesk/known_hosts",
                     "-o", "LogLevel=ERROR",
                     "-o", "ControlMaster=no",
                     "-o", "ControlPath=/home/u/.local/state/tesk/ssh-master.sock",
                     "-o", "ConnectTimeout=120",
                     "-o", "ServerAliveInterval=10",
                     "-o", "ServerAliveCountMax=3"};
  struct Case {
    bool terminal;
    std::string remote;
    Args tail;
  } cases[] = {
      {false, "", {"-p", "2223", "root@localhost"}},
      {true, "cd '/w' && make", {"-t", "-p", "2223", "root@localhost", "cd '/w' && make"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    ExpectSession(GuestMuxCommand(paths_, 2223, "pw-x", c.terminal, c.remote), head, c.tail,
                  "pw-x");
  }
}

TEST_F(SSHCommandTest, MasterExitAndEscapedControlPath) {
  // ssh parses an -o value like a line of its configuration file: the blank needs the double
  // quotes, and a percent sign starts a token in ControlPath, so "50%" has to become "50%%".
  paths_.SSHControlSocket = "/with blank/50%/ssh-master.sock";
  const std::string option = "ControlPath=\"/with blank/50%%/ssh-master.sock\"";
  // The exit request goes to the master over its socket and logs in nowhere, so it needs neither
  // sshpass nor a port. ssh still demands a host on its command line.
  EXPECT_EQ(MasterExitCommand(paths_).Args, (Args{"-o", option, "-O", "exit", "root@localhost"}));
  EXPECT_EQ(MasterExitCommand(paths_).Program, "ssh");
  EXPECT_EQ(MasterExitCommand(paths_).Out.Mode, Stream::Kind::kNull);
  // The control options sit at different places: after the three time bounds in the master's
  // arguments (index 17), before them in the multiplexed ones (index 11). All three commands must
  // escape the path alike, or they would mean different sockets.
  EXPECT_EQ(GuestMasterCommand(paths_, 2222, "pw").Args[17], option);
  EXPECT_EQ(GuestMuxCommand(paths_, 2222, "pw", false, "").Args[11], option);
}

// ssh's own log of a login: a connection the guest closed before the login
// was authenticated (retried), a guest that did not answer (an error of the
// tool's), and the master's refused session (not shown).
TEST(SSHLogTest, ClosedBeforeAuthentication) {
  // One matching line is enough, even after a line about the master's refusal, and a carriage
  // return at its end does no harm.
  for (const char* log : {"kex_exchange_identification: Connection closed by remote host\n",
                          "kex_exchange_identification: read: Connection reset by peer\r\n",
                          "Connection closed by 127.0.0.1 port 2222\n",
                          "mux_client_request_session: session request failed: Session open "
                          "refused by peer\nConnection reset by 127.0.0.1 port 2231\n",
                          "Bad packet length 1231976033.\nssh_dispatch_run_fatal: Connection to "
                          "127.0.0.1 port 2227: message authentication code incorrect\n"}) {
    EXPECT_TRUE(ClosedBeforeAuthentication(log)) << log;
  }
  // The match is strict: "port x" is not a port number, and the kex prefix counts only at the
  // start of a line. An "Authenticated to" line outweighs a closing line after it, because trying
  // again could run the command twice.
  for (const char* log :
       {"", "Connection to localhost closed by remote host.\n",
        "Permission denied, please try again.\n", "Connection closed by 127.0.0.1 port x\n",
        "say kex_exchange_identification: no\n", "Timeout, server localhost not responding.\n",
        // Authenticated first: the command may have run.
        "Authenticated to localhost ([127.0.0.1]:2227) using \"password\".\n"
        "ssh_dispatch_run_fatal: Connection to 127.0.0.1 port 2227: message "
        "authentication code incorrect\n",
        "Authenticated to localhost ([127.0.0.1]:2222) using \"password\".\n"
        "Connection closed by 127.0.0.1 port 2222\n"}) {
    EXPECT_FALSE(ClosedBeforeAuthentication(log)) << log;
  }
}

TEST(SSHLogTest, NoAnswerLine) {
  // Only the first line comes back, without its newline.
  EXPECT_EQ(NoAnswerLine("Connection timed out during banner exchange\nConnection to 127.0.0.1 "
                         "port 2222 timed out\n"),
            "Connection timed out during banner exchange");
  EXPECT_EQ(NoAnswerLine("Timeout, server localhost not responding.\n"),
            "Timeout, server localhost not responding.");
  // A closed connection is not a missing answer: ClosedBeforeAuthentication is true for this same
  // line, and the login is retried instead. An empty result means no such line was found.
  EXPECT_EQ(NoAnswerLine("kex_exchange_identification: Connection closed by remote host\n"), "");
  EXPECT_EQ(NoAnswerLine(""), "");
}

TEST(SSHLogTest, LogForUserLeavesOutTheMastersRefusal) {
  EXPECT_EQ(LogForUser("mux_client_request_session: session request failed: Session open refused "
                       "by peer\nMaster refused session request: Permission denied\nControl "
                       "socket connect(/r/t/x-ssh.sock): Connection refused\n"),
            "");
  // Of these seven lines two remain, in their order: the host key notice, the login and transfer
  // lines and the blank line are dropped, and "\r\n" becomes "\n".
  EXPECT_EQ(LogForUser("Warning: Permanently added 'localhost' (ED25519) to the list of known "
                       "hosts.\nAuthenticated to localhost ([127.0.0.1]:2222) using "
                       "\"password\".\nTransferred: sent 2, received 3 bytes, in 0.1 seconds\n"
                       "Bytes per second: sent 20.0, received 30.0\nPermission denied, please try "
                       "again.\r\n\nHost key verification "
                       "failed.\n"),
            "Permission denied, please try again.\nHost key verification failed.\n");
}

}  // namespace
}  // namespace tesk::vm
