// The known-hosts file: its path on ssh's command line, the host-key policy of
// each login, and the line written for the port.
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
using test_support::kPathCases;
using test_support::SSHCommandTest;

// A blank, either quote or a backslash puts the path in double quotes, and inside them only the
// double quote and the backslash get a backslash in front. A percent sign is doubled and needs no
// quotes by itself.
TEST_F(SSHCommandTest, KnownHostsPathIsEscapedOnlyWhenNeeded) {
  for (const auto& c : kPathCases) {
    paths_.KnownHostsFile = c.path;
    auto cmd = guestSSHCommand(paths_, SSHForm::kInteractive, 2222, "pw", false, "");
    // Stops before the index below could run past the end. In the password form "-e ssh" takes 0
    // and 1 and the host-key policy 2 and 3, which puts the known-hosts option at 5.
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
  // The path becomes "/many w0 w1 ... w39/known_hosts", which is 41 words if it is split at its
  // blanks, above the limit of 32.
  for (int i = 0; i < 40; ++i) many += " w" + std::to_string(i);
  many += "/known_hosts";
  std::vector<std::string> paths = {many};
  // The long path only tests blanks; these add the quotes, the backslash and the percent sign.
  for (const auto& c : kPathCases) paths.push_back(c.path);

  for (const auto& path : paths) {
    // Has to be set before the command is built, since the builder takes the path from paths_.
    paths_.KnownHostsFile = path;
    auto cmd = guestSSHCommand(paths_, SSHForm::kInteractive, 2222, "pw", false, "");
    // Hands ssh just the one option under test, in the form the builder wrote it. With -G ssh
    // prints its settings and exits without connecting, so no guest is needed.
    auto r =
        platform::RunCommand({.Program = "ssh",
                              .Args = {"-G", "-o", cmd.Args[5], "-p", "2222", "root@localhost"},
                              .In = Stream::Null(),
                              .Out = Stream::Capture(),
                              .Err = Stream::Capture()});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Ok()) << path << ": " << r->Output;
    // The path is expected back as it was before escaping, without added quotes or backslashes and
    // with a single percent sign, unlike the identity file, which is printed with the percent
    // still doubled.
    EXPECT_NE(r->Output.find("\nuserknownhostsfile " + path + "\n"), std::string::npos)
        << path << ":\n"
        << r->Output;
  }
}

// The host-key policy per login: the password keeps recording the key of
// the boot's first login; the key login refuses any key but the pinned one.
TEST_F(SSHCommandTest, HostKeyPolicyPerLogin) {
  // The same builders take either this key or a plain string, which stands for a password; the
  // policy follows from that choice and not from the form of the command.
  const GuestLogin key = GuestLogin::Key("/k/id_rsa");
  const struct {
    const char* name;
    platform::Command cmd;
    const char* policy;
  } cases[] = {
      {"password probe", guestSSHCommand(paths_, SSHForm::kProbe, 2222, "pw", false, ""),
       "StrictHostKeyChecking=accept-new"},
      {"password login", guestSSHCommand(paths_, SSHForm::kInteractive, 2222, "pw", true, "x"),
       "StrictHostKeyChecking=accept-new"},
      {"key probe", guestSSHCommand(paths_, SSHForm::kProbe, 2222, key, false, ""),
       "StrictHostKeyChecking=yes"},
      {"key flush", GuestProbeCommand(paths_, 2222, key, "sync"), "StrictHostKeyChecking=yes"},
      {"key login", guestSSHCommand(paths_, SSHForm::kInteractive, 2222, key, true, "x"),
       "StrictHostKeyChecking=yes"},
      {"key master", GuestMasterCommand(paths_, 2222, key), "StrictHostKeyChecking=yes"},
      {"key session over the master", GuestMuxCommand(paths_, 2222, key, false, "x"),
       "StrictHostKeyChecking=yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& args = c.cmd.Args;
    // ssh keeps the first value it gets for an option, so a second policy later in the list would
    // go unnoticed. The count rules that out, and the search below then shows that the single one
    // is the expected one.
    EXPECT_EQ(
        std::count_if(args.begin(), args.end(),
                      [](const std::string& a) { return a.starts_with("StrictHostKeyChecking="); }),
        1);
    EXPECT_NE(std::find(args.begin(), args.end(), c.policy), args.end());
  }
}

// Port 22 gives the bare host name, other ports "[localhost]:port". The key's comment is dropped,
// a tab or a CRLF ending is accepted, and the result ends in one newline even when the input has
// none. Empty input, a type without a key, two lines and a control character inside the key are
// errors.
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
    // An empty want marks a refused input, so a row cannot expect success with an empty line.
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
  // Tests only that the program gave a result, not its exit status, since "-?" merely makes it
  // print its usage.
  if (!have) GTEST_SKIP() << "ssh-keygen is not installed";
  test::ScratchDir dir;
  // Passing the passphrase with -N keeps ssh-keygen from asking for one. It writes the private key
  // to "k" and the public key to "k.pub".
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
  // Only the name with the written port may match. The neighbouring port shows that the number
  // counts, and the bare "localhost", which is what ssh looks up for port 22, shows that the entry
  // does not spread to the default port.
  for (auto [host, found] : {std::pair{"[localhost]:2345", true},
                             std::pair{"[localhost]:2346", false}, std::pair{"localhost", false}}) {
    SCOPED_TRACE(host);
    auto r = platform::RunCommand({.Program = "ssh-keygen",
                                   .Args = {"-F", host, "-f", dir / "known_hosts"},
                                   .In = Stream::Null(),
                                   .Out = Stream::Capture(),
                                   .Err = Stream::Capture()});
    ASSERT_TRUE(r);
    // ssh-keygen -F exits with an error when the host is not in the file, so the exit status alone
    // tells found from not found.
    EXPECT_EQ(r->Ok(), found) << r->Output;
    if (found) {
      // The public key file reads type, key, comment. Cutting at the last blank leaves the type
      // and the key, the part KnownHostsLine keeps; the comment would never be found in the
      // output.
      EXPECT_NE(r->Output.find(pub->substr(0, pub->rfind(' '))), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tesk::vm
