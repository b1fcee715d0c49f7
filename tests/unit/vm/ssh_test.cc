// The sshpass/ssh invocations: argument lists element by element, the
// SSHPASS entry, the streams, and how ssh itself reads the known-hosts path.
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

namespace tesk::vm {
namespace {

using platform::Stream;
using ::testing::ElementsAreArray;

using Args = std::vector<std::string>;

// The builders only fill in a platform::Command, so these tests compare its fields and start no
// process, except where a test runs the real ssh. KeyLoginTest derives from this fixture and
// reuses its paths.
class SSHCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both paths are plain text that is never opened. They hold no blank, quote, backslash or
    // percent sign, so the expected options can carry them unescaped; tests of the escaping put
    // their own path in first.
    paths_.KnownHostsFile = "/home/u/.local/state/tesk/known_hosts";
    paths_.SSHControlSocket = "/home/u/.local/state/tesk/ssh-master.sock";
  }
  // KeyLoginTest looks for this second string in the ssh arguments, so the two spellings must stay
  // equal.
  test::ScopedEnv sshpass_{"SSHPASS", "inherited-secret"};

  // Collects every match instead of stopping at the first, so that a second SSHPASS entry beside
  // the right one makes the comparison in ExpectPasswordOnlyInEnv fail. A command without an
  // environment gives an empty list, which fails there too.
  static std::vector<std::string> SSHPASSEntries(const platform::Command& cmd) {
    std::vector<std::string> found;
    if (!cmd.Env) return found;
    for (const auto& e : *cmd.Env) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // "SSHPASS=x" counts, "MY_SSHPASS=x" does not.
      if (e.rfind("SSHPASS=", 0) == 0) found.push_back(e);
    }
    return found;
  }

  // The password must be non-empty and must not occur in any expected argument: the search is for
  // a substring, and an empty string is found at position 0 of every argument. The ASSERT below
  // ends only this helper; the calling test runs on.
  static void ExpectPasswordOnlyInEnv(const platform::Command& cmd, const std::string& password) {
    EXPECT_THAT(SSHPASSEntries(cmd), ElementsAreArray({"SSHPASS=" + password}));
    for (const auto& a : cmd.Args) EXPECT_EQ(a.find(password), std::string::npos) << a;
    // The rest of the environment is passed on.
    ASSERT_TRUE(cmd.Env);
    // PATH is the sample taken for the rest, so the test process itself has to run with PATH set.
    EXPECT_TRUE(std::any_of(cmd.Env->begin(), cmd.Env->end(),
                            [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));
  }

  // A session on the user's behalf: sshpass with the options, then the tail,
  // and the tool's own streams.
  static void ExpectSession(const platform::Command& cmd, const Args& head, const Args& tail,
                            const std::string& password) {
    // The lists are compared whole, so an extra, missing or moved argument fails as well as a
    // wrong one. Order matters to ssh: what follows the host name is the remote command.
    Args want = head;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(cmd.Program, "sshpass");
    EXPECT_EQ(cmd.Args, want);
    EXPECT_EQ(cmd.In.Mode, Stream::Kind::kInherit);
    EXPECT_EQ(cmd.Out.Mode, Stream::Kind::kInherit);
    EXPECT_EQ(cmd.Err.Mode, Stream::Kind::kInherit);
    ExpectPasswordOnlyInEnv(cmd, password);
  }
  config::Paths paths_;
};

TEST_F(SSHCommandTest, ProbeForm) {
  auto cmd = GuestSSHCommand(paths_, SSHForm::kProbe, 2222, "pw-probe", true, "ignored");
  EXPECT_EQ(cmd.Program, "sshpass");
  EXPECT_THAT(cmd.Args, ElementsAreArray<std::string>(
                            {"-e", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
                             "UserKnownHostsFile=/home/u/.local/state/tesk/known_hosts", "-o",
                             "ConnectTimeout=1", "-p", "2222", "root@localhost", "exit 0"}));
  EXPECT_EQ(cmd.In.Mode, Stream::Kind::kNull);
  EXPECT_EQ(cmd.Out.Mode, Stream::Kind::kNull);
  EXPECT_EQ(cmd.Err.Mode, Stream::Kind::kNull);
  ExpectPasswordOnlyInEnv(cmd, "pw-probe");
}

