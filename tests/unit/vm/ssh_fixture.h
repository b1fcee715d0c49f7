// The ssh invocation tests' fixture: a state directory, the login's bounds,
// the known-hosts paths that need escaping, and the key login's setting.
#pragma once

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

namespace tesk::vm::test_support {

using platform::Stream;
using ::testing::ElementsAreArray;

using Args = std::vector<std::string>;

class SSHCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.KnownHostsFile = "/home/u/.local/state/tesk/known_hosts";
    paths_.SSHControlSocket = "/home/u/.local/state/tesk/ssh-master.sock";
  }
  test::ScopedEnv sshpass_{"SSHPASS", "inherited-secret"};

  static std::vector<std::string> SSHPASSEntries(const platform::Command& cmd) {
    std::vector<std::string> found;
    if (!cmd.Env) return found;
    for (const auto& e : *cmd.Env) {
      if (e.rfind("SSHPASS=", 0) == 0) found.push_back(e);
    }
    return found;
  }

  static void ExpectPasswordOnlyInEnv(const platform::Command& cmd, const std::string& password) {
    EXPECT_THAT(SSHPASSEntries(cmd), ElementsAreArray({"SSHPASS=" + password}));
    for (const auto& a : cmd.Args) EXPECT_EQ(a.find(password), std::string::npos) << a;
    // The rest of the environment is passed on.
    ASSERT_TRUE(cmd.Env);
    EXPECT_TRUE(std::any_of(cmd.Env->begin(), cmd.Env->end(),
                            [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));
  }

  // A session on the user's behalf: sshpass with the options, then the tail,
  // and the tool's own streams.
  static void ExpectSession(const platform::Command& cmd, const Args& head, const Args& tail,
                            const std::string& password) {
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

// The bounds every login of the user's carries: a guest that does not answer
// ends it (ssh.h).
inline const Args kLoginBounds = {"-o", "ConnectTimeout=120",   "-o", "ServerAliveInterval=10",
                                  "-o", "ServerAliveCountMax=3"};

inline Args Concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// How the known-hosts path is written, and how the real ssh reads it back.
struct PathCase {
  std::string path;
  std::string option;
};

inline const PathCase kPathCases[] = {
    {"/plain/known_hosts", "UserKnownHostsFile=/plain/known_hosts"},
    {"/with blank/known_hosts", "UserKnownHostsFile=\"/with blank/known_hosts\""},
    {"/it's/known_hosts", "UserKnownHostsFile=\"/it's/known_hosts\""},
    {"/q\"uote/known_hosts", "UserKnownHostsFile=\"/q\\\"uote/known_hosts\""},
    {"/back\\slash/known_hosts", "UserKnownHostsFile=\"/back\\\\slash/known_hosts\""},
    {"/per%cent/known_hosts", "UserKnownHostsFile=/per%%cent/known_hosts"},
};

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

  static void ExpectNoPassword(const platform::Command& cmd) {
    EXPECT_EQ(cmd.Program, "ssh");
    ASSERT_TRUE(cmd.Env);
    for (const auto& e : *cmd.Env) EXPECT_NE(e.rfind("SSHPASS=", 0), 0u) << e;
    EXPECT_TRUE(std::any_of(cmd.Env->begin(), cmd.Env->end(),
                            [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));
    for (const auto& a : cmd.Args) {
      EXPECT_EQ(a.find("inherited-secret"), std::string::npos) << a;
      EXPECT_NE(a, "sshpass");
      EXPECT_NE(a, "-e");
    }
  }
  Args With(Args tail) const {
    Args want = keyHead_;
    want.insert(want.end(), tail.begin(), tail.end());
    return want;
  }
};

}  // namespace tesk::vm::test_support