TEST_F(SSHCommandTest, ProbeWithAnotherRemoteCommand) {
  auto cmd = GuestProbeCommand(paths_, 2300, "pw", "sync");
  auto probe = GuestSSHCommand(paths_, SSHForm::kProbe, 2300, "pw", false, "");
  Args want = probe.Args;
  want.back() = "sync";
  EXPECT_EQ(cmd.Args, want);
  EXPECT_EQ(cmd.Err.Mode, Stream::Kind::kNull);
  ExpectPasswordOnlyInEnv(cmd, "pw");
}

// The bounds every login of the user's carries: a guest that does not answer
// ends it (ssh.h).
const Args kLoginBounds = {"-o", "ConnectTimeout=120",   "-o", "ServerAliveInterval=10",
                           "-o", "ServerAliveCountMax=3"};

// Takes the first list by value and returns the extended copy, so a shared head such as
// kLoginBounds stays unchanged and calls can be nested.
Args Concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SSHCommandTest, InteractiveForm) {
  const Args head =
      Concat({"-e", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
              "UserKnownHostsFile=/home/u/.local/state/tesk/known_hosts", "-o", "LogLevel=ERROR"},
             kLoginBounds);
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
        GuestSSHCommand(paths_, SSHForm::kInteractive, 2223, "pw-i", c.terminal, c.remote), head,
        c.tail, "pw-i");
  }
  // With a log file, ssh's own messages go there (-E), after the bounds, at
  // INFO without a terminal (a connection closed before authentication is
  // said only there).
  Args info = head;
  info[7] = "LogLevel=VERBOSE";
  ExpectSession(
      GuestSSHCommand(paths_, SSHForm::kInteractive, 2223, "pw-i", false, "true", "/r/x.log"),
      Concat(info, {"-E", "/r/x.log"}), {"-p", "2223", "root@localhost", "true"}, "pw-i");
  ExpectSession(
      GuestSSHCommand(paths_, SSHForm::kInteractive, 2223, "pw-i", true, "true", "/r/x.log"),
      Concat(head, {"-E", "/r/x.log"}), {"-t", "-p", "2223", "root@localhost", "true"}, "pw-i");
}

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
  paths_.SSHControlSocket = "/with blank/50%/ssh-master.sock";
  const std::string option = "ControlPath=\"/with blank/50%%/ssh-master.sock\"";
  EXPECT_EQ(MasterExitCommand(paths_).Args, (Args{"-o", option, "-O", "exit", "root@localhost"}));
  EXPECT_EQ(MasterExitCommand(paths_).Program, "ssh");
  EXPECT_EQ(MasterExitCommand(paths_).Out.Mode, Stream::Kind::kNull);
  EXPECT_EQ(GuestMasterCommand(paths_, 2222, "pw").Args[17], option);
  EXPECT_EQ(GuestMuxCommand(paths_, 2222, "pw", false, "").Args[11], option);
}

// ssh's own log of a login: a connection the guest closed before the login
// was authenticated (retried), a guest that did not answer (an error of the
// tool's), and the master's refused session (not shown).
TEST(SSHLogTest, ClosedBeforeAuthentication) {
  // The telling line need not be the first, as the text that begins with the master's refusal
  // shows, and it may end in a carriage return and line feed. A true result allows a retry, so it
  // must mean that the remote command cannot have run.
  for (const char* log : {"kex_exchange_identification: Connection closed by remote host\n",
                          "kex_exchange_identification: read: Connection reset by peer\r\n",
                          "Connection closed by 127.0.0.1 port 2222\n",
                          "mux_client_request_session: session request failed: Session open "
                          "refused by peer\nConnection reset by 127.0.0.1 port 2231\n",
                          "Bad packet length 1231976033.\nssh_dispatch_run_fatal: Connection to "
                          "127.0.0.1 port 2227: message authentication code incorrect\n"}) {
    EXPECT_TRUE(ClosedBeforeAuthentication(log)) << log;
  }
  // These are near misses: "port x" has no number, and in the "say" text the known message does
  // not start the line. The last two repeat lines accepted above, but after "Authenticated to",
  // and that alone turns the verdict to false.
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

// The result is the matching line without its line end, or an empty string if there is none. In
// the first text both lines speak of a timeout and the first is returned. A connection closed by
// the guest is no match here; it belongs to ClosedBeforeAuthentication.
TEST(SSHLogTest, NoAnswerLine) {
  EXPECT_EQ(NoAnswerLine("Connection timed out during banner exchange\nConnection to 127.0.0.1 "
                         "port 2222 timed out\n"),
            "Connection timed out during banner exchange");
  EXPECT_EQ(NoAnswerLine("Timeout, server localhost not responding.\n"),
            "Timeout, server localhost not responding.");
  EXPECT_EQ(NoAnswerLine("kex_exchange_identification: Connection closed by remote host\n"), "");
  EXPECT_EQ(NoAnswerLine(""), "");
}

TEST(SSHLogTest, LogForUserLeavesOutTheMastersRefusal) {
  // Messages about the shared connection alone leave nothing to show, so the result is empty,
  // without even a line break.
  EXPECT_EQ(LogForUser("mux_client_request_session: session request failed: Session open refused "
                       "by peer\nMaster refused session request: Permission denied\nControl "
                       "socket connect(/r/t/x-ssh.sock): Connection refused\n"),
            "");
  // The known-hosts notice, the login line and the transfer figures are dropped, and real errors
  // stay in order. The carriage return and the blank line go too: "again.\r\n\nHost" becomes
  // "again.\nHost".
  EXPECT_EQ(LogForUser("Warning: Permanently added 'localhost' (ED25519) to the list of known "
                       "hosts.\nAuthenticated to localhost ([127.0.0.1]:2222) using "
                       "\"password\".\nTransferred: sent 2, received 3 bytes, in 0.1 seconds\n"
                       "Bytes per second: sent 20.0, received 30.0\nPermission denied, please try "
                       "again.\r\n\nHost key verification "
                       "failed.\n"),
            "Permission denied, please try again.\nHost key verification failed.\n");
}

// How the known-hosts path is written, and how the real ssh reads it back.
struct PathCase {
  // The path as it is on disk, with nothing escaped.
  std::string path;
  // The whole argument after "-o". Its quotes are for ssh's own option parser; no shell reads it.
  std::string option;
};

// A blank, either kind of quote or a backslash puts the value in double quotes, and inside them a
// double quote or backslash gets a backslash before it. A percent sign is doubled but needs no
// quotes by itself.
const PathCase kPathCases[] = {
    {"/plain/known_hosts", "UserKnownHostsFile=/plain/known_hosts"},
    {"/with blank/known_hosts", "UserKnownHostsFile=\"/with blank/known_hosts\""},
    {"/it's/known_hosts", "UserKnownHostsFile=\"/it's/known_hosts\""},
    {"/q\"uote/known_hosts", "UserKnownHostsFile=\"/q\\\"uote/known_hosts\""},
    {"/back\\slash/known_hosts", "UserKnownHostsFile=\"/back\\\\slash/known_hosts\""},
    {"/per%cent/known_hosts", "UserKnownHostsFile=/per%%cent/known_hosts"},
};

TEST_F(SSHCommandTest, KnownHostsPathIsEscapedOnlyWhenNeeded) {
  for (const auto& c : kPathCases) {
    paths_.KnownHostsFile = c.path;
    auto cmd = GuestSSHCommand(paths_, SSHForm::kInteractive, 2222, "pw", false, "");
    ASSERT_GE(cmd.Args.size(), 6u);
    EXPECT_EQ(cmd.Args[5], c.option) << c.path;
  }
}

// ssh -G prints the configuration it parsed. More than 32 words would be
// refused as too many files, so a path with 40 blanks shows that the whole
// path is read as one file.
TEST_F(SSHCommandTest, RealSSHReadsTheWholePathAsOneFile) {
  auto probe = platform::RunCommand(
      {.Program = "ssh", .Args = {"-V"}, .Out = Stream::Null(), .Err = Stream::Null()});
  if (!probe) GTEST_SKIP() << "ssh is not installed";

  std::string many = "/many";
  for (int i = 0; i < 40; ++i) many += " w" + std::to_string(i);
  many += "/known_hosts";
  std::vector<std::string> paths = {many};
  for (const auto& c : kPathCases) paths.push_back(c.path);

  for (const auto& path : paths) {
    paths_.KnownHostsFile = path;
    auto cmd = GuestSSHCommand(paths_, SSHForm::kInteractive, 2222, "pw", false, "");
    auto r =
        platform::RunCommand({.Program = "ssh",
                              .Args = {"-G", "-o", cmd.Args[5], "-p", "2222", "root@localhost"},
                              .In = Stream::Null(),
                              .Out = Stream::Capture(),
                              .Err = Stream::Capture()});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Ok()) << path << ": " << r->Output;
    EXPECT_NE(r->Output.find("\nuserknownhostsfile " + path + "\n"), std::string::npos)
        << path << ":\n"
        << r->Output;
  }
}

// The host-key policy per login: the password keeps recording the key of
// the boot's first login; the key login refuses any key but the pinned one.
TEST_F(SSHCommandTest, HostKeyPolicyPerLogin) {
  const GuestLogin key = GuestLogin::Key("/k/id_rsa");
  const struct {
    const char* name;
    platform::Command cmd;
    const char* policy;
  } cases[] = {
      {"password probe", GuestSSHCommand(paths_, SSHForm::kProbe, 2222, "pw", false, ""),
       "StrictHostKeyChecking=accept-new"},
      {"password login", GuestSSHCommand(paths_, SSHForm::kInteractive, 2222, "pw", true, "x"),
       "StrictHostKeyChecking=accept-new"},
      {"key probe", GuestSSHCommand(paths_, SSHForm::kProbe, 2222, key, false, ""),
       "StrictHostKeyChecking=yes"},
      {"key flush", GuestProbeCommand(paths_, 2222, key, "sync"), "StrictHostKeyChecking=yes"},
      {"key login", GuestSSHCommand(paths_, SSHForm::kInteractive, 2222, key, true, "x"),
       "StrictHostKeyChecking=yes"},
      {"key master", GuestMasterCommand(paths_, 2222, key), "StrictHostKeyChecking=yes"},
      {"key session over the master", GuestMuxCommand(paths_, 2222, key, false, "x"),
       "StrictHostKeyChecking=yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& args = c.cmd.Args;
    EXPECT_EQ(
        std::count_if(args.begin(), args.end(),
                      [](const std::string& a) { return a.starts_with("StrictHostKeyChecking="); }),
        1);
    EXPECT_NE(std::find(args.begin(), args.end(), c.policy), args.end());
  }
}

TEST(KnownHostsLineTest, OneLineForThePort) {
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIFakeKeyForTheTestOnly0123456789abcdefghij";
  const struct {
    int64_t port;
    std::string pub;
    std::string want;  // "" for an error
  } cases[] = {
      {2222, "ssh-ed25519 " + key + " tesk VM host key\n",
       "[localhost]:2222 ssh-ed25519 " + key + "\n"},
      {2301, "ssh-ed25519 " + key, "[localhost]:2301 ssh-ed25519 " + key + "\n"},
      {2222, "ssh-ed25519\t" + key + "\r\n", "[localhost]:2222 ssh-ed25519 " + key + "\n"},
      {22, "ssh-ed25519 " + key + "\n", "localhost ssh-ed25519 " + key + "\n"},
      {2222, "", ""},
      {2222, "ssh-ed25519\n", ""},
      {2222, "ssh-ed25519 " + key + "\nssh-ed25519 " + key + "\n", ""},
      {2222, "ssh-ed25519 AAAA\x01" + key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    auto line = KnownHostsLine(c.port, c.pub);
    if (c.want.empty()) {
      EXPECT_FALSE(line);
    } else {
      ASSERT_TRUE(line) << line.error().Message;
      EXPECT_EQ(*line, c.want);
    }
  }
}

// ssh's own reading of the line: ssh-keygen -F finds the key for the host
// name that ssh looks up at that port, and for no other port.
TEST(KnownHostsLineTest, RealSSHFindsTheKeyAtThePortOnly) {
  auto have = platform::RunCommand(
      {.Program = "ssh-keygen", .Args = {"-?"}, .Out = Stream::Null(), .Err = Stream::Null()});
  if (!have) GTEST_SKIP() << "ssh-keygen is not installed";
  test::ScratchDir dir;
  auto made = platform::RunCommand({.Program = "ssh-keygen",
                                    .Args = {"-q", "-t", "ed25519", "-N", "", "-f", dir / "k"},
                                    .In = Stream::Null(),
                                    .Out = Stream::Capture(),
                                    .Err = Stream::Capture()});
  ASSERT_TRUE(made && made->Ok());
  auto pub = platform::ReadSmallFile(dir / "k.pub", 4096);
  ASSERT_TRUE(pub);
  auto line = KnownHostsLine(2345, *pub);
  ASSERT_TRUE(line);
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "known_hosts", *line));
  for (auto [host, found] : {std::pair{"[localhost]:2345", true},
                             std::pair{"[localhost]:2346", false}, std::pair{"localhost", false}}) {
    SCOPED_TRACE(host);
    auto r = platform::RunCommand({.Program = "ssh-keygen",
                                   .Args = {"-F", host, "-f", dir / "known_hosts"},
                                   .In = Stream::Null(),
                                   .Out = Stream::Capture(),
                                   .Err = Stream::Capture()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Ok(), found) << r->Output;
    if (found) {
      EXPECT_NE(r->Output.find(pub->substr(0, pub->rfind(' '))), std::string::npos);
    }
  }
}

// The key login: ssh itself, the key file and the options that keep it to
// that key, and no password anywhere: no sshpass, nothing in the arguments,
// no SSHPASS entry even when the tool inherited one.
class KeyLoginTest : public SSHCommandTest {
 protected:
  const GuestLogin key_ = GuestLogin::Key("/home/u/.local/share/tesk/login-key/id_rsa");
  const Args keyHead_ = {"-o", "StrictHostKeyChecking=yes",
                         "-o", "UserKnownHostsFile=/home/u/.local/state/tesk/known_hosts",
                         "-o", "IdentityFile=/home/u/.local/share/tesk/login-key/id_rsa",
                         "-o", "IdentitiesOnly=yes",
                         "-o", "BatchMode=yes",
                         "-o", "PreferredAuthentications=publickey"};

  // The counterpart of ExpectPasswordOnlyInEnv. The environment must be present, since the absence
  // of SSHPASS is checked on its entries.
  static void ExpectNoPassword(const platform::Command& cmd) {
    EXPECT_EQ(cmd.Program, "ssh");
    ASSERT_TRUE(cmd.Env);
    for (const auto& e : *cmd.Env) EXPECT_NE(e.rfind("SSHPASS=", 0), 0u) << e;
    EXPECT_TRUE(std::any_of(cmd.Env->begin(), cmd.Env->end(),
                            [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));
    for (const auto& a : cmd.Args) {
      EXPECT_EQ(a.find("inherited-secret"), std::string::npos) << a;
      EXPECT_NE(a, "sshpass");
      // "-e" is how sshpass is told to read SSHPASS. The comparison is exact, so the "-E" of the
      // log file case passes.
      EXPECT_NE(a, "-e");
    }
  }
  // Each case lists only what follows the key options, so all forms are held to the same
  // beginning.
  Args With(Args tail) const {
    Args want = keyHead_;
    want.insert(want.end(), tail.begin(), tail.end());
    return want;
  }
};

TEST_F(KeyLoginTest, EveryFormUsesTheKeyAndNoPassword) {
  struct Case {
    const char* name;
    platform::Command cmd;
    Args tail;
    Stream::Kind streams;
  } cases[] = {
      {"probe",
       GuestSSHCommand(paths_, SSHForm::kProbe, 2222, key_, true, "ignored"),
       {"-o", "ConnectTimeout=1", "-p", "2222", "root@localhost", "exit 0"},
       Stream::Kind::kNull},
      {"flush",
       GuestProbeCommand(paths_, 2222, key_, "sync"),
       {"-o", "ConnectTimeout=1", "-p", "2222", "root@localhost", "sync"},
       Stream::Kind::kNull},
      {"interactive", GuestSSHCommand(paths_, SSHForm::kInteractive, 2223, key_, false, ""),
       Concat(Concat({"-o", "LogLevel=ERROR"}, kLoginBounds), {"-p", "2223", "root@localhost"}),
       Stream::Kind::kInherit},
      {"interactive, terminal and command",
       GuestSSHCommand(paths_, SSHForm::kInteractive, 2223, key_, true, "cd '/w' && make"),
       Concat(Concat({"-o", "LogLevel=ERROR"}, kLoginBounds),
              {"-t", "-p", "2223", "root@localhost", "cd '/w' && make"}),
       Stream::Kind::kInherit},
      {"interactive with a log file",
       GuestSSHCommand(paths_, SSHForm::kInteractive, 2223, key_, false, "true", "/r/x.log"),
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
    EXPECT_EQ(c.cmd.Args, With(c.tail));
    EXPECT_EQ(c.cmd.In.Mode, c.streams);
    EXPECT_EQ(c.cmd.Out.Mode, c.streams);
    EXPECT_EQ(c.cmd.Err.Mode, c.streams);
    ExpectNoPassword(c.cmd);
  }
}

// The key path is written like the known-hosts path, and the real ssh reads
// it back as one file name (as typed in a configuration file: "%%" is how a
// "%" is written there).
TEST_F(KeyLoginTest, RealSSHReadsTheWholeKeyPath) {
  auto probe = platform::RunCommand(
      {.Program = "ssh", .Args = {"-V"}, .Out = Stream::Null(), .Err = Stream::Null()});
  if (!probe) GTEST_SKIP() << "ssh is not installed";
  for (const auto& c : kPathCases) {
    const std::string path = c.path.substr(0, c.path.rfind('/')) + "/id_rsa";
    auto cmd =
        GuestSSHCommand(paths_, SSHForm::kInteractive, 2222, GuestLogin::Key(path), false, "");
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
    for (char ch : path) written += ch == '%' ? std::string("%%") : std::string(1, ch);
    EXPECT_NE(r->Output.find("\nidentityfile " + written + "\n"), std::string::npos)
        << path << ":\n"
        << r->Output;
  }
}

// The guard and the signal's line, run by the shells a guest may have (dash
// as /bin/sh, bash), the guard in a process group of its own as sshd starts
// a session's shell: the command's status comes back; a signal sent by the
// signal's line ends the command with 128 plus its number, or with the
// command's own status when it traps the signal, or by SIGKILL after the
// grace when it ignores it; a SIGINT to the whole group (a Ctrl-C on a
// terminal) gives 130, where the shell would otherwise die of it; a signal
// before the command has started keeps it from running. The guard leaves no
// file behind.
TEST(GuardedCommandTest, SignalsReachTheCommandsGroup) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string command;  // marks itself started by creating "started"
    int sig;              // sent by the signal's line; 0: none
    bool toGroup;         // a SIGINT to the whole group instead
    bool early;           // the signal's line runs before the guard
    int status;           // the guard's exit status; -1: killed by SIGKILL
  };
  // One long sleep rather than a loop of short ones: bash lets a loop go on
  // when a SIGINT comes while it forks (the child then exits normally).
  const std::string loop = "touch started; sleep 30";
  const Case cases[] = {
      {"status passed on", "touch started; exit 7", 0, false, false, 7},
      {"SIGTERM", loop, SIGTERM, false, false, 143},
      {"SIGINT", loop, SIGINT, false, false, 130},
      {"SIGHUP", loop, SIGHUP, false, false, 129},
      {"trapped", "trap 'exit 3' TERM; " + loop, SIGTERM, false, false, 3},
      {"ignored", "trap '' TERM; " + loop, SIGTERM, false, false, -1},
      {"Ctrl-C", loop, 0, true, false, 130},
      {"before the start", loop, SIGTERM, false, true, 143},
  };
  for (const char* shell : {"dash", "bash"}) {
    if (!platform::FindExecutable(shell)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      test::ScratchDir dir("tesk-guard");
      const std::string id = NewRunID();
      ASSERT_EQ(id.size(), 16u);
      auto signalLine = [&](int sig) {
        auto r = platform::RunCommand(
            {.Program = shell, .Args = {"-c", SignalGuestCommand(id, sig, 2, dir.path())}});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->Ok());
      };
      if (c.early) signalLine(c.sig);
      auto guard = platform::Child::Start(
          {.Program = shell,
           .Args = {"-c", "cd " + dir.path() + " && " + GuardedCommand(c.command, id, dir.path())},
           .OwnGroup = true});
      ASSERT_TRUE(guard);
      if (!c.early && c.status != 7) {
        for (int i = 0; i < 200 && !platform::Exists(dir / "started"); ++i) (void)guard->Wait(10ms);
        ASSERT_TRUE(platform::Exists(dir / "started"));
        if (c.toGroup) {
          guard->Kill(SIGINT);
        } else {
          signalLine(c.sig);
        }
      }
      std::optional<platform::ProcessResult> end;
      for (int i = 0; i < 50 && !end; ++i) {
        auto ev = guard->Wait(100ms);
        ASSERT_TRUE(ev);
        end = ev->Ended;
      }
      ASSERT_TRUE(end) << "the guard did not end";
      if (c.status < 0) {
        EXPECT_EQ(end->Signal, SIGKILL);
      } else {
        EXPECT_TRUE(end->Exited) << end->Describe();
        EXPECT_EQ(end->ExitCode, c.status);
      }
      EXPECT_EQ(platform::Exists(dir / "started"), !c.early);
      if (c.status >= 0) {
        EXPECT_FALSE(platform::Exists(dir / ("tesk-run-" + id + ".pid")));
        EXPECT_FALSE(platform::Exists(dir / ("tesk-run-" + id + ".sig")));
      }
    }
  }
}

// The guarded line counts against the argument limit, guard and all.
TEST(GuardedCommandTest, TheLimitCountsTheGuard) {
  const size_t guard = GuardedCommand("", NewRunID()).size();
  EXPECT_TRUE(CheckRemoteCommand(std::string(kMaxArgumentBytes - guard, 'x')));
  auto over = CheckRemoteCommand(std::string(kMaxArgumentBytes - guard + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message.find(
                fmt::format("the command line for the guest is {} bytes", kMaxArgumentBytes + 1)),
            std::string::npos)
      << over.error().Message;
}

}  // namespace
}  // namespace tesk::vm
